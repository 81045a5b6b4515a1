#include "velto_gateway/Text.h"

#include <algorithm>
#include <codecvt>
#include <locale>
#include <stdexcept>

namespace velto_gateway {

namespace {

// std::wstring_convert is deprecated but converts exactly as this system needs: no byte-order
// mark written or consumed, and std::range_error on invalid input. One per thread: a
// converter keeps state between calls.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using Converter = std::wstring_convert<std::codecvt_utf8<wchar_t, 0x10FFFF>, wchar_t>;

Converter& converter() {
    thread_local Converter instance;
    return instance;
}
#pragma GCC diagnostic pop

}  // namespace

std::string to_utf8(std::wstring_view text) {
    return converter().to_bytes(text.data(), text.data() + text.size());
}

std::wstring from_utf8(std::string_view text) {
    return converter().from_bytes(text.data(), text.data() + text.size());
}

std::string printable_utf8(std::wstring_view text, std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    for (const wchar_t c : text) {
        // A surrogate code point has no UTF-8 form either, though the converter writes one: a
        // text with it would be no valid UTF-8 (Python could not even show the message).
        if (c >= 0xD800 && c <= 0xDFFF) {
            out += replacement;
            continue;
        }
        try {
            out += converter().to_bytes(c);
        } catch (const std::range_error&) {
            out += replacement;
        }
    }
    return out;
}

std::wstring reported_text(const std::wstring& buffer, int reported_length) {
    const long capacity = static_cast<long>(buffer.size());
    const auto length = std::clamp<long>(reported_length - 1L, 0L, std::max(capacity - 1L, 0L));
    // Never past a null either: a runtime that reports more than it wrote leaves no padding.
    const auto end = buffer.begin() + length;
    return std::wstring(buffer.begin(), std::find(buffer.begin(), end, L'\0'));
}

}  // namespace velto_gateway
