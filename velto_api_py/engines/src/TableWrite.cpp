// A table into identifiers: every cell checked and every tuple resolved before the first write
// (the cells: TableCells.cpp), what the write changes recorded in the journal (the put-back
// rules, here), then the values sent in batches.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <string_view>
#include <unordered_map>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <arrow/util/align_util.h>
#include <arrow/util/bit_util.h>
#include <arrow4cxx/ArrowTable.h>
#include <arrow4cxx/Exception.h>

#include "TableCells.h"
#include "velto_engines/CellRefusals.h"

namespace velto_engines {

namespace {

using velto_gateway::ScopedHandle;

// One flag per value column, set once its identifier may have changed: an identifier the
// write never reached is not put back.
using Touched = std::vector<std::shared_ptr<bool>>;

// Records in the journal how to put back the values of column m's identifier at the rows
// tuples (dims elements each), or with all set, every value it holds; only once the
// identifier may have changed (touched) are they written back. handle is the undo's own handle
// on the identifier (a scope may put the values back after this call), made on first use and
// shared by every record of the write, however many batches a stream has.
// With all set, keep may narrow what is kept. Returns what it keeps.
std::shared_ptr<const IdentifierData> recordValues(Gateway& gateway, ColumnMapping& m,
                                                   std::size_t dims, const int* tuples, int rows,
                                                   bool all, const std::shared_ptr<bool>& touched,
                                                   std::shared_ptr<ScopedHandle>& handle,
                                                   const IdentifierData::RowFilter& keep = {}) {
    if (!all && rows == 0) {
        return nullptr;
    }
    if (!handle) {
        handle = std::make_shared<ScopedHandle>(
            ScopedHandle::create(gateway, m.idName, velto_codes::DataHandleFlags));
    }
    auto data =
        std::make_shared<IdentifierData>(dims, m.id->StorageType() == VeltoStorageType::String);
    if (all) {
        data->read(gateway, handle->get(), gateway.number_ValueCard(handle->get()), keep);
    } else {
        data->readAt(gateway, handle->get(), tuples, rows);
    }
    record_values(gateway, m.idName, handle, data, touched);
    return data;
}

// The tuples of rows among tuples (dims elements each) that name an element still to be
// created (negative), or with pending false those that do not.
Tuples tuplesWhere(const Tuples& tuples, std::size_t dims, bool pending) {
    Tuples kept;
    if (dims == 0) {
        return kept;
    }
    for (std::size_t at = 0; at < tuples.size(); at += dims) {
        const bool names_pending =
            std::any_of(tuples.begin() + static_cast<std::ptrdiff_t>(at),
                        tuples.begin() + static_cast<std::ptrdiff_t>(at + dims),
                        [](int element) { return element < 0; });
        if (names_pending == pending) {
            kept.insert(kept.end(), tuples.begin() + static_cast<std::ptrdiff_t>(at),
                        tuples.begin() + static_cast<std::ptrdiff_t>(at + dims));
        }
    }
    return kept;
}

// Writes a table, or a stream of them, into identifiers: each batch checked whole and its
// tuples resolved before anything of it is written. What the writes change is recorded in the
// journal first: without update, every value of each identifier before the first batch empties
// it; with update, only the values at the tuples each batch writes (those over elements the
// batch adds are read once the elements are back, so that a value the runtime kept inactive
// comes back inactive). A call that raises part-way puts it all back.
class TableWriter {
public:
    TableWriter(Gateway& gateway, const std::vector<std::wstring>& identifierNames, bool update,
                bool checking, RowName rowName = {})
        : m_gateway(gateway),
          m_columns(mapColumns(gateway, identifierNames)),
          m_update(update),
          m_checking(checking),
          m_rowName(std::move(rowName)) {
        for (std::size_t v = 0; v < m_columns.idMap.size(); ++v) {
            m_touched.push_back(std::make_shared<bool>(false));
            m_undoHandles.emplace_back();
        }
    }

    // The rows of the batches written so far.
    int64_t rows() const { return m_firstRow; }

    // The batches are a stream's: a refusal counts the rows at fault of those read so far.
    bool stream = false;

    void write(const std::shared_ptr<arrow::Table>& table);

private:
    // complete: by value column, whether every row holds a value (no null cell).
    void writeRows(Tuples& tuples, std::vector<ValueCells>& cells, int rows,
                   const std::vector<bool>& complete);

    Gateway& m_gateway;
    MappedColumns m_columns;
    bool m_update;
    bool m_checking;
    RowName m_rowName;
    Touched m_touched;
    std::vector<std::shared_ptr<ScopedHandle>> m_undoHandles;  // by value column, see recordValues
    int64_t m_firstRow = 0;
};

// The writing half of a batch, once every cell is checked and every tuple resolved (new
// elements as placeholders). The first refusal raises.
void TableWriter::writeRows(Tuples& tuples, std::vector<ValueCells>& cells, int rows,
                            const std::vector<bool>& complete) {
    MappedColumns& columns = m_columns;
    Gateway& gateway = m_gateway;
    const std::size_t dims = columns.indexNames.size();
    velto_gateway::Journal& journal = gateway.journal();
    const bool first = m_firstRow == 0;
    // The elements are recorded before the values, so that they are taken out after the values
    // went back: no value is then left at an element taken out.
    bool adds_elements = false;
    for (ColumnMapping& m : columns.colMap) {
        if (m.elements && m.elements->has_pending()) {
            adds_elements = true;
            journal.record(velto_gateway::Subject::data_of(m.elements->set_name()),
                           [elements = m.elements] { elements->remove_created(); });
        }
    }
    // With update, the values at tuples over elements the set holds now are kept before any
    // element joins; the others once their elements exist.
    const bool keep_tuples = m_update && dims > 0;
    auto recordAt = [&](const Tuples& at) {
        for (std::size_t v = 0; v < columns.idMap.size(); ++v) {
            ColumnMapping& m = columns.colMap[static_cast<std::size_t>(columns.idMap[v])];
            recordValues(gateway, m, dims, at.data(), static_cast<int>(at.size() / dims), false,
                         m_touched[v], m_undoHandles[v]);
        }
    };
    if (keep_tuples) {
        recordAt(adds_elements ? tuplesWhere(tuples, dims, false) : tuples);
    } else if (m_update && rows > 0) {
        for (std::size_t v = 0; v < columns.idMap.size(); ++v) {
            recordValues(gateway, columns.colMap[columns.idMap[v]], 0, nullptr, 0, true,
                         m_touched[v], m_undoHandles[v]);
        }
    }
    Tuples pending_tuples;
    if (adds_elements && dims > 0) {
        pending_tuples = tuplesWhere(tuples, dims, true);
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
    if (adds_elements) {
        for (std::size_t at = 0; at < tuples.size(); ++at) {
            tuples[at] = tuple_sets[at % dims]->resolve(tuples[at]);
        }
        for (std::size_t at = 0; at < pending_tuples.size(); ++at) {
            pending_tuples[at] = tuple_sets[at % dims]->resolve(pending_tuples[at]);
        }
        // The values over elements the batch adds are recorded once those elements exist, so
        // that they go back before the elements go: a value left at an element taken out would
        // stay stored, inactive, and come back should the element ever return. Without update,
        // the records below do this.
        if (keep_tuples) {
            recordAt(pending_tuples);
        }
    }
    if (!m_update) {
        // A joining element wakes the values the runtime kept inactive over it: a replace
        // erases them as well as the values shown, and a put-back brings them back before the
        // element goes again (inactive once more). The first batch keeps every value shown
        // once its elements are in (putting them back erases what shows then); a later one
        // those over the elements it added, and its put-back first erases whatever shows over
        // them then, this batch's values and later ones'.
        // The elements added, sorted: by index position, and last an element parameter's range.
        std::vector<std::vector<int>> created(dims + 1);
        for (std::size_t p = 0; p < dims && !first; ++p) {
            created[p] = tuple_sets[p]->created();
            std::ranges::sort(created[p]);
        }
        for (std::size_t v = 0; v < columns.idMap.size() && (first || adds_elements); ++v) {
            ColumnMapping& m = columns.colMap[static_cast<std::size_t>(columns.idMap[v])];
            IdentifierData::RowFilter woken;
            if (!first) {
                // An element parameter's value wakes when its element joins the range.
                created[dims] = m.range && m.elements ? m.elements->created() : std::vector<int>{};
                std::ranges::sort(created[dims]);
                woken = [created, dims](const int* tuple, const VeltoValue& value) {
                    for (std::size_t p = 0; p < dims; ++p) {
                        if (std::ranges::binary_search(created[p], tuple[p])) {
                            return true;
                        }
                    }
                    return !created[dims].empty() &&
                           std::ranges::binary_search(created[dims], value.Int);
                };
            }
            const auto held = recordValues(gateway, m, dims, nullptr, 0, true, m_touched[v],
                                           m_undoHandles[v], woken);
            if (!first) {
                const bool text = m.id->StorageType() == VeltoStorageType::String;
                journal.record(velto_gateway::Subject::data_of(m.idName),
                               [&gateway, handle = m_undoHandles[v], woken, dims, text] {
                                   IdentifierData shown(dims, text);
                                   shown.read(gateway, handle->get(),
                                              gateway.number_ValueCard(handle->get()), woken);
                                   shown.erase(gateway, handle->get());
                               });
            }
            // Rows with a value at every tuple held, in the order the runtime holds them (data
            // read, changed and written back), replace them all and need no erasure.
            if (first && complete[v] && held->atTuples(tuples.data(), rows)) {
                continue;
            }
            // Erased, not emptied: emptying the identifier would drop the values the runtime
            // keeps inactive, which no call can read back, so no put-back could restore them.
            *m_touched[v] = true;
            held->erase(gateway, m.id->GetHandle());
        }
    }
    for (std::size_t v = 0; v < columns.idMap.size(); ++v) {
        if (cells[v].bulk() && rows > 0) {
            *m_touched[v] = true;
            cells[v].send(gateway, tuples.data(), dims, rows);
        }
    }
    const bool all_bulk = std::ranges::all_of(cells, [](const ValueCells& c) { return c.bulk(); });
    for (int row = 0; row < rows && !all_bulk; ++row) {
        int* tuple = tuples.data() + static_cast<std::size_t>(row) * dims;
        for (std::size_t v = 0; v < columns.idMap.size(); ++v) {
            if (cells[v].bulk()) {
                continue;
            }
            ColumnMapping& m = columns.colMap[columns.idMap[v]];
            DataHandler& handler = *m.id;
            if (m.getValueFromRow(row, handler.m_value, m_checking) == 0) {
                continue;
            }
            *m_touched[v] = true;
            if (dims == 0) {
                handler.ScalarAssign(handler.m_value);
                continue;
            }
            handler.ValueAssign(tuple, handler.m_value.asValue(), false);
            if (handler.NeedsCommit()) {
                Gateway::check_interrupt();
                handler.Commit();
            }
        }
    }
    for (const int q : columns.idMap) {
        DataHandler& handler = *columns.colMap[q].id;
        handler.Commit();
    }
}

void TableWriter::write(const std::shared_ptr<arrow::Table>& table) {
    MappedColumns& columns = m_columns;
    Gateway& gateway = m_gateway;
    const bool checking = m_checking;
    arrow4cxx::ArrowTable adapter;
    adapter.setTable(table);
    adapter.setSchema(table->schema());
    const std::vector<arrow4cxx::ColumnInfo> infos = adapter.getColumnInfos();
    for (std::size_t i = 0; i < columns.colMap.size(); ++i) {
        ColumnMapping& m = columns.colMap[i];
        m.cellType = infos[i].veltoType;
        m.colReader = adapter.getReadableColumn(static_cast<int>(i));
        m.firstRow = m_firstRow;
        m.rowName = m_rowName;
        // Element names as codes over a dictionary: each code is looked up once.
        if (m.domainPosition >= 0 &&
            is_coded_names(*table->schema()->field(static_cast<int>(i))->type())) {
            m.cellType = arrow4cxx::kVeltoText;
        }
        // Each batch adds its own elements, so that its put-back takes out just those.
        if (m.elements && m_firstRow > 0) {
            m.elements = std::make_shared<SetElements>(gateway, m.elements->handle(),
                                                       m.elements->is_calendar());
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
    // Every element is set by the check before any is read (a refused cell raises first).
    Tuples tuples(static_cast<std::size_t>(rows) * dims);
    std::vector<IndexElements> index_elements;
    std::vector<ValueCells> cells;
    // Readers of the cells from the first row on.
    auto start_reading = [&] {
        index_elements.clear();
        cells.clear();
        for (const int j : columns.indexMap) {
            index_elements.emplace_back(columns.colMap[j], table->column(j),
                                        is_coded_names(*table->schema()->field(j)->type()));
        }
        for (const int q : columns.idMap) {
            cells.emplace_back(columns.colMap[q], table->column(q), dims);
        }
    };
    start_reading();
    // Sound input passes column by column, in tight loops; else the check goes row by row and
    // raises at the first fault, in the order the rows meet it. Columns checked only row by
    // row go that way either way.
    bool sound = true;
    try {
        for (std::size_t k = 0; k < columns.indexMap.size() && sound; ++k) {
            sound = index_elements[k].fill(tuples.data(), dims,
                                           columns.colMap[columns.indexMap[k]].domainPosition, rows,
                                           checking);
        }
    } catch (const velto_gateway::Error& error) {
        if (error.code() != 0) {
            throw;  // the runtime refused a call: no check of ours to name at its row
        }
        sound = false;  // named below, at its row
    } catch (const std::exception&) {
        sound = false;  // the row by row check tells a refused cell from another failure
    }
    for (std::size_t v = 0; v < cells.size() && sound; ++v) {
        sound = !cells[v].bulk() || cells[v].checkAll(rows);
    }
    if (!sound) {
        start_reading();
    }
    const bool by_rows = !sound || std::ranges::any_of(cells, [](const ValueCells& column) {
        return !column.bulk();
    });
    {
        // A bad cell does not stop the check: the refusal lists the rows at fault.
        CellRefusals refusals;
        // The mappings gather into refusals while the check runs, and raise again after it.
        struct Gathering {
            MappedColumns& columns;
            ~Gathering() {
                for (ColumnMapping& m : columns.colMap) {
                    m.refusals = nullptr;
                }
            }
        } gathering{columns};
        for (ColumnMapping& m : columns.colMap) {
            m.refusals = &refusals;
        }
        for (int row = 0; row < rows && by_rows; ++row) {
            int* tuple = tuples.data() + static_cast<std::size_t>(row) * dims;
            for (std::size_t k = 0; k < columns.indexMap.size() && !sound; ++k) {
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
                if (!sound || !cells[v].bulk()) {
                    refusals.cell(row, [&] { cells[v].check(row, checking); });
                }
            }
        }
        refusals.raise(valueNames(columns), stream);
    }
    for (const int q : columns.idMap) {
        ColumnMapping& m = columns.colMap[q];
        if (m.transferType == Transfer::String && !m.isSet) {
            const int longest = longest_text(m, rows);
            if (longest >= handlerStringSize) {
                m.id = makeHandler(gateway, m.idName, longest + 1);
            }
        }
    }

    // Nothing of this batch has been written so far. From here on the runtime may still refuse
    // part-way (an erasure, an element, a batch): what the write changes is recorded first,
    // and the call puts it back before the refusal is raised.
    std::vector<bool> complete;
    for (const int q : columns.idMap) {
        complete.push_back(table->column(q)->null_count() == 0);
    }
    try {
        writeRows(tuples, cells, rows, complete);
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
    m_firstRow += rows;
}

}  // namespace

void writeTable(Gateway& gateway, const std::shared_ptr<arrow::Table>& table,
                const std::vector<std::wstring>& identifierNames, bool update, bool checking,
                const RowName& rowName) {
    TableWriter writer(gateway, identifierNames, update, checking, rowName);
    writer.write(table);
}

int64_t writeStream(Gateway& gateway, arrow::RecordBatchReader& reader,
                    const std::vector<std::wstring>& identifierNames, bool update, bool checking) {
    TableWriter writer(gateway, identifierNames, update, checking);
    writer.stream = true;
    int batches = 0;
    bool written = false;
    for (;;) {
        std::shared_ptr<arrow::RecordBatch> batch;
        ++batches;
        try {
            Gateway::check_interrupt();
            const arrow::Status read = reader.ReadNext(&batch);
            if (!read.ok()) {
                throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                           "Reading the stream failed: " + read.ToString());
            }
            if (!batch && !written) {
                // A stream without batches is an empty table: it still replaces the data (and
                // its columns are checked) as an empty table does.
                arrow::Result<std::shared_ptr<arrow::RecordBatch>> empty =
                    arrow::RecordBatch::MakeEmpty(reader.schema());
                if (!empty.ok()) {
                    throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                               "Empty stream: " + empty.status().ToString());
                }
                batch = *std::move(empty);
            } else if (!batch) {
                return writer.rows();
            }
            written = true;
            // Values are read through typed pointers: buffers that arrived misaligned (from IPC
            // or a network transport) are copied aligned first.
            arrow::Result<std::shared_ptr<arrow::RecordBatch>> aligned =
                arrow::util::EnsureAlignment(std::move(batch), arrow::util::kValueAlignment,
                                             arrow::default_memory_pool());
            if (!aligned.ok()) {
                throw velto_gateway::Error(
                    velto_gateway::ErrorKind::RefusedValue,
                    "Cannot align the stream batch: " + aligned.status().ToString());
            }
            batch = *std::move(aligned);
            // The batch's buffers are read in place: a batch that is not sound is never read.
            const arrow::Status sound = batch->ValidateFull();
            if (!sound.ok()) {
                throw velto_gateway::Error(velto_gateway::ErrorKind::RefusedValue,
                                           "Invalid Arrow batch: " + sound.ToString());
            }
            writer.write(arrow::Table::Make(batch->schema(), batch->columns(), batch->num_rows()));
        } catch (const velto_gateway::Error& error) {
            // Rows are numbered from the start of the stream; say how far it got, keeping the
            // error as it was (its kind, code, form and cause).
            throw error.with_message(error.message() + " (stream batch " + std::to_string(batches) +
                                     "; " + std::to_string(writer.rows()) +
                                     " rows of earlier batches put back)");
        }
    }
}

}  // namespace velto_engines
