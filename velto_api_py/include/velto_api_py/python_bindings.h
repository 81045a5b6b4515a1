#pragma once

// Declarations shared by every translation unit that binds to Python. The opaque
// declarations must be seen before any binding code so that these containers pass as
// bound objects and are never copied element by element into lists or dicts.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl_bind.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "velto_api_py/identifier_info.h"
#include "velto_api_py/set_mappings.h"

namespace pybind11::detail {

// Wide texts cross to Python code point for code point. pybind11's own caster decodes them as
// UTF-32, which takes a leading U+FEFF for a byte-order mark and drops it, so a name read
// back and written again would lose its first character. Lone surrogates cannot reach the
// runtime as text: they are refused with UnicodeEncodeError naming the position.
template <>
struct type_caster<std::wstring> {
    PYBIND11_TYPE_CASTER(std::wstring, const_name("str"));

    bool load(handle source, bool /*convert*/) {
        if (!source || !PyUnicode_Check(source.ptr())) {
            return false;
        }
        PyObject* text = source.ptr();
        if (PyUnicode_READY(text) != 0) {
            throw error_already_set();
        }
        const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        const int kind = PyUnicode_KIND(text);
        const void* data = PyUnicode_DATA(text);
        value.resize(static_cast<std::size_t>(length));
        for (Py_ssize_t i = 0; i < length; ++i) {
            const Py_UCS4 code_point = PyUnicode_READ(kind, data, i);
            if (code_point >= 0xD800 && code_point <= 0xDFFF) {
                refuse_surrogate(text, i);
            }
            value[static_cast<std::size_t>(i)] = static_cast<wchar_t>(code_point);
        }
        return true;
    }

    static handle cast(const std::wstring& source, return_value_policy, handle) {
        PyObject* text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, source.data(),
                                                   static_cast<Py_ssize_t>(source.size()));
        if (text == nullptr) {
            throw error_already_set();
        }
        return text;
    }

private:
    [[noreturn]] static void refuse_surrogate(PyObject* text, Py_ssize_t position) {
        object error = reinterpret_steal<object>(
            PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", "utf-32", text, position,
                                  position + 1, "lone surrogates cannot be passed as text"));
        if (error) {
            PyErr_SetObject(PyExc_UnicodeEncodeError, error.ptr());
        }
        throw error_already_set();
    }
};

}  // namespace pybind11::detail

PYBIND11_MAKE_OPAQUE(std::vector<int>)
PYBIND11_MAKE_OPAQUE(std::unordered_map<std::wstring, mappings>)
PYBIND11_MAKE_OPAQUE(std::unordered_map<std::wstring, identifier_info>)

// One function per registration, called in this order by the module entry.
void register_int_vector(pybind11::module_& module);
void register_set_mappings(pybind11::module_& module);
void register_mappings(pybind11::module_& module);
