// Arbitrary Arrow tables from fuzz input: any column type (those the adapter reads and those it
// refuses), chunks of any size including empty ones, each a slice of a longer array so that
// offsets are exercised, and nulls anywhere. Cells are raw bits (NaN, infinities, invalid
// UTF-8) or, as often, values near the given words and dates, so that a model finds them.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <arrow/api.h>

#include <cstring>
#include <string>
#include <vector>

namespace veltopy_fuzz {

// Built on first use and then shared. Fuzz input selects a type by its index here, so adding,
// removing or moving an entry changes which table a saved input produces.
inline const std::vector<std::shared_ptr<arrow::DataType>>& columnTypes() {
    using arrow::TimeUnit;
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

// Turns fuzz bytes into types and columns. Every draw consumes from the one provider, so the same
// input gives the same table only while the calls and the draws inside them keep their order.
class TableMaker {
public:
    // words: texts that text cells take half of the time (element names of a model).
    TableMaker(FuzzedDataProvider& in, std::vector<std::string> words = {})
        : m_in(in), m_words(std::move(words)) {}

    std::shared_ptr<arrow::DataType> type() {
        const auto& types = columnTypes();
        // The range is inclusive at both ends, hence size() - 1.
        return types[m_in.ConsumeIntegralInRange<size_t>(0, types.size() - 1)];
    }

    // Builds a column of exactly the given number of rows, split at random, or returns null if
    // Arrow cannot build an array of the type. Callers must check for null.
    std::shared_ptr<arrow::ChunkedArray> column(const std::shared_ptr<arrow::DataType>& type,
                                                int64_t rows) {
        arrow::ArrayVector chunks;
        int64_t left = rows;
        // Continues until all rows are placed. After that, a column with fewer than two chunks may
        // still gain empty ones, so a column of 0 rows can have no chunk, one or two.
        while (left > 0 || (chunks.size() < 2 && m_in.ConsumeBool())) {
            int64_t length = m_in.ConsumeIntegralInRange<int64_t>(0, left);
            // An exhausted provider returns the lower bound, here 0, and left would never shrink.
            // Taking all remaining rows at once ends the loop.
            if (m_in.remaining_bytes() == 0) length = left;
            // Up to three extra cells on each side are built and then sliced off. With before 2,
            // length 5 and after 1, the array has 8 cells and the chunk is cells 2 to 6, with an
            // offset of 2.
            int64_t before = m_in.ConsumeIntegralInRange<int64_t>(0, 3);
            int64_t after = m_in.ConsumeIntegralInRange<int64_t>(0, 3);
            auto array = makeArray(type, before + length + after);
            if (!array) return nullptr;
            chunks.push_back(array->Slice(before, length));
            left -= length;
        }
        // The type is passed explicitly because there may be no chunk to take it from.
        return arrow::ChunkedArray::Make(std::move(chunks), type).ValueOr(nullptr);
    }

private:
    template <class T>
    T bits() {
        // Starts at zero because the provider may hand out fewer bytes than asked: with 3 left for
        // an 8-byte value, the other 5 stay zero.
        T value{};
        auto bytes = m_in.ConsumeBytes<uint8_t>(sizeof(T));
        if (!bytes.empty()) std::memcpy(&value, bytes.data(), bytes.size());
        return value;
    }

    // 2024-01-01 00:00 UTC and one day, in the unit of the type; 0 and 1 for plain numbers.
    static std::pair<double, double> anchor(const arrow::DataType& type) {
        // Day counts come out whole: 1704067200 / 86400 is 19723, the DATE32 value of that day.
        constexpr double seconds = 1704067200, day = 86400;
        switch (type.id()) {
            case arrow::Type::DATE32:
                return {seconds / day, 1};
            case arrow::Type::DATE64:
                return {seconds * 1000, day * 1000};
            case arrow::Type::TIMESTAMP: {
                double unit = 1;
                switch (static_cast<const arrow::TimestampType&>(type).unit()) {
                    case arrow::TimeUnit::MILLI:
                        unit = 1e3;
                        break;
                    case arrow::TimeUnit::MICRO:
                        unit = 1e6;
                        break;
                    case arrow::TimeUnit::NANO:
                        unit = 1e9;
                        break;
                    default:
                        break;
                }
                // In nanoseconds the base is about 1.7e18, which still fits int64 and is exactly
                // representable as a double, so whole days stay exact.
                return {seconds * unit, day * unit};
            }
            default:
                return {0, 1};
        }
    }

    // Fills n cells of any type with a numeric C representation. ArrowT must match the builder's
    // real type because the cast is unchecked; dates and timestamps differ from plain integers
    // only through their anchor.
    template <class ArrowT>
    void numbers(arrow::ArrayBuilder& builder, int64_t n) {
        using C = typename ArrowT::c_type;
        auto& typed = static_cast<arrow::NumericBuilder<ArrowT>&>(builder);
        auto [base, step] = anchor(*typed.type());
        for (int64_t row = 0; row < n; ++row) {
            // One draw in four gives a null, one gives raw bits, and the other two give a value
            // near the anchor.
            switch (m_in.ConsumeIntegralInRange<int>(0, 3)) {
                case 0:
                    (void)typed.AppendNull();
                    break;
                case 1:
                    (void)typed.Append(bits<C>());
                    break;
                // Yields base - step to base + 4 * step: -1 to 4 for plain numbers, 19722 to 19727
                // for DATE32. The detour through int64_t matters for unsigned types, where
                // converting a negative double directly is undefined; this way -1 becomes 255 in a
                // uint8 cell.
                default:
                    (void)typed.Append(static_cast<C>(static_cast<int64_t>(
                        base + step * m_in.ConsumeIntegralInRange<int>(-1, 4))));
            }
        }
    }

    // Shared by the 32-bit and 64-bit offset builders, so BuilderT must be the one that belongs to
    // the type.
    template <class BuilderT>
    void texts(arrow::ArrayBuilder& builder, int64_t n) {
        auto& typed = static_cast<BuilderT&>(builder);
        for (int64_t row = 0; row < n; ++row) {
            // 0 gives a null, 1 random bytes, 2 and 3 a given word. Without words the last two
            // also give random bytes, so three cells in four are then random text.
            int choice = m_in.ConsumeIntegralInRange<int>(0, 3);
            if (choice == 0)
                (void)typed.AppendNull();
            else if (choice == 1 || m_words.empty())
                (void)typed.Append(m_in.ConsumeRandomLengthString(24));  // any bytes
            else
                (void)typed.Append(
                    m_words[m_in.ConsumeIntegralInRange<size_t>(0, m_words.size() - 1)]);
        }
    }

    // Builds n cells of the type, or returns null when Arrow fails. The appends ignore their
    // status, so the array's length equals n only if each of them succeeds.
    std::shared_ptr<arrow::Array> makeArray(const std::shared_ptr<arrow::DataType>& type,
                                            int64_t n) {
        std::unique_ptr<arrow::ArrayBuilder> builder;
        if (!arrow::MakeBuilder(type).Value(&builder).ok()) return nullptr;
        switch (type->id()) {
            case arrow::Type::BOOL: {
                auto& typed = static_cast<arrow::BooleanBuilder&>(*builder);
                // The first draw decides on null, and a second is consumed only for a cell that
                // has a value.
                for (int64_t row = 0; row < n; ++row)
                    (void)(m_in.ConsumeBool() ? typed.AppendNull()
                                              : typed.Append(m_in.ConsumeBool()));
                break;
            }
            case arrow::Type::INT8:
                numbers<arrow::Int8Type>(*builder, n);
                break;
            case arrow::Type::INT16:
                numbers<arrow::Int16Type>(*builder, n);
                break;
            case arrow::Type::INT32:
                numbers<arrow::Int32Type>(*builder, n);
                break;
            case arrow::Type::INT64:
                numbers<arrow::Int64Type>(*builder, n);
                break;
            case arrow::Type::UINT8:
                numbers<arrow::UInt8Type>(*builder, n);
                break;
            case arrow::Type::UINT16:
                numbers<arrow::UInt16Type>(*builder, n);
                break;
            case arrow::Type::UINT32:
                numbers<arrow::UInt32Type>(*builder, n);
                break;
            case arrow::Type::UINT64:
                numbers<arrow::UInt64Type>(*builder, n);
                break;
            case arrow::Type::FLOAT:
                numbers<arrow::FloatType>(*builder, n);
                break;
            case arrow::Type::DOUBLE:
                numbers<arrow::DoubleType>(*builder, n);
                break;
            case arrow::Type::DATE32:
                numbers<arrow::Date32Type>(*builder, n);
                break;
            case arrow::Type::DATE64:
                numbers<arrow::Date64Type>(*builder, n);
                break;
            // The builder was made from the full type, so its unit and time zone are kept, and
            // anchor() reads the unit back from it.
            case arrow::Type::TIMESTAMP:
                numbers<arrow::TimestampType>(*builder, n);
                break;
            case arrow::Type::STRING:
                texts<arrow::StringBuilder>(*builder, n);
                break;
            case arrow::Type::LARGE_STRING:
                texts<arrow::LargeStringBuilder>(*builder, n);
                break;
            case arrow::Type::DECIMAL128: {
                auto& typed = static_cast<arrow::Decimal128Builder&>(*builder);
                for (int64_t row = 0; row < n; ++row) {
                    if (m_in.ConsumeBool()) {
                        (void)typed.AppendNull();
                    } else {
                        // Drawn in its own statement because the evaluation order of function
                        // arguments is unspecified. With both draws in the call, the halves could
                        // swap between compilers and one input would mean different tables. The
                        // raw 128 bits may also exceed the declared precision, such as the 6
                        // digits of decimal128(6, -4).
                        int64_t high = bits<int64_t>();
                        (void)typed.Append(arrow::Decimal128(high, bits<uint64_t>()));
                    }
                }
                break;
            }
            // arrow::null() ends up here as well, and an array of nulls is the only content it can
            // have. No fuzz input is consumed for these cells.
            default:
                // Types the adapter refuses whatever they hold.
                return arrow::MakeArrayOfNull(type, n).ValueOr(nullptr);
        }
        std::shared_ptr<arrow::Array> array;
        if (!builder->Finish(&array).ok()) return nullptr;
        return array;
    }

    // Held by reference, so the provider must outlive this object, and draws made elsewhere from
    // it shift what comes next here.
    FuzzedDataProvider& m_in;
    std::vector<std::string> m_words;
};

}  // namespace veltopy_fuzz
