// Running model procedures with keyword arguments: bound by name when they are the procedure's
// own argument names, else matched to its arguments by their order.
#include <algorithm>
#include <string>
#include <unordered_map>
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

// "1 argument", "2 arguments".
std::string arguments_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " argument" : " arguments");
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

// Where each keyword argument goes. Keywords that are all the procedure's own argument names are
// bound by name; others keep their order, and a keyword that names another argument than the one
// at its place is refused: the call would run with the values swapped.
struct ArgumentBinding {
    std::vector<std::size_t> positions;  // one per keyword, in the call's order
    std::size_t count = 0;               // the records the run passes: up to the last one bound
    bool by_name = false;
};

ArgumentBinding bind_arguments(const std::string& procedure,
                               const std::vector<std::string>& declared, const py::kwargs& args) {
    // A name declared twice (or not known) binds nothing by name.
    std::unordered_map<std::string, std::size_t> position_of;
    std::vector<std::string> twice;
    std::string names;
    for (std::size_t position = 0; position < declared.size(); ++position) {
        if (!declared[position].empty()) {
            names += (names.empty() ? "" : ", ") + declared[position];
            if (!position_of.emplace(declared[position], position).second) {
                twice.push_back(declared[position]);
            }
        }
    }
    for (const std::string& name : twice) {
        position_of.erase(name);
    }
    std::vector<std::string> keywords;
    for (const auto& [key, value] : args) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        if (text == nullptr) {
            throw py::error_already_set();
        }
        keywords.emplace_back(text, static_cast<std::size_t>(size));
    }
    const auto known = [&](const std::string& keyword) { return position_of.contains(keyword); };
    ArgumentBinding binding;
    binding.by_name = !keywords.empty() && std::all_of(keywords.begin(), keywords.end(), known);
    for (std::size_t index = 0; index < keywords.size(); ++index) {
        const auto named = position_of.find(keywords[index]);
        if (binding.by_name) {
            binding.positions.push_back(named->second);
        } else if (named != position_of.end() && named->second != index) {
            const std::string other = *std::find_if_not(keywords.begin(), keywords.end(), known);
            throw velto_gateway::Error(
                ErrorKind::RefusedValue,
                "Arguments of procedure " + procedure + " are matched by position, since " + other +
                    " is not one of its arguments (" + names + "), but " + keywords[index] +
                    " would then be passed as argument " + std::to_string(index + 1) +
                    " while it is argument " + std::to_string(named->second + 1) +
                    ": name every argument as declared, or give them all in the declared order "
                    "under other names");
        } else {
            binding.positions.push_back(index);
        }
    }
    for (const std::size_t position : binding.positions) {
        binding.count = std::max(binding.count, position + 1);
    }
    return binding;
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
    const std::string procedure = ___convert(name);
    std::vector<int>& arg_types = info.procedure_args_types;
    const std::vector<std::string> declared = procedure_argument_names(info, arg_types.size());
    // Arguments named in messages: by their declared name, else by their position.
    std::vector<std::string> argument = declared;
    for (std::size_t position = 0; position < argument.size(); ++position) {
        if (argument[position].empty()) {
            argument[position] = "at position " + std::to_string(position + 1);
        }
    }
    const std::size_t given = args.size();
    // The runtime must never receive more values than the procedure takes.
    if (given > arg_types.size()) {
        throw velto_gateway::Error(ErrorKind::RefusedValue,
                                   "Too many arguments provided for procedure " + procedure +
                                       ". Expected at most " + arguments_text(arg_types.size()) +
                                       ".");
    }
    const ArgumentBinding binding = bind_arguments(procedure, declared, args);

    std::size_t required_args_count = 0;
    std::vector<bool> bound(arg_types.size(), false);
    for (const std::size_t position : binding.positions) {
        bound[position] = true;
    }
    std::string missing;
    std::size_t first_missing = arg_types.size();
    for (std::size_t position = 0; position < arg_types.size(); ++position) {
        if (is_required(arg_types[position])) {
            ++required_args_count;
            if (!bound[position]) {
                missing += (missing.empty() ? "" : ", ") + argument[position];
                first_missing = std::min(first_missing, position);
            }
        }
    }
    if (given < required_args_count) {
        throw velto_gateway::Error(
            ErrorKind::RefusedValue,
            "Not enough arguments provided for procedure " + procedure + ". Expected at least " +
                arguments_text(required_args_count) + ". Missing: " + missing);
    }
    // Enough arguments, but a required one left out: by position, one that follows an
    // optional one; by name, one not named. It would run with a zero-filled value in its place.
    if (!missing.empty()) {
        throw velto_gateway::Error(
            ErrorKind::RefusedValue,
            "Missing argument " + std::to_string(first_missing + 1) + " of procedure " + procedure +
                ": it is required, and arguments are matched by " +
                (binding.by_name ? "name" : "position (" + std::to_string(given) + " given)") +
                "; missing: " + missing);
    }

    std::size_t keyword = 0;
    for (const auto& [key, value] : args) {
        const std::size_t position = binding.positions[keyword++];
        const int expected = storage_of(arg_types[position]);
        if (!matches_storage(value, expected)) {
            const auto type_name = py::type::handle_of(value).attr("__name__").cast<std::string>();
            throw velto_gateway::Error(
                ErrorKind::RefusedValue,
                "Invalid argument type for procedure " + procedure + " at pos " +
                    std::to_string(position + 1) + ". Expected type: " + storage_label(expected) +
                    " but got " + type_name + " (argument " + argument[position] + ")");
        }
    }

    // The value records point into these strings, so they must not move until the run is over.
    std::vector<std::wstring> string_pool;
    string_pool.reserve(given);
    // The runtime takes the argument count from the procedure, not from the call: it reads one
    // record per argument, so the omitted optional ones get zero-filled records.
    std::vector<VeltoValue> values(arg_types.size());
    keyword = 0;
    for (const auto& [key, value] : args) {
        const std::size_t position = binding.positions[keyword++];
        VeltoValue& record = values[position];
        const std::string which = "Argument " + std::to_string(position + 1) + " (" +
                                  argument[position] + ") of procedure " + procedure;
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
        } else if (storage_of(arg_types[position]) == int_storage) {
            try {
                record.Int = value.cast<int>();
            } catch (const py::cast_error&) {
                throw velto_gateway::Error(ErrorKind::OutOfRange,
                                           which + " does not fit a 32-bit integer: " +
                                               py::str(value).cast<std::string>());
            }
        } else {
            record.Double = PyFloat_AsDouble(value.ptr());
            if (record.Double == -1.0 && PyErr_Occurred() != nullptr) {
                PyErr_Clear();
                throw velto_gateway::Error(
                    ErrorKind::OutOfRange,
                    which + " is too large for a double: " + py::str(value).cast<std::string>());
            }
        }
    }

    int result = 0;
    int status = 0;
    try {
        status =
            gateway.runtime().ProcedureRun(info.procedure_handle, static_cast<int>(binding.count),
                                           arg_types.data(), values.data(), &result);
    } catch (const velto_gateway::Error&) {
        throw;
    } catch (const std::runtime_error& refused) {
        // The runtime interface refuses, before the runtime is called, what it cannot pass.
        throw velto_gateway::Error(ErrorKind::RefusedValue,
                                   "Procedure " + procedure + " cannot run: " + refused.what());
    }
    gateway.check(status);
    return result;
}
