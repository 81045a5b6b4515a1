// Putting back what a refused table write changed: the identifiers' values, read before the
// first write, and the elements the write added to sets.
#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <exception>
#include <iostream>

#include <velto-api-wrapper/VeltoFactory.h>

#include "velto_api_py/WriteUndo.h"

namespace table_engine {

namespace {

// Texts are read this many at a time, each into a slot of this many characters; a longer text
// is read again on its own at its reported length.
constexpr int text_batch = 256;
constexpr int text_slot = 1024;

// A write with update reads the old values at its own tuples when the identifier holds at
// least this many times as many values as the write has rows.
constexpr int64_t few_rows_factor = 16;

}  // namespace

void IdentifierData::read(VeltoAPI& api, int handle, int count) {
    if (count <= 0) {
        return;  // nothing to keep: putting back is emptying
    }
    api.handle_error(api.velto->ValueResetHandle(handle));
    if (m_text) {
        readTexts(api, handle);
        return;
    }
    // One call for the whole identifier: its count is known, and this is on the path of every
    // successful write.
    m_tuples.resize(static_cast<std::size_t>(count) * m_dimension);
    m_values.resize(static_cast<std::size_t>(count));
    std::size_t filled = 0;
    while (filled < m_values.size()) {
        int n = static_cast<int>(m_values.size() - filled);
        int* tuples = m_dimension > 0 ? m_tuples.data() + filled * m_dimension : nullptr;
        api.handle_error(api.velto->ValueNextMultiN(handle, &n, tuples, m_values.data() + filled));
        if (n <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    m_tuples.resize(filled * m_dimension);
    m_values.resize(filled);
}

void IdentifierData::readTexts(VeltoAPI& api, int handle) {
    std::wstring slots(static_cast<std::size_t>(text_batch) * text_slot, L'\0');
    std::vector<int> tuples(static_cast<std::size_t>(text_batch) *
                            std::max<std::size_t>(m_dimension, 1));
    std::vector<VeltoAPI::VeltoValue> values(text_batch);
    for (;;) {
        for (int i = 0; i < text_batch; ++i) {
            values[static_cast<std::size_t>(i)].String = {
                text_slot, slots.data() + static_cast<std::size_t>(i) * text_slot};
        }
        int n = text_batch;
        api.handle_error(api.velto->ValueNextMultiN(
            handle, &n, m_dimension > 0 ? tuples.data() : nullptr, values.data()));
        if (n <= 0) {
            return;
        }
        for (int i = 0; i < n; ++i) {
            int* tuple = tuples.data() + static_cast<std::size_t>(i) * m_dimension;
            m_tuples.insert(m_tuples.end(), tuple, tuple + m_dimension);
            const VeltoAPI::VeltoString& cell = values[static_cast<std::size_t>(i)].String;
            if (cell.Length <= text_slot) {
                m_texts.emplace_back(cell.buf, wcsnlen(cell.buf, text_slot));
            } else {
                m_texts.push_back(textAt(api, handle, tuple, cell.Length));
            }
        }
        m_values.resize(m_texts.size());
    }
}

std::wstring IdentifierData::textAt(VeltoAPI& api, int handle, int* tuple, int capacity) {
    for (;;) {
        std::wstring text(static_cast<std::size_t>(capacity), L'\0');
        VeltoAPI::VeltoValue cell{};
        cell.String = {capacity, text.data()};
        api.handle_error(
            api.velto->ValueRetrieveN(handle, m_dimension > 0 ? tuple : nullptr, &cell));
        if (cell.String.Length <= capacity) {
            text.resize(wcsnlen(text.data(), text.size()));
            return text;
        }
        capacity = cell.String.Length;  // longer than the buffer: read again at its length
    }
}

void IdentifierData::readAt(VeltoAPI& api, int handle, const int* tuples, int rows) {
    m_at_tuples = true;
    m_tuples.assign(tuples, tuples + static_cast<std::size_t>(rows) * m_dimension);
    m_values.assign(static_cast<std::size_t>(rows), VeltoAPI::VeltoValue{});
    for (std::size_t row = 0; row < m_values.size(); ++row) {
        int* tuple = m_dimension > 0 ? m_tuples.data() + row * m_dimension : nullptr;
        if (m_text) {
            m_texts.push_back(textAt(api, handle, tuple, text_slot));
        } else {
            api.handle_error(api.velto->ValueRetrieveN(handle, tuple, &m_values[row]));
        }
    }
}

void IdentifierData::restore(VeltoAPI& api, int handle) {
    if (!m_at_tuples) {
        api.handle_error(api.velto->IdentifierEmpty(handle));
    }
    if (m_values.empty()) {
        return;
    }
    if (m_text) {
        for (std::size_t i = 0; i < m_texts.size(); ++i) {
            m_values[i].String = {static_cast<int>(m_texts[i].size()) + 1, m_texts[i].data()};
        }
    }
    api.handle_error(api.velto->ValueAssignMultiN(handle, static_cast<int>(m_values.size()),
                                                  m_dimension > 0 ? m_tuples.data() : nullptr,
                                                  m_values.data()));
}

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
            std::cerr << "Error putting back the data of " << ___convert(m.idName) << ": "
                      << error.what() << std::endl;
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
            std::cerr << "Error taking the new elements of column " << ___convert(m.colName)
                      << " out of their set: " << error.what() << std::endl;
        }
    }
}

}  // namespace table_engine
