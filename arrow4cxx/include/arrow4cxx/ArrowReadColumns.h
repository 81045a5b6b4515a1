#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include <arrow/type_fwd.h>

namespace arrow4cxx {

// Typed row access to one column of an Arrow table. Each class answers only the getValue
// overloads that suit its Arrow type; the others return 0 and leave a message. A getValue
// returns 1 with the value, or 0 for a null or a row outside the table. A stored value that
// the delivered type cannot hold (a uint64 above the signed 64-bit range, a decimal beyond 64
// bits or with a fraction, a point in time beyond any calendar year) is neither a null nor
// wrapped: the read throws Exception naming the value, the column and the row (and leaves the
// same text in getLastError), since a caller that took it for a null would skip the cell.
class ReadableColumn {
public:
    ReadableColumn() = default;
    ReadableColumn(const ReadableColumn&) = delete;
    ReadableColumn& operator=(const ReadableColumn&) = delete;
    virtual ~ReadableColumn() = default;

    virtual int getValue(int64_t row, int64_t& i);
    virtual int getValue(int64_t row, bool& b);
    virtual int getValue(int64_t row, double& d);
    // Returns the length in bytes and points *s at the UTF-8 bytes (not zero-terminated).
    virtual int getValue(int64_t row, const char** s);
    // *c always points at the column's time record, even when nothing is read.
    virtual int getValue(int64_t row, double& ts, tm** c);
    virtual std::string getLastError() const { return m_LastErrorMsg; }

protected:
    int refuse(const char* message);

    std::string m_LastErrorMsg;
};

// Cursor over the chunks of one column. Rows are table rows; ascending reads move forward
// chunk by chunk, a row before the current chunk restarts the cursor at the first chunk.
template <typename ArrayT>
class BaseChunk {
public:
    BaseChunk(std::shared_ptr<arrow::Table> table, int colno);

    // Turns a table row into a row of the current chunk; true if that row holds a value.
    bool DetermineValidRow(int64_t& row);
    bool IsValid(int64_t& row) { return DetermineValidRow(row); }

    std::shared_ptr<arrow::Table> table;
    int colno;
    int chunkno = 0;
    std::shared_ptr<ArrayT> m_array;
    int64_t chunksize = 0;  // 0: no current chunk
    int64_t offset = 0;     // table row of the current chunk's first row

private:
    // Makes the first chunk at or after `first` with at least one row current.
    void moveTo(int first);

    // Held by the cursor: a table may hand out a new column object on every request.
    std::shared_ptr<arrow::ChunkedArray> m_column;
};

// A readable column that reads through a chunk cursor over arrays of type ArrayT.
template <typename ArrayT, typename Base = ReadableColumn>
class ReadableChunkColumn : public Base {
public:
    ReadableChunkColumn(std::shared_ptr<arrow::Table> table, int colno);

protected:
    // The current chunk if `row` (turned chunk-relative) holds a value, else null.
    const ArrayT* locate(int64_t& row);
    // Refuses the value at table row `row`: "Value <value> in column <name> at row <row>
    // <problem>", kept as the last error and thrown as Exception.
    [[noreturn]] void refuseCell(int64_t row, const std::string& value, const char* problem);

    BaseChunk<ArrayT> m_chunk;
};

// A number delivered as OutT: integers sign- or zero-extended to int64_t (a uint64 value of
// 2^63 or more is refused as out of range), floats widened to double.
template <typename ArrowT, typename OutT>
class ReadableNumberColumn final : public ReadableChunkColumn<arrow::NumericArray<ArrowT>> {
public:
    using ReadableChunkColumn<arrow::NumericArray<ArrowT>>::ReadableChunkColumn;
    using ReadableColumn::getValue;
    int getValue(int64_t row, OutT& value) override;
};

template <typename ArrayT>
class ReadableTextColumn final : public ReadableChunkColumn<ArrayT> {
public:
    using ReadableChunkColumn<ArrayT>::ReadableChunkColumn;
    using ReadableColumn::getValue;
    int getValue(int64_t row, const char** s) override;
};

class ReadableColumnBool final : public ReadableChunkColumn<arrow::BooleanArray> {
public:
    using ReadableChunkColumn::ReadableChunkColumn;
    using ReadableColumn::getValue;
    int getValue(int64_t row, bool& b) override;
};

class ReadableColumnDecimal128 final : public ReadableChunkColumn<arrow::Decimal128Array> {
public:
    ReadableColumnDecimal128(std::shared_ptr<arrow::Table> table, int colno, int scale);
    using ReadableColumn::getValue;
    // The whole number the decimal stands for, its scale applied (2.00 of scale 2 gives 2).
    // One with a fraction (1.50) or beyond 64 bits is refused.
    int getValue(int64_t row, int64_t& i) override;
    int getValue(int64_t row, double& d) override;

    const int m_scale;
};

// Base of the date and time columns: converts seconds since 1970-01-01 UTC into a broken-down
// time whose tm_year is the calendar year and tm_mon runs 1 to 12.
class ReadableColumnTM : public ReadableColumn {
public:
    // The proleptic Gregorian UTC calendar; false if the year does not fit into tm_year.
    static bool ___offtime(time_t t, long offset, tm* tp);
    bool getTMfromTimestamp(int64_t tval);

    static const unsigned short __mon_yday[2][13];

    // The fraction of a second the last value read has beyond its whole second in the time
    // record, in nanoseconds (a calendar element is a whole second: a caller tells them apart).
    int32_t nanosecond() const { return m_nanosecond; }

protected:
    tm m_tm{};
    int32_t m_nanosecond = 0;
};

// Stored value v becomes floor(v * secondsPerUnit / unitsPerSecond) whole seconds, the rest
// kept as nanosecond(); a value whose year does not fit into tm_year is refused.
template <typename ArrowT>
class ReadableTimeColumn
    : public ReadableChunkColumn<arrow::NumericArray<ArrowT>, ReadableColumnTM> {
public:
    ReadableTimeColumn(std::shared_ptr<arrow::Table> table, int colno, int64_t secondsPerUnit,
                       int64_t unitsPerSecond);
    using ReadableColumn::getValue;
    int getValue(int64_t row, double& ts, tm** c) override;

private:
    const int64_t m_secondsPerUnit;
    const int64_t m_unitsPerSecond;
};

class ReadableColumnTimestamp final : public ReadableTimeColumn<arrow::TimestampType> {
public:
    // factor: units per second of the column's time unit (timestamp_mulfactors).
    ReadableColumnTimestamp(std::shared_ptr<arrow::Table> table, int colno, int factor);

    const int64_t mulfactor;
};

class ReadableColumnDate32 final : public ReadableTimeColumn<arrow::Date32Type> {
public:
    ReadableColumnDate32(std::shared_ptr<arrow::Table> table, int colno);
};

class ReadableColumnDate64 final : public ReadableTimeColumn<arrow::Date64Type> {
public:
    ReadableColumnDate64(std::shared_ptr<arrow::Table> table, int colno);
};

// One line per number class: its name, the Arrow type it reads, the value it delivers.
#define ARROW4CXX_READABLE_NUMBER_COLUMNS(X)     \
    X(ReadableColumnInt, Int32Type, int64_t)     \
    X(ReadableColumnInt8, Int8Type, int64_t)     \
    X(ReadableColumnInt16, Int16Type, int64_t)   \
    X(ReadableColumnInt64, Int64Type, int64_t)   \
    X(ReadableColumnUInt8, UInt8Type, int64_t)   \
    X(ReadableColumnUInt16, UInt16Type, int64_t) \
    X(ReadableColumnUInt32, UInt32Type, int64_t) \
    X(ReadableColumnUInt64, UInt64Type, int64_t) \
    X(ReadableColumnDouble, DoubleType, double)  \
    X(ReadableColumnFloat, FloatType, double)

// The templates are instantiated once, in the adapter's library.
#define ARROW4CXX_DECLARE_NUMBER(Name, Arg, Out)        \
    using Name = ReadableNumberColumn<arrow::Arg, Out>; \
    extern template class ReadableNumberColumn<arrow::Arg, Out>;
ARROW4CXX_READABLE_NUMBER_COLUMNS(ARROW4CXX_DECLARE_NUMBER)
#undef ARROW4CXX_DECLARE_NUMBER

using ReadableColumnString = ReadableTextColumn<arrow::StringArray>;
using ReadableColumnLargeString = ReadableTextColumn<arrow::LargeStringArray>;
extern template class ReadableTextColumn<arrow::StringArray>;
extern template class ReadableTextColumn<arrow::LargeStringArray>;
extern template class ReadableTimeColumn<arrow::TimestampType>;
extern template class ReadableTimeColumn<arrow::Date32Type>;
extern template class ReadableTimeColumn<arrow::Date64Type>;

}  // namespace arrow4cxx
