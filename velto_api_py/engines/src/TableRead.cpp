// Identifiers into rows: the values of several identifiers merged by tuple, and the Arrow
// table built from them.
#include <algorithm>
#include <climits>
#include <stdexcept>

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

class ArrowRowSink : public RowSink {
public:
    explicit ArrowRowSink(MappedColumns& columns) {
        for (const int j : columns.indexMap) {
            m_indexColumns.push_back(&columns.colMap[j]);
        }
    }

    void beginRow(int row, const std::vector<int>& tuple) override {
        for (ColumnMapping* m : m_indexColumns) {
            m->appendElementToRow(row, tuple[static_cast<std::size_t>(m->domainPosition)]);
        }
    }

    void value(int row, ColumnMapping& column) override { column.appendValueToRow(row); }

private:
    std::vector<ColumnMapping*> m_indexColumns;
};

}  // namespace

namespace {

// Room for the rows in one allocation: a builder that grows copies itself, holding its column
// twice at the peak. The largest identifier's count is exact for one identifier and a lower
// bound for several merged.
void reserveRows(Gateway& gateway, MappedColumns& columns) {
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
}

}  // namespace

std::shared_ptr<arrow::Table> readTable(Gateway& gateway, const std::vector<std::wstring>& names) {
    MappedColumns columns = mapForReading(gateway, names);
    arrow4cxx::ArrowTable table;
    int colno = 0;
    for (ColumnMapping& m : columns.colMap) {
        if (m.arrowType == 0) {
            continue;
        }
        arrow4cxx::ColumnInfo info{colno++, m.veltoType, m.arrowType,
                                   velto_gateway::to_utf8(m.colName)};
        m.colWriter = table.getWritableColumn(info, arrow4cxx::ArrowValue());
    }
    reserveRows(gateway, columns);
    ArrowRowSink sink(columns);
    const int rows = readRows(columns, sink);
    table.FinishTable(rows);
    return table.getTable();
}

}  // namespace velto_engines
