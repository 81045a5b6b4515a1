// The six text converters of the interface variants, one per direction and
// pair of encodings: wide text ("UTF32LE"), UTF-8 ("UTF8") and the narrow
// text of the current locale ("ccp", whose charset is read when a converter is
// constructed).
#pragma once

#include <veltoifc/CharSetConverter.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace veltoifc_2_21 {

template <typename In, typename Out>
class BaseConverter {
public:
    using InChar = In;
    using OutChar = Out;

    BaseConverter(const BaseConverter&) = delete;
    BaseConverter& operator=(const BaseConverter&) = delete;

    // Converts the first n characters of s. Errors raise the exceptions of
    // CharSetConverter naming the text and the charsets; out then holds what
    // was converted before the failing character. A converter whose pair
    // could not be opened raises for every text, naming the pair.
    void convert(const In* s, size_t n, std::basic_string<Out>& out) {
        Check(m_Converter.convertWhole(s, n, out, n));
    }
    void convert(const In* s, std::basic_string<Out>& out) {
        convert(s, std::char_traits<In>::length(s), out);
    }
    // As convert, but stops before the output would exceed maxChars units,
    // between two characters; false when it had to stop.
    bool convertBounded(const In* s, size_t n, std::basic_string<Out>& out, size_t maxChars) {
        const auto outcome = m_Converter.convertWhole(s, n, out, std::min(n, maxChars), maxChars);
        Check(outcome);
        return outcome == veltoifc_Common::CharSetConverter::WholeText::Complete;
    }

    const veltoifc_Common::CharSetConverter& converter() const { return m_Converter; }

protected:
    // Opens once; a pair that cannot be opened leaves the converter closed.
    BaseConverter(const std::string& from, const std::string& to) {
        m_Converter.open(from.c_str(), to.c_str());
    }
    ~BaseConverter() = default;

private:
    static void Check(veltoifc_Common::CharSetConverter::WholeText outcome) {
        if (outcome == veltoifc_Common::CharSetConverter::WholeText::Underflow)
            throw std::runtime_error("malformed character");
    }

    veltoifc_Common::CharSetConverter m_Converter;
};

// The charset of the current locale, as getCurrentLocaleCharSet reports it.
std::string CurrentLocaleCharSet();

// clang-format off
#define VELTO_CONVERTERS(X) \
    X(uni2ccp_t, wchar_t, char, "UTF32LE", CurrentLocaleCharSet()) \
    X(ccp2uni_t, char, wchar_t, CurrentLocaleCharSet(), "UTF32LE") \
    X(utf82ccp_t, char, char, "UTF8", CurrentLocaleCharSet()) \
    X(ccp2utf8_t, char, char, CurrentLocaleCharSet(), "UTF8") \
    X(utf82uni_t, char, wchar_t, "UTF8", "UTF32LE") \
    X(uni2utf8_t, wchar_t, char, "UTF32LE", "UTF8")
// clang-format on

#define VELTO_CONVERTER_CLASS(Name, In, Out, From, To) \
    class Name final : public BaseConverter<In, Out> { \
    public:                                            \
        Name() : BaseConverter<In, Out>(From, To) {}   \
    };
VELTO_CONVERTERS(VELTO_CONVERTER_CLASS)
#undef VELTO_CONVERTER_CLASS

}  // namespace veltoifc_2_21
