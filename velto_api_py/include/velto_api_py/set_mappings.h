#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

// Transparent hashes: lookups by view or by C string need no temporary string, and every
// call form hashes exactly as the standard hash of the corresponding view does.
template <class Char>
struct basic_string_hash {
    using is_transparent = void;
    using view = std::basic_string_view<Char>;
    std::size_t operator()(const Char* text) const { return std::hash<view>{}(text); }
    std::size_t operator()(view text) const { return std::hash<view>{}(text); }
    std::size_t operator()(const std::basic_string<Char>& text) const {
        return std::hash<view>{}(text);
    }
};
using string_hash = basic_string_hash<char>;
using wstring_hash = basic_string_hash<wchar_t>;

// Two-way table between the element names (UTF-8) and element numbers of one set.
class mappings {
public:
    std::unordered_map<std::string, int, string_hash, std::equal_to<>> name_to_element_number;
    std::unordered_map<int, std::string> element_number_to_name;

    void add(int element_number, std::string& name);
    // Both lookups throw an UnknownElement error naming an unknown key (an IndexError in Python).
    const int& get_element(const std::string_view& name) const;
    const std::string& get_name(int element_number) const;
    // One line "name : number" per entry, in the order of name_to_element_number.
    std::string to_string();
};

// Keyed by set name; lookups by wide view need no temporary string.
using set_mappings_map = std::unordered_map<std::wstring, mappings, wstring_hash, std::equal_to<>>;
