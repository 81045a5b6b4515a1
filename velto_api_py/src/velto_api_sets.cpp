// Rewriting the elements of a set, and what a rewrite keeps to put the set, its subsets and
// the values over them back when the runtime refuses part-way.
#include <algorithm>
#include <deque>
#include <iostream>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <velto-api-wrapper/VeltoFactory.h>
#include <veltoifc/VeltoCodes.h>

#include "velto_api_py/IdentifierData.h"
#include "velto_api_py/velto_api.h"

namespace {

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

}  // namespace

std::vector<int> VeltoAPI::set_members(int set_handle) {
    const int size = get_identifier_size(set_handle);
    std::vector<int> members(static_cast<std::size_t>(std::max(size, 0)));
    for (int ordinal = 1; ordinal <= size; ++ordinal) {
        handle_error(velto->SetOrdinalToElement(set_handle, ordinal, &members[ordinal - 1]));
    }
    return members;
}

// Taking an element out of a set takes it out of every subset and may take the values over it
// with it, and the runtime can only append: a member whose place must come back has to leave
// and join again with every member after it. So a backup holds, before anything leaves, the
// members of the set and of each subset from the first member that may leave on, and the
// values of every identifier over the set's root at tuples using those members. Nothing is
// read when no member leaves.
class VeltoAPI::set_backup {
public:
    // leaving: the elements the rewrite takes out of the set whose members are members.
    set_backup(VeltoAPI& api, const identifier_info& info, const std::wstring& name,
               const std::vector<int>& members, const std::vector<int>& leaving);

    // Gives every set its members in their order again, then the values; carries on past a
    // failure and tells whether everything was put back.
    bool restore() noexcept;

private:
    // Runtime handles made for the backup, deleted and uncounted when it goes.
    class handles {
    public:
        explicit handles(VeltoAPI& api) : m_api(api) {}
        handles(const handles&) = delete;
        handles& operator=(const handles&) = delete;
        ~handles() {
            for (const int handle : m_handles) {
                m_api.release_handle(handle);
            }
        }
        // Records a handle the runtime made (0 for none), counted like every data handle.
        int adopt(int handle) {
            if (handle == 0) {
                return handle;
            }
            ++m_api.data_handles_count;
            try {
                m_handles.push_back(handle);
            } catch (...) {
                m_api.release_handle(handle);
                throw;
            }
            return handle;
        }
        // A handle on the named identifier over its whole data (no index restriction).
        int create(const std::wstring& name) {
            int handle = 0;
            m_api.handle_error(m_api.velto->IdentifierHandleCreate(
                name.c_str(), nullptr, nullptr, velto_codes::DataHandleFlags, &handle));
            return adopt(handle);
        }
        void take_from(handles& other) {
            m_handles.insert(m_handles.end(), other.m_handles.begin(), other.m_handles.end());
            other.m_handles.clear();
        }

    private:
        VeltoAPI& m_api;
        std::vector<int> m_handles;
    };

    struct saved_set {
        int handle = 0;
        std::vector<int> members;
    };

    struct saved_values {
        int handle = 0;
        table_engine::IdentifierData data;
    };

    std::vector<std::wstring> root_names(int handle);
    void save_subsets(const std::wstring& set_name, std::unordered_set<int>& touched);
    void save_values(int set_handle, const std::unordered_set<int>& touched);
    void restore_set(saved_set& set);

    VeltoAPI& m_api;
    handles m_handles;
    std::vector<saved_set> m_sets;  // the set, then its subsets, each after its superset
    std::vector<saved_values> m_values;
};

VeltoAPI::set_backup::set_backup(VeltoAPI& api, const identifier_info& info,
                                 const std::wstring& name, const std::vector<int>& members,
                                 const std::vector<int>& leaving)
    : m_api(api), m_handles(api) {
    const std::unordered_set<int> leaves(leaving.begin(), leaving.end());
    const std::size_t first = first_of(members, leaves);
    std::unordered_set<int> touched(members.begin() + static_cast<std::ptrdiff_t>(first),
                                    members.end());
    m_sets.push_back({info.data_handle, members});
    // An index stands for its range set, whose subsets are the ones to keep.
    save_subsets(info.me_type == velto_codes::IndexNode
                     ? api.get_attribute(info.me_handle, velto_codes::attribute::Range)
                     : name,
                 touched);
    save_values(info.data_handle, touched);
}

std::vector<std::wstring> VeltoAPI::set_backup::root_names(int handle) {
    const int dimension = m_api.get_identifier_cardinality(handle);
    if (dimension <= 0) {
        return {};
    }
    std::vector<int> domain(static_cast<std::size_t>(dimension), 0);
    handles roots(m_api);
    const int status = m_api.velto->AttributeRootDomain(handle, domain.data());
    for (const int root : domain) {
        roots.adopt(root);
    }
    m_api.handle_error(status);
    std::vector<std::wstring> names;
    for (const int root : domain) {
        names.push_back(m_api.query_text(&Interface::AttributeName, root));
    }
    return names;
}

// Adds to touched the members of each subset that may leave: from the first member its
// superset may take out on. A subset holding none of those keeps everything, and so do its
// own subsets.
void VeltoAPI::set_backup::save_subsets(const std::wstring& set_name,
                                        std::unordered_set<int>& touched) {
    std::unordered_map<std::wstring, std::vector<std::wstring>> subsets_of;
    for (const auto& [name, node] : m_api.all_model_identifiers_map) {
        if (node.me_type != velto_codes::SetNode) {
            continue;
        }
        handles scoped(m_api);
        const int set = scoped.create(name);
        if (m_api.get_identifier_type(set) == velto_codes::Subset) {
            const int superset =
                scoped.adopt(m_api.query_number(&Interface::AttributeSubsetOf, set));
            subsets_of[m_api.query_text(&Interface::AttributeName, superset)].push_back(name);
        }
    }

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
        handles scoped(m_api);
        const int set = scoped.create(name);
        std::vector<int> members = m_api.set_members(set);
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
        m_handles.take_from(scoped);
    }
}

// Element numbers belong to a root set and its subsets: the values kept are those of
// identifiers with an index over the set's root, or an element range in it, that use a
// touched element there.
void VeltoAPI::set_backup::save_values(int set_handle, const std::unordered_set<int>& touched) {
    const std::vector<std::wstring> own_root = root_names(set_handle);
    if (own_root.empty()) {
        return;
    }
    const std::wstring& root = own_root.front();
    for (const auto& [name, node] : m_api.all_model_identifiers_map) {
        if (!velto_codes::holds_data(node.me_type) || node.me_type == velto_codes::SetNode) {
            continue;
        }
        handles scoped(m_api);
        const int handle = scoped.create(name);
        const std::vector<std::wstring> roots = root_names(handle);
        std::vector<int> positions;
        for (std::size_t position = 0; position < roots.size(); ++position) {
            if (roots[position] == root) {
                positions.push_back(static_cast<int>(position));
            }
        }
        bool ranged = false;
        if (node.me_type == velto_codes::ElementParameterNode) {
            handles range(m_api);
            const int set =
                range.adopt(m_api.query_number(&Interface::AttributeElementRange, handle));
            const std::vector<std::wstring> range_root = root_names(set);
            ranged = !range_root.empty() && range_root.front() == root;
        }
        if (positions.empty() && !ranged) {
            continue;
        }
        table_engine::IdentifierData data(
            roots.size(),
            m_api.identifier_storage_type(handle) == static_cast<int>(VeltoStorageType::String));
        data.read(m_api, handle, m_api.get_identifier_size(handle),
                  [&](const int* tuple, const VeltoValue& value) {
                      return std::ranges::any_of(
                                 positions,
                                 [&](int position) { return touched.contains(tuple[position]); }) ||
                             (ranged && touched.contains(value.Int));
                  });
        if (data.size() > 0) {
            m_values.push_back({handle, std::move(data)});
            m_handles.take_from(scoped);
        }
    }
}

bool VeltoAPI::set_backup::restore() noexcept {
    bool whole = true;
    const auto attempt = [&](auto&& step) {
        try {
            step();
        } catch (const std::exception&) {
            whole = false;
        }
    };
    for (saved_set& set : m_sets) {
        attempt([&] { restore_set(set); });
    }
    for (saved_values& values : m_values) {
        attempt([&] { values.data.restore(m_api, values.handle); });
    }
    return whole;
}

// The members from the first one out of place on leave (elements added by the rewrite among
// them), and the saved ones from there on join again in their order.
void VeltoAPI::set_backup::restore_set(saved_set& set) {
    std::vector<int> current = m_api.set_members(set.handle);
    const auto [out_of_place, missing] = std::ranges::mismatch(current, set.members);
    std::vector<int> leaving(out_of_place, current.end());
    std::vector<int> joining(missing, set.members.end());
    m_api.handle_error(for_elements(leaving, [&](int n, int* elements) {
        return m_api.velto->SetDeleteElementMulti(set.handle, n, elements);
    }));
    m_api.handle_error(for_elements(joining, [&](int n, int* elements) {
        return m_api.velto->SetAddElementMulti(set.handle, n, elements);
    }));
}

std::vector<int> VeltoAPI::add_set_values(const std::wstring& current_identifier_name,
                                          const std::vector<std::wstring>& data) {
    const identifier_info& info = data_identifier(current_identifier_name);
    // Checked before the set changes, so that refused input leaves the model as it was: the
    // runtime would empty any other identifier and only then refuse to add elements to it.
    require_set(info, current_identifier_name);
    for (const std::wstring& element_name : data) {
        refuse_null_character(element_name, "element name");
    }
    const int handle = info.data_handle;
    const std::vector<int> members = set_members(handle);
    std::unordered_map<int, int> ordinal_of;
    for (std::size_t i = 0; i < members.size(); ++i) {
        ordinal_of.emplace(members[i], static_cast<int>(i) + 1);
    }

    // The set changes as little as it must: emptying it would empty its subsets and hide the
    // data over them. First every name is added; a name the runtime refuses (the empty name,
    // an element missing from the superset) takes back what was added, so a refused call
    // changes nothing.
    std::vector<int> element_number(data.size(), 0);
    std::vector<int> added;
    std::unordered_set<int> given;
    const auto take_back_added = [&]() noexcept {
        try {
            if (for_elements(added, [&](int n, int* elements) {
                    return velto->SetDeleteElementMulti(handle, n, elements);
                }) == 1) {
                return;
            }
        } catch (const std::exception&) {
            // Reported below; the failure that got us here is the one to raise.
        }
        std::cerr << "Could not take back the elements added to "
                  << VeltoFactory::printableUtf8(current_identifier_name) << "\n";
    };
    try {
        for (std::size_t i = 0; i < data.size(); ++i) {
            handle_error(velto->SetAddElement(handle, data[i].c_str(), &element_number[i]));
            const bool first_time = given.insert(element_number[i]).second;
            if (first_time && !ordinal_of.contains(element_number[i])) {
                added.push_back(element_number[i]);
            }
        }
    } catch (...) {
        take_back_added();
        throw;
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
    for (const int member : members) {
        if (!given.contains(member)) {
            leaving.push_back(member);
        }
    }
    if (moves_a_member) {
        leaving.insert(leaving.end(), rejoining.begin(), rejoining.end());
    }
    if (leaving.empty()) {
        return element_number;
    }

    // Members leave from here on: what they may take with them is kept first, to be put back
    // should the runtime refuse the deletion or the joining again.
    std::optional<set_backup> backup;
    try {
        backup.emplace(*this, info, current_identifier_name, members, leaving);
    } catch (...) {
        take_back_added();
        throw;
    }
    try {
        handle_error(for_elements(leaving, [&](int n, int* elements) {
            return velto->SetDeleteElementMulti(handle, n, elements);
        }));
        if (moves_a_member) {
            handle_error(for_elements(rejoining, [&](int n, int* elements) {
                return velto->SetAddElementMulti(handle, n, elements);
            }));
        }
    } catch (...) {
        if (!backup->restore()) {
            std::cerr << "Could not put back every element and value of "
                      << VeltoFactory::printableUtf8(current_identifier_name) << "\n";
        }
        throw;
    }
    return element_number;
}
