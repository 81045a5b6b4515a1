// Whole identifiers as Arrow tables: the shared index domain, the column mappings, and the two
// engines (identifiers into a table, a table into identifiers).
#include <algorithm>
#include <climits>
#include <iostream>
#include <stdexcept>

#include <arrow/python/pyarrow.h>
#include <arrow/table.h>
#include <arrow4cxx/ArrowTable.h>
#include <velto-api-wrapper/VeltoFactory.h>

#include "velto_api_py/ColumnMapping.h"
#include "velto_api_py/TableEngine.h"
#include "velto_api_py/WriteUndo.h"
#include "velto_api_py/arrow_errors.h"
#include "velto_api_py/python_bindings.h"
#include "velto_api_py/velto_api.h"
#include "velto_api_py/velto_exception.h"
#include "velto_gateway/Error.h"

using velto_gateway::ErrorKind;

namespace py = pybind11;
using namespace table_engine;

namespace {

constexpr int handler_string_size = 1024;

bool is_set_type(int type) {
    return type == velto_codes::RootSet || type == velto_codes::Subset;
}

bool is_index_type(int type) {
    return type == velto_codes::Index;
}

void ensure_pyarrow() {
    static const bool imported = [] {
        if (arrow::py::import_pyarrow() != 0) {
            throw py::error_already_set();
        }
        return true;
    }();
    (void)imported;
}

// A reader and writer of the named identifier; a handle the runtime refuses raises its error.
std::shared_ptr<DataHandler> make_handler(const std::wstring& name, int string_size) {
    auto handler = std::make_shared<DataHandler>(name, string_size, true, 0);
    handler->GetVeltoHandle().RequireHandle();
    return handler;
}

// The runtime failure a handler recorded, in the connection's "Error code" form.
[[noreturn]] void throw_handler_error(DataHandler& handler) {
    const int code = handler.LastError();
    throw velto_exception(code, handler.ErrorMessage());
}

bool holds_tuple(DataHandler& handler, const std::vector<int>& tuple) {
    for (std::size_t d = 0; d < tuple.size(); ++d) {
        if (handler.tuple(d) != tuple[d]) {
            return false;
        }
    }
    return true;
}

std::string utf8(const std::wstring& text) {
    return ___convert(text);
}

std::shared_ptr<arrow::Table> unwrap_checked_table(const py::object& data) {
    ensure_pyarrow();
    auto table = value_or_throw(arrow::py::unwrap_table(data.ptr()), "Not an Arrow table",
                                ErrorKind::RefusedValue);
    // The adapter reads buffers in place: a table that is not sound is never read.
    throw_if_failed(table->ValidateFull(), "Invalid Arrow table", ErrorKind::RefusedValue);
    if (table->num_rows() > INT_MAX) {
        throw velto_gateway::Error(ErrorKind::RefusedValue,
                                   "Table of " + std::to_string(table->num_rows()) +
                                       " rows: at most " + std::to_string(INT_MAX) +
                                       " can be written");
    }
    return table;
}

}  // namespace

// ---- Handles and domains -----------------------------------------------------------------------

void VeltoAPI::release_handle(int identifier_handle) noexcept {
    if (identifier_handle == 0) {
        return;
    }
    try {
        delete_handle(identifier_handle);
    } catch (const std::exception& error) {
        std::cerr << "Error deleting handle: " << error.what() << "\n";
    }
}

std::vector<std::wstring> VeltoAPI::get_declaration_domain(int data_handle) {
    int dimension = 0;
    int sliced = 0;
    handle_error(velto->AttributeDimension(data_handle, &dimension, &sliced));
    if (dimension <= 0) {
        return {};  // a scalar: the runtime takes no domain array
    }
    std::vector<int> domain(static_cast<std::size_t>(dimension), 0);
    const int status = velto->AttributeDeclarationDomain(data_handle, domain.data());
    // Owned from here, so that every handle the runtime gave is deleted on every path.
    IdentifierHandles owned(this);
    for (const int handle : domain) {
        if (handle != 0) {
            owned.push_back(handle);
            ++data_handles_count;
        }
    }
    handle_error(status);
    std::vector<std::wstring> names;
    names.reserve(domain.size());
    for (const int handle : domain) {
        names.push_back(get_identifier_name(handle));
    }
    return names;
}

void VeltoAPI::getSharedIndexDomain(const std::vector<std::wstring>& identifierNames,
                                    std::vector<std::wstring>& indexNames) {
    IdentifierHandles handles(this, identifierNames);
    indexNames.clear();
    bool firstTime = true;
    for (std::size_t i = 0; i < identifierNames.size(); ++i) {
        const int type = get_identifier_type(handles[i]);
        if (is_set_type(type) || is_index_type(type)) {
            continue;
        }
        std::vector<std::wstring> domain = get_declaration_domain(handles[i]);
        if (firstTime) {
            indexNames = std::move(domain);
            firstTime = false;
        } else if (domain != indexNames) {
            throw velto_gateway::Error(ErrorKind::RefusedValue,
                                       "Identifier " + utf8(identifierNames[i]) +
                                           " has different index domain than the first identifier");
        }
    }
}

void VeltoAPI::createColumnMapping(const std::vector<std::wstring>& identifierNames,
                                   std::vector<std::wstring>& indexNames,
                                   std::vector<ColumnMapping>& colMap, std::vector<int>& indexMap,
                                   std::vector<int>& idMap) {
    getSharedIndexDomain(identifierNames, indexNames);
    for (const std::wstring& index : indexNames) {
        if (std::ranges::find(identifierNames, index) == identifierNames.end()) {
            throw velto_gateway::Error(ErrorKind::RefusedValue,
                                       "Domain index " + utf8(index) + " not present in table");
        }
    }
    colMap.clear();
    colMap.resize(identifierNames.size());
    for (std::size_t i = 0; i < identifierNames.size(); ++i) {
        ColumnMapping& m = colMap[i];
        m.idName = identifierNames[i];
        m.colName = m.idName;
        m.id = make_handler(m.idName, handler_string_size);
        VeltoHandle& handle = m.id->GetVeltoHandle();
        m.veltoType = handle.Type();
        m.storage = DetermineVeltoStorageType(handle.Handle());
        const int type = m.veltoType;
        m.isSet = is_set_type(type) || type == velto_codes::ElementParameter || is_index_type(type);
        if (m.isSet) {
            const std::wstring range = handle.ElementRange();
            if (!range.empty()) {
                m.range = make_handler(range, handler_string_size);
            }
        }
        m.isCalendar = handle.IsCalendar() || handle.IsCalendarValued();
        m.extend = Extend;
        const bool numeric = type == velto_codes::NumericParameter || type == velto_codes::Variable;
        if (m.isCalendar) {
            m.arrowType = arrow4cxx::kArrowTimestamp;
            m.transferType = Transfer::TM;
        } else if (numeric && m.id->StorageType() == VeltoStorageType::Int) {
            m.arrowType = arrow4cxx::kArrowInt32;
            m.transferType = Transfer::Int;
        } else if (numeric) {
            m.arrowType = arrow4cxx::kArrowDouble;
            m.transferType = Transfer::Double;
        } else if (type == velto_codes::ElementParameter || type == velto_codes::StringParameter ||
                   is_index_type(type)) {
            m.arrowType = arrow4cxx::kArrowString;
            m.transferType = Transfer::String;
        } else {
            m.arrowType = 0;
            m.transferType = Transfer::None;
        }
        if (m.isSet) {
            DataHandler& set = m.range ? *m.range : *m.id;
            m.elements = std::make_shared<SetElements>(*this, set.GetHandle(), m.isCalendar);
        }
    }
    for (ColumnMapping& m : colMap) {
        if (!is_index_type(m.veltoType)) {
            continue;
        }
        const auto found = std::ranges::find(indexNames, m.idName);
        if (found == indexNames.end()) {
            throw velto_gateway::Error(
                ErrorKind::RefusedValue,
                "Index " + utf8(m.idName) + " is not in the index domain of the identifiers");
        }
        m.domainPosition = static_cast<int>(found - indexNames.begin());
    }
    indexMap.clear();
    idMap.clear();
    for (std::size_t i = 0; i < colMap.size(); ++i) {
        (is_index_type(colMap[i].veltoType) ? indexMap : idMap).push_back(static_cast<int>(i));
    }
}

// ---- Identifiers into rows ---------------------------------------------------------------------

namespace table_engine {

void refuseValueless(const std::wstring& name, int type, bool writing) {
    if (is_set_type(type)) {
        throw velto_gateway::Error(
            ErrorKind::RefusedValue,
            "Identifier " + utf8(name) + " is a set: its elements are " +
                (writing ? "written with add_set_values" : "read with get_set_values"));
    }
    throw velto_gateway::Error(
        ErrorKind::RefusedValue,
        "Identifier " + utf8(name) + " has no values to " + (writing ? "write" : "read"));
}

MappedColumns mapForReading(VeltoAPI& api, std::vector<std::wstring> names) {
    MappedColumns columns;
    api.getSharedIndexDomain(names, columns.indexNames);
    for (auto index = columns.indexNames.rbegin(); index != columns.indexNames.rend(); ++index) {
        if (std::ranges::find(names, *index) == names.end()) {
            names.insert(names.begin(), *index);
        }
    }
    columns.identifierNames = names;
    api.createColumnMapping(columns.identifierNames, columns.indexNames, columns.colMap,
                            columns.indexMap, columns.idMap);
    for (const int q : columns.idMap) {
        const ColumnMapping& m = columns.colMap[q];
        if (m.transferType == Transfer::None) {
            refuseValueless(m.idName, m.veltoType, false);
        }
    }
    return columns;
}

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
            throw velto_gateway::Error(ErrorKind::RefusedValue,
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
            throw_handler_error(*m->id);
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
void reserveRows(VeltoAPI& api, MappedColumns& columns) {
    int64_t rows = 0;
    for (const int q : columns.idMap) {
        rows = std::max<int64_t>(rows, api.get_identifier_size(columns.colMap[q].id->GetHandle()));
    }
    for (ColumnMapping& m : columns.colMap) {
        if (m.colWriter && m.colWriter->reserve(rows) != 1) {
            throw velto_gateway::Error(ErrorKind::Runtime,
                                       "Cannot make room for " + std::to_string(rows) +
                                           " rows in column " + m.colWriter->name + ": " +
                                           m.colWriter->getLastError());
        }
    }
}

}  // namespace

std::shared_ptr<arrow::Table> readTable(VeltoAPI& api, const std::vector<std::wstring>& names) {
    MappedColumns columns = mapForReading(api, names);
    arrow4cxx::ArrowTable table;
    int colno = 0;
    for (ColumnMapping& m : columns.colMap) {
        if (m.arrowType == 0) {
            continue;
        }
        arrow4cxx::ColumnInfo info{colno++, m.veltoType, m.arrowType, utf8(m.colName)};
        m.colWriter = table.getWritableColumn(info, arrow4cxx::ArrowValue());
    }
    reserveRows(api, columns);
    ArrowRowSink sink(columns);
    const int rows = readRows(columns, sink);
    table.FinishTable(rows);
    return table.getTable();
}

}  // namespace table_engine

// ---- A table into identifiers ------------------------------------------------------------------

namespace {

// Whether the cells of a column (its Velto type code) can feed the mapping.
bool column_feeds(const ColumnMapping& m) {
    using namespace arrow4cxx;
    const int cell = m.cellType;
    switch (m.transferType) {
        case Transfer::Double:
        case Transfer::Int:
            return cell == kVeltoDouble || cell == kVeltoInteger;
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

// Refuses columns that cannot be written before any row is read.
void check_columns(const arrow::Table& table, MappedColumns& columns) {
    std::vector<bool> seen(columns.indexNames.size(), false);
    for (const int j : columns.indexMap) {
        const ColumnMapping& m = columns.colMap[j];
        if (seen[static_cast<std::size_t>(m.domainPosition)]) {
            throw velto_gateway::Error(ErrorKind::RefusedValue,
                                       "Index " + utf8(m.idName) + " has more than one column");
        }
        seen[static_cast<std::size_t>(m.domainPosition)] = true;
    }
    for (std::size_t i = 0; i < columns.colMap.size(); ++i) {
        const ColumnMapping& m = columns.colMap[i];
        if (m.transferType == Transfer::None) {
            refuseValueless(m.idName, m.veltoType, true);
        }
        if (!m.colReader || !column_feeds(m)) {
            throw velto_gateway::Error(ErrorKind::RefusedValue,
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
        throw velto_gateway::Error(ErrorKind::RefusedValue,
                                   "Column " + utf8(m.colName) + " holds a text of " +
                                       std::to_string(longest) + " bytes: at most " +
                                       std::to_string(VeltoMaxStringSize - 1) + " can be written");
    }
    return static_cast<int>(longest);
}

}  // namespace

namespace table_engine {

namespace {

// The writing half of writeTable, once every cell is checked and every tuple resolved (new
// elements as placeholders). The first refusal raises.
void writeRows(VeltoAPI& api, MappedColumns& columns, std::vector<int>& tuples, int rows,
               bool update, bool checking, WriteUndo& undo) {
    const std::size_t dims = columns.indexNames.size();
    if (!update) {
        for (std::size_t v = 0; v < columns.idMap.size(); ++v) {
            undo.touch(v);
            api.handle_error(columns.colMap[columns.idMap[v]].id->Empty());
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
            throw_handler_error(handler);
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
            undo.touch(v);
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

void writeTable(VeltoAPI& api, const std::shared_ptr<arrow::Table>& table,
                const std::vector<std::wstring>& identifierNames, bool update, bool checking) {
    MappedColumns columns;
    columns.identifierNames = identifierNames;
    api.createColumnMapping(columns.identifierNames, columns.indexNames, columns.colMap,
                            columns.indexMap, columns.idMap);
    arrow4cxx::ArrowTable adapter;
    adapter.setTable(table);
    adapter.setSchema(table->schema());
    const std::vector<arrow4cxx::ColumnInfo> infos = adapter.getColumnInfos();
    for (std::size_t i = 0; i < columns.colMap.size(); ++i) {
        columns.colMap[i].cellType = infos[i].veltoType;
        columns.colMap[i].colReader = adapter.getReadableColumn(static_cast<int>(i));
    }
    check_columns(*table, columns);
    if (table->num_rows() > INT_MAX) {
        throw velto_gateway::Error(ErrorKind::RefusedValue,
                                   "Table of " + std::to_string(table->num_rows()) +
                                       " rows: at most " + std::to_string(INT_MAX) +
                                       " can be written");
    }
    const int rows = static_cast<int>(table->num_rows());
    const std::size_t dims = columns.indexNames.size();

    // Every cell is checked and every tuple resolved before anything is written.
    std::vector<int> tuples(static_cast<std::size_t>(rows) * dims, 0);
    std::vector<std::unique_ptr<VeltoVariant>> scratch;
    for (const int q : columns.idMap) {
        scratch.push_back(std::make_unique<VeltoVariant>(columns.colMap[q].id->StorageType(),
                                                         VeltoMinStringSize, 0));
    }
    for (int row = 0; row < rows; ++row) {
        int* tuple = tuples.data() + static_cast<std::size_t>(row) * dims;
        for (const int j : columns.indexMap) {
            ColumnMapping& m = columns.colMap[j];
            const int element = m.getElementFromRow(row, checking);
            if (element == 0) {
                throw velto_gateway::Error(ErrorKind::RefusedValue,
                                           "Null or empty cell in index column " + utf8(m.colName) +
                                               " at row " + std::to_string(row));
            }
            tuple[m.domainPosition] = element;
        }
        for (std::size_t v = 0; v < columns.idMap.size(); ++v) {
            columns.colMap[columns.idMap[v]].getValueFromRow(row, *scratch[v], checking);
        }
    }
    for (const int q : columns.idMap) {
        ColumnMapping& m = columns.colMap[q];
        if (m.transferType == Transfer::String && !m.isSet) {
            const int longest = longest_text(m, rows);
            if (longest >= handler_string_size) {
                m.id = make_handler(m.idName, longest + 1);
            }
        }
    }

    // Nothing has been written so far. From here on the runtime may still refuse part-way
    // (an emptying, an element, a batch): what the write changes is kept and put back, and
    // then the refusal is raised.
    WriteUndo undo(api, columns, tuples, rows, update);
    try {
        writeRows(api, columns, tuples, rows, update, checking, undo);
    } catch (...) {
        undo.undo();
        throw;
    }
}

WriteOptions writeOptions(const py::dict& options) {
    auto flag = [&options](const char* key) {
        return options.contains(key) && options[key].cast<bool>();
    };
    return {flag("update"), flag("checking")};
}

}  // namespace table_engine

// ---- Python members ----------------------------------------------------------------------------

py::object VeltoAPI::copyVeltoToDataframe(const py::list& identifierList, const py::dict&,
                                          const py::dict&) {
    std::vector<std::wstring> names;
    for (const py::handle item : identifierList) {
        names.push_back(___convert(item.cast<std::string>()));
    }
    std::shared_ptr<arrow::Table> table = readTable(*this, names);
    ensure_pyarrow();
    return py::reinterpret_steal<py::object>(arrow::py::wrap_table(table));
}

py::object VeltoAPI::get_values_dataframe_arrow(const std::wstring& current_identifier_name,
                                                const std::vector<std::wstring>&) {
    py::list names;
    names.append(py::cast(current_identifier_name));
    return copyVeltoToDataframe(names, py::dict(), py::dict());
}

namespace {

void write_python_table(VeltoAPI& api, const std::shared_ptr<arrow::Table>& table,
                        const py::dict& mapping, const py::dict& options) {
    const WriteOptions given = writeOptions(options);
    std::vector<std::wstring> names;
    for (const std::shared_ptr<arrow::Field>& field : table->schema()->fields()) {
        const py::str column(field->name());
        names.push_back(___convert(mapping.contains(column) ? mapping[column].cast<std::string>()
                                                            : field->name()));
    }
    writeTable(api, table, names, given.update, given.checking);
}

}  // namespace

void VeltoAPI::copyDataframeToVelto(const py::object& data, const py::dict& mapping,
                                    const py::dict& options) {
    write_python_table(*this, unwrap_checked_table(data), mapping, options);
}

void VeltoAPI::add_values_dataframe_arrow(const std::wstring& current_identifier_name,
                                          const py::object& data, py::dict& options) {
    const std::shared_ptr<arrow::Table> table = unwrap_checked_table(data);
    const std::string name = ___convert(current_identifier_name);
    if (table->schema()->GetAllFieldIndices(name).empty()) {
        throw velto_gateway::Error(ErrorKind::RefusedValue,
                                   "Identifier " + name + " not present in dataframe");
    }
    write_python_table(*this, table, py::dict(), options);
}

void VeltoAPI::multi_add_values_dataframe_arrow(const py::object& data, py::dict& options) {
    write_python_table(*this, unwrap_checked_table(data), py::dict(), options);
}
