// Putting back what a refused table write changed: the identifiers' values, read before the
// first write, and the elements the write added to sets.
#include <cstdint>
#include <exception>
#include <iostream>

#include <velto-api-wrapper/VeltoFactory.h>

#include "velto_api_py/WriteUndo.h"

namespace table_engine {

namespace {

// A write with update reads the old values at its own tuples when the identifier holds at
// least this many times as many values as the write has rows.
constexpr int64_t few_rows_factor = 16;

}  // namespace

WriteUndo::WriteUndo(VeltoAPI& api, MappedColumns& columns, const std::vector<int>& tuples,
                     int rows, bool update)
    : m_api(api), m_columns(columns), m_touched(columns.idMap.size(), false) {
    if (update && rows == 0) {
        return;  // nothing will change
    }
    // A write with update changes only the tuples of its rows; when they are few beside what
    // the identifier holds, their values are read one by one instead of everything. Rows over
    // new elements have no tuple yet (placeholders), so such a write keeps everything.
    bool adds_elements = false;
    for (const ColumnMapping& m : columns.colMap) {
        adds_elements = adds_elements || (m.elements && m.elements->has_pending());
    }
    m_data.reserve(columns.idMap.size());
    for (const int q : columns.idMap) {
        DataHandler& handler = *columns.colMap[static_cast<std::size_t>(q)].id;
        IdentifierData& data = m_data.emplace_back(
            columns.indexNames.size(), handler.StorageType() == VeltoStorageType::String);
        const int count = api.get_identifier_size(handler.GetHandle());
        if (update && !adds_elements && rows > 0 &&
            static_cast<int64_t>(rows) * few_rows_factor <= count) {
            data.readAt(api, handler.GetHandle(), tuples.data(), rows);
        } else {
            data.read(api, handler.GetHandle(), count);
        }
    }
}

void WriteUndo::undo() noexcept {
    for (ColumnMapping& m : m_columns.colMap) {
        if (m.id) {
            m.id->Discard();
        }
        if (m.range) {
            m.range->Discard();
        }
    }
    for (std::size_t v = 0; v < m_data.size(); ++v) {
        if (!m_touched[v]) {
            continue;
        }
        ColumnMapping& m = m_columns.colMap[static_cast<std::size_t>(m_columns.idMap[v])];
        try {
            m_data[v].restore(m_api, m.id->GetHandle());
        } catch (const std::exception& error) {
            std::cerr << "Error putting back the data of " << VeltoFactory::printableUtf8(m.idName)
                      << ": " << error.what() << std::endl;
        }
    }
    // After the values: no value of an identifier is left at an element taken out.
    for (ColumnMapping& m : m_columns.colMap) {
        if (!m.elements) {
            continue;
        }
        try {
            m.elements->remove_created();
        } catch (const std::exception& error) {
            std::cerr << "Error taking the new elements of column "
                      << VeltoFactory::printableUtf8(m.colName)
                      << " out of their set: " << error.what() << std::endl;
        }
    }
}

}  // namespace table_engine
