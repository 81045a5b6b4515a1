// Running model procedures with keyword arguments, matched to the procedure's arguments by
// their order.
#include <algorithm>
#include <string>
#include <vector>

#include <velto-api-wrapper/VeltoFactory.h>
#include <veltoifc/VeltoCodes.h>

#include <velto_gateway/Text.h>

#include "velto_api_py/velto_api.h"
#include "velto_gateway/Error.h"

using velto_gateway::ErrorKind;

namespace py = pybind11;
using velto_gateway::Error;

namespace {

constexpr int double_storage = static_cast<int>(VeltoStorageType::Double);
constexpr int int_storage = static_cast<int>(VeltoStorageType::Int);
constexpr int string_storage = static_cast<int>(VeltoStorageType::String);

int storage_of(int type_word) {
    return type_word & velto_codes::ArgumentStorageMask;
}

bool is_required(int type_word) {
    return (type_word & velto_codes::ArgumentOptionalFlag) == 0;
}

// An int is taken for a double argument, converted as float() converts it.
bool matches_storage(const py::handle& value, int storage) {
    return ((PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) &&
            storage == double_storage) ||
           (PyLong_Check(value.ptr()) && storage == int_storage) ||
           (PyUnicode_Check(value.ptr()) && storage == string_storage);
}

const char* storage_label(int storage) {
    switch (storage) {
        case double_storage:
            return "Double";
        case int_storage:
            return "Int";
        case string_storage:
            return "String";
        default:
            return "Unknown";
    }
}

}  // namespace

std::vector<std::string> VeltoAPI::procedure_argument_names(const identifier_info& info,
                                                            std::size_t count) {
    std::vector<std::string> names;
    std::wstring text;
    try {
        text = get_attribute(info.me_handle, velto_codes::attribute::Arguments);
    } catch (const Error& error) {
        // A node without the attribute: arguments are named by their position alone.
        if (error.code() != velto_codes::UnknownAttribute) {
            throw;
        }
    }
    std::wstring::size_type start = 0;
    while (start <= text.size() && !text.empty()) {
        const auto end = std::min(text.find(L',', start), text.size());
        std::wstring name = text.substr(start, end - start);
        if (const auto optional = name.find(L"(optional)"); optional != std::wstring::npos) {
            name.erase(optional, std::wstring_view(L"(optional)").size());
        }
        const auto first = name.find_first_not_of(L" \t");
        const auto last = name.find_last_not_of(L" \t");
        names.push_back(first == std::wstring::npos
                            ? std::string()
                            : velto_gateway::printable_utf8(name.substr(first, last - first + 1)));
        start = end + 1;
    }
    names.resize(count);
    for (std::size_t position = 0; position < count; ++position) {
        if (names[position].empty()) {
            names[position] = "at position " + std::to_string(position + 1);
        }
    }
    return names;
}

int VeltoAPI::run_procedure(const std::wstring& name, py::kwargs& args) {
    // What a procedure changes is the runtime's own business: a rollback could not put it
    // back, and would then leave data that is neither before nor after.
    if (gateway.journal().in_scope()) {
        throw velto_gateway::Error(ErrorKind::Runtime,
                                   "Procedure " + ___convert(name) +
                                       " cannot run inside a journal scope: what it changes "
                                       "could not be rolled back; commit or roll back first");
    }
    identifier_info& info = get_identifier_info(name);
    if (info.procedure_handle == -1) {
        throw velto_gateway::Error(ErrorKind::UnknownIdentifier,
                                   "Not a procedure: " + ___convert(name));
    }
    std::vector<int>& arg_types = info.procedure_args_types;

    std::size_t required_args_count = 0;
    for (int type_word : arg_types) {
        required_args_count += is_required(type_word) ? 1 : 0;
    }
    const std::size_t given = args.size();
    const std::vector<std::string> argument = procedure_argument_names(info, arg_types.size());
    // The required arguments from position on, to name them when they are missing.
    const auto required_from = [&](std::size_t position) {
        std::string names;
        for (; position < arg_types.size(); ++position) {
            if (is_required(arg_types[position])) {
                names += (names.empty() ? "" : ", ") + argument[position];
            }
        }
        return names;
    };
    if (given < required_args_count) {
        throw velto_gateway::Error(ErrorKind::RefusedValue,
                                   "Not enough arguments provided for procedure " +
                                       ___convert(name) + ". Expected at least " +
                                       std::to_string(required_args_count) +
                                       " arguments. Missing: " + required_from(given));
    }
    // Arguments are matched by position: a required argument after an optional one must be
    // given too, or it would run with a zero-filled value in its place.
    for (std::size_t position = given; position < arg_types.size(); ++position) {
        if (is_required(arg_types[position])) {
            throw velto_gateway::Error(
                ErrorKind::RefusedValue,
                "Missing argument " + std::to_string(position + 1) + " of procedure " +
                    ___convert(name) + ": it is required, and arguments are matched by position (" +
                    std::to_string(given) + " given); missing: " + required_from(position));
        }
    }
    // The runtime must never receive more values than the procedure takes.
    if (given > arg_types.size()) {
        throw velto_gateway::Error(ErrorKind::RefusedValue,
                                   "Too many arguments provided for procedure " + ___convert(name) +
                                       ". Expected at most " + std::to_string(arg_types.size()) +
                                       " arguments.");
    }

    std::size_t position = 0;
    for (const auto& [keyword, value] : args) {
        const int expected = storage_of(arg_types[position]);
        ++position;
        if (!matches_storage(value, expected)) {
            const auto type_name = py::type::handle_of(value).attr("__name__").cast<std::string>();
            throw velto_gateway::Error(
                ErrorKind::RefusedValue,
                "Invalid argument type for procedure " + ___convert(name) + " at pos " +
                    std::to_string(position) + ". Expected type: " + storage_label(expected) +
                    " but got " + type_name + " (argument " + argument[position - 1] + ")");
        }
    }

    // The value records point into these strings, so they must not move until the run is over.
    std::vector<std::wstring> string_pool;
    string_pool.reserve(given);
    // The runtime takes the argument count from the procedure, not from the call: it reads one
    // record per argument, so the omitted optional ones get zero-filled records.
    std::vector<VeltoValue> values(arg_types.size());
    position = 0;
    for (const auto& [keyword, value] : args) {
        VeltoValue& record = values[position++];
        if (PyUnicode_Check(value.ptr())) {
            std::wstring& text = string_pool.emplace_back(value.cast<std::wstring>());
            if (text.empty() || text.back() != L'\0') {
                text.push_back(L'\0');
            }
            // Only the terminator may be a null character: the runtime reads up to the first.
            refuse_null_character(std::wstring_view(text).substr(0, text.size() - 1),
                                  "string argument");
            record.String.buf = text.data();
            record.String.Length = static_cast<int>(text.size());
        } else if (storage_of(arg_types[position - 1]) == int_storage) {
            try {
                record.Int = value.cast<int>();
            } catch (const py::cast_error&) {
                throw velto_gateway::Error(
                    ErrorKind::OutOfRange,
                    "Argument " + std::to_string(position) + " (" + argument[position - 1] +
                        ") of procedure " + ___convert(name) +
                        " does not fit a 32-bit integer: " + py::str(value).cast<std::string>());
            }
        } else {
            record.Double = PyFloat_AsDouble(value.ptr());
            if (record.Double == -1.0 && PyErr_Occurred() != nullptr) {
                PyErr_Clear();
                throw velto_gateway::Error(
                    ErrorKind::OutOfRange,
                    "Argument " + std::to_string(position) + " (" + argument[position - 1] +
                        ") of procedure " + ___convert(name) +
                        " is too large for a double: " + py::str(value).cast<std::string>());
            }
        }
    }

    int result = 0;
    gateway.checked_ProcedureRun(info.procedure_handle, static_cast<int>(given), arg_types.data(),
                                 values.data(), &result);
    return result;
}
