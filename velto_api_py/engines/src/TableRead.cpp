// Identifiers into rows: the values of several identifiers merged by tuple, and the Arrow
// table built from them.
#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/buffer_builder.h>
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

// An index column of element names, read as element numbers and coded as the rows come: its
// array is made once the rows are known, from one name per distinct element (a million rows
// over a thousand elements fetch a thousand names, not a million). The codes sit in one pool
// buffer with a slot to spare, which for utf8 becomes the column's offsets in place.
class NumberedIndex {
public:
    explicit NumberedIndex(ColumnMapping& mapping) : m_mapping(&mapping) {
        check_arrow(m_offsets.Append(0), mapping);
    }

    const ColumnMapping& mapping() const { return *m_mapping; }

    void reserve(int64_t rows) { check_arrow(m_codes.Reserve(rows + 1), *m_mapping); }

    void append(int32_t element) {
        const int32_t code = codeOf(element);
        check_arrow(m_codes.Append(code), *m_mapping);
        m_text += length(code);
    }

    // Rows 0 .. count - 1 of the handler's batch.
    void appendRun(DataHandler& handler, int count) {
        check_arrow(m_codes.Reserve(count), *m_mapping);
        int32_t* codes = m_codes.mutable_data() + m_codes.length();
        // The batch's tuples lie one after the other, Dimension() numbers each.
        const int* element = handler.BufferedTuple(0) + m_mapping->domainPosition;
        const auto stride = static_cast<std::ptrdiff_t>(handler.Dimension());
        int64_t text = 0;
        for (int i = 0; i < count; ++i, element += stride) {
            const int32_t code = codeOf(*element);
            codes[i] = code;
            text += length(code);
        }
        m_codes.UnsafeAdvance(count);
        m_text += text;
    }

    // The column as int32 codes over a dictionary of the names met, in the order first met
    // (the order a dictionary encoding of the names gives); plain: the names as utf8.
    std::shared_ptr<arrow::Array> finish(bool categorical) {
        const int64_t rows = m_codes.length();
        const int64_t names = m_offsets.length() - 1;
        const int64_t size = m_bytes.length();
        // Zeros after the last name, read by the fixed-size copies of short names.
        check_arrow(m_bytes.Append(copyStep, 0), *m_mapping);
        std::shared_ptr<arrow::Buffer> offsets, bytes;
        check_arrow(m_offsets.Finish(&offsets), *m_mapping);
        check_arrow(m_bytes.Finish(&bytes), *m_mapping);
        if (categorical) {
            std::shared_ptr<arrow::Buffer> codes;
            check_arrow(m_codes.Finish(&codes), *m_mapping);
            // Every code was made from the dictionary's own positions: no check of them.
            return std::make_shared<arrow::DictionaryArray>(
                arrow::dictionary(arrow::int32(), arrow::utf8()),
                std::make_shared<arrow::Int32Array>(rows, std::move(codes)),
                std::make_shared<arrow::StringArray>(names, std::move(offsets),
                                                     arrow::SliceBuffer(bytes, 0, size)));
        }
        if (m_text > INT32_MAX) {
            throw std::runtime_error(
                "Cannot build column " + velto_gateway::to_utf8(m_mapping->colName) +
                ": its names take " + std::to_string(m_text) + " bytes, more than the " +
                std::to_string(INT32_MAX) + " a utf8 column holds; read it with categorical=True");
        }
        check_arrow(m_codes.Append(0), *m_mapping);  // the slot of the offsets' end
        std::shared_ptr<arrow::Buffer> slots;
        check_arrow(m_codes.Finish(&slots, false), *m_mapping);
        auto allocated = arrow::AllocateResizableBuffer(m_text + copyStep);
        check_arrow(allocated.status(), *m_mapping);
        std::shared_ptr<arrow::ResizableBuffer> text = *std::move(allocated);
        const int32_t end = spell(reinterpret_cast<int32_t*>(slots->mutable_data()), rows,
                                  reinterpret_cast<const int32_t*>(offsets->data()), bytes->data(),
                                  text->mutable_data());
        check_arrow(text->Resize(end, false), *m_mapping);
        return std::make_shared<arrow::StringArray>(rows, std::move(slots), std::move(text));
    }

private:
    // Names are copied in steps of this many bytes, a short name in one: the names and the
    // column's text keep a step of spare bytes after their last.
    static constexpr int32_t copyStep = 16;

    int32_t codeOf(int32_t element) {
        const auto slot = static_cast<std::size_t>(std::max(element, 0));
        if (slot < m_codeOf.size() && m_codeOf[slot] >= 0) [[likely]] {
            return m_codeOf[slot];
        }
        return meet(element);
    }

    int32_t length(int32_t code) const {
        const int32_t* offsets = m_offsets.data();
        return offsets[code + 1] - offsets[code];
    }

    // The code of an element not met before: its name fetched and added to the dictionary.
    int32_t meet(int32_t element) {
        const auto slot = static_cast<std::size_t>(std::max(element, 0));
        if (slot >= m_codeOf.size()) {
            m_codeOf.resize(slot + 1, -1);
        }
        const std::string& name = m_mapping->setElements().name(element);
        const int64_t size = m_bytes.length() + static_cast<int64_t>(name.size());
        if (size > INT32_MAX) {
            throw std::runtime_error("Cannot build column " +
                                     velto_gateway::to_utf8(m_mapping->colName) +
                                     ": its distinct names take more than the " +
                                     std::to_string(INT32_MAX) + " bytes a utf8 dictionary holds");
        }
        check_arrow(m_bytes.Append(name.data(), static_cast<int64_t>(name.size())), *m_mapping);
        check_arrow(m_offsets.Append(static_cast<int32_t>(size)), *m_mapping);
        m_codeOf[slot] = static_cast<int32_t>(m_offsets.length() - 2);
        return m_codeOf[slot];
    }

    // Each row's name copied to text, its slot's code replaced by the row's offset; returns
    // the text's length. Writes (and reads after the names) at most a step past the end.
    static int32_t spell(int32_t* slots, int64_t rows, const int32_t* offsets, const uint8_t* names,
                         uint8_t* text) {
        int32_t at = 0;
        for (int64_t row = 0; row < rows; ++row) {
            const int32_t code = slots[row];
            const int32_t start = offsets[code];
            const int32_t length = offsets[code + 1] - start;
            slots[row] = at;
            int64_t done = 0;
            do {
                std::memcpy(text + at + done, names + start + done, copyStep);
                done += copyStep;
            } while (done < length);
            at += length;
        }
        slots[rows] = at;
        std::memset(text + at, 0, copyStep);  // the padding, zeroed as Arrow's builders do
        return at;
    }

    ColumnMapping* m_mapping;
    arrow::TypedBufferBuilder<int32_t> m_codes;    // by row
    std::vector<int32_t> m_codeOf;                 // by element number; -1: not met
    arrow::TypedBufferBuilder<int32_t> m_offsets;  // of the names by code
    arrow::BufferBuilder m_bytes;                  // the names
    int64_t m_text = 0;                            // bytes of the rows' names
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
                m_numbered.emplace_back(m);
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
            index.reserve(rows);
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
    NumberedIndex* numbered(const ColumnMapping& column) {
        for (NumberedIndex& index : m_numbered) {
            if (&index.mapping() == &column) {
                return &index;
            }
        }
        return nullptr;
    }

    void beginRow(int row, const std::vector<int>& tuple) override {
        for (NumberedIndex& index : m_numbered) {
            index.append(tuple[static_cast<std::size_t>(index.mapping().domainPosition)]);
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
        DataHandler& handler = *column.id;
        for (NumberedIndex& index : m_numbered) {
            index.appendRun(handler, count);
        }
        // The run's column holds doubles: every calendar column here is an index.
        for (CalendarColumn& calendar : m_calendars) {
            const auto position = static_cast<std::size_t>(calendar.mapping->domainPosition);
            for (int i = 0; i < count; ++i) {
                calendar.elements.push_back(handler.BufferedTuple(i)[position]);
            }
        }
        // Gathered from the handler's records, then appended at once: the builder marks the
        // run valid in one step, not a bit a value.
        m_doubles.resize(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            m_doubles[static_cast<std::size_t>(i)] = handler.BufferedDouble(i);
        }
        check_arrow(values.AppendValues(m_doubles.data(), count), column);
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
    std::vector<double> m_doubles;  // one run's values
};

}  // namespace

namespace {

// Stored values of the identifier behind column, from the runtime's count.
int64_t storedValues(Gateway& gateway, const ColumnMapping& column) {
    return gateway.number_ValueCard(column.id->GetHandle());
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
        if (NumberedIndex* index = sink.numbered(m)) {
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
        m_state->versions.push_back(
            gateway.number_IdentifierDataVersion(m_state->columns.colMap[q].id->GetHandle()));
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
        if (m_gateway.number_IdentifierDataVersion(m.id->GetHandle()) != m_state->versions[k]) {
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
    // The handlers' handles are deleted through their own connection, which they were made
    // with; a closed one has deleted them already.
    m_state.reset();
}

}  // namespace velto_engines
