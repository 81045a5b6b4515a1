// The cells of a table to be written, read straight from its Arrow columns: the elements of
// index columns and the values of value columns, each checked before anything is written. The
// writer (TableWrite.cpp) keeps the put-back rules; this part knows nothing of the journal.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

#include "velto_engines/IdentifierData.h"
#include "velto_engines/TableEngine.h"

namespace velto_engines {

// The rows' tuples, element numbers packed dims to a row.
using Tuples = std::vector<int, UninitialisedAllocator<int>>;

// Whether the column holds element names as codes over a dictionary of texts.
bool is_coded_names(const arrow::DataType& type);

// Refuses columns that cannot be written before any row is read.
void check_columns(const arrow::Table& table, MappedColumns& columns);

// The longest text of a text value column, in characters at most (UTF-8 bytes bound them); a
// text too long for the runtime is refused.
int longest_text(ColumnMapping& m, int rows);

// The elements of an index column, each distinct name looked up once (a million rows over a
// thousand names make a thousand look-ups): a dictionary-encoded column by its codes, a text
// column by its texts, both read straight from the chunks' buffers. The rules and messages are
// ColumnMapping's; dates go cell by cell. Rows are asked in ascending order.
class IndexElements {
public:
    IndexElements(ColumnMapping& mapping, std::shared_ptr<arrow::ChunkedArray> column, bool coded);
    ~IndexElements();
    IndexElements(IndexElements&&) noexcept;
    IndexElements& operator=(IndexElements&&) noexcept;

    // The element of row (0: none); a refused cell raises.
    int at(int row, bool checking);
    // The elements of rows 0 .. rows - 1 into position pos of tuples (dims to a row), column by
    // column; false at the first cell that needs the row by row check.
    bool fill(int* tuples, std::size_t dims, int pos, int rows, bool checking);

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

// The values of one value column. A number column of an identifier with dimensions is checked
// from its chunks' buffers, then read from them again into batches of the runtime's records
// when written (no copy of the column is kept); any other column is checked cell by cell here
// and read again through the handler when written.
class ValueCells {
public:
    ValueCells(ColumnMapping& mapping, std::shared_ptr<arrow::ChunkedArray> column,
               std::size_t dims);
    ~ValueCells();
    ValueCells(ValueCells&&) noexcept;
    ValueCells& operator=(ValueCells&&) noexcept;

    // Whether the column is checked and sent from its buffers (else row by row).
    bool bulk() const;
    // Checks every cell of a bulk column column by column; false where the row by row check
    // must name a fault.
    bool checkAll(int rows);
    // Checks the cell of row; a refused cell raises.
    void check(int row, bool checking);
    // Sends the values of a bulk column at the rows' tuples (dims elements each) in batches.
    void send(Gateway& gateway, const int* tuples, std::size_t dims, int rows);

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace velto_engines
