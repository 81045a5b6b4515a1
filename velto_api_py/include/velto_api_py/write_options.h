// The one reading of the options dictionary that every writing method takes.
#pragma once

#include <pybind11/pybind11.h>

// "update" keeps the identifiers' data and changes only what is written; "checking" makes a
// name that a set lacks an error instead of a new element. Absent keys are false.
struct WriteOptions {
    bool update = false;
    bool checking = false;
};

// The options of method: a key that is not one of the options, or a value that is not a bool,
// is refused with TypeError naming it, so that a misspelt option can never silently mean
// "not update" and empty an identifier. Runs no Python code of the caller's.
WriteOptions parse_write_options(const pybind11::dict& options, const char* method);
