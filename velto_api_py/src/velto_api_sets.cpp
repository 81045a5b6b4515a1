// Rewriting the elements of a set through the set engine, with the registry's nodes for what a
// rewrite may take away.
#include <unordered_set>

#include <velto-api-wrapper/VeltoFactory.h>
#include <velto_engines/Elements.h>
#include <velto_engines/SetRewrite.h>

#include "velto_api_py/velto_api.h"
#include "velto_api_py/write_options.h"

namespace py = pybind11;

const identifier_info& VeltoAPI::set_taking(const std::wstring& set_name,
                                            const std::vector<std::wstring>& names) {
    const identifier_info& info = data_identifier(set_name);
    // Checked before the set changes, so that refused input leaves the model as it was: the
    // runtime would empty any other identifier and only then refuse to add elements to it.
    require_set(info, set_name);
    for (const std::wstring& name : names) {
        refuse_null_character(name, "element name");
    }
    return info;
}

std::vector<int> VeltoAPI::add_set_values(const std::wstring& current_identifier_name,
                                          const std::vector<std::wstring>& data,
                                          const py::dict& options) {
    const WriteOptions given = parse_write_options(options, "add_set_values");
    // "update" keeps the members and adds the names the set lacks, as a table write with
    // update keeps the data; "checking" refuses a name the set lacks, as a table write refuses
    // an unknown element.
    if (given.update && !given.checking) {
        return add_set_elements(current_identifier_name, data);
    }
    const identifier_info& info = set_taking(current_identifier_name, data);
    if (given.checking) {
        velto_gateway::SetNames& known =
            *velto_engines::known_elements(gateway, info.data_handle, current_identifier_name);
        for (const std::wstring& name : data) {
            velto_engines::element_number(gateway, info.data_handle, known, name,
                                          current_identifier_name);
        }
        if (given.update) {
            return add_set_elements(current_identifier_name, data);
        }
    }
    const velto_engines::SetNode set{current_identifier_name, info.data_handle, info.me_type,
                                     info.me_handle};
    return velto_engines::rewrite_set(gateway, set, data, [this] { return model_nodes(); });
}

void VeltoAPI::remove_set_elements(const std::wstring& set_name,
                                   const std::vector<std::wstring>& names) {
    const identifier_info& info = set_taking(set_name, names);
    velto_gateway::SetNames& known =
        *velto_engines::known_elements(gateway, info.data_handle, set_name);
    std::vector<int> numbers;
    std::unordered_set<int> named;
    for (const std::wstring& name : names) {
        const int number =
            velto_engines::element_number(gateway, info.data_handle, known, name, set_name);
        if (named.insert(number).second) {
            numbers.push_back(number);
        }
    }
    const velto_engines::SetNode set{set_name, info.data_handle, info.me_type, info.me_handle};
    velto_engines::remove_elements(gateway, set, numbers, [this] { return model_nodes(); });
}

std::vector<velto_engines::ModelNode> VeltoAPI::model_nodes() const {
    std::vector<velto_engines::ModelNode> nodes;
    nodes.reserve(all_model_identifiers_map.size());
    for (const auto& [name, node] : all_model_identifiers_map) {
        nodes.push_back({name, node.me_type});
    }
    return nodes;
}
