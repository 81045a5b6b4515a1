#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <velto_gateway/Text.h>

// Two-way table between the element names (UTF-8) and element numbers of one set.
class mappings {
public:
    std::unordered_map<std::string, int, velto_gateway::string_hash, std::equal_to<>>
        name_to_element_number;
    std::unordered_map<int, std::string> element_number_to_name;

    void add(int element_number, std::string& name);
    // Both lookups throw an UnknownElement error naming an unknown key (an IndexError in Python).
    const int& get_element(const std::string_view& name) const;
    const std::string& get_name(int element_number) const;
    // One line "name : number" per entry, in the order of name_to_element_number.
    std::string to_string();
};
