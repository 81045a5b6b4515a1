// The members of iVeltoVariant, included by the one source file of each
// variant, which instantiates it (VELTO_VARIANT_DEFINE).
#pragma once

#include <veltoifc/StringConversion.h>
#include <veltoifc/iVeltoVariants.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace veltoifc_2_21 {

namespace detail {

constexpr int kStringStorage = 4;
constexpr const char* kMismatch = "ConvertToVelto type mismatch with underlying Velto";

// One argument of an interface call on its way to a converting variant's
// runtime call, and the converters that may handle it.
template <typename Arg, typename ToVelto, typename FromVelto>
struct ArgSource {
    Arg value;
    ToVelto& toVelto;
    FromVelto& fromVelto;
};

// How one argument crosses, chosen by its place-holder type in the tag
// signature: numbers, tuples, handles and wide texts of the model editor
// pass unchanged.
template <typename Tag, typename ToVelto, typename FromVelto>
class ArgMarshal {
public:
    explicit ArgMarshal(ArgSource<Tag, ToVelto, FromVelto> source) : m_Value(source.value) {}
    Tag Pass() const { return m_Value; }
    void Finish(bool) {}

private:
    Tag m_Value;
};

template <typename ToVelto, typename FromVelto>
class ArgMarshal<const TextTag*, ToVelto, FromVelto> : public InputString<ToVelto> {
public:
    explicit ArgMarshal(ArgSource<const typename ToVelto::InChar*, ToVelto, FromVelto> source)
        : InputString<ToVelto>(source.value, source.toVelto) {}
};

// A text argument the runtime takes without const (a calendar convention).
template <typename ToVelto, typename FromVelto>
class ArgMarshal<TextTag*, ToVelto, FromVelto> : public InputString<ToVelto> {
public:
    explicit ArgMarshal(ArgSource<typename ToVelto::InChar*, ToVelto, FromVelto> source)
        : InputString<ToVelto>(source.value, source.toVelto) {}
};

template <typename ToVelto, typename FromVelto>
class ArgMarshal<StringTag*, ToVelto, FromVelto> : public OutputVeltoString<FromVelto> {
public:
    explicit ArgMarshal(
        ArgSource<VeltoStringType<typename FromVelto::OutChar>*, ToVelto, FromVelto> source)
        : OutputVeltoString<FromVelto>(source.value, source.fromVelto) {}
};

// Value records of the N forms: both text types share the layout and the
// runtime fills no text in them.
template <typename ToVelto, typename FromVelto>
class ArgMarshal<ValueTag*, ToVelto, FromVelto> {
public:
    using In = typename ToVelto::InChar;
    using Out = typename ToVelto::OutChar;
    explicit ArgMarshal(ArgSource<VeltoValueType<In>*, ToVelto, FromVelto> source)
        : m_Value(source.value) {}
    VeltoValueType<Out>* Pass() const { return reinterpret_cast<VeltoValueType<Out>*>(m_Value); }
    void Finish(bool) {}

private:
    VeltoValueType<In>* m_Value;
};

template <typename Result>
bool Succeeded(const Result& result) {
    if constexpr (std::is_same_v<Result, int>)
        return result != Failure;
    else
        return true;
}

template <typename Tuple, size_t... I>
auto AllButLast(const Tuple& all, std::index_sequence<I...>) {
    return std::make_tuple(std::get<I>(all)...);
}

std::string EventBusPathFor(const char* dllName);

// A bounded copy of inBuf (null arguments or size 0 give null), converted whole first when the
// variant converts; a mismatch when the text is not of the runtime's model (Matches false).
template <bool Matches, typename Converter, typename OutChar, typename InChar>
OutChar* ConvertAndCopy(Converter& converter, OutChar* outBuf, size_t outBufSize,
                        const InChar* inBuf) {
    if constexpr (!Matches) {
        throw std::runtime_error(kMismatch);
    } else if constexpr (std::is_same_v<Converter, NoConverter>) {
        return BoundedCopy<OutChar>(outBuf, outBufSize, inBuf, SIZE_MAX);
    } else {
        if (outBuf == nullptr || inBuf == nullptr || outBufSize == 0) return nullptr;
        std::basic_string<OutChar> converted;
        converter.convert(inBuf, converted);
        return BoundedCopy<OutChar>(outBuf, outBufSize, converted.c_str(), converted.size());
    }
}

}  // namespace detail

template <typename Kind>
iVeltoVariant<Kind>::iVeltoVariant(const char* dllName)
    : m_Library(dllName),
      m_DLLEventBus(Kind::kHasEventBus ? detail::EventBusPathFor(dllName).c_str() : nullptr),
      m_Fcn(FCN_MAX, nullptr) {}

template <typename Kind>
template <ALL_VELTO_API_FUNCTIONS Fcn, typename Fn>
Fn iVeltoVariant<Kind>::Entry() {
    void* address = m_Fcn[Fcn];
    if (address == nullptr)
        address = BindEntryPoint(m_Fcn, Fcn, m_Library, m_DLLEventBus, Kind::kTextSuffix);
    return reinterpret_cast<Fn>(address);
}

template <typename Kind>
template <ALL_VELTO_API_FUNCTIONS Fcn, typename TagFn, typename DllFn, typename... Args>
auto iVeltoVariant<Kind>::Forward(Args... args) {
    if constexpr (Kind::kMarshalsCalls)
        return ForwardConverted<Fcn, DllFn>(static_cast<TagFn>(nullptr), args...);
    else
        return Entry<Fcn, DllFn>()(args...);
}

template <typename Kind>
template <ALL_VELTO_API_FUNCTIONS Fcn, typename DllFn, typename TagRet, typename... Tags,
          typename... Args>
auto iVeltoVariant<Kind>::ForwardConverted(TagRet (*)(Tags...), Args... args) {
    // Inputs convert here, before the runtime is called.
    std::tuple<detail::ArgMarshal<Tags, ToVelto, FromVelto>...> marshalled(
        detail::ArgSource<Args, ToVelto, FromVelto>{args, m_ConvertToVelto, m_ConvertFromVelto}...);
    const auto call = [this](auto&... arg) { return Entry<Fcn, DllFn>()(arg.Pass()...); };
    const auto finish = [](bool report) {
        return [report](auto&... arg) { (arg.Finish(report), ...); };
    };
    if constexpr (std::is_void_v<TagRet>) {
        std::apply(call, marshalled);
        std::apply(finish(true), marshalled);
    } else {
        const auto result = std::apply(call, marshalled);
        std::apply(finish(detail::Succeeded(result)), marshalled);
        if constexpr (std::is_same_v<TagRet, const TextTag*>)
            return CallFunctionAndReturnString<Fcn>(result);
        else
            return result;
    }
}

template <typename Kind>
template <ALL_VELTO_API_FUNCTIONS Fcn, ValueFlow Flow, typename DllFn, typename... Args>
int iVeltoVariant<Kind>::ForwardValueS(Args... args) {
    if constexpr (!Kind::kMarshalsCalls) {
        return Entry<Fcn, DllFn>()(args...);
    } else {
        // The value records come last; the Multi forms have four arguments:
        // handle, count, tuples, values.
        const auto all = std::make_tuple(args...);
        constexpr size_t kLast = sizeof...(Args) - 1;
        Value* values = std::get<kLast>(all);
        const auto callWith = [&](auto& marshal) {
            const int result = std::apply(
                Entry<Fcn, DllFn>(),
                std::tuple_cat(detail::AllButLast(all, std::make_index_sequence<kLast>()),
                               std::make_tuple(marshal.Pass())));
            marshal.Finish(result != Failure);
            return result;
        };
        if constexpr (sizeof...(Args) == 4 && Flow == ValueFlow::Input) {
            InputVeltoValueArray<ToVelto> marshal(std::get<1>(all), values, m_ConvertToVelto);
            return callWith(marshal);
        } else if constexpr (sizeof...(Args) == 4) {
            OutputVeltoValueArray<FromVelto> marshal(std::get<1>(all), values, m_ConvertFromVelto);
            return callWith(marshal);
        } else if constexpr (Flow == ValueFlow::Input) {
            InputVeltoValue<ToVelto> marshal(values, m_ConvertToVelto);
            return callWith(marshal);
        } else {
            OutputVeltoValue<FromVelto> marshal(values, m_ConvertFromVelto);
            return callWith(marshal);
        }
    }
}

template <typename Kind>
template <ALL_VELTO_API_FUNCTIONS Fcn>
auto iVeltoVariant<Kind>::CallFunctionAndReturnString(const DllCharType* returned) -> const Char* {
    // One text per entry point, variant and thread: a pointer stays valid
    // until the same accessor is called again on the same thread.
    thread_local std::basic_string<Char> text;
    text.clear();
    if (returned != nullptr) m_ConvertFromVelto.convert(returned, text);
    return text.c_str();
}

#define VELTO_VARIANT_FORWARD(Operation, Fcn, Symbol, Suffix, Library, Ret, Params, Args)   \
    template <typename Kind>                                                                \
    auto iVeltoVariant<Kind>::Operation Params->Ret {                                       \
        return Forward<FCN_##Fcn, typename TagEntries::Fcn, typename DllEntries::Fcn> Args; \
    }
#define VELTO_VARIANT_SHARED(Operation, Fcn, Ret, Params, Args, Flow)                    \
    template <typename Kind>                                                             \
    auto iVeltoVariant<Kind>::Operation Params->Ret {                                    \
        return ForwardValueS<FCN_##Fcn, ValueFlow::Flow, typename DllEntries::Fcn> Args; \
    }
VELTO_API_TABLE(VELTO_VARIANT_FORWARD, VELTO_VARIANT_SHARED, VELTO_API_IGNORE, VELTO_API_IGNORE,
                VELTO_API_IGNORE)
#undef VELTO_VARIANT_FORWARD
#undef VELTO_VARIANT_SHARED

template <typename Kind>
int iVeltoVariant<Kind>::ProcedureRun(int handle, int numArgs, int* argtype, Value* arglist,
                                      int* result) {
    // String arguments would need buffers the runtime cannot size; refuse them
    // before anything reaches the runtime.
    for (int i = 0; i < numArgs; ++i) {
        if (argtype[i] == detail::kStringStorage)
            throw std::runtime_error(
                "ProcedureRun does not support Storage::String arguments. Please use a "
                "Storage::Handle approach.");
    }
    // The runtime knows the argument count from the procedure handle; the
    // records pass unchanged (both text types share their layout).
    return Entry<FCN_ProcedureRun, typename DllEntries::ProcedureRun>()(
        handle, argtype, reinterpret_cast<DllValueType*>(arglist), result);
}

template <typename Kind>
int iVeltoVariant<Kind>::ProcedureAsyncRunCreate(int handle, int /*numArgs*/, int* argtype,
                                                 Value* arglist, int* request) {
    return Entry<FCN_ProcedureAsyncRunCreate, typename DllEntries::ProcedureAsyncRunCreate>()(
        handle, argtype, reinterpret_cast<DllValueType*>(arglist), request);
}

template <typename Kind>
int iVeltoVariant<Kind>::APILastError(int* code, Char* message, int messageSize) {
    // The entry point always writes up to ErrorBufSize characters.
    auto lastError = Entry<FCN_APILastError, typename DllEntries::APILastError>();
    if constexpr (!Kind::kMarshalsCalls) {
        if (messageSize == -1) return lastError(code, message);
    }
    DllCharType text[ErrorBufSize] = {};
    const int result = lastError(code, text);
    text[ErrorBufSize - 1] = DllCharType();
    // -1 stands for a buffer of ErrorBufSize characters; a capacity of 0 or
    // another negative one leaves no room to write.
    const int capacity = messageSize == -1 ? int{ErrorBufSize} : messageSize;
    if (capacity <= 0) return result;
    if constexpr (Kind::kMarshalsCalls) {
        // Converted text may be longer than the runtime's: it is cut between
        // characters to what the caller's buffer holds.
        std::basic_string<Char> converted;
        m_ConvertFromVelto.convertBounded(text, std::char_traits<DllCharType>::length(text),
                                          converted, capacity - 1);
        BoundedCopy<Char>(message, capacity, converted.c_str(), converted.size());
    } else {
        BoundedCopy<Char>(message, capacity, text, ErrorBufSize);
    }
    return result;
}

template <typename Kind>
bool iVeltoVariant<Kind>::VeltoIsUnicode() {
    return Kind::kIsUnicode;
}

// The four conversions pass the text between the caller's side and the
// runtime's text model (VeltoChar); the other text width is a mismatch.
template <typename Kind>
wchar_t* iVeltoVariant<Kind>::ConvertToVelto(wchar_t* outBuf, size_t outBufSize,
                                             const Char* inBuf) {
    return detail::ConvertAndCopy<std::is_same_v<wchar_t, typename Kind::VeltoChar>>(
        m_ConvertToVelto, outBuf, outBufSize, inBuf);
}

template <typename Kind>
char* iVeltoVariant<Kind>::ConvertToVelto(char* outBuf, size_t outBufSize, const Char* inBuf) {
    return detail::ConvertAndCopy<std::is_same_v<char, typename Kind::VeltoChar>>(
        m_ConvertToVelto, outBuf, outBufSize, inBuf);
}

template <typename Kind>
auto iVeltoVariant<Kind>::ConvertFromVelto(Char* outBuf, size_t outBufSize, const wchar_t* inBuf)
    -> Char* {
    return detail::ConvertAndCopy<std::is_same_v<wchar_t, typename Kind::VeltoChar>>(
        m_ConvertFromVelto, outBuf, outBufSize, inBuf);
}

template <typename Kind>
auto iVeltoVariant<Kind>::ConvertFromVelto(Char* outBuf, size_t outBufSize, const char* inBuf)
    -> Char* {
    return detail::ConvertAndCopy<std::is_same_v<char, typename Kind::VeltoChar>>(
        m_ConvertFromVelto, outBuf, outBufSize, inBuf);
}

}  // namespace veltoifc_2_21

// The one source file of a variant: its instantiation and creation function.
#define VELTO_VARIANT_DEFINE(Name, Caller, Velto, Dll, Is314)                    \
    namespace veltoifc_2_21 {                                                    \
    template class iVeltoVariant<VELTO_VARIANT_KIND(Caller, Velto, Dll, Is314)>; \
    Name* Create##Name(const char* dllName) {                                    \
        /* Owned by the caller, which releases it with Delete(). */              \
        return new Name(dllName);                                                \
    }                                                                            \
    }
