// Arbitrary tables (any column type, chunks of any size including empty ones, sliced arrays,
// nulls anywhere) read through the adapter's readable columns. Every accessor of every column
// is asked for every row, in order and then in a jumping order: nothing may fault, a null or a
// row outside the table never reads as a value, the integers and texts read are the stored
// ones, and only a stored value the delivered type cannot hold is refused (thrown).
#include "RandomTables.h"
#include "arrow4cxx/ArrowTable.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// A read's result, or -1 if it refused its cell.
template <typename Read>
int attempt(Read read) {
    try {
        return read();
    } catch (const arrow4cxx::Exception&) {
        return -1;
    }
}

// Reads one row through every accessor and compares what is delivered with the stored cell.
void readRow(arrow4cxx::ReadableColumn& column, const arrow::ChunkedArray& stored, int64_t row) {
    std::shared_ptr<arrow::Scalar> cell;
    if (row >= 0 && row < stored.length()) cell = stored.GetScalar(row).ValueOr(nullptr);
    const bool valid = cell && cell->is_valid;
    const arrow::Type::type id = stored.type()->id();

    int64_t i = 0;
    const int integer = attempt([&] { return column.getValue(row, i); });
    if (integer != 0) check(valid);
    if (integer == -1) check(id == arrow::Type::UINT64 || id == arrow::Type::DECIMAL128);
    if (integer != 0 && id == arrow::Type::UINT64) {
        // Refused exactly when a 64-bit integer cannot hold it.
        const uint64_t value = std::static_pointer_cast<arrow::UInt64Scalar>(cell)->value;
        check((integer == -1) == (value > static_cast<uint64_t>(INT64_MAX)));
        if (integer == 1) check(static_cast<uint64_t>(i) == value);
    } else if (integer != 0 && arrow::is_integer(id)) {
        auto expected = cell->CastTo(arrow::int64());
        check(integer == 1 && expected.ok() &&
              std::static_pointer_cast<arrow::Int64Scalar>(*expected)->value == i);
    }
    bool b = false;
    if (column.getValue(row, b) == 1) check(valid);
    double d = 0;
    if (column.getValue(row, d) == 1) check(valid);
    const char* s = nullptr;
    int length = column.getValue(row, &s);
    if (length > 0) check(valid);
    if (s != nullptr) {
        check(valid && length >= 0);
        auto text = std::static_pointer_cast<arrow::BaseBinaryScalar>(cell)->view();
        check(text == std::string_view(s, static_cast<size_t>(length)));
    }
    double seconds = 0;
    tm* time = nullptr;
    const int instant = attempt([&] { return column.getValue(row, seconds, &time); });
    if (instant != 0) check(valid && time != nullptr);
    // Only seconds beyond every year a tm holds are refused: a second unit can store them.
    if (instant == -1) check(id == arrow::Type::TIMESTAMP);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    veltopy_fuzz::TableMaker maker(in);
    const int64_t rows = in.ConsumeIntegralInRange<int64_t>(0, 40);
    const int count = in.ConsumeIntegralInRange<int>(1, 4);
    arrow::FieldVector fields;
    arrow::ChunkedArrayVector columns;
    for (int col = 0; col < count; ++col) {
        auto type = maker.type();
        auto column = maker.column(type, rows);
        if (!column) return 0;
        fields.push_back(arrow::field("c" + std::to_string(col), type, in.ConsumeBool()));
        columns.push_back(std::move(column));
    }
    auto table = arrow::Table::Make(arrow::schema(fields), columns, rows);
    // Structurally sound; texts may still be invalid UTF-8, as in a table built from buffers.
    check(table->Validate().ok());

    arrow4cxx::ArrowTable adapter;
    adapter.setTable(table);
    adapter.setSchema(table->schema());
    check(adapter.num_rows() == rows);
    auto infos = adapter.getColumnInfos();
    check(static_cast<int>(infos.size()) == count);
    for (int col = 0; col < count; ++col) {
        auto column = adapter.getReadableColumn(col);
        check((column != nullptr) == (infos[col].veltoType != arrow4cxx::kVeltoUnsupported));
        if (!column) continue;
        for (int64_t row = -1; row <= rows; ++row) readRow(*column, *table->column(col), row);
        // Then a jumping order: backwards, repeated and past the end.
        while (in.remaining_bytes() > 0 && !in.ConsumeBool())
            readRow(*column, *table->column(col), in.ConsumeIntegralInRange<int64_t>(-2, rows + 2));
    }
    return 0;
}
