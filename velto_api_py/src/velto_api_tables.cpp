// Whole identifiers as Arrow tables: the Python side of the table engines (unwrapping and
// wrapping pyarrow tables, options, column names).
#include <climits>
#include <stdexcept>

#include <arrow/c/bridge.h>
#include <arrow/python/pyarrow.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <velto-api-wrapper/VeltoFactory.h>
#include <velto_engines/TableEngine.h>

#include "velto_api_py/arrow_errors.h"
#include "velto_api_py/python_bindings.h"
#include "velto_api_py/velto_api.h"
#include "velto_api_py/write_options.h"
#include "velto_gateway/Error.h"

using velto_gateway::ErrorKind;

namespace py = pybind11;

namespace {

void ensure_pyarrow() {
    static const bool imported = [] {
        if (arrow::py::import_pyarrow() != 0) {
            throw py::error_already_set();
        }
        return true;
    }();
    (void)imported;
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

// What a write takes: a pyarrow table, or any object with __arrow_c_stream__ (a
// RecordBatchReader, for example), read batch by batch.
struct WriteInput {
    std::shared_ptr<arrow::Table> table;
    std::shared_ptr<arrow::RecordBatchReader> stream;

    const arrow::Schema& schema() const { return table ? *table->schema() : *stream->schema(); }
};

WriteInput unwrap_input(const py::object& data) {
    ensure_pyarrow();
    if (arrow::py::is_table(data.ptr()) || !py::hasattr(data, "__arrow_c_stream__")) {
        return {unwrap_checked_table(data), nullptr};
    }
    const py::object capsule = data.attr("__arrow_c_stream__")();
    auto* stream =
        static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
    if (stream == nullptr) {
        throw py::error_already_set();
    }
    // Takes the stream over: the capsule is left with a released one.
    return {nullptr, value_or_throw(arrow::ImportRecordBatchReader(stream), "Not an Arrow stream",
                                    ErrorKind::RefusedValue)};
}

// Writes every column of the input into the identifier of its name.
void write_table(velto_gateway::Gateway& gateway, const WriteInput& input,
                 const WriteOptions& options) {
    std::vector<std::wstring> names;
    const arrow::Schema& schema = input.schema();
    for (int column = 0; column < schema.num_fields(); ++column) {
        try {
            names.push_back(velto_gateway::from_utf8(schema.field(column)->name()));
        } catch (const std::range_error&) {
            throw velto_gateway::Error(
                velto_gateway::ErrorKind::RefusedValue,
                "The name of column " + std::to_string(column) + " is not valid UTF-8");
        }
    }
    if (input.stream) {
        velto_engines::writeStream(gateway, *input.stream, names, options.update, options.checking);
    } else {
        velto_engines::writeTable(gateway, input.table, names, options.update, options.checking);
    }
}

}  // namespace

py::object VeltoAPI::get_values_dataframe_arrow(const std::wstring& current_identifier_name,
                                                const std::vector<std::wstring>&,
                                                bool categorical) {
    refuse_sets(current_identifier_name, false);
    std::shared_ptr<arrow::Table> table =
        velto_engines::readTable(gateway, {current_identifier_name}, categorical);
    ensure_pyarrow();
    return py::reinterpret_steal<py::object>(arrow::py::wrap_table(table));
}

namespace {

// The batches of one stream, each read as one call of the connection (so other calls may run
// between two batches). Keeps the connection object alive; Python holds it, under the GIL.
class StreamedBatches {
public:
    StreamedBatches(VeltoAPI& api, std::unique_ptr<velto_engines::TableStream> stream)
        : m_api(api),
          m_owner(py::cast(&api, py::return_value_policy::reference)),
          m_stream(std::move(stream)) {}

    // The next batch as a pyarrow RecordBatch; None at the end.
    py::object next() {
        // A stream that failed keeps failing: a consumer asking again must not take the end of
        // the data for a complete read.
        if (m_failure) {
            std::rethrow_exception(m_failure);
        }
        std::shared_ptr<arrow::RecordBatch> batch;
        try {
            batch = m_api.gateway.call("get_values_record_batches",
                                       [this] { return m_stream->next(); });
        } catch (...) {
            m_failure = std::current_exception();
            m_stream->close();
            throw;
        }
        if (!batch) {
            return py::none();
        }
        return py::reinterpret_steal<py::object>(arrow::py::wrap_batch(batch));
    }

    const std::shared_ptr<arrow::Schema>& schema() const { return m_stream->schema(); }

private:
    VeltoAPI& m_api;
    py::object m_owner;
    std::unique_ptr<velto_engines::TableStream> m_stream;
    std::exception_ptr m_failure;
};

// Rows of a streamed batch: a few MiB a batch for a numeric identifier over two indices.
constexpr int streamBatchRows = 65536;

}  // namespace

py::object VeltoAPI::get_values_record_batches(const std::wstring& current_identifier_name,
                                               bool categorical) {
    refuse_sets(current_identifier_name, false);
    auto stream = std::make_unique<velto_engines::TableStream>(
        gateway, std::vector<std::wstring>{current_identifier_name}, categorical, streamBatchRows);
    ensure_pyarrow();
    auto batches = std::make_shared<StreamedBatches>(*this, std::move(stream));
    const py::object schema =
        py::reinterpret_steal<py::object>(arrow::py::wrap_schema(batches->schema()));
    // pyarrow's reader over a Python iterator raises a batch's Python exception as it is
    // (KeyboardInterrupt, a typed connection error); iter(f, None) calls f until None.
    const py::cpp_function next([batches] { return batches->next(); });
    const py::object iterator = py::module_::import("builtins").attr("iter")(next, py::none());
    return py::module_::import("pyarrow")
        .attr("RecordBatchReader")
        .attr("from_batches")(schema, iterator);
}

void VeltoAPI::add_values_dataframe_arrow(const std::wstring& current_identifier_name,
                                          const py::object& data, py::dict& options) {
    const WriteOptions given = parse_write_options(options, "add_values_dataframe_arrow");
    refuse_sets(current_identifier_name, true);
    const WriteInput input = unwrap_input(data);
    const std::string name = ___convert(current_identifier_name);
    if (input.schema().GetAllFieldIndices(name).empty()) {
        throw velto_gateway::Error(ErrorKind::RefusedValue,
                                   "Identifier " + name + " not present in dataframe");
    }
    write_table(gateway, input, given);
}

void VeltoAPI::multi_add_values_dataframe_arrow(const py::object& data, py::dict& options) {
    const WriteOptions given = parse_write_options(options, "multi_add_values_dataframe_arrow");
    const WriteInput input = unwrap_input(data);
    for (const auto& field : input.schema().fields()) {
        try {
            refuse_sets(velto_gateway::from_utf8(field->name()), true);
        } catch (const std::range_error&) {
            // Not a name of the model: write_table refuses it naming the column.
        }
    }
    write_table(gateway, input, given);
}
