// Marshalling helpers of the converting interface variants: each lives for
// one runtime call, converting its text inputs before the call and its text
// outputs after it. Traits is a converter of Converters.h: for the input
// helpers from the caller's text to the runtime's, for the output helpers
// from the runtime's text to the caller's.
//
// Inputs are converted whole or not at all: a text the runtime's charset
// cannot represent raises (naming the text and the charsets) before the
// runtime is called, so a name never reaches the runtime cut short. A null
// text is passed as the empty text.
//
// Outputs follow the record contract of the runtime: after Finish the
// caller's buffer holds at most capacity - 1 characters and a terminating
// null, and Length is the full converted length + 1 when the runtime's text
// was complete (more than the capacity when the converted text did not fit),
// otherwise the runtime's own report. When a complete runtime text cannot be
// converted, the caller's buffer keeps the converted part and Finish raises.
#pragma once

#include <veltoifc/iVeltoCharTypes.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltoifc_2_21 {

template <typename Traits>
class InputString {
public:
    using In = typename Traits::InChar;
    using Out = typename Traits::OutChar;

    InputString(const In* s, Traits& traits) : m_Traits(traits) {
        if (s != nullptr) m_Traits.convert(s, m_StringOut);
    }
    InputString(const InputString&) = delete;
    InputString& operator=(const InputString&) = delete;

    Out* Pass() { return m_StringOut.data(); }
    void Finish(bool) {}

private:
    Traits& m_Traits;
    std::basic_string<Out> m_StringOut;
};

template <typename Traits>
class InputVeltoValue {
public:
    using In = typename Traits::InChar;
    using Out = typename Traits::OutChar;

    InputVeltoValue(const VeltoValueType<In>* value, Traits& traits)
        : m_Traits(traits), m_Passed(value != nullptr) {
        m_ValueOut.String = {0, nullptr};
        if (value == nullptr || value->String.buf == nullptr || value->String.buf[0] == In())
            return;
        m_Traits.convert(value->String.buf, m_StringOut);
        m_ValueOut.String = {static_cast<int>(m_StringOut.size() + 1), m_StringOut.data()};
    }
    InputVeltoValue(const InputVeltoValue&) = delete;
    InputVeltoValue& operator=(const InputVeltoValue&) = delete;

    VeltoValueType<Out>* Pass() { return m_Passed ? &m_ValueOut : nullptr; }
    void Finish(bool) {}

private:
    Traits& m_Traits;
    std::basic_string<Out> m_StringOut;
    VeltoValueType<Out> m_ValueOut;
    bool m_Passed;
};

template <typename Traits>
class InputVeltoValueArray {
public:
    using In = typename Traits::InChar;
    using Out = typename Traits::OutChar;

    InputVeltoValueArray(int n, const VeltoValueType<In>* values, Traits& traits)
        : m_Traits(traits) {
        if (n <= 0 || values == nullptr) return;
        m_vectorStringOut.resize(n);
        m_vectorValueOut.resize(n);
        for (int i = 0; i < n; ++i) {
            const auto& text = values[i].String;
            m_vectorValueOut[i].String = {0, nullptr};
            if (text.buf == nullptr || text.buf[0] == In()) continue;
            m_Traits.convert(text.buf, m_vectorStringOut[i]);
            m_vectorValueOut[i].String = {static_cast<int>(m_vectorStringOut[i].size() + 1),
                                          m_vectorStringOut[i].data()};
        }
    }
    InputVeltoValueArray(const InputVeltoValueArray&) = delete;
    InputVeltoValueArray& operator=(const InputVeltoValueArray&) = delete;

    VeltoValueType<Out>* Pass() {
        return m_vectorValueOut.empty() ? nullptr : m_vectorValueOut.data();
    }
    void Finish(bool) {}

private:
    Traits& m_Traits;
    std::vector<std::basic_string<Out>> m_vectorStringOut;
    std::vector<VeltoValueType<Out>> m_vectorValueOut;
};

namespace detail {

// A runtime-side record for the caller's record: a zeroed buffer of the
// caller's capacity (one unit at least, so a runtime that writes the
// terminator into a capacity of 1 stays inside it).
template <typename DllChar, typename CallerChar>
VeltoStringType<DllChar> PrepareOutput(const VeltoStringType<CallerChar>& caller,
                                       std::vector<DllChar>& buffer) {
    buffer.assign(std::max(caller.Length, 1), DllChar());
    return {caller.Length, buffer.data()};
}

// Converts what the runtime left in passed/buffer into the caller's record;
// returns the failure to report, or null.
template <typename Traits>
std::exception_ptr FinishOutput(Traits& traits,
                                const VeltoStringType<typename Traits::InChar>& passed,
                                const std::vector<typename Traits::InChar>& buffer,
                                VeltoStringType<typename Traits::OutChar>& caller,
                                std::basic_string<typename Traits::OutChar>& converted) {
    using In = typename Traits::InChar;
    const int capacity = caller.Length;
    const int reported = passed.Length;
    // The runtime's text: never beyond the buffer, never beyond its report,
    // never beyond its terminator.
    size_t length = static_cast<size_t>(
        std::clamp(std::min(capacity, reported) - 1, 0, static_cast<int>(buffer.size()) - 1));
    length = std::find(buffer.begin(), buffer.begin() + length, In()) - buffer.begin();
    const bool complete = capacity >= reported;
    std::exception_ptr failure;
    try {
        traits.convert(buffer.data(), length, converted);
    } catch (const std::runtime_error&) {
        // A text the runtime cut to the capacity may end inside a character;
        // only a complete text that does not convert is a failure.
        if (complete) failure = std::current_exception();
    }
    if (capacity >= 1 && caller.buf != nullptr) {
        const size_t copied = std::min(converted.size(), static_cast<size_t>(capacity - 1));
        std::copy_n(converted.begin(), copied, caller.buf);
        caller.buf[copied] = typename Traits::OutChar();
    }
    caller.Length = complete ? static_cast<int>(converted.size() + 1) : reported;
    return failure;
}

}  // namespace detail

// One value record whose String member the runtime fills.
template <typename Traits>
class OutputVeltoValue {
public:
    using In = typename Traits::InChar;
    using Out = typename Traits::OutChar;

    OutputVeltoValue(VeltoValueType<Out>* value, Traits& traits)
        : OutputVeltoValue(value != nullptr ? &value->String : nullptr, traits) {}
    OutputVeltoValue(const OutputVeltoValue&) = delete;
    OutputVeltoValue& operator=(const OutputVeltoValue&) = delete;

    VeltoValueType<In>* Pass() { return m_ValueOut != nullptr ? &m_ValueIn : nullptr; }
    // Converts back; raises the conversion failure of a complete text when
    // report is set (a failed runtime call reports itself).
    void Finish(bool report) {
        if (m_ValueOut == nullptr) return;
        auto failure = detail::FinishOutput(m_Traits, m_ValueIn.String, m_DynamicIn, *m_ValueOut,
                                            m_DynamicOut);
        if (failure && report) std::rethrow_exception(failure);
    }

protected:
    OutputVeltoValue(VeltoStringType<Out>* record, Traits& traits)
        : m_Traits(traits), m_ValueOut(record) {
        if (record != nullptr) m_ValueIn.String = detail::PrepareOutput(*record, m_DynamicIn);
    }

    Traits& m_Traits;
    VeltoValueType<In> m_ValueIn{};
    VeltoStringType<Out>* m_ValueOut;
    std::vector<In> m_DynamicIn;
    std::basic_string<Out> m_DynamicOut;
};

// A String record the runtime fills (names, units, attribute texts).
template <typename Traits>
class OutputVeltoString : public OutputVeltoValue<Traits> {
public:
    OutputVeltoString(VeltoStringType<typename Traits::OutChar>* record, Traits& traits)
        : OutputVeltoValue<Traits>(record, traits) {}

    VeltoStringType<typename Traits::InChar>* Pass() {
        return this->m_ValueOut != nullptr ? &this->m_ValueIn.String : nullptr;
    }
};

// An array of value records the runtime fills; *n holds the capacity in
// records on entry and the count delivered on return.
template <typename Traits>
class OutputVeltoValueArray {
public:
    using In = typename Traits::InChar;
    using Out = typename Traits::OutChar;

    OutputVeltoValueArray(int* n, VeltoValueType<Out>* values, Traits& traits)
        : m_Traits(traits), m_arrayValueOut(values), m_N(n) {
        const int count = n != nullptr && values != nullptr ? std::max(*n, 0) : 0;
        m_vectorValueIn.resize(count);
        m_vectorDynamicIn.resize(count);
        for (int i = 0; i < count; ++i)
            m_vectorValueIn[i].String =
                detail::PrepareOutput(values[i].String, m_vectorDynamicIn[i]);
    }
    OutputVeltoValueArray(const OutputVeltoValueArray&) = delete;
    OutputVeltoValueArray& operator=(const OutputVeltoValueArray&) = delete;

    VeltoValueType<In>* Pass() {
        return m_vectorValueIn.empty() ? nullptr : m_vectorValueIn.data();
    }
    // Converts the records the runtime delivered; raises the first failure.
    void Finish(bool report) {
        if (m_N == nullptr) return;
        const size_t delivered =
            std::min(static_cast<size_t>(std::max(*m_N, 0)), m_vectorValueIn.size());
        std::exception_ptr first;
        for (size_t i = 0; i < delivered; ++i) {
            auto failure =
                detail::FinishOutput(m_Traits, m_vectorValueIn[i].String, m_vectorDynamicIn[i],
                                     m_arrayValueOut[i].String, m_DynamicOut);
            if (!first) first = failure;
        }
        if (first && report) std::rethrow_exception(first);
    }

private:
    Traits& m_Traits;
    std::vector<VeltoValueType<In>> m_vectorValueIn;
    VeltoValueType<Out>* m_arrayValueOut;
    std::vector<std::vector<In>> m_vectorDynamicIn;
    std::basic_string<Out> m_DynamicOut;
    int* m_N;
};

}  // namespace veltoifc_2_21
