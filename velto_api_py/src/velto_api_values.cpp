// Single values by tuple of element numbers, and reading the elements of sets.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <velto-api-wrapper/VeltoFactory.h>
#include <velto-api-wrapper/VeltoVariant.h>
#include <velto_engines/IdentifierData.h>
#include <velto_engines/TableEngine.h>
#include <velto_engines/ValueRule.h>
#include <veltoifc/VeltoCodes.h>

#include "velto_api_py/velto_api.h"
#include "velto_api_py/write_options.h"
#include "velto_gateway/Error.h"

using velto_gateway::ErrorKind;

namespace py = pybind11;

namespace {

using velto_gateway::Error;

bool has_storage(const identifier_info& info, VeltoStorageType storage) {
    return info.storage_type == static_cast<int>(storage);
}

// An integer identifier's number by the rule for numbers, after the conversion add_value
// documents (a float truncated toward zero).
velto_engines::NumberFit fitted(VeltoStorageType storage, const VeltoAPI::value_variant& value,
                                const std::wstring& name) {
    using velto_engines::Number;
    const double real = std::holds_alternative<double>(value) ? std::get<double>(value) : 0;
    const Number number =
        std::holds_alternative<int>(value)
            ? Number::of_whole(std::get<int>(value), false)
            : Number::of_real(storage == VeltoStorageType::Int ? std::trunc(real) : real);
    velto_engines::NumberFit fit = velto_engines::fit_number(storage, number);
    if (!fit.fits) {
        const std::string identifier = ___convert(name);
        throw velto_gateway::Error(
            fit.kind, "Value " +
                          (std::holds_alternative<int>(value) ? std::to_string(std::get<int>(value))
                                                              : velto_engines::number_text(real)) +
                          " for " + identifier + " " +
                          velto_engines::problem_text(fit.problem, identifier));
    }
    return fit;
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

void VeltoAPI::refuse_sets(const std::wstring& name, bool writing) {
    // Known from the model walk, without a runtime call: calendars are set nodes too, and their
    // elements are set members, not values. Other nodes are left to the roads, which name them.
    const auto found = all_model_identifiers_map.find(name);
    if (found != all_model_identifiers_map.end() && found->second.me_type == velto_codes::SetNode) {
        velto_engines::refuseValueless(name, velto_codes::RootSet, writing);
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
    return read_value(info, checked_tuple(info, tuple, current_identifier_name));
}

VeltoAPI::value_variant VeltoAPI::read_value(const identifier_info& info, int* tuple_pointer) {
    const auto storage = static_cast<VeltoStorageType>(info.storage_type);
    VeltoValue value{};
    try {
        if (storage == VeltoStorageType::String) {
            // The record is the String member of the value the runtime fills.
            return gateway.read_text([&](VeltoString& record) {
                value.String = record;
                const int status =
                    gateway.try_ValueRetrieveS(info.data_handle, tuple_pointer, &value);
                record = value.String;
                return status;
            });
        }
        gateway.checked_ValueRetrieveN(info.data_handle, tuple_pointer, &value);
    } catch (const Error& error) {
        if (error.code() != velto_codes::OutsideDomain) {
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
    if (is_text) {
        gateway.checked_ValueAssignS(info.data_handle, tuple, &record);
    } else {
        gateway.checked_ValueAssignN(info.data_handle, tuple, &record);
    }
}

void VeltoAPI::add_value(const std::wstring& current_identifier_name,
                         const std::vector<int>& given_tuple, value_variant value,
                         const py::dict& options) {
    const bool update = parse_write_options(options, "add_value").update;
    // An own copy: the runtime reads it while no Python code may change the caller's vector.
    std::vector<int> tuple(given_tuple);
    identifier_info& info = data_identifier(current_identifier_name);
    if (update) {
        update_value(info, current_identifier_name, tuple, value);
        return;
    }
    VeltoValue record = value_record(info, value, current_identifier_name);
    int* const tuple_pointer = checked_tuple(info, tuple, current_identifier_name);
    // The identifier's values are erased below: all it holds is kept, to be put back should a
    // later step or the journal's scope fail.
    const auto held = velto_engines::journal_values(gateway, current_identifier_name);
    // Without "update" the identifier ends showing this value alone. The value goes in before
    // anything is erased, so that a refusal (a tuple outside the domain, an element outside
    // the range) is met before any change; then the values held are erased and the value
    // stored again.
    assign_value(info, tuple_pointer, record);
    held->erase(gateway, info.data_handle);
    assign_value(info, tuple_pointer, record);
}

void VeltoAPI::update_value(identifier_info& info, const std::wstring& name,
                            std::vector<int>& tuple, value_variant& value) {
    VeltoValue record = value_record(info, value, name);
    int* const tuple_pointer = checked_tuple(info, tuple, name);
    if (gateway.journal().in_scope()) {
        // A refused assignment changes nothing; a scope may still roll this one back.
        auto previous = std::make_shared<value_variant>(read_value(info, tuple_pointer));
        gateway.journal().record(
            velto_gateway::Subject::data_of(name), [this, info, tuple, previous, name]() mutable {
                VeltoValue old = value_record(info, *previous, name);
                assign_value(info, tuple.empty() ? nullptr : tuple.data(), old);
            });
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
            // Taken as it is: the runtime's own refusal of NaN and infinities (code 125) is what
            // this call reports.
            record.Double =
                std::holds_alternative<int>(value) ? std::get<int>(value) : std::get<double>(value);
            break;
        case VeltoStorageType::Int:
            if (std::holds_alternative<std::wstring>(value)) {
                refuse_value_kind(name, "a number", value);
            }
            record.Int = fitted(VeltoStorageType::Int, value, name).whole;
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
