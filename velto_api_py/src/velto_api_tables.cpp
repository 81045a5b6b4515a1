// Whole identifiers as Arrow tables: the Python side of the table engines (unwrapping and
// wrapping pyarrow tables, options, column names).
#include <algorithm>
#include <optional>
#include <stdexcept>

#include <arrow/array.h>
#include <arrow/c/bridge.h>
#include <arrow/python/pyarrow.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <arrow/util/align_util.h>
#include <arrow/util/utf8.h>
#include <velto-api-wrapper/VeltoFactory.h>
#include <velto_engines/TableEngine.h>

#include "velto_api_py/arrow_errors.h"
#include "velto_api_py/exceptions.h"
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

// Whether a utf8 chunk passes what full validation asks of it, in two tight passes: offsets
// rising within the data, and the data valid UTF-8 with no value starting inside a character
// (then every value is valid on its own). Validating value by value costs several times more
// on a column of short names. False says only that the full validation must decide.
template <typename Offset>
bool texts_sound(const arrow::ArrayData& data) {
    const int64_t n = data.length;
    if (n == 0) {
        return true;
    }
    const Offset* offsets = data.GetValues<Offset>(1);
    const std::shared_ptr<arrow::Buffer>& chars = data.buffers[2];
    const int64_t size = chars ? chars->size() : 0;
    const Offset first = offsets[0];
    const Offset last = offsets[n];
    if (first < 0 || last > size) {
        return false;
    }
    bool rising = true;
    for (int64_t i = 0; i < n; ++i) {
        rising &= offsets[i] <= offsets[i + 1];
    }
    if (!rising ||
        (last > first && !arrow::util::ValidateUTF8(chars->data() + first, last - first))) {
        return false;
    }
    bool starts = true;
    for (int64_t i = 0; i < n; ++i) {
        starts &= offsets[i] == last || (chars->data()[offsets[i]] & 0xC0) != 0x80;
    }
    return starts;
}

arrow::Status validate_chunk(const arrow::Array& chunk);

// Whether a dictionary-encoded chunk without nulls over int32 codes is sound: its dictionary
// validated, every code within it (one tight pass for the smallest and largest).
bool codes_sound(const arrow::Array& chunk) {
    const auto& coded = static_cast<const arrow::DictionaryArray&>(chunk);
    if (coded.null_count() != 0 || coded.indices()->type_id() != arrow::Type::INT32 ||
        !validate_chunk(*coded.dictionary()).ok()) {
        return false;
    }
    const int32_t* codes = coded.indices()->data()->GetValues<int32_t>(1);
    int32_t low = 0;
    int32_t high = 0;
    for (int64_t i = 0; i < coded.length(); ++i) {
        low = std::min(low, codes[i]);
        high = std::max(high, codes[i]);
    }
    return low >= 0 && (coded.length() == 0 || high < coded.dictionary()->length());
}

// Validates a chunk as fully as Arrow's full validation, and accepts what it accepts: texts
// and codes by the tight checks above, anything else (or what those leave undecided) by it.
arrow::Status validate_chunk(const arrow::Array& chunk) {
    ARROW_RETURN_NOT_OK(chunk.Validate());
    switch (chunk.type_id()) {
        case arrow::Type::STRING:
            if (texts_sound<int32_t>(*chunk.data())) {
                return arrow::Status::OK();
            }
            break;
        case arrow::Type::LARGE_STRING:
            if (texts_sound<int64_t>(*chunk.data())) {
                return arrow::Status::OK();
            }
            break;
        case arrow::Type::DICTIONARY:
            if (codes_sound(chunk)) {
                return arrow::Status::OK();
            }
            break;
        default:
            break;
    }
    return chunk.ValidateFull();
}

// The write reads the table's buffers in place: a table that is not sound is never read.
void validate_table(const arrow::Table& table) {
    static const bool ready = [] {
        arrow::util::InitializeUTF8();
        return true;
    }();
    (void)ready;
    throw_if_failed(table.Validate(), "Invalid Arrow table", ErrorKind::RefusedValue);
    for (int column = 0; column < table.num_columns(); ++column) {
        const arrow::ChunkedArray& chunks = *table.column(column);
        for (int chunk = 0; chunk < chunks.num_chunks(); ++chunk) {
            const arrow::Status sound = validate_chunk(*chunks.chunk(chunk));
            if (!sound.ok()) {
                throw velto_gateway::Error(ErrorKind::RefusedValue,
                                           "Invalid Arrow table: Invalid: Column " +
                                               std::to_string(column) + ": In chunk " +
                                               std::to_string(chunk) + ": " + sound.ToString());
            }
        }
    }
}

std::shared_ptr<arrow::Table> unwrap_checked_table(const py::object& data) {
    ensure_pyarrow();
    auto table = value_or_throw(arrow::py::unwrap_table(data.ptr()), "Not an Arrow table",
                                ErrorKind::RefusedValue);
    // The write reads values through typed pointers: buffers that arrived misaligned (from IPC
    // or a network transport) are copied aligned first; aligned ones are kept as they are.
    table =
        value_or_throw(arrow::util::EnsureAlignment(std::move(table), arrow::util::kValueAlignment,
                                                    arrow::default_memory_pool()),
                       "Cannot align the Arrow table", ErrorKind::RefusedValue);
    validate_table(*table);
    // The row limit is the table write's (writeTable), which every table reaches.
    return table;
}

// A pyarrow RecordBatchReader read through Python, batch by batch, so that an exception its
// source raises (Ctrl-C, the source's own error) is kept and reaches the caller as itself: the C
// stream interface would carry its message alone.
class PythonBatchReader final : public arrow::RecordBatchReader {
public:
    PythonBatchReader(py::object reader, std::shared_ptr<arrow::Schema> schema)
        : m_reader(std::move(reader)), m_schema(std::move(schema)) {}

    std::shared_ptr<arrow::Schema> schema() const override { return m_schema; }

    arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
        batch->reset();
        if (m_done) {
            return arrow::Status::OK();
        }
        py::object next;
        try {
            next = m_reader.attr("read_next_batch")();
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_StopIteration)) {
                m_done = true;
                return arrow::Status::OK();
            }
            m_failure = std::move(error);
            return arrow::Status::Cancelled("the source raised ",
                                            py::str(m_failure->type().attr("__name__")));
        }
        arrow::Result<std::shared_ptr<arrow::RecordBatch>> unwrapped =
            arrow::py::unwrap_batch(next.ptr());
        if (!unwrapped.ok()) {
            return unwrapped.status();
        }
        *batch = *std::move(unwrapped);
        return arrow::Status::OK();
    }

    // Raises the exception the source raised, if it raised one.
    void raise_failure() {
        if (m_failure) {
            m_done = true;
            py::error_already_set failure = *std::move(m_failure);
            m_failure.reset();
            throw failure;
        }
    }

private:
    py::object m_reader;
    std::shared_ptr<arrow::Schema> m_schema;
    std::optional<py::error_already_set> m_failure;
    bool m_done = false;
};

// What a write takes: a pyarrow table, or any object with __arrow_c_stream__ (a
// RecordBatchReader, for example), read batch by batch.
struct WriteInput {
    std::shared_ptr<arrow::Table> table;
    std::shared_ptr<arrow::RecordBatchReader> stream;
    // Set when the stream is a pyarrow reader read through Python.
    std::shared_ptr<PythonBatchReader> python_stream;

    const arrow::Schema& schema() const { return table ? *table->schema() : *stream->schema(); }
};

WriteInput unwrap_input(const py::object& data) {
    ensure_pyarrow();
    if (arrow::py::is_table(data.ptr()) || !py::hasattr(data, "__arrow_c_stream__")) {
        return {unwrap_checked_table(data), nullptr, nullptr};
    }
    if (py::isinstance(data, py::module_::import("pyarrow").attr("RecordBatchReader"))) {
        auto schema = value_or_throw(arrow::py::unwrap_schema(data.attr("schema").ptr()),
                                     "Not an Arrow schema", ErrorKind::RefusedValue);
        auto reader = std::make_shared<PythonBatchReader>(data, std::move(schema));
        return {nullptr, reader, reader};
    }
    const py::object capsule = data.attr("__arrow_c_stream__")();
    auto* stream =
        static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
    if (stream == nullptr) {
        throw py::error_already_set();
    }
    // Takes the stream over: the capsule is left with a released one.
    return {nullptr,
            value_or_throw(arrow::ImportRecordBatchReader(stream), "Not an Arrow stream",
                           ErrorKind::RefusedValue),
            nullptr};
}

// The names of the input's columns; one that is not UTF-8 raises UnicodeDecodeError naming it.
std::vector<std::wstring> column_names(const WriteInput& input) {
    std::vector<std::wstring> names;
    const arrow::Schema& schema = input.schema();
    for (int column = 0; column < schema.num_fields(); ++column) {
        names.push_back(decoded_utf8(schema.field(column)->name(),
                                     "the name of column " + std::to_string(column))
                            .cast<std::wstring>());
    }
    return names;
}

// Writes every column of the input into the identifier of its name.
void write_table(velto_gateway::Gateway& gateway, const WriteInput& input,
                 const WriteOptions& options) {
    const std::vector<std::wstring> names = column_names(input);
    if (input.stream) {
        try {
            velto_engines::writeStream(gateway, *input.stream, names, options.update,
                                       options.checking);
        } catch (...) {
            if (input.python_stream) {
                input.python_stream->raise_failure();
            }
            throw;
        }
    } else {
        velto_engines::writeTable(gateway, input.table, names, options.update, options.checking);
    }
}

}  // namespace

py::object VeltoAPI::get_values_dataframe_arrow(const std::wstring& current_identifier_name,
                                                const std::vector<std::wstring>&,
                                                std::optional<bool> categorical) {
    refuse_sets(current_identifier_name, false);
    std::shared_ptr<arrow::Table> table = velto_engines::readTable(
        gateway, {current_identifier_name}, categorical.value_or(categorical_reads));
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
                                               std::optional<bool> categorical) {
    refuse_sets(current_identifier_name, false);
    auto stream = std::make_unique<velto_engines::TableStream>(
        gateway, std::vector<std::wstring>{current_identifier_name},
        categorical.value_or(categorical_reads), streamBatchRows);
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
    for (const std::wstring& name : column_names(input)) {
        refuse_sets(name, true);
    }
    write_table(gateway, input, given);
}
