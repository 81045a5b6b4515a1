// Rewriting the elements of a set, and what a rewrite keeps to put the set, its subsets and
// the values over them back when the runtime refuses part-way or a journal scope rolls back.
#include "velto_engines/SetRewrite.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <veltoifc/VeltoCodes.h>

#include "velto_engines/IdentifierData.h"
#include "velto_engines/TableEngine.h"

namespace velto_engines {

namespace {

using velto_gateway::Error;
using velto_gateway::ErrorKind;
using velto_gateway::ScopedHandle;
using velto_gateway::VeltoValue;

// Runs the runtime's multi-element call over elements, when there are any.
template <typename Call>
int for_elements(std::vector<int>& elements, Call&& call) {
    return elements.empty() ? 1 : call(static_cast<int>(elements.size()), elements.data());
}

// Position of the first member that is one of elements; members.size() when none is.
std::size_t first_of(const std::vector<int>& members, const std::unordered_set<int>& elements) {
    const auto found =
        std::ranges::find_if(members, [&](int member) { return elements.contains(member); });
    return static_cast<std::size_t>(found - members.begin());
}

// The subsets of each set of the model, by the superset's name.
std::unordered_map<std::wstring, std::vector<std::wstring>> subsets_by_superset(
    Gateway& gateway, const std::vector<ModelNode>& nodes) {
    std::unordered_map<std::wstring, std::vector<std::wstring>> subsets_of;
    for (const ModelNode& node : nodes) {
        if (node.type != velto_codes::SetNode) {
            continue;
        }
        const ScopedHandle set =
            ScopedHandle::create(gateway, node.name, velto_codes::DataHandleFlags);
        if (gateway.number_AttributeType(set.get()) == velto_codes::Subset) {
            const ScopedHandle superset(gateway, gateway.number_AttributeSubsetOf(set.get()));
            subsets_of[gateway.text_AttributeName(superset.get())].push_back(node.name);
        }
    }
    return subsets_of;
}

// The values of every identifier over the root of a set (an index over it, or an element range
// in it) at tuples that use a touched element there, to be put back.
class SavedValues {
public:
    SavedValues(Gateway& gateway, int set_handle, const std::unordered_set<int>& touched,
                const std::vector<ModelNode>& nodes);
    void restore(Gateway& gateway);

private:
    struct saved_values {
        int handle = 0;
        IdentifierData data;
    };

    std::vector<ScopedHandle> m_handles;
    std::vector<saved_values> m_values;
};

SavedValues::SavedValues(Gateway& gateway, int set_handle, const std::unordered_set<int>& touched,
                         const std::vector<ModelNode>& nodes) {
    if (touched.empty()) {
        return;
    }
    const std::vector<std::wstring> own_root = domainNames(gateway, set_handle, Domain::Root);
    if (own_root.empty()) {
        return;
    }
    const std::wstring& root = own_root.front();
    for (const ModelNode& node : nodes) {
        if (!velto_codes::holds_data(node.type) || node.type == velto_codes::SetNode) {
            continue;
        }
        ScopedHandle scoped =
            ScopedHandle::create(gateway, node.name, velto_codes::DataHandleFlags);
        const int handle = scoped.get();
        const std::vector<std::wstring> roots = domainNames(gateway, handle, Domain::Root);
        std::vector<int> positions;
        for (std::size_t position = 0; position < roots.size(); ++position) {
            if (roots[position] == root) {
                positions.push_back(static_cast<int>(position));
            }
        }
        bool ranged = false;
        if (node.type == velto_codes::ElementParameterNode) {
            const ScopedHandle range(gateway, gateway.number_AttributeElementRange(handle));
            const std::vector<std::wstring> range_root =
                domainNames(gateway, range.get(), Domain::Root);
            ranged = !range_root.empty() && range_root.front() == root;
        }
        if (positions.empty() && !ranged) {
            continue;
        }
        IdentifierData data(roots.size(), gateway.number_AttributeStorage(handle) ==
                                              static_cast<int>(VeltoStorageType::String));
        data.read(gateway, handle, gateway.number_ValueCard(handle),
                  [&](const int* tuple, const VeltoValue& value) {
                      return std::ranges::any_of(
                                 positions,
                                 [&](int position) { return touched.contains(tuple[position]); }) ||
                             (ranged && touched.contains(value.Int));
                  });
        if (data.size() > 0) {
            m_values.push_back({handle, std::move(data)});
            m_handles.push_back(std::move(scoped));
        }
    }
}

void SavedValues::restore(Gateway& gateway) {
    std::exception_ptr first;
    for (saved_values& values : m_values) {
        try {
            values.data.restore(gateway, values.handle);
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

// Gives the set behind handle exactly members, in their order: the members from the first one
// out of place on leave (elements added since among them), and the rest join again in order.
void put_members(Gateway& gateway, int handle, const std::vector<int>& members) {
    std::vector<int> current = set_members(gateway, handle);
    const auto [out_of_place, missing] = std::ranges::mismatch(current, members);
    std::vector<int> leaving(out_of_place, current.end());
    std::vector<int> joining(missing, members.end());
    gateway.check(for_elements(leaving, [&](int n, int* elements) {
        return gateway.try_SetDeleteElementMulti(handle, n, elements);
    }));
    gateway.check(for_elements(joining, [&](int n, int* elements) {
        return gateway.try_SetAddElementMulti(handle, n, elements);
    }));
}

// Runs each step, carrying on past a failure; then raises the first.
class Attempts {
public:
    template <typename Step>
    void operator()(Step&& step) {
        try {
            step();
        } catch (...) {
            if (!m_first) {
                m_first = std::current_exception();
            }
        }
    }
    void raise_first() {
        if (m_first) {
            std::rethrow_exception(m_first);
        }
    }

private:
    std::exception_ptr m_first;
};

// Taking an element out of a set takes it out of every subset and may take the values over it
// with it, and the runtime can only append: a member whose place must come back has to leave
// and join again with every member after it. So a backup holds, before anything leaves, the
// members of the set and of each subset from the first member that may leave on, and the
// values of every identifier over the set's root at tuples using those members. Nothing is
// read when no member leaves.
class SetBackup {
public:
    // leaving: the elements the rewrite takes out of the set whose members are members.
    SetBackup(Gateway& gateway, const SetNode& set, const std::vector<int>& members,
              const std::vector<int>& leaving, const std::vector<ModelNode>& nodes);

    // Gives every set its members in their order again, then the values; carries on past a
    // failure, then raises the first.
    void restore();

    // Once the set is rewritten, gives each subset the members it held that are still in the
    // set, in the subset's own order: members that left and joined again to take their new
    // place left every subset on the way.
    void keep_memberships(const std::unordered_set<int>& gone);

private:
    struct saved_set {
        int handle = 0;
        std::vector<int> members;
    };

    std::unordered_set<int> save_subsets(const std::wstring& set_name,
                                         std::unordered_set<int> touched,
                                         const std::vector<ModelNode>& nodes);

    Gateway& m_gateway;
    std::vector<ScopedHandle> m_handles;
    std::vector<saved_set> m_sets;  // the set, then its subsets, each after its superset
    std::unique_ptr<SavedValues> m_values;
};

SetBackup::SetBackup(Gateway& gateway, const SetNode& set, const std::vector<int>& members,
                     const std::vector<int>& leaving, const std::vector<ModelNode>& nodes)
    : m_gateway(gateway) {
    const std::unordered_set<int> leaves(leaving.begin(), leaving.end());
    const std::size_t first = first_of(members, leaves);
    m_sets.push_back({set.handle, members});
    const std::unordered_set<int> touched =
        save_subsets(set_of(gateway, set),
                     std::unordered_set<int>(members.begin() + static_cast<std::ptrdiff_t>(first),
                                             members.end()),
                     nodes);
    m_values = std::make_unique<SavedValues>(gateway, set.handle, touched, nodes);
}

// The touched members with those of each subset that may leave: from the first member its
// superset may take out on. A subset holding none of those keeps everything, and so do its
// own subsets.
std::unordered_set<int> SetBackup::save_subsets(const std::wstring& set_name,
                                                std::unordered_set<int> touched,
                                                const std::vector<ModelNode>& nodes) {
    auto subsets_of = subsets_by_superset(m_gateway, nodes);
    // Breadth first, so that a superset is always put back before its subsets.
    std::vector<std::unordered_set<int>> touched_in{touched};
    std::deque<std::pair<std::wstring, std::size_t>> pending;
    for (const std::wstring& subset : subsets_of[set_name]) {
        pending.emplace_back(subset, 0);
    }
    std::unordered_set<std::wstring> seen{set_name};
    while (!pending.empty()) {
        const auto [name, superset] = std::move(pending.front());
        pending.pop_front();
        if (!seen.insert(name).second) {
            continue;
        }
        ScopedHandle scoped = ScopedHandle::create(m_gateway, name, velto_codes::DataHandleFlags);
        const int set = scoped.get();
        std::vector<int> members = set_members(m_gateway, set);
        const std::size_t first = first_of(members, touched_in[superset]);
        if (first == members.size()) {
            continue;
        }
        std::unordered_set<int> own(members.begin() + static_cast<std::ptrdiff_t>(first),
                                    members.end());
        touched.insert(own.begin(), own.end());
        touched_in.push_back(std::move(own));
        for (const std::wstring& subset : subsets_of[name]) {
            pending.emplace_back(subset, touched_in.size() - 1);
        }
        m_sets.push_back({set, std::move(members)});
        m_handles.push_back(std::move(scoped));
    }
    return touched;
}

void SetBackup::keep_memberships(const std::unordered_set<int>& gone) {
    // Supersets come first, so every member a subset takes back is in its superset again.
    for (std::size_t i = 1; i < m_sets.size(); ++i) {
        std::vector<int> staying;
        std::ranges::copy_if(m_sets[i].members, std::back_inserter(staying),
                             [&](int member) { return !gone.contains(member); });
        put_members(m_gateway, m_sets[i].handle, staying);
    }
}

void SetBackup::restore() {
    Attempts attempt;
    for (saved_set& set : m_sets) {
        attempt([&] { put_members(m_gateway, set.handle, set.members); });
    }
    attempt([&] { m_values->restore(m_gateway); });
    attempt.raise_first();
}

// What taking elements out of a set needs to put them back, read at a cost in proportion to
// the elements: each one's place in the set and in every subset that holds it, and the values
// over them. The members after those places are read only when putting back, where they
// leave and join again behind the elements returning (their values kept around that).
class RemovalBackup {
public:
    RemovalBackup(Gateway& gateway, const SetNode& set, const std::vector<int>& elements,
                  std::vector<ModelNode> nodes);
    void restore();

private:
    struct placed {
        int handle = 0;
        std::vector<std::pair<int, int>> removed;  // (ordinal, element), by ordinal
    };

    // The places of the elements that are members of the set behind handle; with required, a
    // non-member raises.
    std::vector<std::pair<int, int>> places(int handle, const std::vector<int>& elements,
                                            bool required);

    Gateway& m_gateway;
    int m_set_handle;
    std::vector<ModelNode> m_nodes;
    std::vector<ScopedHandle> m_handles;
    std::vector<placed> m_sets;  // the set, then its subsets, each after its superset
    std::unique_ptr<SavedValues> m_values;
};

std::vector<std::pair<int, int>> RemovalBackup::places(int handle, const std::vector<int>& elements,
                                                       bool required) {
    std::vector<std::pair<int, int>> found;
    for (const int element : elements) {
        int ordinal = 0;
        if (m_gateway.try_SetElementToOrdinal(handle, element, &ordinal) != 1) {
            Error error = m_gateway.last_error();
            if (required || error.code() != velto_codes::UnknownElement) {
                throw error;
            }
            continue;
        }
        found.emplace_back(ordinal, element);
    }
    std::ranges::sort(found);
    return found;
}

RemovalBackup::RemovalBackup(Gateway& gateway, const SetNode& set, const std::vector<int>& elements,
                             std::vector<ModelNode> nodes)
    : m_gateway(gateway), m_set_handle(set.handle), m_nodes(std::move(nodes)) {
    m_sets.push_back({set.handle, places(set.handle, elements, true)});
    auto subsets_of = subsets_by_superset(gateway, m_nodes);
    // Breadth first, so that a superset is always put back before its subsets. Every subset is
    // kept, also one holding none of the elements: the members after an element's place leave
    // and join the root again when it returns, which takes them out of every subset.
    const std::wstring own = set_of(gateway, set);
    std::deque<std::wstring> pending(subsets_of[own].begin(), subsets_of[own].end());
    std::unordered_set<std::wstring> seen{own};
    while (!pending.empty()) {
        const std::wstring name = std::move(pending.front());
        pending.pop_front();
        if (!seen.insert(name).second) {
            continue;
        }
        ScopedHandle scoped = ScopedHandle::create(gateway, name, velto_codes::DataHandleFlags);
        std::vector<std::pair<int, int>> removed = places(scoped.get(), elements, false);
        m_sets.push_back({scoped.get(), std::move(removed)});
        m_handles.push_back(std::move(scoped));
        pending.insert(pending.end(), subsets_of[name].begin(), subsets_of[name].end());
    }
    m_values = std::make_unique<SavedValues>(
        gateway, set.handle, std::unordered_set<int>(elements.begin(), elements.end()), m_nodes);
}

void RemovalBackup::restore() {
    // Each set's members as they were: those of now with the elements back in their places.
    std::vector<std::vector<int>> members;
    std::unordered_set<int> moving;
    for (const placed& set : m_sets) {
        std::vector<int> now = set_members(m_gateway, set.handle);
        const std::unordered_set<int> present(now.begin(), now.end());
        bool first = true;
        for (const auto& [ordinal, element] : set.removed) {
            // An element still there (the removal refused) keeps its place.
            if (present.contains(element)) {
                continue;
            }
            const auto at = static_cast<std::ptrdiff_t>(
                std::min(now.size(), static_cast<std::size_t>(std::max(ordinal - 1, 0))));
            if (first) {
                moving.insert(now.begin() + at, now.end());
                first = false;
            }
            now.insert(now.begin() + at, element);
        }
        members.push_back(std::move(now));
    }
    // The members that leave and join again behind the returning elements may take their
    // values with them: kept first, put back after.
    SavedValues kept(m_gateway, m_set_handle, moving, m_nodes);
    Attempts attempt;
    for (std::size_t i = 0; i < m_sets.size(); ++i) {
        attempt([&] { put_members(m_gateway, m_sets[i].handle, members[i]); });
    }
    attempt([&] { kept.restore(m_gateway); });
    attempt([&] { m_values->restore(m_gateway); });
    attempt.raise_first();
}

}  // namespace

std::wstring set_of(Gateway& gateway, const SetNode& set) {
    return set.node_type == velto_codes::IndexNode
               ? gateway.text_MeGetAttribute(set.node_handle, int{velto_codes::attribute::Range})
               : set.name;
}

void record_added_elements(Gateway& gateway, const SetNode& set,
                           std::shared_ptr<const std::vector<int>> added) {
    gateway.journal().record(velto_gateway::Subject::data_of(set_of(gateway, set)),
                             [&gateway, handle = set.handle, added = std::move(added)] {
                                 std::vector<int> joined = *added;
                                 gateway.check(for_elements(joined, [&](int n, int* elements) {
                                     return gateway.try_SetDeleteElementMulti(handle, n, elements);
                                 }));
                             });
}

std::vector<int> set_members(Gateway& gateway, int set_handle) {
    const int size = gateway.number_ValueCard(set_handle);
    std::vector<int> members(static_cast<std::size_t>(std::max(size, 0)));
    for (int ordinal = 1; ordinal <= size; ++ordinal) {
        gateway.checked_SetOrdinalToElement(set_handle, ordinal, &members[ordinal - 1]);
    }
    return members;
}

std::vector<int> rewrite_set(Gateway& gateway, const SetNode& set,
                             const std::vector<std::wstring>& data, const ModelNodes& nodes) {
    const int handle = set.handle;
    const std::vector<int> members = set_members(gateway, handle);
    std::unordered_map<int, int> ordinal_of;
    for (std::size_t i = 0; i < members.size(); ++i) {
        ordinal_of.emplace(members[i], static_cast<int>(i) + 1);
    }

    // The set changes as little as it must: emptying it would empty its subsets and hide the
    // data over them. Every name is numbered first, which changes no set (a name the runtime
    // refuses, such as the empty name, leaves everything as it was), so that what members may
    // take with them when they leave is kept before anything joins: a joining element can
    // wake values that were inactive before the call, and those must stay inactive when the
    // call is put back.
    std::vector<int> element_number(data.size(), 0);
    std::vector<int> added;
    std::unordered_set<int> given;
    for (std::size_t i = 0; i < data.size(); ++i) {
        int is_created = 0;
        element_number[i] = make_element(gateway, handle, data[i], &is_created);
        const bool first_time = given.insert(element_number[i]).second;
        if (first_time && !ordinal_of.contains(element_number[i])) {
            added.push_back(element_number[i]);
        }
    }

    // Members named in their present order, from the start of the list, keep their place; new
    // elements joined at the end in list order. Only when the list moves a member does the
    // rest of it leave and join again in list order.
    std::size_t kept = 0;
    for (int last = 0; kept < data.size(); ++kept) {
        const auto found = ordinal_of.find(element_number[kept]);
        if (found == ordinal_of.end() || found->second <= last) {
            break;
        }
        last = found->second;
    }
    std::vector<int> rejoining;
    std::unordered_set<int> seen(element_number.begin(), element_number.begin() + kept);
    bool moves_a_member = false;
    for (std::size_t i = kept; i < data.size(); ++i) {
        if (seen.insert(element_number[i]).second) {
            rejoining.push_back(element_number[i]);
            moves_a_member = moves_a_member || ordinal_of.contains(element_number[i]);
        }
    }
    std::vector<int> leaving;
    std::unordered_set<int> gone;
    for (const int member : members) {
        if (!given.contains(member)) {
            leaving.push_back(member);
            gone.insert(member);
        }
    }
    if (moves_a_member) {
        leaving.insert(leaving.end(), rejoining.begin(), rejoining.end());
    }
    // Members leave from here on: what they may take with them is kept first. Putting it back
    // gives the set its old members in their order, which takes the added elements out too.
    // Nothing changes until the new elements have joined: a refused join leaves nothing to put
    // back, and no put-back is tried (one that failed would report data that never moved).
    std::shared_ptr<SetBackup> backup;
    auto joined = std::make_shared<std::vector<int>>();
    auto changed = std::make_shared<bool>(false);
    if (!leaving.empty()) {
        backup = std::make_shared<SetBackup>(gateway, set, members, leaving, nodes());
        gateway.journal().record(velto_gateway::Subject::data_of(set_of(gateway, set)),
                                 [backup, changed] {
                                     if (*changed) {
                                         backup->restore();
                                     }
                                 });
    } else {
        record_added_elements(gateway, set, joined);
    }
    // New elements join at the end in list order; the runtime checks them all (an element
    // missing from the superset) before any joins.
    gateway.check(for_elements(added, [&](int n, int* elements) {
        return gateway.try_SetAddElementMulti(handle, n, elements);
    }));
    *joined = added;
    *changed = true;
    if (leaving.empty()) {
        return element_number;
    }
    gateway.check(for_elements(leaving, [&](int n, int* elements) {
        return gateway.try_SetDeleteElementMulti(handle, n, elements);
    }));
    if (moves_a_member) {
        gateway.check(for_elements(rejoining, [&](int n, int* elements) {
            return gateway.try_SetAddElementMulti(handle, n, elements);
        }));
        backup->keep_memberships(gone);
    }
    return element_number;
}

void remove_elements(Gateway& gateway, const SetNode& set, const std::vector<int>& elements,
                     const ModelNodes& nodes) {
    if (elements.empty()) {
        return;
    }
    auto backup = std::make_shared<RemovalBackup>(gateway, set, elements, nodes());
    gateway.journal().record(velto_gateway::Subject::data_of(set_of(gateway, set)),
                             [backup] { backup->restore(); });
    std::vector<int> leaving = elements;
    gateway.checked_SetDeleteElementMulti(set.handle, static_cast<int>(leaving.size()),
                                          leaving.data());
}

}  // namespace velto_engines
