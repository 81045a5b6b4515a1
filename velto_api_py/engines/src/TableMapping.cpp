// The shared index domain of the identifiers of a call and the column mappings over it.
#include <algorithm>

#include <veltoifc/VeltoCodes.h>

#include "velto_engines/TableEngine.h"

namespace velto_engines {

namespace {

using velto_gateway::Error;
using velto_gateway::ErrorKind;
using velto_gateway::ScopedHandle;

// Element parameters are left out on purpose: they do have values, so mapColumns adds them itself
// where it sets isSet.
bool is_set_type(int type) {
    return type == velto_codes::RootSet || type == velto_codes::Subset;
}

bool is_index_type(int type) {
    return type == velto_codes::Index;
}

std::string utf8(const std::wstring& text) {
    return velto_gateway::to_utf8(text);
}

}  // namespace

std::shared_ptr<DataHandler> makeHandler(Gateway& gateway, const std::wstring& name,
                                         int string_size) {
    return std::make_shared<DataHandler>(gateway, name, string_size);
}

// Never returns: both paths throw, and the type only picks the message. A set gets a hint at the
// call to use instead, worded by writing.
void refuseValueless(const std::wstring& name, int type, bool writing) {
    if (is_set_type(type)) {
        throw velto_gateway::Error(
            velto_gateway::ErrorKind::RefusedValue,
            "Identifier " + utf8(name) + " is a set: its elements are " +
                (writing ? "written with add_set_values" : "read with get_set_values"));
    }
    throw velto_gateway::Error(
        velto_gateway::ErrorKind::RefusedValue,
        "Identifier " + utf8(name) + " has no values to " + (writing ? "write" : "read"));
}

// The names come back in dimension order, which callers rely on for tuple positions. A scalar
// gives an empty list.
std::vector<std::wstring> domainNames(Gateway& gateway, int data_handle, Domain which) {
    int dimension = 0;
    int sliced = 0;
    gateway.checked_AttributeDimension(data_handle, &dimension, &sliced);
    if (dimension <= 0) {
        return {};  // a scalar: the runtime takes no domain array
    }
    // Zero-filled, so a slot the runtime leaves unwritten holds 0 and not a stray number when it
    // is wrapped below.
    std::vector<int> domain(static_cast<std::size_t>(dimension), 0);
    // The status is only kept here; checking it at once could throw before the handles are owned.
    const int status = which == Domain::Root
                           ? gateway.try_AttributeRootDomain(data_handle, domain.data())
                           : gateway.try_AttributeDeclarationDomain(data_handle, domain.data());
    // Owned from here, so that every handle the runtime gave is deleted on every path.
    std::vector<ScopedHandle> owned;
    for (const int handle : domain) {
        owned.emplace_back(gateway, handle);
    }
    gateway.check(status);
    std::vector<std::wstring> names;
    names.reserve(domain.size());
    for (const int handle : domain) {
        names.push_back(gateway.text_AttributeName(handle));
    }
    return names;
}

// The domains must match in names and in order: after A(i,j), a B(j,i) is refused. Sets and
// indices among the names have no say, so for i, A(i,j), B(i,j) the result comes from A and is
// compared with B.
std::vector<std::wstring> sharedIndexDomain(Gateway& gateway,
                                            const std::vector<std::wstring>& identifierNames) {
    std::vector<ScopedHandle> handles;
    handles.reserve(identifierNames.size());
    for (const std::wstring& name : identifierNames) {
        handles.push_back(ScopedHandle::create(gateway, name, velto_codes::DataHandleFlags));
    }
    std::vector<std::wstring> indexNames;
    // A flag, not a test for an empty indexNames: a scalar's domain is empty too, and once a
    // scalar has come first an indexed identifier after it must be refused.
    bool firstTime = true;
    for (std::size_t i = 0; i < identifierNames.size(); ++i) {
        const int type = gateway.number_AttributeType(handles[i].get());
        if (is_set_type(type) || is_index_type(type)) {
            continue;
        }
        std::vector<std::wstring> domain = domainNames(gateway, handles[i].get());
        if (firstTime) {
            indexNames = std::move(domain);
            firstTime = false;
        } else if (domain != indexNames) {
            throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                       "Identifier " + utf8(identifierNames[i]) +
                                           " has different index domain than the first identifier");
        }
    }
    return indexNames;
}

// Each index of the shared domain has to be among the names already; mapForReading adds the
// missing ones before it calls this. Column order follows identifierNames.
MappedColumns mapColumns(Gateway& gateway, const std::vector<std::wstring>& identifierNames) {
    MappedColumns columns;
    columns.identifierNames = identifierNames;
    columns.indexNames = sharedIndexDomain(gateway, identifierNames);
    for (const std::wstring& index : columns.indexNames) {
        if (std::ranges::find(identifierNames, index) == identifierNames.end()) {
            throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                       "Domain index " + utf8(index) + " not present in table");
        }
    }
    std::vector<ColumnMapping>& colMap = columns.colMap;
    // Sized once, before anything refers to its elements: RowMerger and the row sink keep pointers
    // into colMap, so it must not grow or shrink afterwards.
    colMap.resize(identifierNames.size());
    for (std::size_t i = 0; i < identifierNames.size(); ++i) {
        ColumnMapping& m = colMap[i];
        m.idName = identifierNames[i];
        m.colName = m.idName;
        m.id = makeHandler(gateway, m.idName, handlerStringSize);
        VeltoHandle& handle = m.id->GetVeltoHandle();
        m.veltoType = handle.Type();
        // As the runtime keeps it: binary stays binary for the value checks.
        m.storage = static_cast<VeltoStorageType>(gateway.number_AttributeStorage(handle.Handle()));
        const int type = m.veltoType;
        // Wider than is_set_type: true wherever the column deals in elements, so that the element
        // look-up below is made for indices and element parameters too.
        m.isSet = is_set_type(type) || type == velto_codes::ElementParameter || is_index_type(type);
        if (m.isSet) {
            const std::wstring range = handle.ElementRange();
            if (!range.empty()) {
                m.range = makeHandler(gateway, range, handlerStringSize);
            }
        }
        m.isCalendar = handle.IsCalendar() || handle.IsCalendarValued();
        const bool numeric = type == velto_codes::NumericParameter || type == velto_codes::Variable;
        // Tested first, so a calendar index or an element parameter over a calendar becomes a
        // timestamp column and not a text one.
        if (m.isCalendar) {
            m.arrowType = arrow4cxx::kArrowTimestamp;
            m.transferType = Transfer::TM;
        } else if (numeric && m.id->StorageType() == VeltoStorageType::Int) {
            m.arrowType = arrow4cxx::kArrowInt32;
            m.transferType = Transfer::Int;
        } else if (numeric) {
            m.arrowType = arrow4cxx::kArrowDouble;
            m.transferType = Transfer::Double;
        } else if (type == velto_codes::ElementParameter || type == velto_codes::StringParameter ||
                   is_index_type(type)) {
            m.arrowType = arrow4cxx::kArrowString;
            m.transferType = Transfer::String;
        } else {
            // Plain sets end here. The 0 keeps readRowsIntoTable from making a column, and None
            // makes mapForReading refuse the identifier.
            m.arrowType = 0;
            m.transferType = Transfer::None;
        }
        if (m.isSet) {
            // Elements are looked up in the range set when there is one, else in the identifier
            // itself.
            DataHandler& set = m.range ? *m.range : *m.id;
            m.elements = std::make_shared<SetElements>(gateway, set.GetHandle(), m.isCalendar);
        }
    }
    for (ColumnMapping& m : colMap) {
        if (!is_index_type(m.veltoType)) {
            continue;
        }
        const auto found = std::ranges::find(columns.indexNames, m.idName);
        if (found == columns.indexNames.end()) {
            throw velto_gateway::Error(
                velto_gateway::ErrorKind::RefusedValue,
                "Index " + utf8(m.idName) + " is not in the index domain of the identifiers");
        }
        // The place of this index in each tuple: with domain i, j the column j gets 1, and the row
        // sink reads its element from tuple[1].
        m.domainPosition = static_cast<int>(found - columns.indexNames.begin());
    }
    // Splits the column numbers by role, keeping their order: names i, j, A, B give indexMap 0, 1
    // and idMap 2, 3. Whatever is not an index goes to idMap, sets included.
    for (std::size_t i = 0; i < colMap.size(); ++i) {
        (is_index_type(colMap[i].veltoType) ? columns.indexMap : columns.idMap)
            .push_back(static_cast<int>(i));
    }
    return columns;
}

std::string valueNames(const MappedColumns& columns) {
    std::string names;
    for (const int q : columns.idMap) {
        names += (names.empty() ? "" : ", ") + utf8(columns.colMap[q].idName);
    }
    return names;
}

MappedColumns mapForReading(Gateway& gateway, std::vector<std::wstring> names) {
    const std::vector<std::wstring> indexNames = sharedIndexDomain(gateway, names);
    // Walked backwards because each insert goes to the front: for A(i,j) alone, j gives j, A and
    // then i gives i, j, A. An index the caller named stays where it was put, so A, j becomes i,
    // A, j.
    for (auto index = indexNames.rbegin(); index != indexNames.rend(); ++index) {
        if (std::ranges::find(names, *index) == names.end()) {
            names.insert(names.begin(), *index);
        }
    }
    MappedColumns columns = mapColumns(gateway, names);
    // Refused here, before a RowMerger asks any handler for its first value.
    for (const int q : columns.idMap) {
        const ColumnMapping& m = columns.colMap[q];
        if (m.transferType == Transfer::None) {
            refuseValueless(m.idName, m.veltoType, false);
        }
    }
    return columns;
}

}  // namespace velto_engines
