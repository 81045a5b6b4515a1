// The one rule for numbers in storage, and the one rule for names given from outside: tables of
// cases, so that every road that asks them gives the same answer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <velto_engines/Elements.h>
#include <velto_engines/ValueRule.h>

namespace {

using velto_engines::Number;
using velto_engines::NumberProblem;
using velto_gateway::ErrorKind;

constexpr double inf = std::numeric_limits<double>::infinity();
// Up to this size a double holds every whole number exactly. The next one, 9007199254740993, has
// no double of its own and rounds to 9007199254740992.
constexpr int64_t two_to_53 = int64_t{1} << 53;

struct NumberCase {
    const char* what;
    VeltoStorageType storage;
    Number number;
    NumberProblem problem;  // None: fits
    double stored;          // as a double, or the int stored
    // Compared only when the number is refused. Cases that are refused for their range name
    // OutOfRange; the others keep this default.
    ErrorKind kind = ErrorKind::RefusedValue;
};

TEST(ValueRule, NumbersFitOrAreRefusedByOneRule) {
    const auto D = VeltoStorageType::Double;
    const auto I = VeltoStorageType::Int;
    const auto B = VeltoStorageType::Binary;
    // The flag of of_whole decides what happens to a whole number that no double holds: with false
    // it is rounded, with true it is refused. Some rows also fix which problem is reported when
    // several apply: 0.5 for binary is NotWhole, not NotBinary, and infinity for int is NotFinite,
    // not out of range. The int limits are tested on both sides, as -2^31 fits and 2^31 does not.
    const std::vector<NumberCase> cases{
        {"real for double", D, Number::of_real(1.5), NumberProblem::None, 1.5},
        {"int for double", D, Number::of_whole(7, false), NumberProblem::None, 7},
        {"2^53+1 from Python rounds", D, Number::of_whole(two_to_53 + 1, false),
         NumberProblem::None, 9007199254740992.0},
        {"2^53+1 from a column is refused", D, Number::of_whole(two_to_53 + 1, true),
         NumberProblem::NotExactDouble, 0},
        {"-2^53 from a column is exact", D, Number::of_whole(-two_to_53, true), NumberProblem::None,
         -9007199254740992.0},
        {"beyond 2^63, nearest double", D, Number::of_huge(1e19), NumberProblem::None, 1e19},
        {"beyond a double", D, Number::of_huge(inf), NumberProblem::BeyondDouble, 0,
         ErrorKind::OutOfRange},
        {"nan", D, Number::of_real(std::nan("")), NumberProblem::NotFinite, 0},
        {"-inf", D, Number::of_real(-inf), NumberProblem::NotFinite, 0},
        {"whole real for int", I, Number::of_real(7.0), NumberProblem::None, 7},
        {"fraction for int", I, Number::of_real(2.5), NumberProblem::NotWhole, 0},
        {"1e19 for int", I, Number::of_real(1e19), NumberProblem::OutOfIntRange, 0,
         ErrorKind::OutOfRange},
        {"2^31 for int", I, Number::of_whole(int64_t{1} << 31, false), NumberProblem::OutOfIntRange,
         0, ErrorKind::OutOfRange},
        {"-2^31 for int", I, Number::of_whole(-(int64_t{1} << 31), true), NumberProblem::None,
         -2147483648.0},
        {"beyond 2^63 for int", I, Number::of_huge(1.8e19), NumberProblem::OutOfIntRange, 0,
         ErrorKind::OutOfRange},
        {"inf for int", I, Number::of_real(inf), NumberProblem::NotFinite, 0},
        {"1.0 for binary", B, Number::of_real(1.0), NumberProblem::None, 1},
        {"0 for binary", B, Number::of_whole(0, true), NumberProblem::None, 0},
        {"2 for binary", B, Number::of_whole(2, false), NumberProblem::NotBinary, 0},
        {"0.5 for binary", B, Number::of_real(0.5), NumberProblem::NotWhole, 0},
        {"beyond 2^63 for binary", B, Number::of_huge(-1e30), NumberProblem::NotBinary, 0},
        {"a number for text", VeltoStorageType::String, Number::of_whole(1, false),
         NumberProblem::NoNumbers, 0},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.what);
        const velto_engines::NumberFit fit = velto_engines::fit_number(c.storage, c.number);
        EXPECT_EQ(fit.problem, c.problem);
        // The flag and the problem must agree, so callers may test either one.
        EXPECT_EQ(fit.fits, c.problem == NumberProblem::None);
        // A refused number has no stored value to compare, only the kind of error to raise.
        if (!fit.fits) {
            EXPECT_EQ(fit.kind, c.kind);
            continue;
        }
        // Double storage is answered in real, int and binary storage in whole. Whole numbers in
        // these ranges turn into a double without loss, so one expected field serves both.
        EXPECT_EQ(c.storage == D ? fit.real : fit.whole, c.stored);
    }
}

TEST(ValueRule, ProblemsNameTheIdentifierWhereTheyNeedIt) {
    EXPECT_EQ(velto_engines::problem_text(NumberProblem::NotBinary, "Open"),
              "does not fit identifier Open, which holds 0 or 1");
    EXPECT_EQ(velto_engines::problem_text(NumberProblem::OutOfIntRange, "Capacity"),
              "is out of range for identifier Capacity, which holds integers from -2147483648 to "
              "2147483647");
    // Numbers are shown in a short readable form: 0.1 without the digits of its binary rounding,
    // and 3e9 written out without an exponent.
    EXPECT_EQ(velto_engines::number_text(0.1), "0.1");
    EXPECT_EQ(velto_engines::number_text(-inf), "-inf");
    EXPECT_EQ(velto_engines::number_text(3e9), "3000000000");
}

TEST(ElementNames, NamesFromOutsideAreCleanedByOneRule) {
    struct Case {
        std::wstring given;
        std::wstring cleaned;
    };
    // What is dropped at the ends becomes a space in the middle. In the row with a, a newline, b
    // and a bell character, the newline turns into a space and the bell at the end disappears,
    // which gives "a b". A name of nothing but blanks and marks becomes empty, not an error.
    const std::vector<Case> cases{
        {L"Oslo", L"Oslo"},
        {L" Oslo\t", L"Oslo"},
        {L"\uFEFFOslo\r\n", L"Oslo"},
        {L"\v\f Oslo \uFEFF", L"Oslo"},
        {L"\x01Oslo\x1F", L"Oslo"},  // other control characters at the ends go too
        {L"New\tYork", L"New York"},
        {L"a\nb\x7", L"a b"},
        {L"Gen\u00e8ve ", L"Gen\u00e8ve"},
        {L" \t\uFEFF", L""},
        {L"", L""},
        {std::wstring(300, L'x') + L" ", std::wstring(300, L'x')},  // never cut
    };
    for (const Case& c : cases) {
        // Each case runs through the wide and the UTF-8 overload, so the two cannot drift apart,
        // even for names with characters outside ASCII.
        EXPECT_EQ(velto_engines::clean_name(std::wstring_view(c.given)), c.cleaned);
        // The UTF-8 form follows the same rule.
        EXPECT_EQ(velto_engines::clean_name(std::string_view(velto_gateway::to_utf8(c.given))),
                  velto_gateway::to_utf8(c.cleaned));
    }
}

}  // namespace
