// A table into identifiers: every cell checked and every tuple resolved before the first write,
// what the write changes recorded in the journal, then the values sent in batches.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <string_view>
#include <unordered_map>

#include <arrow/array.h>
#include <arrow/table.h>
#include <arrow4cxx/ArrowTable.h>

#include "velto_engines/CellRefusals.h"
#include "velto_engines/IdentifierData.h"
#include "velto_engines/TableEngine.h"

namespace velto_engines {

namespace {

using velto_gateway::Interface;
using velto_gateway::ScopedHandle;

// A write with update reads the old values at its own tuples when the identifier holds at
// least this many times as many values as the write has rows.
constexpr int64_t few_rows_factor = 16;

std::string utf8(const std::wstring& text) {
    return velto_gateway::to_utf8(text);
}

// Whether the cells of a column (its Velto type code) can feed the mapping.
bool column_feeds(const ColumnMapping& m) {
    using namespace arrow4cxx;
    const int cell = m.cellType;
    switch (m.transferType) {
        case Transfer::Double:
        case Transfer::Int:
            // True and false are the values of a binary identifier.
            return cell == kVeltoDouble || cell == kVeltoInteger ||
                   (cell == kVeltoBool && m.storage == VeltoStorageType::Binary);
        case Transfer::String:
            return cell == kVeltoText;
        case Transfer::TM:
            return cell == kVeltoTime || cell == kVeltoText;
        default:
            return false;
    }
}

std::string column_type_name(const arrow::Table& table, int column) {
    return table.schema()->field(column)->type()->ToString();
}

// Whether the column holds element names as codes over a dictionary of texts.
bool is_coded_names(const arrow::DataType& type) {
    if (type.id() != arrow::Type::DICTIONARY) {
        return false;
    }
    const arrow::DataType& names = *static_cast<const arrow::DictionaryType&>(type).value_type();
    return names.id() == arrow::Type::STRING || names.id() == arrow::Type::LARGE_STRING;
}

// The elements of an index column, each distinct name looked up once (a million rows over a
// thousand names make a thousand look-ups): a dictionary-encoded column by its codes, a text
// column by its texts. The rules and messages are ColumnMapping's; dates go cell by cell.
// Rows are asked in ascending order.
class IndexElements {
public:
    IndexElements(ColumnMapping& mapping, std::shared_ptr<arrow::ChunkedArray> column, bool coded)
        : m_mapping(mapping), m_column(std::move(column)), m_coded(coded) {}

    int at(int row, bool checking) {
        if (m_coded) {
            return coded(row, checking);
        }
        if (m_mapping.cellType != arrow4cxx::kVeltoText) {
            return m_mapping.getElementFromRow(row, checking);
        }
        const char* bytes = nullptr;
        const int length = m_mapping.colReader->getValue(row, &bytes);
        // Views into the table's buffers, which outlive the write.
        const std::string_view text(length > 0 ? bytes : "", static_cast<std::size_t>(length));
        // An outer index repeats in runs: the previous cell's answer saves the hash.
        if (m_last && text == m_last->first) {
            return m_last->second;
        }
        auto known = m_byName.find(text);
        if (known == m_byName.end()) {
            const int element = m_mapping.elementOfName(text, row, checking);
            if (element == refusedElement) {
                return element;  // not kept: each row that names it is refused in turn
            }
            known = m_byName.emplace(text, element).first;
        }
        m_last = &*known;
        return known->second;
    }

private:
    static constexpr int unknown = INT_MIN;

    int coded(int row, bool checking) {
        while (row >= m_chunkEnd) {
            const auto& chunk = m_column->chunk(++m_chunk);
            m_chunkStart = m_chunkEnd;
            m_chunkEnd += chunk->length();
            m_codes = std::static_pointer_cast<arrow::DictionaryArray>(chunk);
            m_byCode.assign(static_cast<std::size_t>(m_codes->dictionary()->length()), unknown);
        }
        const int64_t at = row - m_chunkStart;
        if (m_codes->IsNull(at)) {
            return 0;  // a null cell: the caller refuses it
        }
        const int64_t code = m_codes->GetValueIndex(at);
        int& element = m_byCode[static_cast<std::size_t>(code)];
        if (element == unknown) {
            const arrow::Array& names = *m_codes->dictionary();
            std::string_view text;
            if (!names.IsNull(code)) {
                text = names.type_id() == arrow::Type::STRING
                           ? static_cast<const arrow::StringArray&>(names).GetView(code)
                           : static_cast<const arrow::LargeStringArray&>(names).GetView(code);
            }
            element = m_mapping.elementOfName(text, row, checking);
            if (element == refusedElement) {
                element = unknown;  // not kept: each row that names it is refused in turn
                return refusedElement;
            }
        }
        return element;
    }

    ColumnMapping& m_mapping;
    std::shared_ptr<arrow::ChunkedArray> m_column;
    bool m_coded;
    std::unordered_map<std::string_view, int> m_byName;
    const std::pair<const std::string_view, int>* m_last = nullptr;  // stable: nodes never move
    int m_chunk = -1;
    int64_t m_chunkStart = 0;
    int64_t m_chunkEnd = 0;
    std::shared_ptr<arrow::DictionaryArray> m_codes;
    std::vector<int> m_byCode;
};

// Refuses columns that cannot be written before any row is read.
void check_columns(const arrow::Table& table, MappedColumns& columns) {
    std::vector<bool> seen(columns.indexNames.size(), false);
    for (const int j : columns.indexMap) {
        const ColumnMapping& m = columns.colMap[j];
        if (seen[static_cast<std::size_t>(m.domainPosition)]) {
            throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                       "Index " + utf8(m.idName) + " has more than one column");
        }
        seen[static_cast<std::size_t>(m.domainPosition)] = true;
    }
    for (std::size_t i = 0; i < columns.colMap.size(); ++i) {
        const ColumnMapping& m = columns.colMap[i];
        if (m.transferType == Transfer::None) {
            refuseValueless(m.idName, m.veltoType, true);
        }
        const bool coded_index =
            m.domainPosition >= 0 &&
            is_coded_names(*table.schema()->field(static_cast<int>(i))->type());
        if ((!m.colReader && !coded_index) || !column_feeds(m)) {
            throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                       "Column " + utf8(m.colName) + " of type " +
                                           column_type_name(table, static_cast<int>(i)) +
                                           " cannot feed identifier " + utf8(m.idName));
        }
    }
}

// The longest text of a text value column, in characters at most (UTF-8 bytes bound them).
int longest_text(ColumnMapping& m, int rows) {
    std::size_t longest = 0;
    for (int row = 0; row < rows; ++row) {
        const char* bytes = nullptr;
        longest = std::max<std::size_t>(
            longest, static_cast<std::size_t>(m.colReader->getValue(row, &bytes)));
    }
    if (longest >= static_cast<std::size_t>(VeltoMaxStringSize)) {
        throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                   "Column " + utf8(m.colName) + " holds a text of " +
                                       std::to_string(longest) + " bytes: at most " +
                                       std::to_string(VeltoMaxStringSize - 1) + " can be written");
    }
    return static_cast<int>(longest);
}

// One flag per value column, set once its identifier may have changed: an identifier the
// write never reached is not put back.
using Touched = std::vector<std::shared_ptr<bool>>;

// Records in the journal, before the first write, how to put back what the write changes: the
// values of every identifier it writes (only at the tuples of the rows for a small write with
// update that adds no element, all of them otherwise) and the elements it adds to sets. The
// elements are recorded first, so that they are taken out after the values went back: no
// value is then left at an element taken out.
Touched recordUndo(Gateway& gateway, MappedColumns& columns, const std::vector<int>& tuples,
                   int rows, bool update) {
    Touched touched;
    for (std::size_t v = 0; v < columns.idMap.size(); ++v) {
        touched.push_back(std::make_shared<bool>(false));
    }
    if (update && rows == 0) {
        return touched;  // nothing will change
    }
    velto_gateway::Journal& journal = gateway.journal();
    bool adds_elements = false;
    for (ColumnMapping& m : columns.colMap) {
        if (m.elements) {
            adds_elements = adds_elements || m.elements->has_pending();
            journal.record("the set of " + utf8(m.idName),
                           [elements = m.elements] { elements->remove_created(); });
        }
    }
    // Rows over new elements have no tuple yet (placeholders): such a write keeps everything.
    for (std::size_t v = 0; v < columns.idMap.size(); ++v) {
        ColumnMapping& m = columns.colMap[static_cast<std::size_t>(columns.idMap[v])];
        // A handle of the undo's own: a scope may put the values back after this call.
        auto handle = std::make_shared<ScopedHandle>(
            ScopedHandle::create(gateway, m.idName, velto_codes::DataHandleFlags));
        auto data = std::make_shared<IdentifierData>(
            columns.indexNames.size(), m.id->StorageType() == VeltoStorageType::String);
        const int count = gateway.number(&Interface::ValueCard, handle->get());
        if (update && !adds_elements && rows > 0 &&
            static_cast<int64_t>(rows) * few_rows_factor <= count) {
            data->readAt(gateway, handle->get(), tuples.data(), rows);
        } else {
            data->read(gateway, handle->get(), count);
        }
        journal.record(utf8(m.idName), [&gateway, handle, data, changed = touched[v]] {
            if (*changed) {
                data->restore(gateway, handle->get());
            }
        });
    }
    return touched;
}

// The writing half of writeTable, once every cell is checked and every tuple resolved (new
// elements as placeholders). The first refusal raises.
void writeRows(Gateway& gateway, MappedColumns& columns, std::vector<int>& tuples, int rows,
               bool update, bool checking, const Touched& touched) {
    const std::size_t dims = columns.indexNames.size();
    if (!update) {
        for (std::size_t v = 0; v < columns.idMap.size(); ++v) {
            *touched[v] = true;
            gateway.check(columns.colMap[columns.idMap[v]].id->Empty());
        }
    }
    for (ColumnMapping& m : columns.colMap) {
        if (m.elements) {
            m.elements->create_pending();
        }
    }
    std::vector<SetElements*> tuple_sets(dims, nullptr);
    for (const int j : columns.indexMap) {
        tuple_sets[columns.colMap[j].domainPosition] = columns.colMap[j].elements.get();
    }
    auto check = [](DataHandler& handler, bool ok) {
        if (!ok) {
            throwHandlerError(handler);
        }
    };
    for (int row = 0; row < rows; ++row) {
        int* tuple = tuples.data() + static_cast<std::size_t>(row) * dims;
        for (std::size_t d = 0; d < dims; ++d) {
            tuple[d] = tuple_sets[d]->resolve(tuple[d]);
        }
        for (std::size_t v = 0; v < columns.idMap.size(); ++v) {
            ColumnMapping& m = columns.colMap[columns.idMap[v]];
            DataHandler& handler = *m.id;
            if (m.getValueFromRow(row, handler.m_value, checking) == 0) {
                continue;
            }
            *touched[v] = true;
            if (dims == 0) {
                check(handler, handler.ScalarAssign(handler.m_value));
                continue;
            }
            check(handler, handler.ValueAssign(tuple, handler.m_value.asValue(), false));
            if (handler.NeedsCommit()) {
                check(handler, handler.Commit());
            }
        }
    }
    for (const int q : columns.idMap) {
        DataHandler& handler = *columns.colMap[q].id;
        check(handler, handler.Commit());
    }
}

}  // namespace

void writeTable(Gateway& gateway, const std::shared_ptr<arrow::Table>& table,
                const std::vector<std::wstring>& identifierNames, bool update, bool checking,
                const RowName& rowName) {
    MappedColumns columns = mapColumns(gateway, identifierNames);
    arrow4cxx::ArrowTable adapter;
    adapter.setTable(table);
    adapter.setSchema(table->schema());
    const std::vector<arrow4cxx::ColumnInfo> infos = adapter.getColumnInfos();
    for (std::size_t i = 0; i < columns.colMap.size(); ++i) {
        ColumnMapping& m = columns.colMap[i];
        m.cellType = infos[i].veltoType;
        m.colReader = adapter.getReadableColumn(static_cast<int>(i));
        m.rowName = rowName;
        // Element names as codes over a dictionary: each code is looked up once.
        if (m.domainPosition >= 0 &&
            is_coded_names(*table->schema()->field(static_cast<int>(i))->type())) {
            m.cellType = arrow4cxx::kVeltoText;
        }
    }
    check_columns(*table, columns);
    if (table->num_rows() > INT_MAX) {
        throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                   "Table of " + std::to_string(table->num_rows()) +
                                       " rows: at most " + std::to_string(INT_MAX) +
                                       " can be written");
    }
    const int rows = static_cast<int>(table->num_rows());
    const std::size_t dims = columns.indexNames.size();

    // Every cell is checked and every tuple resolved before anything is written.
    std::vector<int> tuples(static_cast<std::size_t>(rows) * dims, 0);
    std::vector<IndexElements> index_elements;
    for (const int j : columns.indexMap) {
        index_elements.emplace_back(columns.colMap[j], table->column(j),
                                    is_coded_names(*table->schema()->field(j)->type()));
    }
    std::vector<std::unique_ptr<VeltoVariant>> scratch;
    for (const int q : columns.idMap) {
        scratch.push_back(std::make_unique<VeltoVariant>(columns.colMap[q].id->StorageType(),
                                                         VeltoMinStringSize, 0));
    }
    // A bad cell does not stop the check: the refusal lists the rows at fault.
    CellRefusals refusals;
    for (ColumnMapping& m : columns.colMap) {
        m.refusals = &refusals;
    }
    for (int row = 0; row < rows; ++row) {
        int* tuple = tuples.data() + static_cast<std::size_t>(row) * dims;
        for (std::size_t k = 0; k < columns.indexMap.size(); ++k) {
            ColumnMapping& m = columns.colMap[columns.indexMap[k]];
            refusals.cell(row, [&] {
                const int element = index_elements[k].at(row, checking);
                if (element == 0) {
                    m.refuse(row, velto_gateway::ErrorKind::RefusedValue,
                             [&] { return "Null or empty cell in index " + m.cellPlace(row); });
                }
                tuple[m.domainPosition] = element;
            });
        }
        for (std::size_t v = 0; v < columns.idMap.size(); ++v) {
            refusals.cell(row, [&] {
                columns.colMap[columns.idMap[v]].getValueFromRow(row, *scratch[v], checking);
            });
        }
    }
    for (ColumnMapping& m : columns.colMap) {
        m.refusals = nullptr;
    }
    refusals.raise(valueNames(columns));
    for (const int q : columns.idMap) {
        ColumnMapping& m = columns.colMap[q];
        if (m.transferType == Transfer::String && !m.isSet) {
            const int longest = longest_text(m, rows);
            if (longest >= handlerStringSize) {
                m.id = makeHandler(gateway, m.idName, longest + 1);
            }
        }
    }

    // Nothing has been written so far. From here on the runtime may still refuse part-way
    // (an emptying, an element, a batch): what the write changes is recorded first, and the
    // call puts it back before the refusal is raised.
    const Touched touched = recordUndo(gateway, columns, tuples, rows, update);
    try {
        writeRows(gateway, columns, tuples, rows, update, checking, touched);
    } catch (...) {
        // What the handlers still hold queued must not be flushed over what is put back.
        for (ColumnMapping& m : columns.colMap) {
            for (DataHandler* handler : {m.id.get(), m.range.get()}) {
                if (handler != nullptr) {
                    handler->Discard();
                }
            }
        }
        throw;
    }
}

}  // namespace velto_engines
