// Single values by element names without the general road's per-call look-ups: the accessor
// answers what it can from what it keeps and hands everything else back (NotImplemented), so
// that errors and unusual keys and values keep the one road that names them.
#include "velto_api_py/value_accessor.h"

#include <cmath>
#include <optional>
#include <utility>

#include <velto-api-wrapper/VeltoFactory.h>
#include <velto_engines/Elements.h>
#include <velto_engines/ValueRule.h>
#include <veltoifc/VeltoCodes.h>

#include "velto_api_py/python_bindings.h"
#include "velto_api_py/velto_api.h"
#include "velto_gateway/Error.h"

namespace py = pybind11;

namespace {

py::object not_implemented() {
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
}

bool storage_is(const identifier_info& info, VeltoStorageType storage) {
    return info.storage_type == static_cast<int>(storage);
}

}  // namespace

// Checks the identifier once and keeps what later calls need: a copy of its info, the element
// numbers of its index sets and range, and a tuple buffer. The stored connection object holds a
// Python reference for as long as the accessor lives, while m_api is only a C++ reference.
value_accessor::value_accessor(py::object connection, VeltoAPI& api, const std::wstring& name,
                               const std::vector<std::wstring>& index_sets,
                               const std::wstring& range_set)
    : m_connection(std::move(connection)), m_api(api), m_name(name) {
    identifier_info& info = api.get_identifier_info(name);
    if (info.data_handle == -1) {
        throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                   "Identifier holds no data: " + ___convert(name));
    }
    if (velto_codes::holds_elements(info.velto_type)) {
        throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                   ___convert(name) +
                                       " is a set: its elements are read and written with "
                                       "get_set_values and add_set_values");
    }
    // A negative count means it has not been fetched yet. As info refers to the API's own record,
    // the count is stored there too, and the copy into m_info has to come after this step to
    // include it.
    if (info.index_count < 0) {
        info.index_count = api.get_identifier_cardinality(info.data_handle);
    }
    if (static_cast<std::size_t>(info.index_count) != index_sets.size()) {
        throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                   std::to_string(index_sets.size()) + " index sets for " +
                                       std::to_string(info.index_count) +
                                       " indices of identifier " + ___convert(name));
    }
    m_info = info;
    // Two indices over one set, or a range that is also an index set, may share one
    // element_numbers object. m_sets lists each object once, so refresh asks for its version once
    // per call, while m_indices keeps one entry per index position.
    const auto take = [&](const std::wstring& set_name) {
        std::shared_ptr<element_numbers> set = api.element_numbers_of(set_name);
        bool seen = false;
        for (const auto& known : m_sets) {
            seen = seen || known == set;
        }
        if (!seen) {
            m_sets.push_back(set);
        }
        return set;
    };
    for (const std::wstring& set_name : index_sets) {
        m_indices.push_back(take(set_name));
    }
    if (!range_set.empty()) {
        m_range = take(range_set);
    }
    // Sized once and reused: tuple_of overwrites the numbers in place, so a call allocates no new
    // tuple.
    m_tuple.resize(m_indices.size());
    // Binary values are not read by the runtime's single-value call, and an element parameter
    // gives names only with its range: the general road reads those.
    m_answers = !storage_is(m_info, VeltoStorageType::Binary) &&
                (m_info.me_type != velto_codes::ElementParameterNode || m_range);
}

bool value_accessor::answers() const {
    // A closed connection is reported by the general road.
    return m_answers && !m_api.is_closed();
}

// Brings the kept names of the index sets and the range up to date. When a set's data version has
// changed, its by_str cache is dropped as well, since a name may now have another number or none.
void value_accessor::refresh() {
    for (const auto& set : m_sets) {
        const int version = m_api.gateway.number_IdentifierDataVersion(set->handle);
        if (!set->known || version != set->known->version) {
            set->known = m_api.gateway.set_names(set->name, version);
            set->by_str = py::dict();
        }
    }
}

// Gives the element number of a name, or 0 when the general road has to handle it. It dereferences
// set.known, so refresh must have run first.
int value_accessor::number_in(element_numbers& set, py::handle name) {
    if (!PyUnicode_CheckExact(name.ptr())) {
        return 0;
    }
    PyObject* const known = PyDict_GetItemWithError(set.by_str.ptr(), name.ptr());
    if (known != nullptr) {
        return static_cast<int>(PyLong_AsLong(known));
    }
    // A null result means either a missing key or a failed lookup; only the error indicator tells
    // them apart.
    if (PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (bytes == nullptr) {
        PyErr_Clear();  // a lone surrogate: the general road names it
        return 0;
    }
    const std::string_view text(bytes, static_cast<std::size_t>(size));
    if (text.find('\0') != std::string_view::npos) {
        return 0;
    }
    // A name the set lacks is left to the general road to name; any other refusal is the
    // runtime's, raised as such.
    const int number = velto_engines::find_element(m_api.gateway, set.handle, *set.known, text);
    // Only names that were found are cached, so 0 never enters by_str and a cached number can be
    // returned without a check.
    if (number != 0) {
        set.by_str[name] = number;
    }
    return number;
}

// Translates a key into m_tuple: "a" counts as one item, ("a", "b") as two and () as none, which
// fits a scalar. On false, m_tuple may be partly overwritten and must not be used.
bool value_accessor::tuple_of(py::handle key) {
    PyObject* single = key.ptr();
    PyObject* const* items = &single;
    std::size_t count = 1;
    if (PyTuple_CheckExact(key.ptr())) {
        count = static_cast<std::size_t>(PyTuple_GET_SIZE(key.ptr()));
        items = &PyTuple_GET_ITEM(key.ptr(), 0);
    } else if (PyTuple_Check(key.ptr())) {
        return false;
    }
    if (count != m_indices.size()) {
        return false;
    }
    // Runs even for a scalar, before the empty loop, because it also refreshes the range set that
    // get and value_of rely on afterwards.
    refresh();
    for (std::size_t i = 0; i < count; ++i) {
        m_tuple[i] = number_in(*m_indices[i], items[i]);
        if (m_tuple[i] == 0) {
            return false;
        }
    }
    return true;
}

// Accepts floats and ints including their subclasses, so True becomes the whole number 1. Anything
// else gives nullopt, and the caller decides how to refuse it.
std::optional<velto_engines::Number> python_number(py::handle value) {
    using velto_engines::Number;
    PyObject* const given = value.ptr();
    if (PyFloat_Check(given)) {
        return Number::of_real(PyFloat_AsDouble(given));
    }
    if (!PyLong_Check(given)) {
        return std::nullopt;
    }
    int overflow = 0;
    const long long whole = PyLong_AsLongLongAndOverflow(given, &overflow);
    // -1 is also a valid value, so it signals failure only together with a set error. An int too
    // large for long long sets overflow to its sign and raises nothing.
    if (whole == -1 && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    if (overflow == 0) {
        return Number::of_whole(whole, false);
    }
    // float()'s conversion: the nearest double, or beyond the range of one.
    double nearest = PyLong_AsDouble(given);
    // 2**70 converts to a double and skips this branch. 10**400 raises OverflowError, which is
    // cleared and replaced by positive infinity, or by negative infinity for -10**400.
    if (nearest == -1.0 && PyErr_Occurred() != nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        nearest = overflow > 0 ? HUGE_VAL : -HUGE_VAL;
    }
    return Number::of_huge(nearest);
}

// Fits the number to the identifier's storage or throws an error naming the value and the problem.
// The variant holds the real for Double storage and the whole number for any other.
VeltoAPI::value_variant value_accessor::stored_number(py::handle value,
                                                      const velto_engines::Number& number) const {
    const auto storage = static_cast<VeltoStorageType>(m_info.storage_type);
    const velto_engines::NumberFit fit = velto_engines::fit_number(storage, number);
    if (!fit.fits) {
        const std::string name = ___convert(m_name);
        throw velto_gateway::Error(fit.kind, "Value " + py::repr(value).cast<std::string>() +
                                                 " for " + name + " " +
                                                 velto_engines::problem_text(fit.problem, name));
    }
    if (storage == VeltoStorageType::Double) {
        return fit.real;
    }
    return fit.whole;
}

py::object value_accessor::number(py::handle value) const {
    const std::optional<velto_engines::Number> given = python_number(value);
    if (!given) {
        throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                   "Value " + py::repr(value).cast<std::string>() +
                                       " is not a number, which " + ___convert(m_name) + " holds");
    }
    return std::visit([](const auto& held) -> py::object { return py::cast(held); },
                      stored_number(value, *given));
}

// Converts the value into what update_value stores. With a range, the value is an element name and
// its number is stored, so tuple_of must have refreshed the sets first. On false, stored must not
// be used, as it may hold 0.
bool value_accessor::value_of(py::handle value, VeltoAPI::value_variant& stored) {
    PyObject* const given = value.ptr();
    if (m_range) {
        const int number = number_in(*m_range, value);
        stored = number;
        return number != 0;
    }
    switch (static_cast<VeltoStorageType>(m_info.storage_type)) {
        case VeltoStorageType::String:
            if (!PyUnicode_CheckExact(given)) {
                return false;
            }
            try {
                stored = value.cast<std::wstring>();
            } catch (const py::error_already_set&) {
                return false;
            }
            return true;
        case VeltoStorageType::Double:
        case VeltoStorageType::Int:
            // Other kinds (bool, numpy's numbers) go the general road, which asks number().
            if (!PyFloat_CheckExact(given) && !PyLong_CheckExact(given)) {
                return false;
            }
            // The rule's short form for the common case; any other number asks the rule.
            if (m_info.storage_type == static_cast<int>(VeltoStorageType::Double) &&
                PyFloat_CheckExact(given) &&
                velto_engines::real_fits_double(PyFloat_AS_DOUBLE(given))) {
                stored = PyFloat_AS_DOUBLE(given);
                return true;
            }
            // The dereference needs the type check above: python_number gives nullopt only for
            // objects that are neither float nor int.
            stored = stored_number(value, *python_number(value));
            return true;
        default:
            return false;
    }
}

py::object value_accessor::get(py::handle key) {
    if (!answers()) {
        return not_implemented();
    }
    return m_api.gateway.call("get_value", [&]() -> py::object {
        // NotImplemented is returned as a value, not raised, so the caller has to test for it and
        // then take the general road.
        if (!tuple_of(key)) {
            return not_implemented();
        }
        const VeltoAPI::value_variant value =
            m_api.read_value(m_info, m_tuple.empty() ? nullptr : m_tuple.data());
        if (m_range) {
            // For an element-valued identifier the value read is an element number. 0 stands for
            // no element and becomes None; other numbers are turned into the element's name.
            const int number = std::get<int>(value);
            if (number == 0) {
                return py::none();
            }
            const std::string& name = velto_engines::element_name(m_api.gateway, m_range->handle,
                                                                  *m_range->known, number);
            PyObject* text =
                PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
            if (text == nullptr) {
                throw py::error_already_set();
            }
            return py::reinterpret_steal<py::object>(text);
        }
        return std::visit([](const auto& held) -> py::object { return py::cast(held); }, value);
    });
}

py::object value_accessor::set(py::handle key, py::handle value) {
    if (!answers()) {
        return not_implemented();
    }
    return m_api.gateway.call("add_value", [&]() -> py::object {
        VeltoAPI::value_variant stored;
        // The order matters: tuple_of refreshes the sets before value_of looks up a range element.
        // If either declines, nothing has been written yet and the general road can start afresh.
        if (!tuple_of(key) || !value_of(value, stored)) {
            return not_implemented();
        }
        m_api.update_value(m_info, m_name, m_tuple, stored);
        return py::none();
    });
}

void register_value_accessor(py::module_& module) {
    // No constructor: made by VeltoAPI.value_accessor.
    py::class_<value_accessor>(module, "value_accessor",
                               "One identifier's single values by element names; "
                               "NotImplemented where it cannot answer by itself.")
        .def("get", &value_accessor::get, py::arg("key"),
             "The value at key (a name, a tuple of names, () for a scalar), or NotImplemented.")
        .def("set", &value_accessor::set, py::arg("key"), py::arg("value"),
             "Stores value at key as add_value with update does; None, or NotImplemented.")
        .def("number", &value_accessor::number, py::arg("value"),
             "The number value (int or float) as the identifier stores it, by the one rule "
             "for numbers; a value that does not fit raises the refusal naming why.");
}
