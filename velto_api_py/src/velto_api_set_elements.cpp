// Changing a set by the elements named: adding at the end and reading names of element numbers,
// each at a cost in proportion to the names given rather than to the set.
#include <memory>

#include <velto_engines/Elements.h>
#include <velto_gateway/Text.h>

#include "velto_api_py/velto_api.h"

std::vector<int> VeltoAPI::add_set_elements(const std::wstring& set_name,
                                            const std::vector<std::wstring>& names) {
    const identifier_info& info = set_taking(set_name, names);
    const int handle = info.data_handle;
    // Only elements this call made members leave again when it (or the journal's scope) is put
    // back; members it named keep their place.
    auto added = std::make_shared<std::vector<int>>();
    velto_engines::record_added_elements(gateway, {set_name, handle, info.me_type, info.me_handle},
                                         added);
    velto_gateway::SetNames& known = *velto_engines::known_elements(gateway, handle, set_name);
    std::vector<int> numbers;
    numbers.reserve(names.size());
    for (const std::wstring& name : names) {
        // A member is found without creating anything; any other name is added.
        int number = velto_engines::find_element(gateway, handle, known, std::wstring_view(name));
        if (number == 0) {
            // A new element keeps the name as given.
            gateway.checked_SetAddElement(handle, name.c_str(), &number);
            added->push_back(number);
        }
        numbers.push_back(number);
    }
    return numbers;
}

std::vector<std::wstring> VeltoAPI::get_setelement_names(const std::wstring& set_name,
                                                         const std::vector<int>& numbers) {
    const identifier_info& info = data_identifier(set_name);
    require_set(info, set_name);
    velto_gateway::SetNames& known =
        *velto_engines::known_elements(gateway, info.data_handle, set_name);
    std::vector<std::wstring> names;
    names.reserve(numbers.size());
    for (const int number : numbers) {
        if (number <= 0) {
            // Not an element: the runtime's refusal names it.
            names.push_back(gateway.text_SetElementToName(info.data_handle, number));
            continue;
        }
        names.push_back(velto_gateway::from_utf8(
            velto_engines::element_name(gateway, info.data_handle, known, number)));
    }
    return names;
}
