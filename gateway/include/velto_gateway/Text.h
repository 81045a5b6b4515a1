// The one conversion between wide text (one wchar_t per code point) and UTF-8, and the one way
// to read a text the runtime hands back in a String record.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velto_gateway {

// UTF-8 of text; a code point without a UTF-8 form (a lone surrogate, one past U+10FFFF)
// raises std::range_error. No byte-order mark is written.
std::string to_utf8(std::wstring_view text);
// Wide text of UTF-8 bytes; invalid UTF-8 raises std::range_error. A leading byte-order mark
// is kept as a character.
std::wstring from_utf8(std::string_view text);
// UTF-8 of text for a message, each character without a UTF-8 form shown as replacement
// (nothing: dropped); never raises but for memory.
std::string printable_utf8(std::wstring_view text, std::string_view replacement = "?");

// The text of a String record over buffer: the reported length counts the terminating null and
// may exceed the buffer when the text did not fit, in which case the text is cut before the
// buffer's last character, which holds the terminating null. It ends at a null character.
std::wstring reported_text(const std::wstring& buffer, int reported_length);

// Transparent hashes: lookups by view or by C string need no temporary string, and every
// call form hashes exactly as the standard hash of the corresponding view does.
template <class Char>
struct basic_string_hash {
    using is_transparent = void;
    using view = std::basic_string_view<Char>;
    std::size_t operator()(const Char* text) const { return std::hash<view>{}(text); }
    std::size_t operator()(view text) const { return std::hash<view>{}(text); }
    std::size_t operator()(const std::basic_string<Char>& text) const {
        return std::hash<view>{}(text);
    }
};
using string_hash = basic_string_hash<char>;
using wstring_hash = basic_string_hash<wchar_t>;

}  // namespace velto_gateway
