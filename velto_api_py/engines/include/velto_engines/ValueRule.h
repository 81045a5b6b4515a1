// The one rule for whether a number fits an identifier's storage: what it becomes there, or the
// refusal that names why not. Every road that writes numbers asks it: table and stream cells
// (ColumnMapping), dict entries (through the table road), single values (value_accessor, and
// velto's general road through it).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include <velto_gateway/Error.h>
#include <veltoifc/VeltoCodes.h>

namespace velto_engines {

// A number as it comes.
struct Number {
    enum class Kind {
        Whole,  // an integer cell, a Python int that fits 64 bits
        Real,   // a floating-point cell or a Python float
        Huge,   // a Python int beyond 64 bits: real holds its nearest double, or an infinity
                // of its sign when it is beyond the range of a double
    };
    Kind kind = Kind::Real;
    int64_t whole = 0;
    double real = 0;
    // Whether a whole number for a double must have an exact double value (an integer column,
    // as pyarrow's safe cast), rather than round as float() rounds a Python int.
    bool exact = false;

    static Number of_whole(int64_t value, bool exact) { return {Kind::Whole, value, 0, exact}; }
    static Number of_real(double value) { return {Kind::Real, 0, value, false}; }
    static Number of_huge(double nearest) { return {Kind::Huge, 0, nearest, false}; }
};

// Why a number does not fit.
enum class NumberProblem {
    None,
    NotFinite,
    NotExactDouble,
    BeyondDouble,
    NotWhole,
    NotBinary,
    OutOfIntRange,
    NoNumbers
};

// What a number becomes in storage, or the refusal: its error kind and its problem.
struct NumberFit {
    bool fits = false;
    double real = 0;  // Double storage
    int whole = 0;    // Int and Binary storage
    velto_gateway::ErrorKind kind = velto_gateway::ErrorKind::RefusedValue;
    NumberProblem problem = NumberProblem::None;
};

// A double, as a table of float cells reaches a double identifier, fits when it is finite: the
// rule's short form for loops over whole columns.
inline bool real_fits_double(double value) {
    return std::isfinite(value);
}

// The rule. storage: Double, Int or Binary (0 or 1). Models hold finite numbers only (their files
// and procedures refuse the others); a Double takes a whole number as float() converts it, or,
// exact, only where it has an exact double value; Int takes whole numbers of 32 bits, Binary 0
// and 1.
NumberFit fit_number(VeltoStorageType storage, const Number& number);

// The words of a problem that complete "Value <number><place> ", identifier its name in UTF-8
// ("is not a whole number"); made only when a refusal is shown.
std::string problem_text(NumberProblem problem, std::string_view identifier);

// A number as refusals show it: whole numbers without a fraction, others in the fewest digits
// that give them back; nan, inf, -inf.
std::string number_text(double value);

}  // namespace velto_engines
