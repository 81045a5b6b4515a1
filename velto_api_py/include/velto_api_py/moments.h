// The moment a Python object stands for when it addresses a calendar element: the module's one
// conversion of Python times, for the dict road and the element-number lookups alike.
#pragma once

#include <optional>

#include <pybind11/pybind11.h>
#include <velto_engines/Moment.h>

// A datetime (pandas' Timestamp too, its nanoseconds kept) as given when naive and converted to
// UTC when aware, a date at midnight, a numpy.datetime64 of any unit (numpy is never imported
// for this: an object of it exists only where numpy is loaded); none for any other object. A
// missing time (NaT) is refused.
std::optional<velto_engines::Moment> moment_of(pybind11::handle item);
