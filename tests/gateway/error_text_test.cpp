// The text of a runtime refusal: "Error code: N, message: TEXT", the runtime's wide message
// in UTF-8 with every code point that has no UTF-8 form dropped and the rest kept.
#include <velto_gateway/Error.h>
#include <velto_gateway/Text.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using velto_gateway::Error;

TEST(ErrorText, KeepsEveryCodePointWithAUtf8FormAndDropsTheRest) {
    struct Case {
        std::wstring message;
        std::string utf8;
    };
    for (const Case& c :
         {Case{L"bad", "bad"}, Case{L"", ""}, Case{L"\u00fc\u20ac", "\xc3\xbc\xe2\x82\xac"},
          Case{L"a\U0001D11Eb",
               "a\xf0\x9d\x84\x9e"
               "b"},
          Case{std::wstring(L"a") + wchar_t(0xD800) + L"b", "ab"},
          Case{std::wstring(L"a") + wchar_t(0x110000) + L"b", "ab"}}) {
        SCOPED_TRACE(c.utf8);
        const Error error(5, velto_gateway::printable_utf8(c.message, ""));
        EXPECT_EQ(error.code(), 5);
        EXPECT_EQ(error.kind(), velto_gateway::ErrorKind::Runtime);
        EXPECT_EQ(error.message(), c.utf8);
        EXPECT_EQ(std::string(error.what()), "Error code: 5, message: " + c.utf8);
    }
    const Error negative(-3, "x");
    EXPECT_STREQ(negative.what(), "Error code: -3, message: x");
}

}  // namespace
