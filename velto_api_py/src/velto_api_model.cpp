// The model tree walk, the identifier registry with completion on first use, and the element
// names of a set.
#include <iostream>
#include <stdexcept>

#include <velto-api-wrapper/VeltoFactory.h>
#include <veltoifc/VeltoCodes.h>

#include "velto_api_py/velto_api.h"

namespace {

using velto_gateway::Error;
using velto_gateway::ErrorKind;
using velto_gateway::ScopedHandle;

}  // namespace

int VeltoAPI::get_model_root_count() {
    return gateway.number_MeRootCount();
}

int VeltoAPI::get_model_node_root(int pos) {
    return gateway.number_MeOpenRoot(pos);
}

int VeltoAPI::get_model_node_child(int pmeh) {
    return gateway.number_MeFirst(pmeh);
}

int VeltoAPI::get_model_node_next(int pmeh) {
    return gateway.number_MeNext(pmeh);
}

int VeltoAPI::get_model_node_type(int meh) {
    return gateway.number_MeType(meh);
}

int VeltoAPI::get_model_node(int nmeh, const std::wstring& name) {
    return gateway.number_MeOpenNode(name.c_str(), nmeh);
}

std::wstring VeltoAPI::get_model_node_name(int meh) {
    return gateway.text_MeName(meh);
}

std::wstring VeltoAPI::get_model_relative_name(int meh, int rMEH) {
    return gateway.text_MeRelativeName(meh, rMEH);
}

// A root of 0 stands for the root at position 0. The loop starts at 1 because the first call has
// already covered that one: with three roots, positions 1 and 2 follow. All walks fill the same
// registry, which get_identifier_info searches.
void VeltoAPI::walk_model(int root) {
    if (root == 0) {
        root = get_model_node_root(0);
    }
    walk_model_recursive(root, all_model_identifiers_map);
    const int count = get_model_root_count();
    for (int position = 1; position < count; ++position) {
        walk_model_recursive(get_model_node_root(position), all_model_identifiers_map);
    }
}

template <typename Map>
void VeltoAPI::walk_model_recursive(int node, Map& nodes) {
    if (node == 0) {
        return;
    }
    // The entry is made before the type is queried, so a node whose type query fails is still
    // found by name. A node met again under the same name reuses its entry.
    identifier_info& info = nodes[get_model_relative_name(node, 0)];
    info.me_handle = node;
    try {
        const int type = get_model_node_type(node);
        info.me_type = type;
        // The children of a procedure are not walked, so they get no entries through it.
        if (type == velto_codes::ProcedureNode) {
            return;
        }
    } catch (const Error& error) {
        // A node the runtime reports as unknown keeps its entry and its children are still tried;
        // any other gateway error ends the whole walk.
        if (error.code() != velto_codes::UnknownNode) {
            throw;
        }
    } catch (const std::exception& error) {
        std::cerr << "Error in walk_model_recursive: " << error.what() << "\n";
    }
    // Depth first, parent before children; a handle of 0 ends the sibling chain, and the recursion
    // goes as deep as the tree.
    for (int child = get_model_node_child(node); child != 0; child = get_model_node_next(child)) {
        walk_model_recursive(child, nodes);
    }
}

// Returns a reference into the registry, completed in place according to the node type the walk
// stored. A name that no walk has registered is refused.
identifier_info& VeltoAPI::get_identifier_info(const std::wstring& name) {
    refuse_null_character(name, "identifier name");
    const auto found = all_model_identifiers_map.find(name);
    if (found == all_model_identifiers_map.end()) {
        throw velto_gateway::Error(ErrorKind::UnknownIdentifier,
                                   "Identifier not found: " + ___convert(name));
    }
    identifier_info& info = found->second;
    if (info.is_complete()) {
        return info;
    }
    if (velto_codes::holds_data(info.me_type)) {
        // The record is complete only when every query succeeded: after a failure the handle
        // is deleted and the next use tries again, rather than keep a record of storage 0.
        ScopedHandle handle(gateway, create_identifier_handle(name));
        // The queries fill a copy, so a throw halfway leaves the registry's record as it was.
        identifier_info completed = info;
        completed.dimension = get_identifier_size(handle.get());
        completed.flags = get_identifier_flags(handle.get());
        completed.velto_type = get_identifier_type(handle.get());
        completed.storage_type = identifier_storage_type(handle.get());
        // Taken from the guard only after the last query; from here the record holds the handle
        // and the guard no longer deletes it.
        completed.data_handle = handle.keep();
        info = std::move(completed);
    } else if (info.me_type == velto_codes::IndexNode) {
        // An index without a range gets no data handle.
        if (!get_attribute(info.me_handle, velto_codes::attribute::Range).empty()) {
            info.data_handle = create_identifier_handle(name);
        }
    } else if (info.me_type == velto_codes::ProcedureNode) {
        // Both results arrive before the record is touched, so a failure here leaves it unchanged.
        auto [procedure_handle, args_types] = create_procedure_handle(name);
        info.procedure_handle = procedure_handle;
        info.procedure_args_types = std::move(args_types);
    }
    return info;
}

// The first call for a name may create its data handle through get_identifier_info.
int VeltoAPI::data_version(const std::wstring& current_identifier_name) {
    const identifier_info& info = get_identifier_info(current_identifier_name);
    return gateway.number_IdentifierDataVersion(info.data_handle);
}

std::wstring VeltoAPI::set_element_name(int set_handle, int ordinal) {
    // An ordinal the runtime cannot name is an error, never a name made of the empty buffer.
    return gateway.text_SetOrdinalToName(set_handle, ordinal);
}

std::vector<std::wstring> VeltoAPI::get_exposed_identifiers(const std::wstring& set_name) {
    ScopedHandle set(gateway, create_identifier_handle(set_name));
    const int size = get_identifier_size(set.get());
    std::vector<std::wstring> names;
    // A negative size cast to an unsigned type would ask for a huge reservation; it reserves
    // nothing instead, and the loop does not run.
    names.reserve(static_cast<std::size_t>(std::max(size, 0)));
    // Ordinals start at 1: a set of size 3 is read at 1, 2 and 3.
    for (int ordinal = 1; ordinal <= size; ++ordinal) {
        names.push_back(set_element_name(set.get(), ordinal));
    }
    set.release();
    return names;
}
