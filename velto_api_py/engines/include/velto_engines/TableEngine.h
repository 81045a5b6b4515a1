// The engines of the whole-identifier roads, shared by the table and the dictionary methods:
// the columns of a call mapped to identifiers over one index domain, identifiers read row by
// row into a sink, and an Arrow table checked whole and then written.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>
#include <velto_gateway/Gateway.h>

#include "velto_engines/ColumnMapping.h"

namespace velto_engines {

// The columns of one call: one mapping per column, and where the index and value columns are.
struct MappedColumns {
    std::vector<std::wstring> identifierNames;
    std::vector<std::wstring> indexNames;
    std::vector<ColumnMapping> colMap;
    std::vector<int> indexMap;
    std::vector<int> idMap;
};

// The identifiers of the value columns, as refusals name what a write fills: "P, Q".
std::string valueNames(const MappedColumns& columns);

// Receives the rows of a read, in order.
class RowSink {
public:
    virtual ~RowSink() = default;
    // A new row; tuple holds one element per position of the shared domain.
    virtual void beginRow(int row, const std::vector<int>& tuple) = 0;
    // The value of a value column at the row: its handler's current record.
    virtual void value(int row, ColumnMapping& column) = 0;
    // Rows row, row + 1, ... of a single identifier from the doubles its handler holds beyond the
    // current record (at most count); returns how many it took (0: the sink takes rows one by
    // one).
    virtual int valueRun(int /*row*/, ColumnMapping& /*column*/, int /*count*/) { return 0; }
};

// Room for texts in the handlers of a call; a write with longer texts makes its own.
inline constexpr int handlerStringSize = 1024;

// A reader and writer of the named identifier with room for texts of string_size characters; a
// handle the runtime refuses raises its error.
std::shared_ptr<DataHandler> makeHandler(Gateway& gateway, const std::wstring& name,
                                         int string_size);

// Raises the error for an identifier that has no value column (a set, for example).
[[noreturn]] void refuseValueless(const std::wstring& name, int type, bool writing);

// Which sets of an identifier's domain: its index sets as declared, or their root sets.
enum class Domain { Declared, Root };

// The names of the sets of the domain of the identifier behind data_handle, in domain order
// (none for a scalar).
std::vector<std::wstring> domainNames(Gateway& gateway, int data_handle,
                                      Domain which = Domain::Declared);

// The index domain shared by the named identifiers (sets and indexes aside); identifiers over
// another domain are refused.
std::vector<std::wstring> sharedIndexDomain(Gateway& gateway,
                                            const std::vector<std::wstring>& identifierNames);

// One mapping per named column (identifiers and indexes), each with its handler, set elements
// and position in the shared domain; every domain index must be among the names.
MappedColumns mapColumns(Gateway& gateway, const std::vector<std::wstring>& identifierNames);

// The mappings for reading the named identifiers: the domain indices that were not named lead,
// in domain order. Sets and identifiers without values are refused.
MappedColumns mapForReading(Gateway& gateway, std::vector<std::wstring> names);

// Merges the identifiers' values by tuple into rows, some rows at a time; between two batches
// of the reader it asks the gateway whether the user interrupted the read.
class RowMerger {
public:
    // Starts reading every identifier of columns (which must outlive the merger).
    explicit RowMerger(MappedColumns& columns);
    // The next rows, at most limit, numbered from 0 for sink; returns how many. A read the
    // runtime refuses part-way raises.
    int read(RowSink& sink, int limit);
    // Whether every identifier has been read to its end.
    bool done() const;
    // Raises when a table of rows rows leaves identifiers unread (more than an int counts).
    void requireDone(int rows) const;

private:
    std::vector<ColumnMapping*> m_values;
    std::vector<int> m_tuple;
    int64_t m_rows = 0;       // rows read so far, in all calls
    int64_t m_nextCheck = 0;  // rows read when the next interrupt check is due
};

// Merges the identifiers' values by tuple into rows; returns the number of rows. A read the
// runtime refuses part-way raises.
int readRows(MappedColumns& columns, RowSink& sink);

// The identifiers as one Arrow table: index columns, then one column per identifier. Index
// columns of element names are utf8, or with categorical dictionary-encoded (int32 codes over
// the names met, in the order first met); calendar indices are timestamps either way.
std::shared_ptr<arrow::Table> readTable(Gateway& gateway, const std::vector<std::wstring>& names,
                                        bool categorical = false);

// The identifiers as record batches of at most batch_rows rows each, read from the runtime as
// they are asked for: a few batches in memory, whatever the identifiers hold. Every runtime
// call of the stream must run inside a call of its gateway (the handlers reach the runtime
// through the call in progress), the destructor and close() included.
class TableStream {
public:
    // Maps the columns and reads the first batch (which gives the schema).
    TableStream(Gateway& gateway, const std::vector<std::wstring>& names, bool categorical,
                int batch_rows);
    ~TableStream();
    TableStream(const TableStream&) = delete;
    TableStream& operator=(const TableStream&) = delete;

    const std::shared_ptr<arrow::Schema>& schema() const noexcept { return m_schema; }
    // The next batch; null at the end. When an identifier's data changed since the stream
    // began, raises rather than mix old and new data.
    std::shared_ptr<arrow::RecordBatch> next();
    // Lets go of the handlers (their handles deleted); next() then returns null.
    void close() noexcept;

private:
    struct State;

    void checkUnchanged();
    std::shared_ptr<arrow::RecordBatch> readBatch();

    Gateway& m_gateway;
    bool m_categorical;
    int m_batchRows;
    std::unique_ptr<State> m_state;
    std::shared_ptr<arrow::RecordBatch> m_first;
    std::shared_ptr<arrow::Schema> m_schema;
};

// Writes every value column of table into its identifier (identifierNames: one per column).
// All input is checked before anything is written; what the write changes is recorded in the
// gateway's journal first, so that a refusal part-way is put back by the call.
// rowName names a row in refusals where the caller's input has rows of its own kind (a dict's
// keys); by default "row N".
void writeTable(Gateway& gateway, const std::shared_ptr<arrow::Table>& table,
                const std::vector<std::wstring>& identifierNames, bool update, bool checking,
                const RowName& rowName = {});

// Writes the batches of reader one after another, each by the rules of writeTable, as one
// write: a refusal in any batch puts back what the earlier ones wrote too, and names the batch
// and the rows read before it. Memory grows with the values the write replaces, not with the
// stream. Returns the rows written.
int64_t writeStream(Gateway& gateway, arrow::RecordBatchReader& reader,
                    const std::vector<std::wstring>& identifierNames, bool update, bool checking);

}  // namespace velto_engines
