// The element service: element names to numbers and back for every road, a name given from
// outside cleaned by one rule, and what is learned kept per set and data version.
#include "velto_engines/Elements.h"

#include <algorithm>

#include <veltoifc/VeltoCodes.h>

namespace velto_engines {

namespace {

using velto_gateway::Error;
using velto_gateway::ErrorKind;

constexpr int element_name_capacity = 256;
constexpr wchar_t byte_order_mark = 0xFEFF;

// Blanks and the other control characters, and the byte-order mark: never at either end of a
// name.
bool is_edge(wchar_t c) {
    return c <= L' ' || c == byte_order_mark;
}

// The member of exactly name; 0 when there is none.
int member_named(Gateway& gateway, int set_handle, const std::wstring& name) {
    if (name.empty()) {
        return 0;
    }
    int element = 0;
    try {
        // The question that creates nothing: a refused write asks no call that could.
        gateway.checked_SetNameToElement(set_handle, name.c_str(), &element);
    } catch (const Error& error) {
        if (error.code() != velto_codes::UnknownElement) {
            throw;
        }
        return 0;
    }
    return element;
}

}  // namespace

std::wstring clean_name(std::wstring_view name) {
    const auto first = std::find_if_not(name.begin(), name.end(), is_edge);
    const auto last = std::find_if_not(name.rbegin(), std::make_reverse_iterator(first), is_edge);
    std::wstring cleaned(first, last.base());
    std::replace_if(
        cleaned.begin(), cleaned.end(), [](wchar_t c) { return c < L' '; }, L' ');
    return cleaned;
}

std::string clean_name(std::string_view name) {
    // Most names are clean already: no control byte, no blank or byte-order mark at an end.
    const bool clean = !name.empty() && static_cast<unsigned char>(name.front()) > ' ' &&
                       static_cast<unsigned char>(name.back()) > ' ' &&
                       !name.starts_with("\xEF\xBB\xBF") && !name.ends_with("\xEF\xBB\xBF") &&
                       std::none_of(name.begin(), name.end(),
                                    [](char c) { return static_cast<unsigned char>(c) < ' '; });
    if (clean) {
        return std::string(name);
    }
    return velto_gateway::to_utf8(clean_name(velto_gateway::from_utf8(name)));
}

std::shared_ptr<SetNames> known_elements(Gateway& gateway, int set_handle,
                                         const std::wstring& name) {
    const int version = gateway.number_IdentifierDataVersion(set_handle);
    return gateway.set_names(name.empty() ? gateway.text_AttributeName(set_handle) : name, version);
}

int find_element(Gateway& gateway, int set_handle, SetNames& known, std::string_view name) {
    if (const auto found = known.numbers.find(name); found != known.numbers.end()) {
        return found->second;
    }
    const std::wstring wide = velto_gateway::from_utf8(name);
    int element = member_named(gateway, set_handle, wide);
    if (element == 0) {
        const std::wstring cleaned = clean_name(wide);
        if (cleaned != wide) {
            element = member_named(gateway, set_handle, cleaned);
        }
    }
    // Names the set lacks are not kept: the next look-up may follow an addition.
    if (element != 0) {
        known.numbers.emplace(std::string(name), element);
    }
    return element;
}

int find_element(Gateway& gateway, int set_handle, SetNames& known, std::wstring_view name) {
    return find_element(gateway, set_handle, known, velto_gateway::to_utf8(name));
}

int element_number(Gateway& gateway, int set_handle, SetNames& known, const std::wstring& name,
                   const std::wstring& set_name) {
    const int element = find_element(gateway, set_handle, known, std::wstring_view(name));
    if (element == 0) {
        throw Error(ErrorKind::UnknownElement, "Element '" + velto_gateway::printable_utf8(name) +
                                                   "' is not in set " +
                                                   velto_gateway::printable_utf8(set_name));
    }
    return element;
}

int element_number(Gateway& gateway, int set_handle, const std::wstring& name,
                   const std::wstring& set_name) {
    return element_number(gateway, set_handle, *known_elements(gateway, set_handle, set_name), name,
                          set_name);
}

int make_element(Gateway& gateway, int set_handle, const std::wstring& name, int* is_created) {
    // A clean name is found or made by one call, as the runtime finds an element it has.
    const std::wstring cleaned = clean_name(name);
    if (cleaned != name) {
        int element = member_named(gateway, set_handle, name);
        if (element == 0) {
            element = member_named(gateway, set_handle, cleaned);
        }
        if (element != 0) {
            *is_created = 0;
            return element;
        }
    }
    return new_element(gateway, set_handle, name, is_created);
}

int new_element(Gateway& gateway, int set_handle, const std::wstring& name, int* is_created) {
    int element = 0;
    gateway.checked_SetElementNumber(set_handle, name.c_str(), 1, &element, is_created);
    return element;
}

const std::string& element_name(Gateway& gateway, int set_handle, SetNames& known, int element) {
    static const std::string no_name;
    if (element <= 0) {
        return no_name;
    }
    std::vector<std::string>& names = known.names;
    const auto slot = static_cast<std::size_t>(element);
    if (slot >= names.size()) {
        names.resize(slot + 1);
    }
    std::string& name = names[slot];
    if (name.empty()) {
        // Names may be longer than any fixed buffer: the read grows to the reported length.
        name = velto_gateway::to_utf8(gateway.read_text(
            [&](velto_gateway::VeltoString& text) {
                return gateway.try_SetElementToName(set_handle, element, &text);
            },
            element_name_capacity));
    }
    return name;
}

}  // namespace velto_engines
