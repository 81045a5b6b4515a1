/*
 * Converts text between character sets through iconv. Opening ties the object to one charset pair;
 * the pointer-based conversion then runs one step, moves the caller's pointers along and reports
 * done, overflow or underflow, while other failures leave through raiseFor as exceptions. The
 * string overloads pass the whole text to convertWhole and treat leftover input as malformed. The
 * descriptor carries shift state from call to call, which flush writes out and reset drops. The
 * locale functions derive a charset name, and describeBytes renders raw input as readable text.
 */
#include <veltoifc/CharSetConverter.h>

#include <iconv.h>
#include <langinfo.h>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

namespace veltoifc_Common {

namespace {
constexpr const char* kUnmappable = "character cannot be represented in the output charset";
constexpr const char* kMalformed = "input bytes are invalid according to the input charset";

std::string WithDetail(const char* text, const std::string& detail) {
    return detail.empty() ? std::string(text) : std::string(text) + ": " + detail;
}

iconv_t Descriptor(void* handle) {
    return static_cast<iconv_t>(handle);
}

// Sizes the result with a first pass that writes nothing, then converts. Both passes use the
// current C locale, and a wide character it cannot represent raises SystemException.
std::string Narrow(const wchar_t* name) {
    std::mbstate_t state{};
    const wchar_t* source = name;
    const size_t length = std::wcsrtombs(nullptr, &source, 0, &state);
    if (length == static_cast<size_t>(-1)) throw CharSetConverter::SystemException(errno);
    std::string narrow(length, '\0');
    source = name;
    std::wcsrtombs(narrow.data(), &source, length, &state);
    return narrow;
}

// LANG is consulted first, nl_langinfo only when LANG is unset or names no charset. False means
// that cs is left empty.
bool SystemCharSet(std::string& cs) {
    const char* lang = std::getenv("LANG");
    if (lang != nullptr && CharSetConverter::charSetFromLocaleName(lang, cs)) return true;
    const char* codeset = nl_langinfo(CODESET);
    cs = codeset != nullptr ? codeset : "";
    return !cs.empty();
}
}  // namespace

CharSetConverter::UnmappableCharacterException::UnmappableCharacterException(
    const std::string& detail)
    : Exception(WithDetail(kUnmappable, detail)) {}

CharSetConverter::MalformedCharacterException::MalformedCharacterException(
    const std::string& detail)
    : Exception(WithDetail(kMalformed, detail)) {}

CharSetConverter::SystemException::SystemException(int errNo)
    : Exception(std::strerror(errNo)), m_ErrNo(errNo) {}

CharSetConverter::~CharSetConverter() {
    close();
}

// Both names are stored before iconv_open runs, so pairText can name the pair even after a failed
// open. A null name becomes an empty one.
bool CharSetConverter::open(const char* szFrom, const char* szTo) {
    close();
    m_From = szFrom != nullptr ? szFrom : "";
    m_To = szTo != nullptr ? szTo : "";
    const iconv_t handle = iconv_open(m_To.c_str(), m_From.c_str());
    // iconv_open reports failure as -1, while m_Handle uses null for closed. Storing the -1 would
    // make close() pass it to iconv_close.
    if (handle != reinterpret_cast<iconv_t>(-1)) m_Handle = handle;
    return isOpen();
}

// Both names are narrowed before the other overload closes the current descriptor, so a name that
// cannot be narrowed throws and leaves the converter as it was.
bool CharSetConverter::open(const wchar_t* szFrom, const wchar_t* szTo) {
    return open(Narrow(szFrom).c_str(), Narrow(szTo).c_str());
}

void CharSetConverter::close() {
    if (m_Handle != nullptr) {
        iconv_close(Descriptor(m_Handle));
        m_Handle = nullptr;
    }
}

// Each branch throws, and callers rely on it not returning. Zero is no iconv error: they pass it
// for a converter that is not open.
void CharSetConverter::raiseFor(int errNo) const {
    switch (errNo) {
        case 0:
            throw Exception("no conversion from " + pairText() +
                            ": the charset pair could not be opened");
        case EINVAL:
            throw MalformedCharacterException();
        case EILSEQ:
            throw UnmappableCharacterException();
        default:
            throw SystemException(errNo);
    }
}

std::string CharSetConverter::pairText() const {
    return "\"" + m_From + "\" to \"" + m_To + "\"";
}

CharSetConverter::ConversionResult CharSetConverter::convert(const char*& pInput,
                                                             size_t& nInputBytesLeft,
                                                             char*& pOutput,
                                                             size_t& nOutputBytesLeft) {
    if (!isOpen()) raiseFor(0);
    // iconv's input parameter is not const on every platform's declaration.
    char* input = const_cast<char*>(pInput);
    const size_t result =
        iconv(Descriptor(m_Handle), &input, &nInputBytesLeft, &pOutput, &nOutputBytesLeft);
    // Handed back before the error check, so that the caller's position is also current after an
    // overflow or an exception.
    pInput = input;
    if (result == static_cast<size_t>(-1)) {
        // A full output buffer is no failure: the caller can supply more room and continue from
        // the updated pointers.
        if (errno == E2BIG) return Overflow;
        raiseFor(errno);
    }
    return nInputBytesLeft == 0 ? Done : Underflow;
}

// A null input makes iconv write whatever sequence returns a stateful output charset to its
// initial state; this belongs after the last convert step.
CharSetConverter::ConversionResult CharSetConverter::flush(char*& pOutput,
                                                           size_t& nOutputBytesLeft) {
    if (!isOpen()) raiseFor(0);
    if (iconv(Descriptor(m_Handle), nullptr, nullptr, &pOutput, &nOutputBytesLeft) ==
        static_cast<size_t>(-1)) {
        if (errno == E2BIG) return Overflow;
        raiseFor(errno);
    }
    return Done;
}

CharSetConverter::ConversionResult CharSetConverter::reset() {
    if (!isOpen()) raiseFor(0);
    // With no output buffer either, iconv returns to its initial state without writing anything.
    if (iconv(Descriptor(m_Handle), nullptr, nullptr, nullptr, nullptr) == static_cast<size_t>(-1))
        raiseFor(errno);
    return Done;
}

namespace {
// The whole-text overloads report an input left over as a malformed text.
void CheckWhole(CharSetConverter::WholeText outcome) {
    if (outcome == CharSetConverter::WholeText::Underflow)
        throw CharSetConverter::MalformedCharacterException();
}

// Ten input units at a factor of 1.5 give 15; a zero or negative factor gives 0 instead of an
// invalid cast to an unsigned size.
size_t Estimate(size_t inputSize, double factor) {
    const double estimate = static_cast<double>(inputSize) * factor;
    return estimate > 0 ? static_cast<size_t>(estimate) : 0;
}
}  // namespace

void CharSetConverter::convert(const std::string& in, std::string& out,
                               double fExpectedBytesPerOutputChar) {
    CheckWhole(
        convertWhole(in.data(), in.size(), out, Estimate(in.size(), fExpectedBytesPerOutputChar)));
    if (!in.empty()) reset();
}

void CharSetConverter::convert(const std::wstring& in, std::string& out,
                               double fExpectedBytesPerOutputChar) {
    CheckWhole(
        convertWhole(in.data(), in.size(), out, Estimate(in.size(), fExpectedBytesPerOutputChar)));
}

void CharSetConverter::convert(const std::string& in, std::wstring& out) {
    CheckWhole(convertWhole(in.data(), in.size(), out, in.size()));
}

// Takes what follows the first dot, less any modifier: "de_DE.ISO-8859-15@euro" gives
// "ISO-8859-15". Names such as "C" or "en_US." return false and leave cs untouched.
bool CharSetConverter::charSetFromLocaleName(const std::string& localeName, std::string& cs) {
    const auto dot = localeName.find('.');
    if (dot == std::string::npos || dot + 1 == localeName.size()) return false;
    cs = localeName.substr(dot + 1);
    // A modifier needs at least one character after the at sign to count.
    const auto at = cs.find('@');
    if (at != std::string::npos && at + 1 < cs.size()) cs.erase(at);
    return true;
}

bool CharSetConverter::getCurrentLocaleCharSet(std::string& cs) {
    // A null locale argument only queries the setting and does not change it.
    const char* locale = std::setlocale(LC_CTYPE, nullptr);
    if (locale != nullptr && charSetFromLocaleName(locale, cs)) return true;
    return SystemCharSet(cs);
}

// Tries a UTF-8 rendering first; a charset that cannot be opened, an exception or an incomplete
// result leads to the escapes. There, bytes must be a multiple of unit, and unit must be nonzero
// and no larger than an unsigned long.
std::string CharSetConverter::describeBytes(const char* in, size_t bytes, size_t unit,
                                            const std::string& charset) {
    // One step into room for the longest UTF-8 text the input can give; this
    // must not go through convertWhole, whose failures describe their text.
    CharSetConverter toUtf8;
    if (toUtf8.open(charset.c_str(), "UTF8")) {
        std::string text(4 * bytes + 16, '\0');
        const char* input = in;
        size_t inputLeft = bytes;
        char* output = text.data();
        size_t outputLeft = text.size();
        try {
            if (toUtf8.convert(input, inputLeft, output, outputLeft) == Done &&
                toUtf8.flush(output, outputLeft) == Done) {
                // What is left of the room was never written, so cutting it off keeps just the
                // converted text.
                text.resize(text.size() - outputLeft);
                return text;
            }
        } catch (const Exception&) {
            // Not convertible: escapes below.
        }
    }
    std::string text;
    for (size_t at = 0; at < bytes; at += unit) {
        unsigned long value = 0;
        std::memcpy(&value, in + at, unit);  // little-endian units
        // ASCII values stay as they are; a one-byte unit holding 0xE9 becomes \xE9.
        if (value < 0x80) {
            text += static_cast<char>(value);
        } else {
            char escape[24];
            std::snprintf(escape, sizeof escape, "\\x%lX", value);
            text += escape;
        }
    }
    return text;
}

}  // namespace veltoifc_Common
