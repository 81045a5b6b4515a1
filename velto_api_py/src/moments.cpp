// Python times to moments, by the rule of velto_engines/Moment.h.
#include "velto_api_py/moments.h"

#include <Python.h>
#include <datetime.h>

#include <cstdint>
#include <string>

#include <velto_gateway/Error.h>

namespace py = pybind11;
using velto_engines::Moment;

namespace {

[[noreturn]] void refuse_missing(py::handle item) {
    throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                               py::repr(item).cast<std::string>() +
                                   " is a missing time, which addresses no calendar element");
}

// Whole seconds and a fraction from a count and its unit's length: seconds per unit when
// the unit is a second or longer, else the power of ten of the unit (ms 3 ... as 18).
Moment moment_of_count(std::int64_t count, std::int64_t seconds_per_unit, int exponent) {
    if (seconds_per_unit > 0) {
        std::int64_t seconds = 0;
        if (__builtin_mul_overflow(count, seconds_per_unit, &seconds)) {
            // Beyond any calendar; kept far out so that the lookup refuses it.
            return {count < 0 ? INT64_MIN / 2 : INT64_MAX / 2, 0};
        }
        return {seconds, 0};
    }
    if (exponent <= 9) {
        return Moment::of_count(count, exponent);
    }
    // Finer than nanoseconds: a fraction no calendar element has, shown to the nanosecond.
    std::int64_t finer = 1;
    for (int i = 9; i < exponent; ++i) finer *= 10;
    const Moment coarse = Moment::of_count(count / finer - (count % finer < 0 ? 1 : 0), 9);
    const bool rest = count % finer != 0;
    return {coarse.seconds, coarse.nanosecond == 0 && rest ? 1 : coarse.nanosecond};
}

std::optional<Moment> numpy_moment(py::handle item) {
    // Absent, blocked (None in sys.modules) or still importing: no datetime64 can exist yet.
    PyObject* numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");
    if (numpy == nullptr || numpy == Py_None) {
        return std::nullopt;
    }
    const py::object type = py::getattr(numpy, "datetime64", py::none());
    if (type.is_none() || !py::isinstance(item, type)) {
        return std::nullopt;
    }
    const py::module_ np = py::reinterpret_borrow<py::module_>(numpy);
    if (np.attr("isnat")(item).cast<bool>()) {
        refuse_missing(item);
    }
    py::object moment = py::reinterpret_borrow<py::object>(item);
    auto unit = np.attr("datetime_data")(moment.attr("dtype")).cast<std::pair<std::string, int>>();
    if (unit.first == "Y" || unit.first == "M" || unit.first == "generic") {
        // Years and months have no fixed length: their first day.
        moment = moment.attr("astype")("datetime64[D]");
        unit = {"D", 1};
    }
    std::int64_t count = moment.attr("astype")("int64").cast<std::int64_t>();
    struct Unit {
        const char* name;
        std::int64_t seconds;
        int exponent;
    };
    static constexpr Unit units[] = {{"W", 604800, 0}, {"D", 86400, 0}, {"h", 3600, 0},
                                     {"m", 60, 0},     {"s", 1, 0},     {"ms", 0, 3},
                                     {"us", 0, 6},     {"ns", 0, 9},    {"ps", 0, 12},
                                     {"fs", 0, 15},    {"as", 0, 18}};
    for (const Unit& known : units) {
        if (unit.first == known.name) {
            // A unit of several (datetime64[5m]) counts in steps of it.
            if (__builtin_mul_overflow(count, static_cast<std::int64_t>(unit.second), &count)) {
                return Moment{count < 0 ? INT64_MIN / 2 : INT64_MAX / 2, 0};
            }
            return moment_of_count(count, known.seconds, known.exponent);
        }
    }
    throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                               py::repr(item).cast<std::string>() + " has a time unit (" +
                                   unit.first + ") that addresses no calendar element");
}

}  // namespace

std::optional<Moment> moment_of(py::handle handle) {
    // The datetime C API is kept per translation unit.
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) {
            throw py::error_already_set();
        }
    }
    PyObject* item = handle.ptr();
    if (PyDateTime_Check(item)) {
        const bool plain = PyDateTime_CheckExact(item);
        // pandas' NaT is a datetime that equals nothing, itself included (the comparison, not
        // PyObject_RichCompareBool, which takes an object as equal to itself).
        if (!plain && !py::reinterpret_steal<py::object>(PyObject_RichCompare(item, item, Py_EQ))
                           .cast<bool>()) {
            refuse_missing(handle);
        }
        std::int32_t nanosecond = PyDateTime_DATE_GET_MICROSECOND(item) * 1000;
        if (!plain && py::hasattr(handle, "nanosecond")) {
            nanosecond += handle.attr("nanosecond").cast<std::int32_t>();  // pandas' Timestamp
        }
        std::int64_t offset = 0;
        // A naive datetime has no offset to ask for (most keys of a dict are naive).
        const py::object utcoffset = reinterpret_cast<PyDateTime_DateTime*>(item)->hastzinfo
                                         ? py::object(handle.attr("utcoffset")())
                                         : py::object(py::none());
        if (!utcoffset.is_none()) {
            // Offsets are whole seconds in practice; a fraction of one moves the fraction.
            PyObject* delta = utcoffset.ptr();
            offset = std::int64_t{PyDateTime_DELTA_GET_DAYS(delta)} * 86400 +
                     PyDateTime_DELTA_GET_SECONDS(delta);
            nanosecond -= PyDateTime_DELTA_GET_MICROSECONDS(delta) * 1000;
            if (nanosecond < 0) {
                nanosecond += 1000000000;
                offset += 1;
            }
        }
        return Moment::civil(PyDateTime_GET_YEAR(item), PyDateTime_GET_MONTH(item),
                             PyDateTime_GET_DAY(item), PyDateTime_DATE_GET_HOUR(item),
                             PyDateTime_DATE_GET_MINUTE(item), PyDateTime_DATE_GET_SECOND(item),
                             nanosecond, offset);
    }
    if (PyDate_Check(item)) {
        return Moment::civil(PyDateTime_GET_YEAR(item), PyDateTime_GET_MONTH(item),
                             PyDateTime_GET_DAY(item));
    }
    return numpy_moment(handle);
}
