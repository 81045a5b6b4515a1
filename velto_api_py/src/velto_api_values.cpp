// Single values by tuple of element numbers, and reading the elements of sets.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <velto-api-wrapper/VeltoFactory.h>
#include <velto-api-wrapper/VeltoVariant.h>
#include <veltoifc/VeltoCodes.h>

#include "velto_api_py/velto_api.h"
#include "velto_api_py/velto_exception.h"
#include "velto_gateway/Error.h"

using velto_gateway::ErrorKind;

namespace py = pybind11;

namespace {

// The flags an options dictionary may hold.
constexpr std::string_view option_names[] = {"update", "checking"};

bool has_storage(const identifier_info& info, VeltoStorageType storage) {
    return info.storage_type == static_cast<int>(storage);
}

int truncate_to_int(double value, const std::wstring& name) {
    // Checked so that a value outside the integer range is refused rather than stored as
    // an arbitrary number.
    const double truncated = std::trunc(value);
    if (!(truncated >= std::numeric_limits<int>::min() &&
          truncated <= std::numeric_limits<int>::max())) {
        throw std::overflow_error("Value out of the integer range for identifier " +
                                  ___convert(name));
    }
    return static_cast<int>(truncated);
}

const char* value_kind(const VeltoAPI::value_variant& value) {
    return std::holds_alternative<std::wstring>(value) ? "str"
           : std::holds_alternative<double>(value)     ? "float"
                                                       : "int";
}

[[noreturn]] void refuse_value_kind(const std::wstring& name, const char* expected,
                                    const VeltoAPI::value_variant& value) {
    throw py::type_error("Value for identifier " + ___convert(name) + " must be " + expected +
                         ", not " + value_kind(value));
}

[[noreturn]] void refuse_storage(const identifier_info& info, const std::wstring& name,
                                 const char* text) {
    const bool is_set = velto_codes::holds_elements(info.velto_type);
    const char* reason =
        is_set ? " is a set: its elements are read and written with get_set_values and "
                 "add_set_values"
        : has_storage(info, VeltoStorageType::Binary)
            ? " is a binary parameter, whose values single-value calls cannot address"
            : " has no values that single-value calls can address";
    throw velto_gateway::Error(ErrorKind::RefusedValue,
                               std::string(text) + ": " + ___convert(name) + reason);
}

}  // namespace

bool VeltoAPI::option_flag(const py::dict& options, const char* flag, const char* method) {
    // Every key is looked at, so that a misspelt option is refused instead of ignored.
    py::object value;
    for (const auto& [key, item] : options) {
        const auto name = py::isinstance<py::str>(key) ? key.cast<std::string>() : std::string();
        if (std::ranges::find(option_names, name) == std::end(option_names)) {
            throw py::type_error(std::string("Unknown option ") +
                                 py::repr(key).cast<std::string>() + " for " + method +
                                 ": the options are \"update\" and \"checking\"");
        }
        if (name == flag) {
            value = py::reinterpret_borrow<py::object>(item);
        }
    }
    if (!value) {
        return false;
    }
    try {
        return value.cast<bool>();
    } catch (const py::cast_error&) {
        throw py::type_error(std::string("Option \"") + flag + "\" of " + method +
                             " must be a bool, not " +
                             py::type::handle_of(value).attr("__name__").cast<std::string>());
    }
}

identifier_info& VeltoAPI::data_identifier(const std::wstring& name) {
    identifier_info& info = get_identifier_info(name);
    if (info.data_handle == -1) {
        throw velto_gateway::Error(ErrorKind::RefusedValue,
                                   "Identifier holds no data: " + ___convert(name) +
                                       " (a procedure, a section or another node without values)");
    }
    return info;
}

void VeltoAPI::require_set(const identifier_info& info, const std::wstring& name) {
    if (!velto_codes::holds_elements(get_identifier_type(info.data_handle))) {
        throw velto_gateway::Error(ErrorKind::RefusedValue,
                                   "Identifier is not a set: " + ___convert(name));
    }
}

int* VeltoAPI::checked_tuple(identifier_info& info, std::vector<int>& tuple,
                             const std::wstring& identifier_name) {
    if (info.index_count < 0) {
        info.index_count = get_identifier_cardinality(info.data_handle);
    }
    if (tuple.size() != static_cast<std::size_t>(info.index_count)) {
        throw velto_gateway::Error(ErrorKind::RefusedValue,
                                   "Tuple of " + std::to_string(tuple.size()) +
                                       " element numbers for " + std::to_string(info.index_count) +
                                       " indices of identifier " + ___convert(identifier_name));
    }
    // A scalar has the empty tuple, which the runtime takes as no tuple at all.
    return tuple.empty() ? nullptr : tuple.data();
}

VeltoAPI::value_variant VeltoAPI::get_value(const std::wstring& current_identifier_name,
                                            const std::vector<int>& given_tuple) {
    // An own copy: the runtime reads it while no Python code may change the caller's vector.
    std::vector<int> tuple(given_tuple);
    identifier_info& info = data_identifier(current_identifier_name);
    const auto storage = static_cast<VeltoStorageType>(info.storage_type);
    if (storage != VeltoStorageType::String && storage != VeltoStorageType::Double &&
        storage != VeltoStorageType::Int) {
        refuse_storage(info, current_identifier_name, "Invalid identifier type");
    }
    int* const tuple_pointer = checked_tuple(info, tuple, current_identifier_name);
    VeltoValue value{};
    try {
        if (storage == VeltoStorageType::String) {
            // The record is the String member of the value the runtime fills.
            return read_text(value.String, [&] {
                return velto->ValueRetrieveS(info.data_handle, tuple_pointer, &value);
            });
        }
        handle_error(velto->ValueRetrieveN(info.data_handle, tuple_pointer, &value));
    } catch (const velto_exception& error) {
        if (error.error_code() != velto_codes::OutsideDomain) {
            throw;
        }
        if (storage == VeltoStorageType::String) {
            return std::wstring();
        }
        value = VeltoValue{};
    }
    if (storage == VeltoStorageType::Double) {
        return value.Double;
    }
    return value.Int;
}

void VeltoAPI::assign_value(const identifier_info& info, int* tuple, VeltoValue& record) {
    const bool is_text = has_storage(info, VeltoStorageType::String);
    handle_error(is_text ? velto->ValueAssignS(info.data_handle, tuple, &record)
                         : velto->ValueAssignN(info.data_handle, tuple, &record));
}

void VeltoAPI::add_value(const std::wstring& current_identifier_name,
                         const std::vector<int>& given_tuple, value_variant value,
                         const py::dict& options) {
    // Options first: reading them may run Python code, which must find nothing of this call
    // in flight. The tuple is copied after it, so that the runtime reads memory of our own.
    const bool update = option_flag(options, "update", "add_value");
    std::vector<int> tuple(given_tuple);
    identifier_info& info = data_identifier(current_identifier_name);
    VeltoValue record = value_record(info, value, current_identifier_name);
    int* const tuple_pointer = checked_tuple(info, tuple, current_identifier_name);
    if (update) {
        assign_value(info, tuple_pointer, record);
        return;
    }
    // Without "update" the identifier ends holding this value alone. The value goes in before
    // anything is emptied, so that a refusal (a tuple outside the domain, an element outside
    // the range) leaves the identifier as it was; what the tuple held is kept to be put back
    // should emptying fail after the value went in. Then the identifier is emptied and the
    // value stored again.
    value_variant previous = get_value(current_identifier_name, tuple);
    VeltoValue previous_record = value_record(info, previous, current_identifier_name);
    assign_value(info, tuple_pointer, record);
    try {
        identifier_empty(info.data_handle);
    } catch (...) {
        try {
            assign_value(info, tuple_pointer, previous_record);
        } catch (const std::exception&) {
            // The emptying's failure is the one to report.
        }
        throw;
    }
    assign_value(info, tuple_pointer, record);
}

VeltoAPI::VeltoValue VeltoAPI::value_record(const identifier_info& info, value_variant& value,
                                            const std::wstring& name) {
    VeltoValue record{};
    switch (static_cast<VeltoStorageType>(info.storage_type)) {
        case VeltoStorageType::String: {
            if (!std::holds_alternative<std::wstring>(value)) {
                refuse_value_kind(name, "a str", value);
            }
            std::wstring& text = std::get<std::wstring>(value);
            refuse_null_character(text, "string value");
            record.String = VeltoString{static_cast<int>(text.size()), text.data()};
            break;
        }
        case VeltoStorageType::Double:
            if (std::holds_alternative<std::wstring>(value)) {
                refuse_value_kind(name, "a number", value);
            }
            record.Double =
                std::holds_alternative<int>(value) ? std::get<int>(value) : std::get<double>(value);
            break;
        case VeltoStorageType::Int:
            if (std::holds_alternative<std::wstring>(value)) {
                refuse_value_kind(name, "a number", value);
            }
            record.Int = std::holds_alternative<double>(value)
                             ? truncate_to_int(std::get<double>(value), name)
                             : std::get<int>(value);
            break;
        default:
            refuse_storage(info, name, "Invalid type assigned to identifier");
    }
    return record;
}

py::list VeltoAPI::get_set_values(const std::wstring& current_identifier_name) {
    py::list result;
    const identifier_info& info = data_identifier(current_identifier_name);
    require_set(info, current_identifier_name);
    reset_identifier(info.data_handle);
    const int size = get_identifier_size(info.data_handle);
    for (int ordinal = 1; ordinal <= size; ++ordinal) {
        result.append(py::cast(set_element_name(info.data_handle, ordinal)));
    }
    return result;
}
