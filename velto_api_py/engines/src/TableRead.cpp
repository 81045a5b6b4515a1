// Identifiers into rows: the values of several identifiers merged by tuple, and the Arrow
// table built from them.
#include <algorithm>
#include <climits>
#include <stdexcept>
#include <utility>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <arrow4cxx/ArrowTable.h>

#include "velto_engines/TableEngine.h"

namespace velto_engines {

namespace {

// Rows between two checks for an interrupt: the reader's batch.
constexpr int readBatchRows = 1024;

bool holds_tuple(DataHandler& handler, const std::vector<int>& tuple) {
    for (std::size_t d = 0; d < tuple.size(); ++d) {
        if (handler.tuple(d) != tuple[d]) {
            return false;
        }
    }
    return true;
}

}  // namespace

RowMerger::RowMerger(MappedColumns& columns) : m_tuple(columns.indexNames.size(), 0) {
    for (const int q : columns.idMap) {
        ColumnMapping& m = columns.colMap[q];
        m.dataAvailable = m.id->ValueNext();
        m_values.push_back(&m);
    }
}

int RowMerger::read(RowSink& sink, int limit) {
    static const std::vector<int> no_bounds;
    int row = 0;
    while (row < limit) {
        ColumnMapping* leader = nullptr;
        for (ColumnMapping* m : m_values) {
            if (m->dataAvailable && (leader == nullptr || m->id->comparePartialTupleWithLBVector(
                                                              leader->id.get(), no_bounds) < 0)) {
                leader = m;
            }
        }
        if (leader == nullptr) {
            break;
        }
        // Between two batches of the reader: Ctrl-C stops the read here.
        if (m_rows >= m_nextCheck) {
            Gateway::check_interrupt();
            m_nextCheck = m_rows + readBatchRows;
        }
        for (std::size_t d = 0; d < m_tuple.size(); ++d) {
            m_tuple[d] = leader->id->tuple(d);
        }
        sink.beginRow(row, m_tuple);
        // Compared with the row's tuple: the leader itself moves on within this loop.
        for (ColumnMapping* m : m_values) {
            // The leader holds the row's tuple: only the others are compared (none, when one
            // identifier is read).
            if (m->dataAvailable && (m == leader || holds_tuple(*m->id, m_tuple))) {
                sink.value(row, *m);
                // One identifier: the rest of its reader's batch goes to the sink at once.
                if (m_values.size() == 1) {
                    const int run = sink.valueRun(
                        row + 1, *m, std::min(m->id->BufferedDoubles(), limit - row - 1));
                    m->id->TakeBuffered(run);
                    row += run;
                    m_rows += run;
                }
                m->dataAvailable = m->id->ValueNext();
            }
        }
        ++row;
        ++m_rows;
    }
    // The end of the data and a refused read both end the loop: the code tells them apart.
    for (ColumnMapping* m : m_values) {
        if (!m->dataAvailable && m->id->ReadFailed()) {
            throwHandlerError(*m->id);
        }
    }
    return row;
}

bool RowMerger::done() const {
    return std::none_of(m_values.begin(), m_values.end(),
                        [](const ColumnMapping* m) { return m->dataAvailable; });
}

void RowMerger::requireDone(int rows) const {
    if (rows == INT_MAX && !done()) {
        throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                   "More than " + std::to_string(INT_MAX) +
                                       " rows: the identifiers cannot be read into one table");
    }
}

int readRows(MappedColumns& columns, RowSink& sink) {
    RowMerger merger(columns);
    const int rows = merger.read(sink, INT_MAX);
    merger.requireDone(rows);
    return rows;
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
            // Every code was made above from the dictionary's own positions: no check of them.
            return std::make_shared<arrow::DictionaryArray>(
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

// A calendar column (an index, or an element parameter whose range is a calendar) read as
// element numbers: its timestamps go into the column's builder at the end of the read in one
// pass, each element's date converted once (by the set) however many rows hold it.
struct CalendarColumn {
    static constexpr int32_t noValue = INT32_MIN;  // a value column's row without a value

    ColumnMapping* mapping;
    bool index;  // else a value column
    std::vector<int32_t> elements;

    void finish(int rows) const {
        arrow4cxx::WritableColumn& writer = *mapping->colWriter;
        // The writer made the column's type: its unit gives the factor from seconds.
        auto& stamps = static_cast<arrow::TimestampBuilder&>(writer.builder());
        const int64_t factor =
            arrow4cxx::timestamp_mulfactors[static_cast<const arrow::TimestampType&>(*stamps.type())
                                                .unit()];
        SetElements& set = mapping->setElements();
        check_arrow(stamps.Reserve(static_cast<int64_t>(elements.size())), *mapping);
        for (const int32_t element : elements) {
            if (element == noValue) {
                stamps.UnsafeAppendNull();
            } else {
                stamps.UnsafeAppend(set.seconds(element) * factor);
            }
        }
        writer.pos = rows - 1;
    }
};

class ArrowRowSink : public RowSink {
public:
    explicit ArrowRowSink(MappedColumns& columns) {
        for (const int j : columns.indexMap) {
            ColumnMapping& m = columns.colMap[j];
            if (m.isSet && !m.isCalendar && m.transferType == Transfer::String) {
                m_numbered.push_back({&m, {}});
            } else if (isCalendarColumn(m)) {
                m_calendars.push_back({&m, true, {}});
            } else {
                m_indexColumns.push_back(&m);
            }
        }
        for (const int q : columns.idMap) {
            ColumnMapping& m = columns.colMap[q];
            if (isCalendarColumn(m)) {
                m_calendars.push_back({&m, false, {}});
            }
        }
    }

    void reserve(int64_t rows) {
        for (NumberedIndex& index : m_numbered) {
            index.elements.reserve(static_cast<std::size_t>(rows));
        }
        for (CalendarColumn& calendar : m_calendars) {
            calendar.elements.reserve(static_cast<std::size_t>(rows));
        }
    }

    // The calendar columns' timestamps, once the read has ended at rows.
    void finish(int rows) const {
        for (const CalendarColumn& calendar : m_calendars) {
            calendar.finish(rows);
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
        for (CalendarColumn& calendar : m_calendars) {
            calendar.elements.push_back(
                calendar.index ? tuple[static_cast<std::size_t>(calendar.mapping->domainPosition)]
                               : CalendarColumn::noValue);
        }
        for (ColumnMapping* m : m_indexColumns) {
            m->appendElementToRow(row, tuple[static_cast<std::size_t>(m->domainPosition)]);
        }
    }

    void value(int row, ColumnMapping& column) override {
        if (isCalendarColumn(column)) {
            for (CalendarColumn& calendar : m_calendars) {
                if (calendar.mapping == &column) {
                    calendar.elements.back() = column.id->m_value.asInt();
                }
            }
            return;
        }
        column.appendValueToRow(row);
    }

    // Doubles of one identifier whose index columns are all read by element number: the
    // element numbers and values of the run appended in one pass each.
    int valueRun(int row, ColumnMapping& column, int count) override {
        if (count <= 0 || !m_indexColumns.empty() || column.transferType != Transfer::Double ||
            !column.colWriter || column.colWriter->builder().type()->id() != arrow::Type::DOUBLE) {
            return 0;
        }
        auto& values = static_cast<arrow::DoubleBuilder&>(column.colWriter->builder());
        if (!values.Reserve(count).ok()) {
            return 0;  // row by row, which reports the failure
        }
        DataHandler& handler = *column.id;
        for (NumberedIndex& index : m_numbered) {
            const auto position = static_cast<std::size_t>(index.mapping->domainPosition);
            for (int i = 0; i < count; ++i) {
                index.elements.push_back(handler.BufferedTuple(i)[position]);
            }
        }
        // The run's column holds doubles: every calendar column here is an index.
        for (CalendarColumn& calendar : m_calendars) {
            const auto position = static_cast<std::size_t>(calendar.mapping->domainPosition);
            for (int i = 0; i < count; ++i) {
                calendar.elements.push_back(handler.BufferedTuple(i)[position]);
            }
        }
        for (int i = 0; i < count; ++i) {
            values.UnsafeAppend(handler.BufferedDouble(i));
        }
        column.colWriter->pos = row + count - 1;
        return count;
    }

private:
    static bool isCalendarColumn(const ColumnMapping& m) {
        return m.isCalendar && m.transferType == Transfer::TM;
    }

    std::vector<NumberedIndex> m_numbered;
    std::vector<CalendarColumn> m_calendars;
    std::vector<ColumnMapping*> m_indexColumns;
};

}  // namespace

namespace {

// Stored values of the identifier behind column, from the runtime's count.
int64_t storedValues(Gateway& gateway, const ColumnMapping& column) {
    return gateway.number(&velto_gateway::Interface::ValueCard, column.id->GetHandle());
}

// Room for rows in one allocation: a builder that grows copies itself, holding its column
// twice at the peak.
void reserveRows(MappedColumns& columns, ArrowRowSink& sink, int64_t rows) {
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

// The next rows of merger, at most limit, as a table (room made for expected rows): index
// columns, then one column per identifier, in mapping order.
std::shared_ptr<arrow::Table> readRowsIntoTable(MappedColumns& columns, RowMerger& merger,
                                                bool categorical, int limit, int64_t expected) {
    ArrowRowSink sink(columns);
    arrow4cxx::ArrowTable table;
    int colno = 0;
    for (ColumnMapping& m : columns.colMap) {
        m.colWriter.reset();
        if (m.arrowType == 0 || sink.numbered(m) != nullptr) {
            continue;
        }
        arrow4cxx::ColumnInfo info{colno++, m.veltoType, m.arrowType,
                                   velto_gateway::to_utf8(m.colName)};
        m.colWriter = table.getWritableColumn(info, arrow4cxx::ArrowValue());
    }
    reserveRows(columns, sink, std::min<int64_t>(expected, limit));
    const int rows = merger.read(sink, limit);
    sink.finish(rows);
    table.FinishTable(rows);
    // The columns in mapping order: those read by element number made here, the others as
    // their writers finished them.
    const std::shared_ptr<arrow::Table> written = table.getTable();
    arrow::FieldVector fields;
    arrow::ChunkedArrayVector arrays;
    int next = 0;
    for (ColumnMapping& m : columns.colMap) {
        m.colWriter.reset();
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

}  // namespace

std::shared_ptr<arrow::Table> readTable(Gateway& gateway, const std::vector<std::wstring>& names,
                                        bool categorical) {
    MappedColumns columns = mapForReading(gateway, names);
    // The largest identifier's count is exact for one identifier and a lower bound for several
    // merged.
    int64_t rows = 0;
    for (const int q : columns.idMap) {
        rows = std::max(rows, storedValues(gateway, columns.colMap[q]));
    }
    RowMerger merger(columns);
    std::shared_ptr<arrow::Table> table =
        readRowsIntoTable(columns, merger, categorical, INT_MAX, rows);
    merger.requireDone(static_cast<int>(table->num_rows()));
    return table;
}

struct TableStream::State {
    MappedColumns columns;
    std::unique_ptr<RowMerger> merger;
    std::vector<int> versions;  // of the identifiers, in idMap order, when the stream began
};

TableStream::TableStream(Gateway& gateway, const std::vector<std::wstring>& names, bool categorical,
                         int batch_rows)
    : m_gateway(gateway),
      m_categorical(categorical),
      m_batchRows(std::max(batch_rows, 1)),
      m_state(std::make_unique<State>()) {
    m_state->columns = mapForReading(gateway, names);
    for (const int q : m_state->columns.idMap) {
        m_state->versions.push_back(gateway.number(&velto_gateway::Interface::IdentifierDataVersion,
                                                   m_state->columns.colMap[q].id->GetHandle()));
    }
    m_state->merger = std::make_unique<RowMerger>(m_state->columns);
    // The first batch gives the schema: read now, handed out by the first next().
    m_first = readBatch();
    m_schema = m_first->schema();
}

TableStream::~TableStream() {
    close();
}

void TableStream::checkUnchanged() {
    const MappedColumns& columns = m_state->columns;
    for (std::size_t k = 0; k < columns.idMap.size(); ++k) {
        const ColumnMapping& m = columns.colMap[static_cast<std::size_t>(columns.idMap[k])];
        if (m_gateway.number(&velto_gateway::Interface::IdentifierDataVersion, m.id->GetHandle()) !=
            m_state->versions[k]) {
            throw velto_gateway::Error(
                velto_gateway::ErrorKind::Runtime,
                "Identifier " + velto_gateway::to_utf8(m.idName) +
                    " changed while it was streamed: the batches read so far are of its old "
                    "data; read it again");
        }
    }
}

std::shared_ptr<arrow::RecordBatch> TableStream::readBatch() {
    checkUnchanged();
    const std::shared_ptr<arrow::Table> table = readRowsIntoTable(
        m_state->columns, *m_state->merger, m_categorical, m_batchRows, m_batchRows);
    // A change during the batch (another thread) leaves it unsent.
    checkUnchanged();
    arrow::Result<std::shared_ptr<arrow::RecordBatch>> batch = table->CombineChunksToBatch();
    if (!batch.ok()) {
        throw std::runtime_error("Cannot build a batch of the stream: " +
                                 batch.status().ToString());
    }
    return *std::move(batch);
}

std::shared_ptr<arrow::RecordBatch> TableStream::next() {
    if (m_first) {
        return std::exchange(m_first, nullptr);
    }
    if (!m_state) {
        return nullptr;
    }
    if (m_state->merger->done()) {
        close();
        return nullptr;
    }
    return readBatch();
}

void TableStream::close() noexcept {
    // The handlers' handles are deleted through this connection, never another's.
    m_gateway.as_current([this] { m_state.reset(); });
}

}  // namespace velto_engines
