// Value record and text conversion units; no runtime needed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include <velto-api-wrapper/VeltoVariant.h>

namespace {

using ST = VeltoStorageType;
using Expected = std::variant<int64_t, double, std::wstring>;

void ExpectValue(const VeltoValueExt& value, const Expected& expected) {
    if (auto* n = std::get_if<int64_t>(&expected)) {
        EXPECT_EQ(value.Int64, *n);
    } else if (auto* d = std::get_if<double>(&expected)) {
        EXPECT_DOUBLE_EQ(value.VeltoVal.Double, *d);
    } else {
        const auto& text = std::get<std::wstring>(expected);
        ASSERT_NE(value.VeltoVal.String.buf, nullptr);
        EXPECT_EQ(std::wstring(value.VeltoVal.String.buf), text);
        EXPECT_EQ(value.VeltoVal.String.Length, static_cast<int>(text.size()));
    }
}

struct SetCase {
    const char* label;
    ST storage;
    std::variant<int64_t, double, std::string> input;
    Expected expected;
};

class SetAsValue : public testing::TestWithParam<SetCase> {};

TEST_P(SetAsValue, StoresConvertedValue) {
    const SetCase& c = GetParam();
    VeltoVariant v(c.storage, 1024, 1);
    std::visit([&](auto input) { v.setAsValue(input); }, c.input);
    EXPECT_EQ(v.StorageType(), c.storage);
    ExpectValue(v.asValue(), c.expected);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Table, SetAsValue,
    testing::Values(SetCase{"IntHalfUp", ST::Int, 2.5, int64_t{3}},
                    SetCase{"IntHalfDown", ST::Int, -2.5, int64_t{-3}},
                    SetCase{"IntFromText", ST::Int, std::string(" -17"), int64_t{-17}},
                    SetCase{"IntFromFalse", ST::Int, std::string("false"), int64_t{0}},
                    SetCase{"DoubleFromInt", ST::Double, int64_t{7}, 7.0},
                    SetCase{"DoubleFromTrue", ST::Double, std::string("true"), 1.0},
                    SetCase{"DoubleFromEmpty", ST::Double, std::string(""), 0.0},
                    SetCase{"DoubleFromHex", ST::Double, std::string("0x10"), 16.0},
                    SetCase{"BinaryFromEmptyText", ST::Binary, std::string(""), int64_t{0}},
                    SetCase{"BinaryFromZeroText", ST::Binary, std::string("0"), int64_t{1}},
                    SetCase{"BinaryFromNaN", ST::Binary, kNaN, int64_t{1}},
                    SetCase{"BinaryFromZero", ST::Binary, 0.0, int64_t{0}},
                    SetCase{"BinaryFromInt", ST::Binary, int64_t{-9}, int64_t{1}},
                    SetCase{"TextOfSum", ST::String, 0.1 + 0.2, std::wstring(L"0.3")},
                    SetCase{"TextOfThird", ST::String, 2.0 / 3.0, std::wstring(L"0.666667")},
                    SetCase{"TextOfLarge", ST::String, 1e20, std::wstring(L"1e+20")},
                    SetCase{"TextOfInt", ST::String, int64_t{-9007199254740993},
                            std::wstring(L"-9007199254740993")},
                    SetCase{"TextOfUtf8", ST::String,
                            std::string("Gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80"),
                            std::wstring(L"Gr\u00fc\u00df \U0001F600")}),
    [](const testing::TestParamInfo<SetCase>& info) { return info.param.label; });

TEST(VeltoVariant, TextThatIsNoNumberRaisesAndKeepsValue) {
    struct Case {
        ST storage;
        std::string text;
        std::string message;
    };
    for (const Case& c : {
             Case{ST::Double, "12abc",
                  "String value '12abc' contains invalid characters for conversion to double"},
             Case{ST::Double, "1e400",
                  "String value '1e400' contains invalid characters for conversion to double"},
             Case{ST::Double, "2.5 ",
                  "String value '2.5 ' contains invalid characters for conversion to double"},
             Case{ST::Int, "2147483648",
                  "String value '2147483648' contains invalid characters for conversion to int"},
             Case{ST::Int, "1.5",
                  "String value '1.5' contains invalid characters for conversion to int"},
             Case{ST::Int, "True",
                  "String value 'True' contains invalid characters for conversion to int"},
         }) {
        SCOPED_TRACE(c.text);
        VeltoVariant v(c.storage, 1024, 0);
        v.setAsInt(41);
        try {
            v.setAsValue(c.text);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(v.asInt(), 41);
    }
}

TEST(VeltoVariant, LongTextGrowsTheOwnBufferAndIsRefusedByASmallCallerBuffer) {
    VeltoVariant v(ST::String, 1024, 0);
    const std::string text(2000, 'x');
    v.setAsValue(text);
    EXPECT_EQ(std::wstring(v.asString(nullptr)), std::wstring(2000, L'x'));
    EXPECT_EQ(v.asValue().VeltoVal.String.Length, 2000);
    EXPECT_EQ(v.asStringA(), text);
    v.setAsText(std::wstring(5000, L'y'));
    EXPECT_EQ(std::wstring(v.asString(nullptr)), std::wstring(5000, L'y'));
    EXPECT_GE(v.StringSize(), 5001);

    wchar_t small[4] = L"ab";
    VeltoVariant external(small, 4);
    external.setAsValue(int64_t{123});
    EXPECT_EQ(std::wstring(small), L"123");
    EXPECT_THROW(external.setAsValue(int64_t{123456}), std::length_error);
    EXPECT_THROW(external.setAsText(L"four"), std::length_error);
    EXPECT_EQ(std::wstring(small), L"123");  // a refused text leaves the buffer as it was
}

TEST(VeltoVariant, SetAsIntSwitchesToIntegerStorageExceptForDouble) {
    VeltoVariant text(ST::String, 1024, 0);
    text.setAsInt(5);
    EXPECT_EQ(text.StorageType(), ST::Int);
    EXPECT_EQ(text.asInt(), 5);
    EXPECT_EQ(text.asString(nullptr), nullptr);

    VeltoVariant number(ST::Double, 1024, 0);
    number.setAsInt(5);
    EXPECT_EQ(number.StorageType(), ST::Double);
    EXPECT_DOUBLE_EQ(number.asDouble(0), 5.0);
}

TEST(VeltoVariant, ReadersFollowStorage) {
    VeltoVariant d(ST::Double, 0, 0);
    d.setAsValue(-2.5);
    EXPECT_EQ(d.asInt(), -3);
    EXPECT_EQ(d.asStringA(), "");

    VeltoVariant b(ST::Binary, 0, 0);
    b.setAsValue(3.0);
    EXPECT_DOUBLE_EQ(b.asDouble(0), 1.0);

    VeltoVariant s(ST::String, 0, 0);
    std::string utf8 = "\xe2\x82\xac 5";
    s.setAsValue(utf8);
    EXPECT_EQ(s.asStringA(), utf8);
    s.resetAsValue();
    EXPECT_EQ(s.asStringA(), "");
    EXPECT_EQ(s.asValue().VeltoVal.String.Length, 1024);
}

struct ConvertCase {
    const char* label;
    ST own;
    std::variant<int64_t, double, std::string> input;
    ST requested;
    Expected expected;
};

class AsConvertedValue : public testing::TestWithParam<ConvertCase> {};

TEST_P(AsConvertedValue, ConvertsWithoutChangingRecord) {
    const ConvertCase& c = GetParam();
    VeltoVariant v(c.own, 1024, 0);
    std::visit([&](auto input) { v.setAsValue(input); }, c.input);
    const VeltoValueExt before = v.asValue();
    ExpectValue(v.asConvertedValue(c.requested), c.expected);
    EXPECT_EQ(v.StorageType(), c.own);
    if (c.own != ST::String) {
        EXPECT_EQ(v.asValue().Int64, before.Int64);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AsConvertedValue,
    testing::Values(
        ConvertCase{"IntToInt", ST::Int, int64_t{-4}, ST::Int, int64_t{-4}},
        ConvertCase{"IntToBinary", ST::Int, int64_t{-4}, ST::Binary, int64_t{1}},
        ConvertCase{"IntToDouble", ST::Int, int64_t{-4}, ST::Double, -4.0},
        ConvertCase{"IntToText", ST::Int, int64_t{1234567890123}, ST::String,
                    std::wstring(L"1234567890123")},
        ConvertCase{"TextToInt", ST::String, std::string("42"), ST::Int, int64_t{42}},
        ConvertCase{"TextToDouble", ST::String, std::string("-1.5e3"), ST::Double, -1500.0},
        ConvertCase{"TextToBinary", ST::String, std::string(""), ST::Binary, int64_t{1}},
        ConvertCase{"TextToText", ST::String, std::string("abc"), ST::String, std::wstring(L"abc")},
        ConvertCase{"DoubleToInt", ST::Double, 2.5, ST::Int, int64_t{3}},
        ConvertCase{"DoubleToBinary", ST::Double, 0.0, ST::Binary, int64_t{0}},
        ConvertCase{"DoubleToText", ST::Double, 1.0 / 3.0, ST::String, std::wstring(L"0.333333")}),
    [](const testing::TestParamInfo<ConvertCase>& info) { return info.param.label; });

TEST(VeltoVariant, ConversionToOrFromHandleLeavesResultAlone) {
    VeltoVariant v(ST::Double, 0, 0);
    v.setAsValue(9.0);
    v.asConvertedValue(ST::Int);
    EXPECT_EQ(v.asConvertedValue(ST::Handle).Int64, 9);
    VeltoVariant h(ST::Handle, 0, 0);
    h.setAsValue(3.0);
    EXPECT_EQ(h.asValue().Int64, 0);
}

TEST(VeltoVariant, ConvertedTextToNumberRaisesOnGarbage) {
    VeltoVariant v(ST::String, 0, 0);
    std::string text = "7 apples";
    v.setAsValue(text);
    EXPECT_THROW(v.asConvertedInt(), std::runtime_error);
    EXPECT_THROW(v.asConvertedDouble(), std::runtime_error);
}

TEST(VeltoVariant, LimitStringSize) {
    EXPECT_EQ(LimitStringSize(0), 1024);
    EXPECT_EQ(LimitStringSize(-5), 1024);
    EXPECT_EQ(LimitStringSize(1025), 1025);
    EXPECT_EQ(LimitStringSize(16384), 16384);
    EXPECT_EQ(LimitStringSize(1048577), 1048576);
    EXPECT_EQ(LimitStringSize(std::numeric_limits<int>::max()), 1048576);
}

TEST(VeltoVariant, StringNCopyWidensAndTerminates) {
    wchar_t dest[8] = {L'x', L'x', L'x', L'x', L'x', L'x', L'x', L'x'};
    ___stringncpy(dest, "abc", 1);
    EXPECT_EQ(dest[0], L'\0');
    EXPECT_EQ(dest[1], L'x');
    ___stringncpy(dest, "\xe9z", 8);
    EXPECT_EQ(static_cast<uint32_t>(dest[0]), 0xFFFFFFE9u);  // plain sign extension
    EXPECT_EQ(dest[1], L'z');
    EXPECT_EQ(dest[2], L'\0');
    ___wcsncpy(dest, L"abcdefghij", 4);
    EXPECT_EQ(std::wstring(dest), L"abc");
}

TEST(VeltoVariant, PartialTupleComparison) {
    VeltoVariant a(ST::Double, 0, 2);
    VeltoVariant b(ST::Double, 0, 2);
    a.setTuple(0, 6);
    a.setTuple(1, 1);
    EXPECT_GT(a.comparePartialTuplesWithLBVector(nullptr, {5}), 0);

    a.setTuple(0, 5);
    a.setTuple(1, 2);
    b.setTuple(0, 5);
    b.setTuple(1, 3);
    EXPECT_LT(a.comparePartialTuplesWithLBVector(&b, {5}), 0);
    EXPECT_GT(b.comparePartialTuplesWithLBVector(&a, {5}), 0);
    EXPECT_LT(a.comparePartialTuplesWithLBVector(nullptr, {5}), 0);
    EXPECT_EQ(a.comparePartialTuplesWithLBVector(&a, {}), 0);
    EXPECT_LT(a.comparePartialTuplesWithLBVector(nullptr, {5, 7}), 0);
}

TEST(VeltoFactory, ConvertsBetweenWideAndUtf8) {
    EXPECT_EQ(___convert(std::wstring()), "");
    EXPECT_EQ(___convert(std::string()), L"");
    const std::wstring outside = L"\U0001F600";
    const std::string utf8 = ___convert(outside);
    EXPECT_EQ(utf8, "\xf0\x9f\x98\x80");
    EXPECT_EQ(___convert(utf8), outside);
    EXPECT_EQ(___convert(std::string("\xef\xbb\xbf"
                                     "a")),
              L"\uFEFFa");  // no byte-order mark consumed
}

TEST(VeltoFactory, InvalidTextReportsOnStandardErrorAndThrows) {
    testing::internal::CaptureStderr();
    EXPECT_THROW(___convert(std::string("ab\xff")), std::range_error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error converting string 'ab\xff' to UTF-16\n");
    EXPECT_EQ(___convert(std::string("ok")), L"ok");

    testing::internal::CaptureStderr();
    EXPECT_THROW(___convert(std::wstring(L"a") + static_cast<wchar_t>(0x110000)), std::range_error);
    std::cerr << "later narrow message" << std::endl;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error converting string 'a?' to UTF-8\nlater narrow message\n");
    EXPECT_EQ(___convert(std::wstring(L"ok")), "ok");
}

}  // namespace
