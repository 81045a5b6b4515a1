/*
 * Keeps element names and numbers in two maps, one for each direction, which add fills together.
 * Looking up a name or number that was not added throws an UnknownElement error instead of
 * creating an entry.
 */
#include "velto_api_py/set_mappings.h"

#include "velto_gateway/Error.h"

using velto_gateway::ErrorKind;

void mappings::add(int element_number, std::string& name) {
    // A repeated key is overwritten: after add(1, "a") and add(1, "b"), number 1 gives "b", while
    // both names give 1.
    name_to_element_number[name] = element_number;
    element_number_to_name[element_number] = name;
}

const int& mappings::get_element(const std::string_view& name) const {
    auto found = name_to_element_number.find(name);
    if (found == name_to_element_number.end()) {
        throw velto_gateway::Error(ErrorKind::UnknownElement,
                                   "Unknown element name: " + std::string(name));
    }
    return found->second;
}

const std::string& mappings::get_name(int element_number) const {
    auto found = element_number_to_name.find(element_number);
    if (found == element_number_to_name.end()) {
        throw velto_gateway::Error(ErrorKind::UnknownElement,
                                   "Unknown element number: " + std::to_string(element_number));
    }
    return found->second;
}

std::string mappings::to_string() {
    std::string text;
    for (const auto& [name, number] : name_to_element_number) {
        text += name;
        text += " : ";
        text += std::to_string(number);
        text += '\n';
    }
    return text;
}
