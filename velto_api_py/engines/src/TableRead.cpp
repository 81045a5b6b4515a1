// Identifiers into rows: the values of several identifiers merged by tuple, and the Arrow
// table built from them.
#include <algorithm>
#include <climits>
#include <stdexcept>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/table.h>
#include <arrow4cxx/ArrowTable.h>

#include "velto_engines/TableEngine.h"

namespace velto_engines {

namespace {

bool holds_tuple(DataHandler& handler, const std::vector<int>& tuple) {
    for (std::size_t d = 0; d < tuple.size(); ++d) {
        if (handler.tuple(d) != tuple[d]) {
            return false;
        }
    }
    return true;
}

// Rows between two checks for an interrupt: the reader's batch.
constexpr int readBatchRows = 1024;

}  // namespace

int readRows(MappedColumns& columns, RowSink& sink) {
    std::vector<ColumnMapping*> values;
    for (const int q : columns.idMap) {
        ColumnMapping& m = columns.colMap[q];
        m.dataAvailable = m.id->ValueNext();
        values.push_back(&m);
    }
    static const std::vector<int> no_bounds;
    std::vector<int> tuple(columns.indexNames.size(), 0);
    int row = 0;
    for (;;) {
        ColumnMapping* leader = nullptr;
        for (ColumnMapping* m : values) {
            if (m->dataAvailable && (leader == nullptr || m->id->comparePartialTupleWithLBVector(
                                                              leader->id.get(), no_bounds) < 0)) {
                leader = m;
            }
        }
        if (leader == nullptr) {
            break;
        }
        // Between two batches of the reader: Ctrl-C stops the read here.
        if (row % readBatchRows == 0) {
            Gateway::check_interrupt();
        }
        if (row == INT_MAX) {
            throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                       "More than " + std::to_string(INT_MAX) +
                                           " rows: the identifiers cannot be read into one table");
        }
        for (std::size_t d = 0; d < tuple.size(); ++d) {
            tuple[d] = leader->id->tuple(d);
        }
        sink.beginRow(row, tuple);
        // Compared with the row's tuple: the leader itself moves on within this loop.
        for (ColumnMapping* m : values) {
            if (m->dataAvailable && holds_tuple(*m->id, tuple)) {
                sink.value(row, *m);
                m->dataAvailable = m->id->ValueNext();
            }
        }
        ++row;
    }
    // The end of the data and a refused read both end the loop: the code tells them apart.
    for (ColumnMapping* m : values) {
        if (m->id->ReadFailed()) {
            throwHandlerError(*m->id);
        }
    }
    return row;
}

namespace {

void check_arrow(const arrow::Status& status, const ColumnMapping& column) {
    if (!status.ok()) {
        throw std::runtime_error("Cannot build column " + velto_gateway::to_utf8(column.colName) +
                                 ": " + status.ToString());
    }
}

// An index column of element names, read as element numbers: its array is made once the rows
// are known, from one name per distinct element (a million rows over a thousand elements fetch
// and copy a thousand names, not a million).
struct NumberedIndex {
    ColumnMapping* mapping;
    std::vector<int32_t> elements;

    // The column as int32 codes over a dictionary of the names met, in the order first met
    // (the order a dictionary encoding of the names gives); plain: the names as utf8.
    std::shared_ptr<arrow::Array> finish(bool categorical) const {
        SetElements& set = mapping->setElements();
        std::vector<int32_t> code_of;  // by element number; -1: not met
        std::vector<int32_t> met;      // elements by code
        arrow::Int32Builder codes;
        check_arrow(codes.Reserve(static_cast<int64_t>(elements.size())), *mapping);
        for (const int32_t element : elements) {
            const auto slot = static_cast<std::size_t>(std::max(element, 0));
            if (slot >= code_of.size()) {
                code_of.resize(slot + 1, -1);
            }
            if (code_of[slot] < 0) {
                code_of[slot] = static_cast<int32_t>(met.size());
                met.push_back(element);
            }
            codes.UnsafeAppend(code_of[slot]);
        }
        arrow::StringBuilder names;
        for (const int32_t element : met) {
            check_arrow(names.Append(set.name(element)), *mapping);
        }
        std::shared_ptr<arrow::StringArray> dictionary;
        check_arrow(names.Finish(&dictionary), *mapping);
        std::shared_ptr<arrow::Int32Array> indices;
        check_arrow(codes.Finish(&indices), *mapping);
        if (categorical) {
            return *arrow::DictionaryArray::FromArrays(
                arrow::dictionary(arrow::int32(), arrow::utf8()), indices, dictionary);
        }
        int64_t bytes = 0;
        for (int64_t row = 0; row < indices->length(); ++row) {
            bytes += dictionary->value_length(indices->Value(row));
        }
        arrow::StringBuilder text;
        check_arrow(text.Reserve(indices->length()), *mapping);
        check_arrow(text.ReserveData(bytes), *mapping);
        for (int64_t row = 0; row < indices->length(); ++row) {
            text.UnsafeAppend(dictionary->GetView(indices->Value(row)));
        }
        std::shared_ptr<arrow::Array> plain;
        check_arrow(text.Finish(&plain), *mapping);
        return plain;
    }
};

class ArrowRowSink : public RowSink {
public:
    explicit ArrowRowSink(MappedColumns& columns) {
        for (const int j : columns.indexMap) {
            ColumnMapping& m = columns.colMap[j];
            if (m.isSet && !m.isCalendar && m.transferType == Transfer::String) {
                m_numbered.push_back({&m, {}});
            } else {
                m_indexColumns.push_back(&m);
            }
        }
    }

    void reserve(int64_t rows) {
        for (NumberedIndex& index : m_numbered) {
            index.elements.reserve(static_cast<std::size_t>(rows));
        }
    }

    // The column's numbers when it is read as element numbers, else null.
    const NumberedIndex* numbered(const ColumnMapping& column) const {
        for (const NumberedIndex& index : m_numbered) {
            if (index.mapping == &column) {
                return &index;
            }
        }
        return nullptr;
    }

    void beginRow(int row, const std::vector<int>& tuple) override {
        for (NumberedIndex& index : m_numbered) {
            index.elements.push_back(
                tuple[static_cast<std::size_t>(index.mapping->domainPosition)]);
        }
        for (ColumnMapping* m : m_indexColumns) {
            m->appendElementToRow(row, tuple[static_cast<std::size_t>(m->domainPosition)]);
        }
    }

    void value(int row, ColumnMapping& column) override { column.appendValueToRow(row); }

private:
    std::vector<NumberedIndex> m_numbered;
    std::vector<ColumnMapping*> m_indexColumns;
};

}  // namespace

namespace {

// Room for the rows in one allocation: a builder that grows copies itself, holding its column
// twice at the peak. The largest identifier's count is exact for one identifier and a lower
// bound for several merged.
void reserveRows(Gateway& gateway, MappedColumns& columns, ArrowRowSink& sink) {
    int64_t rows = 0;
    for (const int q : columns.idMap) {
        rows = std::max<int64_t>(rows, gateway.number(&velto_gateway::Interface::ValueCard,
                                                      columns.colMap[q].id->GetHandle()));
    }
    for (ColumnMapping& m : columns.colMap) {
        if (m.colWriter && m.colWriter->reserve(rows) != 1) {
            throw velto_gateway::Error(velto_gateway::ErrorKind::Runtime,
                                       "Cannot make room for " + std::to_string(rows) +
                                           " rows in column " + m.colWriter->name + ": " +
                                           m.colWriter->getLastError());
        }
    }
    sink.reserve(rows);
}

}  // namespace

std::shared_ptr<arrow::Table> readTable(Gateway& gateway, const std::vector<std::wstring>& names,
                                        bool categorical) {
    MappedColumns columns = mapForReading(gateway, names);
    ArrowRowSink sink(columns);
    arrow4cxx::ArrowTable table;
    int colno = 0;
    for (ColumnMapping& m : columns.colMap) {
        if (m.arrowType == 0 || sink.numbered(m) != nullptr) {
            continue;
        }
        arrow4cxx::ColumnInfo info{colno++, m.veltoType, m.arrowType,
                                   velto_gateway::to_utf8(m.colName)};
        m.colWriter = table.getWritableColumn(info, arrow4cxx::ArrowValue());
    }
    reserveRows(gateway, columns, sink);
    const int rows = readRows(columns, sink);
    table.FinishTable(rows);
    // The columns in mapping order: those read by element number made here, the others as
    // their writers finished them.
    const std::shared_ptr<arrow::Table> written = table.getTable();
    arrow::FieldVector fields;
    arrow::ChunkedArrayVector arrays;
    int next = 0;
    for (const ColumnMapping& m : columns.colMap) {
        if (m.arrowType == 0) {
            continue;
        }
        if (const NumberedIndex* index = sink.numbered(m)) {
            std::shared_ptr<arrow::Array> array = index->finish(categorical);
            fields.push_back(arrow::field(velto_gateway::to_utf8(m.colName), array->type()));
            arrays.push_back(std::make_shared<arrow::ChunkedArray>(std::move(array)));
        } else {
            fields.push_back(written->schema()->field(next));
            arrays.push_back(written->column(next++));
        }
    }
    return arrow::Table::Make(arrow::schema(std::move(fields)), std::move(arrays), rows);
}

}  // namespace velto_engines
