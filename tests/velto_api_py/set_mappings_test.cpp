/*
 * Checks that the narrow and wide string hashes give one result for a pointer, a view and a
 * string, and that a map using the wide hash finds its std::wstring keys from a view or a literal.
 * The map lookup depends on the first check, since a key stored as a string is sought by the hash
 * of another type.
 */
#include "velto_api_py/set_mappings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <unordered_map>

// Every call form must hash like the standard view hash, or heterogeneous lookups miss.
TEST(ElementNameHashes, EveryCallFormHashesLikeTheStandardViewHash) {
    const std::string narrow = "Zürich";
    const std::wstring wide = L"Zürich";
    const std::size_t narrowHash = std::hash<std::string_view>{}(narrow);
    const std::size_t wideHash = std::hash<std::wstring_view>{}(wide);
    EXPECT_EQ(velto_gateway::string_hash{}(narrow.c_str()), narrowHash);
    EXPECT_EQ(velto_gateway::string_hash{}(std::string_view(narrow)), narrowHash);
    EXPECT_EQ(velto_gateway::string_hash{}(narrow), narrowHash);
    EXPECT_EQ(velto_gateway::wstring_hash{}(wide.c_str()), wideHash);
    EXPECT_EQ(velto_gateway::wstring_hash{}(std::wstring_view(wide)), wideHash);
    EXPECT_EQ(velto_gateway::wstring_hash{}(wide), wideHash);
}

TEST(ElementNameHashes, WideNamesAreFoundByView) {
    std::unordered_map<std::wstring, int, velto_gateway::wstring_hash, std::equal_to<>> sets;
    sets[L"Cities"] = 1;
    EXPECT_NE(sets.find(std::wstring_view(L"Cities")), sets.end());
    EXPECT_EQ(sets.find(L"Towns"), sets.end());
}
