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

// The converter takes a lone surrogate for a code point: it writes one as three bytes that no
// UTF-8 reader takes, and reads those bytes back as it. Neither is UTF-8.
bool is_surrogate(wchar_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

bool holds_surrogate(std::wstring_view text) {
    return std::any_of(text.begin(), text.end(), is_surrogate);
}

}  // namespace

std::string to_utf8(std::wstring_view text) {
    if (holds_surrogate(text)) {
        throw std::range_error("a lone surrogate has no UTF-8 form");
    }
    return converter().to_bytes(text.data(), text.data() + text.size());
}

std::wstring from_utf8(std::string_view text) {
    std::wstring wide = converter().from_bytes(text.data(), text.data() + text.size());
    if (holds_surrogate(wide)) {
        throw std::range_error("an encoded surrogate is not UTF-8");
    }
    return wide;
}

std::string printable_utf8(std::wstring_view text, std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    for (const wchar_t c : text) {
        try {
            out += is_surrogate(c) ? std::string(replacement) : converter().to_bytes(c);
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
