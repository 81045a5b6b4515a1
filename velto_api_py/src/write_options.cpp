#include "velto_api_py/write_options.h"

#include <string>
#include <string_view>

namespace py = pybind11;

namespace {

struct Option {
    std::string_view name;
    bool WriteOptions::*flag;
};

constexpr Option accepted[] = {{"update", &WriteOptions::update},
                               {"checking", &WriteOptions::checking}};

const Option* option_named(PyObject* key) {
    // Exactly str: a subclass could answer a comparison with code of its own.
    if (!PyUnicode_CheckExact(key)) {
        return nullptr;
    }
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(key, &size);
    if (bytes == nullptr) {
        PyErr_Clear();  // a lone surrogate: no option has one
        return nullptr;
    }
    const std::string_view name(bytes, static_cast<std::size_t>(size));
    for (const Option& option : accepted) {
        if (option.name == name) {
            return &option;
        }
    }
    return nullptr;
}

std::string type_name(PyObject* object) {
    return Py_TYPE(object)->tp_name;
}

}  // namespace

WriteOptions parse_write_options(const py::dict& options, const char* method) {
    WriteOptions parsed;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(options.ptr(), &position, &key, &value)) {
        const Option* option = option_named(key);
        if (option == nullptr) {
            // The call guard holds: a key's own __repr__ cannot reach this connection.
            const py::object held = py::reinterpret_borrow<py::object>(key);
            throw py::type_error("Unknown option " + py::repr(held).cast<std::string>() + " for " +
                                 method + ": the options are \"update\" and \"checking\"");
        }
        // Exactly True or False: anything else (1, "no", an object with __bool__) would be a
        // guess at what the caller meant.
        if (!PyBool_Check(value)) {
            throw py::type_error("Option \"" + std::string(option->name) + "\" of " + method +
                                 " must be a bool, not " + type_name(value));
        }
        parsed.*(option->flag) = value == Py_True;
    }
    return parsed;
}
