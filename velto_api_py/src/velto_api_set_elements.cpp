// Changing a set by the elements named: adding at the end and reading names of element numbers,
// each at a cost in proportion to the names given rather than to the set.
#include <memory>

#include <velto_gateway/Text.h>
#include <veltoifc/VeltoCodes.h>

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
    std::vector<int> numbers;
    numbers.reserve(names.size());
    for (const std::wstring& name : names) {
        int number = 0;
        int created = 0;
        // A member is found without creating anything; a name the set lacks is added. Any other
        // refusal of the look-up is raised: taken for "not a member", it would add the member
        // again and record it as this call's, so that putting the call back took it out.
        if (gateway.try_SetElementNumber(handle, name.c_str(), 0, &number, &created) != 1) {
            velto_gateway::Error error = gateway.last_error();
            if (error.code() != velto_codes::UnknownElement) {
                throw error;
            }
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
    std::vector<std::wstring> names;
    names.reserve(numbers.size());
    for (const int number : numbers) {
        names.push_back(gateway.text_SetElementToName(info.data_handle, number));
    }
    return names;
}
