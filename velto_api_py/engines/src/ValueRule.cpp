// The one rule for numbers in identifiers' storage, and how refusals show numbers.
#include "velto_engines/ValueRule.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace velto_engines {

namespace {

using velto_gateway::ErrorKind;

// Whole numbers from here on are not all representable as doubles.
constexpr int64_t exact_double_limit = int64_t{1} << 53;

}  // namespace

// Refusals come in a fixed order: non-finite reals first, whatever the storage, then the rules of
// the storage itself. On success a Double storage gets its value in fit.real, an Int or Binary one
// in fit.whole; a refusal carries its kind and problem instead.
NumberFit fit_number(VeltoStorageType storage, const Number& number) {
    NumberFit fit;
    const auto refuse = [&fit](ErrorKind kind, NumberProblem problem) {
        fit.kind = kind;
        fit.problem = problem;
        return fit;
    };
    if (number.kind == Number::Kind::Real && !std::isfinite(number.real)) {
        // Found before anything is emptied, they cannot cost the identifier its data.
        return refuse(ErrorKind::RefusedValue, NumberProblem::NotFinite);
    }
    if (storage == VeltoStorageType::Double) {
        switch (number.kind) {
            case Number::Kind::Whole:
                // With exact set, 2^53 itself passes and 2^53 + 1 is refused. Without it the cast
                // below rounds: 9007199254740993 is stored as 9007199254740992.
                if (number.exact &&
                    (number.whole > exact_double_limit || number.whole < -exact_double_limit)) {
                    return refuse(ErrorKind::RefusedValue, NumberProblem::NotExactDouble);
                }
                fit.real = static_cast<double>(number.whole);
                break;
            case Number::Kind::Huge:
                // A Huge number skips the finiteness check at the top, so an infinite real is
                // caught here and reported as out of range.
                if (!std::isfinite(number.real)) {
                    return refuse(ErrorKind::OutOfRange, NumberProblem::BeyondDouble);
                }
                fit.real = number.real;
                break;
            case Number::Kind::Real:
                fit.real = number.real;
        }
        fit.fits = true;
        return fit;
    }
    if (storage != VeltoStorageType::Int && storage != VeltoStorageType::Binary) {
        return refuse(ErrorKind::RefusedValue, NumberProblem::NoNumbers);
    }
    const bool binary = storage == VeltoStorageType::Binary;
    const double low = binary ? 0 : std::numeric_limits<int>::min();
    const double high = binary ? 1 : std::numeric_limits<int>::max();
    // Compared as doubles, which hold the int range exactly.
    const double value =
        number.kind == Number::Kind::Whole ? static_cast<double>(number.whole) : number.real;
    // A fraction is named as the fault only when the value lies within the range: for Binary, 0.5
    // is not whole, while 1.5 falls through and is refused as not binary.
    if (number.kind == Number::Kind::Real && std::trunc(value) != value && value >= low &&
        value <= high) {
        return refuse(ErrorKind::RefusedValue, NumberProblem::NotWhole);
    }
    // Written as a negation so that a NaN, which fails both comparisons, is refused too and never
    // reaches the cast to int.
    if (!(value >= low && value <= high)) {
        return binary ? refuse(ErrorKind::RefusedValue, NumberProblem::NotBinary)
                      : refuse(ErrorKind::OutOfRange, NumberProblem::OutOfIntRange);
    }
    fit.whole = static_cast<int>(value);
    fit.fits = true;
    return fit;
}

// Each text is a predicate without a subject, to be put after the number it speaks of.
std::string problem_text(NumberProblem problem, std::string_view identifier) {
    const std::string name(identifier);
    switch (problem) {
        case NumberProblem::NotFinite:
            return "is not a finite number, which identifier " + name + " cannot hold";
        case NumberProblem::NotExactDouble:
            return "has no exact double value";
        case NumberProblem::BeyondDouble:
            return "is beyond the range of a double";
        case NumberProblem::NotWhole:
            return "is not a whole number";
        case NumberProblem::NotBinary:
            return "does not fit identifier " + name + ", which holds 0 or 1";
        case NumberProblem::OutOfIntRange:
            return "is out of range for identifier " + name + ", which holds integers from " +
                   std::to_string(std::numeric_limits<int>::min()) + " to " +
                   std::to_string(std::numeric_limits<int>::max());
        case NumberProblem::NoNumbers:
            return "does not fit identifier " + name + ", which holds no numbers";
        case NumberProblem::None:
            break;
    }
    return "fits identifier " + name;
}

// Gives the shortest of the tried forms that reads back as the same double, so that a refusal
// shows 0.1 and not 0.10000000000000001.
std::string number_text(double value) {
    if (!std::isfinite(value)) {
        return std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
    }
    char text[32];
    // Below 1e21 a whole number has at most 21 digits, which fit the buffer with sign and
    // terminator; 1e21 itself is shown as 1e+21.
    if (std::trunc(value) == value && std::abs(value) < 1e21) {
        std::snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    // Seventeen significant digits always identify a double, so this is the fallback when no
    // shorter form does: 0.1 + 0.2 stays 0.30000000000000004.
    std::snprintf(text, sizeof text, "%.17g", value);
    for (int digits = 6; digits < 17; ++digits) {
        char shorter[32];
        std::snprintf(shorter, sizeof shorter, "%.*g", digits, value);
        if (std::strtod(shorter, nullptr) == value) {
            return shorter;
        }
    }
    return text;
}

}  // namespace velto_engines
