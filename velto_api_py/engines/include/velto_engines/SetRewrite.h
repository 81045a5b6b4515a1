// Set contents: the members of a set, element numbers by name, and rewriting a set's elements
// so that it holds exactly a given list, changing as little as it must. What a rewrite may take
// away (members of the set and its subsets, values over them) is recorded in the journal first.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <velto_gateway/Gateway.h>

#include "velto_engines/Elements.h"

namespace velto_engines {

using velto_gateway::Gateway;

// The element numbers of the set behind set_handle, in its order.
std::vector<int> set_members(Gateway& gateway, int set_handle);

// A node of the model: its name and node type.
struct ModelNode {
    std::wstring name;
    int type = 0;
};
using ModelNodes = std::function<std::vector<ModelNode>()>;

// The set to rewrite: its data handle, node type and node (an index stands for its range set).
struct SetNode {
    std::wstring name;
    int handle = 0;
    int node_type = 0;
    int node_handle = 0;
};

// The set whose members a change of set's changes: an index's range set, or the set itself.
std::wstring set_of(Gateway& gateway, const SetNode& set);

// Records in the journal that the elements in added, filled in as they join the set, leave it
// again when the call is put back; members the call found keep their place.
void record_added_elements(Gateway& gateway, const SetNode& set,
                           std::shared_ptr<const std::vector<int>> added);

// Makes the set hold exactly names (none null), in their order where members must move; returns
// their element numbers. nodes lists the model's nodes, asked for only when members leave.
std::vector<int> rewrite_set(Gateway& gateway, const SetNode& set,
                             const std::vector<std::wstring>& names, const ModelNodes& nodes);

// Takes elements (members of the set, each once) out of the set, and so out of its subsets,
// reading what putting them back needs at a cost in proportion to the elements: their places in
// the set and its subsets and the values over them. nodes lists the model's nodes.
void remove_elements(Gateway& gateway, const SetNode& set, const std::vector<int>& elements,
                     const ModelNodes& nodes);

}  // namespace velto_engines
