#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include <arrow/type_fwd.h>

#include "arrow4cxx/IArrowTable.h"

namespace arrow4cxx {

// Collects the values of one output column in an Arrow builder. Values are appended with the
// number of their row, in ascending order; skipped rows are filled with nulls, or with the
// column's default in the classes that have one (the "WD" classes).
class WritableColumn {
public:
    WritableColumn(const std::string& name, int colno, int type);
    WritableColumn(const WritableColumn&) = delete;
    WritableColumn& operator=(const WritableColumn&) = delete;
    virtual ~WritableColumn() = default;

    // Fills the column up to `row` entries; `row` must be above pos.
    virtual int finish(int row) = 0;
    virtual int append(int row, int i);
    virtual int append(int row, bool b);
    virtual int append(int row, double d);
    virtual int append(int row, const std::string& s);
    virtual int append(int row, const tm& c);
    virtual std::string getLastError() const { return m_LastErrorMsg; }
    virtual int num_rows() const { return pos; }
    // Makes room for `rows` entries in all and, in a text column, `textBytes` bytes of text,
    // so that a caller knowing the sizes has the builder allocate once instead of copying
    // itself while it grows (up to twice the column at the peak). 1, or 0 and a message.
    int reserve(int64_t rows, int64_t textBytes = 0);
    // The builder holding the entries; ArrowTable::FinishTable turns it into an array.
    virtual arrow::ArrayBuilder& builder() = 0;

    // A string literal would otherwise be taken as a bool.
    int append(int row, const char* s) = delete;

    int pos = -1;  // last row covered; the number of entries after finish
    int type;      // Arrow type code of the column
    int colno;     // position in the output table
    std::string name;

protected:
    int refuse(std::string message);

    std::string m_LastErrorMsg;
};

// Seconds since 1970-01-01 UTC of a broken-down time in the C library's convention (tm_year
// counts from 1900, tm_mon from 0); out-of-range fields are normalised.
time_t arrow4cxx_mktime64(tm* t);

// Milliseconds (factor 1000) or other units since 1970-01-01 UTC of a broken-down time whose
// tm_year is the calendar year and tm_mon runs 1 to 12; out-of-range fields are normalised.
int64_t getTimestampFromTM(const tm& c, int64_t factor);

// A column over a builder of type BuilderT whose entries are values of type ValueT.
template <typename BuilderT, typename ValueT, bool HasDefault>
class BuilderColumn : public WritableColumn {
public:
    int finish(int row) override;
    arrow::ArrayBuilder& builder() override;

    std::shared_ptr<BuilderT> m_array;
    // Written into skipped rows when the column has a default.
    [[no_unique_address]] std::conditional_t<HasDefault, ValueT, std::monostate> def{};

protected:
    BuilderColumn(const std::string& name, int colno, int type,
                  const std::shared_ptr<arrow::DataType>& dataType);

    // Fills the rows before `row`, then appends `value` as row `row`.
    int put(int row, const ValueT& value);

private:
    arrow::Status writedefault(int row);
    arrow::Status appendValue(const ValueT& value);
    int report(const arrow::Status& status);
};

// A column that answers the one append overload taking InputT.
template <typename BuilderT, typename InputT, int TypeCode, bool HasDefault>
class WritableScalarColumn final
    : public BuilderColumn<BuilderT, std::remove_cvref_t<InputT>, HasDefault> {
public:
    WritableScalarColumn(const std::string& name, int colno) requires(!HasDefault);
    WritableScalarColumn(const std::string& name, int colno, ArrowValue av) requires(HasDefault);

    using WritableColumn::append;
    int append(int row, InputT value) override;
};

template <bool HasDefault>
class WritableTimestampColumn final
    : public BuilderColumn<arrow::TimestampBuilder, int64_t, HasDefault> {
public:
    WritableTimestampColumn(const std::string& name, int colno,
                            arrow::TimeUnit::type unit) requires(!HasDefault);
    WritableTimestampColumn(const std::string& name, int colno, arrow::TimeUnit::type unit,
                            ArrowValue av) requires(HasDefault);

    using WritableColumn::append;
    int append(int row, const tm& c) override;

    const long long mulfactor;
    std::shared_ptr<arrow::TimestampType> tst_tu;
};

// Both date kinds are written as date64: milliseconds since 1970-01-01 UTC.
class WritableColumnDate64 final : public BuilderColumn<arrow::Date64Builder, int64_t, false> {
public:
    WritableColumnDate64(const std::string& name, int colno);

    using WritableColumn::append;
    int append(int row, const tm& c) override;
    // d is seconds since 1970-01-01 UTC, rounded to a whole second.
    int append(int row, double d) override;
};

// One line per plain class: name, builder, the append overload it answers, its type code.
// Each also has a "WD" variant with a default value.
#define ARROW4CXX_WRITABLE_SCALAR_COLUMNS(X)                     \
    X(WritableColumnDouble, DoubleBuilder, double, kArrowDouble) \
    X(WritableColumnInt, Int32Builder, int, kArrowInt32)         \
    X(WritableColumnBool, BooleanBuilder, bool, kArrowBool)      \
    X(WritableColumnString, StringBuilder, const std::string&, kArrowString)

// The templates are instantiated once, in the adapter's library.
#define ARROW4CXX_DECLARE_SCALAR(Name, Builder, Input, Code)                                \
    using Name = WritableScalarColumn<arrow::Builder, Input, Code, false>;                  \
    using Name##WD = WritableScalarColumn<arrow::Builder, Input, Code, true>;               \
    extern template class BuilderColumn<arrow::Builder, std::remove_cvref_t<Input>, false>; \
    extern template class BuilderColumn<arrow::Builder, std::remove_cvref_t<Input>, true>;  \
    extern template class WritableScalarColumn<arrow::Builder, Input, Code, false>;         \
    extern template class WritableScalarColumn<arrow::Builder, Input, Code, true>;
ARROW4CXX_WRITABLE_SCALAR_COLUMNS(ARROW4CXX_DECLARE_SCALAR)
#undef ARROW4CXX_DECLARE_SCALAR

extern template class BuilderColumn<arrow::TimestampBuilder, int64_t, false>;
extern template class BuilderColumn<arrow::TimestampBuilder, int64_t, true>;
extern template class BuilderColumn<arrow::Date64Builder, int64_t, false>;
extern template class WritableTimestampColumn<false>;
extern template class WritableTimestampColumn<true>;

using WritableColumnTimestamp = WritableTimestampColumn<false>;
using WritableColumnTimestampWD = WritableTimestampColumn<true>;

}  // namespace arrow4cxx
