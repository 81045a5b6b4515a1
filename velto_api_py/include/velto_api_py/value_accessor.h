// One value of one identifier at a time, by element names: the road under `project["p"][i, j]`.
// An accessor is bound to its identifier and keeps what it learned of it (handle, storage, the
// sets of its indices); element numbers are kept per set and per data version of that set, so
// a steady loop makes one version check per set and the value call itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>
#include <velto_engines/ValueRule.h>
#include <velto_gateway/Gateway.h>

#include "velto_api_py/identifier_info.h"

class VeltoAPI;

// A Python int or float (bool included) as the rule for numbers takes it; nullopt for any other
// value. An int beyond 64 bits comes as Huge, with float()'s nearest double or an infinity.
std::optional<velto_engines::Number> python_number(pybind11::handle value);

// A set as the accessors over it meet it: what the connection knows of its elements at the data
// version last seen (the element service's, shared with every other road).
struct element_numbers {
    int handle = 0;
    std::wstring name;
    std::shared_ptr<velto_gateway::SetNames> known;
    // The service's answers by the Python str asked (its hash kept by Python), for known's
    // version only: a steady loop then hashes no UTF-8 bytes per call.
    pybind11::dict by_str;
};

class value_accessor {
public:
    // index_sets: the set whose element numbers each index takes, in order; range_set: for an
    // element parameter the set its values are elements of, else empty.
    value_accessor(pybind11::object connection, VeltoAPI& api, const std::wstring& name,
                   const std::vector<std::wstring>& index_sets, const std::wstring& range_set);

    // The value at key (a name, a tuple of names, () for a scalar). NotImplemented when the
    // accessor cannot answer by itself (a key that is not names, an element the set lacks, a
    // storage it does not read, a closed connection): the caller's general road then answers
    // or raises what it raises.
    pybind11::object get(pybind11::handle key);
    // Stores value at key as add_value with "update" does (the same checks, journal and
    // refusals); None when done, NotImplemented as for get.
    pybind11::object set(pybind11::handle key, pybind11::handle value);

    // The number value (a Python int or float, bool included) as the identifier stores it, by
    // the one rule for numbers (velto_engines::fit_number); raises the rule's refusal.
    pybind11::object number(pybind11::handle value) const;

private:
    // Fills m_tuple from key; false when it cannot.
    bool tuple_of(pybind11::handle key);
    // Moves every set on to its present data version, forgetting numbers of an older one.
    void refresh();
    // The number of a member (a str) of set; 0 when it is not a member or cannot be asked.
    int number_in(element_numbers& set, pybind11::handle name);
    // The stored form of value; false when the accessor leaves it to the general road. A number
    // that does not fit raises the rule's refusal.
    bool value_of(pybind11::handle value, std::variant<std::wstring, double, int>& stored);
    std::variant<std::wstring, double, int> stored_number(
        pybind11::handle value, const velto_engines::Number& number) const;
    bool answers() const;

    pybind11::object m_connection;  // keeps the connection alive while the accessor lives
    VeltoAPI& m_api;
    std::wstring m_name;
    identifier_info m_info;
    std::vector<std::shared_ptr<element_numbers>> m_indices;
    std::shared_ptr<element_numbers> m_range;
    // Each set once, for the version checks.
    std::vector<std::shared_ptr<element_numbers>> m_sets;
    std::vector<int> m_tuple;
    bool m_answers = false;
};

void register_value_accessor(pybind11::module_& module);
