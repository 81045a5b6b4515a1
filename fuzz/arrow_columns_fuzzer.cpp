// Arbitrary tables (any column type, chunks of any size including empty ones, sliced arrays,
// nulls anywhere) read through the adapter's readable columns. Every accessor of every column
// is asked for every row, in order and then in a jumping order: nothing may fault, a null or a
// row outside the table never reads as a value, and the integers and texts read are the
// stored ones.
#include <fuzzer/FuzzedDataProvider.h>

#include <arrow/api.h>

#include <cstring>
#include <vector>

#include "arrow4cxx/ArrowTable.h"

namespace {

using arrow::TimeUnit;

const std::vector<std::shared_ptr<arrow::DataType>>& columnTypes() {
    static const std::vector<std::shared_ptr<arrow::DataType>> types = {
        // Read by the adapter.
        arrow::null(), arrow::boolean(), arrow::int8(), arrow::int16(), arrow::int32(),
        arrow::int64(), arrow::uint8(), arrow::uint16(), arrow::uint32(), arrow::uint64(),
        arrow::float32(), arrow::float64(), arrow::utf8(), arrow::large_utf8(), arrow::date32(),
        arrow::date64(), arrow::timestamp(TimeUnit::SECOND), arrow::timestamp(TimeUnit::MILLI),
        arrow::timestamp(TimeUnit::MICRO), arrow::timestamp(TimeUnit::NANO, "Europe/Paris"),
        arrow::decimal128(38, 0), arrow::decimal128(12, 3), arrow::decimal128(6, -4),
        arrow::decimal128(38, -30),
        // Refused by it.
        arrow::float16(), arrow::binary(), arrow::large_binary(), arrow::fixed_size_binary(3),
        arrow::list(arrow::int32()), arrow::struct_({arrow::field("x", arrow::int32())}),
        arrow::map(arrow::utf8(), arrow::int32()), arrow::dictionary(arrow::int8(), arrow::utf8()),
        arrow::decimal256(40, 2), arrow::duration(TimeUnit::SECOND),
        arrow::time32(TimeUnit::SECOND), arrow::time64(TimeUnit::NANO)};
    return types;
}

template <class T>
T bitsOf(FuzzedDataProvider& in) {
    // Raw bits, so that floats include NaN, infinities and subnormals.
    T value{};
    auto bytes = in.ConsumeBytes<uint8_t>(sizeof(T));
    if (!bytes.empty()) std::memcpy(&value, bytes.data(), bytes.size());
    return value;
}

template <class ArrowT>
void appendNumbers(arrow::ArrayBuilder& builder, FuzzedDataProvider& in, int64_t n) {
    auto& typed = static_cast<arrow::NumericBuilder<ArrowT>&>(builder);
    for (int64_t row = 0; row < n; ++row) {
        if (in.ConsumeBool())
            (void)typed.AppendNull();
        else
            (void)typed.Append(bitsOf<typename ArrowT::c_type>(in));
    }
}

template <class BuilderT>
void appendTexts(arrow::ArrayBuilder& builder, FuzzedDataProvider& in, int64_t n) {
    auto& typed = static_cast<BuilderT&>(builder);
    for (int64_t row = 0; row < n; ++row) {
        if (in.ConsumeBool())
            (void)typed.AppendNull();
        else
            (void)typed.Append(in.ConsumeRandomLengthString(24));  // any bytes, not only UTF-8
    }
}

std::shared_ptr<arrow::Array> makeArray(const std::shared_ptr<arrow::DataType>& type,
                                        FuzzedDataProvider& in, int64_t n) {
    std::unique_ptr<arrow::ArrayBuilder> builder;
    if (!arrow::MakeBuilder(type).Value(&builder).ok()) return nullptr;
    switch (type->id()) {
        case arrow::Type::BOOL: {
            auto& typed = static_cast<arrow::BooleanBuilder&>(*builder);
            for (int64_t row = 0; row < n; ++row)
                (void)(in.ConsumeBool() ? typed.AppendNull() : typed.Append(in.ConsumeBool()));
            break;
        }
        case arrow::Type::INT8:
            appendNumbers<arrow::Int8Type>(*builder, in, n);
            break;
        case arrow::Type::INT16:
            appendNumbers<arrow::Int16Type>(*builder, in, n);
            break;
        case arrow::Type::INT32:
            appendNumbers<arrow::Int32Type>(*builder, in, n);
            break;
        case arrow::Type::INT64:
            appendNumbers<arrow::Int64Type>(*builder, in, n);
            break;
        case arrow::Type::UINT8:
            appendNumbers<arrow::UInt8Type>(*builder, in, n);
            break;
        case arrow::Type::UINT16:
            appendNumbers<arrow::UInt16Type>(*builder, in, n);
            break;
        case arrow::Type::UINT32:
            appendNumbers<arrow::UInt32Type>(*builder, in, n);
            break;
        case arrow::Type::UINT64:
            appendNumbers<arrow::UInt64Type>(*builder, in, n);
            break;
        case arrow::Type::FLOAT:
            appendNumbers<arrow::FloatType>(*builder, in, n);
            break;
        case arrow::Type::DOUBLE:
            appendNumbers<arrow::DoubleType>(*builder, in, n);
            break;
        case arrow::Type::DATE32:
            appendNumbers<arrow::Date32Type>(*builder, in, n);
            break;
        case arrow::Type::DATE64:
            appendNumbers<arrow::Date64Type>(*builder, in, n);
            break;
        case arrow::Type::TIMESTAMP:
            appendNumbers<arrow::TimestampType>(*builder, in, n);
            break;
        case arrow::Type::STRING:
            appendTexts<arrow::StringBuilder>(*builder, in, n);
            break;
        case arrow::Type::LARGE_STRING:
            appendTexts<arrow::LargeStringBuilder>(*builder, in, n);
            break;
        case arrow::Type::DECIMAL128: {
            auto& typed = static_cast<arrow::Decimal128Builder&>(*builder);
            for (int64_t row = 0; row < n; ++row) {
                if (in.ConsumeBool()) {
                    (void)typed.AppendNull();
                } else {
                    int64_t high = bitsOf<int64_t>(in);
                    (void)typed.Append(arrow::Decimal128(high, bitsOf<uint64_t>(in)));
                }
            }
            break;
        }
        default:
            // The adapter refuses these types whatever they hold.
            return arrow::MakeArrayOfNull(type, n).ValueOr(nullptr);
    }
    std::shared_ptr<arrow::Array> array;
    if (!builder->Finish(&array).ok()) return nullptr;
    return array;
}

// One column of `rows` rows in chunks of random sizes (empty ones too), each a slice of a
// longer array so that offsets are exercised.
std::shared_ptr<arrow::ChunkedArray> makeColumn(const std::shared_ptr<arrow::DataType>& type,
                                                FuzzedDataProvider& in, int64_t rows) {
    arrow::ArrayVector chunks;
    int64_t left = rows;
    while (left > 0 || (chunks.size() < 2 && in.ConsumeBool())) {
        int64_t length = in.ConsumeIntegralInRange<int64_t>(0, left);
        if (in.remaining_bytes() == 0) length = left;
        int64_t before = in.ConsumeIntegralInRange<int64_t>(0, 3);
        int64_t after = in.ConsumeIntegralInRange<int64_t>(0, 3);
        auto array = makeArray(type, in, before + length + after);
        if (!array) return nullptr;
        chunks.push_back(array->Slice(before, length));
        left -= length;
    }
    return arrow::ChunkedArray::Make(std::move(chunks), type).ValueOr(nullptr);
}

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// Reads one row through every accessor and compares what is delivered with the stored cell.
void readRow(arrow4cxx::ReadableColumn& column, const arrow::ChunkedArray& stored, int64_t row) {
    std::shared_ptr<arrow::Scalar> cell;
    if (row >= 0 && row < stored.length()) cell = stored.GetScalar(row).ValueOr(nullptr);
    const bool valid = cell && cell->is_valid;

    int64_t i = 0;
    if (column.getValue(row, i) == 1) {
        check(valid);
        if (arrow::is_integer(cell->type->id()) && cell->type->id() != arrow::Type::UINT64) {
            auto expected = cell->CastTo(arrow::int64());
            check(expected.ok() &&
                  std::static_pointer_cast<arrow::Int64Scalar>(*expected)->value == i);
        }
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
    if (column.getValue(row, seconds, &time) == 1) check(valid && time != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int64_t rows = in.ConsumeIntegralInRange<int64_t>(0, 40);
    const int count = in.ConsumeIntegralInRange<int>(1, 4);
    arrow::FieldVector fields;
    arrow::ChunkedArrayVector columns;
    for (int col = 0; col < count; ++col) {
        const auto& types = columnTypes();
        auto type = types[in.ConsumeIntegralInRange<size_t>(0, types.size() - 1)];
        auto column = makeColumn(type, in, rows);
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
