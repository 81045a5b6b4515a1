// One iconv conversion descriptor, the exceptions its conversions raise, the
// whole-text conversion loop and the rules that name the locale's charset.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace veltoifc_Common {

class CharSetConverter {
public:
    enum ConversionResult {
        Done = 0,       // all input consumed
        Underflow = 1,  // input left over without an error
        Overflow = 2,   // output buffer full
    };

    class Exception : public std::runtime_error {
    public:
        explicit Exception(const std::string& message) : std::runtime_error(message) {}
    };
    // The fixed texts come first; a detail naming the text and the charsets
    // follows after ": " when the thrower knows them.
    class UnmappableCharacterException : public Exception {
    public:
        explicit UnmappableCharacterException(const std::string& detail = "");
    };
    class MalformedCharacterException : public Exception {
    public:
        explicit MalformedCharacterException(const std::string& detail = "");
    };
    class SystemException : public Exception {
    public:
        explicit SystemException(int errNo);
        virtual int errNo() const { return m_ErrNo; }

    private:
        int m_ErrNo;
    };

    CharSetConverter() = default;
    virtual ~CharSetConverter();
    CharSetConverter(const CharSetConverter&) = delete;
    CharSetConverter& operator=(const CharSetConverter&) = delete;

    // Closes an open descriptor, then opens one from szFrom to szTo; false
    // (and closed) when the pair is not supported. The names are kept for
    // messages either way.
    bool open(const char* szFrom, const char* szTo);
    // The names as wide text, converted with the C library's wcstombs
    // (SystemException when that fails).
    bool open(const wchar_t* szFrom, const wchar_t* szTo);
    void close();
    bool isOpen() const { return m_Handle != nullptr; }
    const std::string& fromCharSet() const { return m_From; }
    const std::string& toCharSet() const { return m_To; }

    // One iconv step; the four arguments advance as iconv advances them.
    // A closed converter raises Exception naming the pair it could not open.
    ConversionResult convert(const char*& pInput, size_t& nInputBytesLeft, char*& pOutput,
                             size_t& nOutputBytesLeft);
    // Writes what returns the output to its initial shift state.
    ConversionResult flush(char*& pOutput, size_t& nOutputBytesLeft);
    ConversionResult reset();

    // Whole texts; failures raise the exceptions above with the text and the
    // pair named. The first overload resets the descriptor at the end.
    void convert(const std::string& in, std::string& out, double fExpectedBytesPerOutputChar);
    void convert(const std::wstring& in, std::string& out, double fExpectedBytesPerOutputChar);
    void convert(const std::string& in, std::wstring& out);

    // How far a whole-text conversion got.
    enum class WholeText { Complete, Capped, Underflow };
    // Converts n units of in into out, starting from initialChars output
    // units and doubling on overflow, but never beyond maxChars units (then
    // Capped: out holds what fitted, cut between characters). Errors raise
    // with the text named; out then holds what was converted before the
    // failing character. An empty input gives an empty output without iconv.
    template <typename In, typename Out>
    WholeText convertWhole(const In* in, size_t n, std::basic_string<Out>& out, size_t initialChars,
                           size_t maxChars = SIZE_MAX);

    // The charset of the current LC_CTYPE locale: from its name
    // (language_TERRITORY.codeset@modifier), else from "LANG", else
    // nl_langinfo(CODESET).
    static bool getCurrentLocaleCharSet(std::string& cs);
    // The codeset part of a locale name; false when the name has none.
    static bool charSetFromLocaleName(const std::string& localeName, std::string& cs);

    // Text for a message: in as UTF-8 when it converts from charset,
    // otherwise with each non-ASCII unit written as \x followed by its hex.
    template <typename In>
    static std::string describe(const In* in, size_t n, const std::string& charset);

private:
    // errNo 0: the descriptor is closed.
    [[noreturn]] void raiseFor(int errNo) const;
    template <typename In, typename Out>
    std::string failureDetail(const In* in, size_t n,
                              const std::basic_string<Out>& converted) const;
    static std::string describeBytes(const char* in, size_t bytes, size_t unit,
                                     const std::string& charset);
    std::string pairText() const;

    void* m_Handle = nullptr;
    std::string m_From;
    std::string m_To;
};

template <typename In>
std::string CharSetConverter::describe(const In* in, size_t n, const std::string& charset) {
    return describeBytes(reinterpret_cast<const char*>(in), n * sizeof(In), sizeof(In), charset);
}

template <typename In, typename Out>
CharSetConverter::WholeText CharSetConverter::convertWhole(const In* in, size_t n,
                                                           std::basic_string<Out>& out,
                                                           size_t initialChars, size_t maxChars) {
    out.clear();
    if (!isOpen()) raiseFor(0);
    if (n == 0) return WholeText::Complete;
    reset();
    // Room for at least one character, however small the starting estimate.
    size_t capacity = std::min(std::max<size_t>(initialChars, 1), maxChars);
    const char* input = reinterpret_cast<const char*>(in);
    size_t inputLeft = n * sizeof(In);
    size_t written = 0;
    // One convert (or, once the input is used up, flush) step into the room
    // left; false when the output could not grow any further.
    const auto step = [&](ConversionResult& result) {
        out.resize(capacity);
        char* output = reinterpret_cast<char*>(out.data()) + written * sizeof(Out);
        size_t outputLeft = (capacity - written) * sizeof(Out);
        const size_t room = outputLeft;
        try {
            result = inputLeft > 0 ? convert(input, inputLeft, output, outputLeft)
                                   : flush(output, outputLeft);
        } catch (const Exception&) {
            // iconv has advanced past what it converted before the failure.
            written += (room - outputLeft) / sizeof(Out);
            throw;
        }
        written += (room - outputLeft) / sizeof(Out);
        if (result != Overflow) return true;
        if (capacity >= maxChars) return false;
        capacity = std::min(capacity * 2, maxChars);
        return true;
    };
    WholeText outcome = WholeText::Complete;
    try {
        ConversionResult result = Done;
        bool flushed = false;
        while (!flushed) {
            const bool converting = inputLeft > 0;
            if (!step(result)) {
                outcome = WholeText::Capped;
                break;
            }
            if (result == Underflow) {
                outcome = WholeText::Underflow;
                break;
            }
            flushed = !converting && result == Done;
        }
    } catch (const UnmappableCharacterException&) {
        out.resize(written);
        reset();
        throw UnmappableCharacterException(failureDetail(in, n, out));
    } catch (const MalformedCharacterException&) {
        out.resize(written);
        reset();
        throw MalformedCharacterException(failureDetail(in, n, out));
    }
    out.resize(written);
    return outcome;
}

template <typename In, typename Out>
std::string CharSetConverter::failureDetail(const In* in, size_t n,
                                            const std::basic_string<Out>& converted) const {
    return "\"" + describe(in, n, m_From) + "\" from " + m_From + " to " + m_To +
           ", converted up to \"" + describe(converted.data(), converted.size(), m_To) + "\"";
}

}  // namespace veltoifc_Common
