// The element service: the one place that maps between a set's element names and element
// numbers, for every road (single values, dicts, tables, streams, the set rewrite, the element
// number look-ups), with what it learns kept by the connection per set and data version.
// Calendar moments go through SetElements (element_of_moment), which asks here for names.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <velto_gateway/Gateway.h>

namespace velto_engines {

using velto_gateway::Gateway;
using velto_gateway::SetNames;

// An element name given from outside (a table cell, a dict key, a single value's key) as a new
// element of the table road takes it, and as a look-up tries it when the name as given is no
// member: blanks (space, tab, line feed, carriage return, form
// feed, vertical tab), the byte-order mark and other control characters go from both ends, and
// a control character inside becomes a space. Nothing is cut: a cut name names another element.
std::wstring clean_name(std::wstring_view name);
std::string clean_name(std::string_view name);

// What the connection knows of the set behind set_handle at its present data version. name:
// the set's name (read from the runtime when empty).
std::shared_ptr<SetNames> known_elements(Gateway& gateway, int set_handle,
                                         const std::wstring& name = {});

// The member a name given from outside names: the member of exactly that name, else the member
// its cleaned form names (so names round-trip exactly, and " Oslo\t" finds Oslo); 0 when there
// is none. Never creates anything; a refusal other than "no such element" raises. What it finds
// is kept in known.
int find_element(Gateway& gateway, int set_handle, SetNames& known, std::string_view name);
int find_element(Gateway& gateway, int set_handle, SetNames& known, std::wstring_view name);

// As find_element, with a name the set lacks refused: Error(UnknownElement) "Element '<name>' is
// not in set <set_name>".
int element_number(Gateway& gateway, int set_handle, SetNames& known, const std::wstring& name,
                   const std::wstring& set_name);
int element_number(Gateway& gateway, int set_handle, const std::wstring& name,
                   const std::wstring& set_name);

// The element a name given from outside names: the member find_element finds, else the
// element of exactly that name, made when the runtime has none (it is not made a member of the
// set). is_created: whether it was made. A refusal (such as the empty name) raises. The table
// road gives the cleaned name (new elements of cells are named as clean_name makes them); the
// set calls give the name as it came, which a new element keeps.
int make_element(Gateway& gateway, int set_handle, const std::wstring& name, int* is_created);
// The element of exactly name, made when the runtime has none; for a name known to be no
// member (the table road's new elements, which have asked find_element already).
int new_element(Gateway& gateway, int set_handle, const std::wstring& name, int* is_created);

// The UTF-8 name of an element (any length); "" for 0. Kept in known.
const std::string& element_name(Gateway& gateway, int set_handle, SetNames& known, int element);

}  // namespace velto_engines
