// The engines of the whole-identifier roads, shared by the table and the dictionary methods:
// identifiers read row by row into a sink, and an Arrow table checked whole and then written.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>
#include <pybind11/pybind11.h>

#include "velto_api_py/ColumnMapping.h"

class VeltoAPI;

namespace table_engine {

// The columns of one call: one mapping per column, and where the index and value columns are.
struct MappedColumns {
    std::vector<std::wstring> identifierNames;
    std::vector<std::wstring> indexNames;
    std::vector<ColumnMapping> colMap;
    std::vector<int> indexMap;
    std::vector<int> idMap;
};

// Receives the rows of a read, in order.
class RowSink {
public:
    virtual ~RowSink() = default;
    // A new row; tuple holds one element per position of the shared domain.
    virtual void beginRow(int row, const std::vector<int>& tuple) = 0;
    // The value of a value column at the row: its handler's current record.
    virtual void value(int row, ColumnMapping& column) = 0;
};

// The mappings for reading the named identifiers: the domain indices that were not named lead,
// in domain order. Sets and identifiers without values are refused.
MappedColumns mapForReading(VeltoAPI& api, std::vector<std::wstring> names);

// Merges the identifiers' values by tuple into rows; returns the number of rows. A read the
// runtime refuses part-way raises.
int readRows(MappedColumns& columns, RowSink& sink);

// The identifiers as one Arrow table: index columns, then one column per identifier.
std::shared_ptr<arrow::Table> readTable(VeltoAPI& api, const std::vector<std::wstring>& names);

// Writes every value column of table into its identifier (identifierNames: one per column).
// All input is checked before anything is written; a runtime refusal raises after the call.
void writeTable(VeltoAPI& api, const std::shared_ptr<arrow::Table>& table,
                const std::vector<std::wstring>& identifierNames, bool update, bool checking);

// The options of the writing methods: "update" keeps the identifiers' data, "checking" makes a
// name that a set lacks an error instead of a new element. Absent keys are false.
struct WriteOptions {
    bool update = false;
    bool checking = false;
};
WriteOptions writeOptions(const pybind11::dict& options);

}  // namespace table_engine
