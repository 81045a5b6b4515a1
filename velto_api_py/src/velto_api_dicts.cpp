// Whole identifiers as Python dictionaries, over the engines of the table road: reading sends
// the rows straight into a dict, writing builds an Arrow table from the dict and writes it.
#include <Python.h>
#include <datetime.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include <arrow/builder.h>
#include <arrow/table.h>
#include <velto-api-wrapper/VeltoFactory.h>
#include <velto_engines/TableEngine.h>

#include "velto_api_py/arrow_errors.h"
#include "velto_api_py/exceptions.h"
#include "velto_api_py/moments.h"
#include "velto_api_py/python_bindings.h"
#include "velto_api_py/value_accessor.h"
#include "velto_api_py/velto_api.h"
#include "velto_api_py/write_options.h"
#include "velto_gateway/Error.h"

using velto_gateway::ErrorKind;

namespace py = pybind11;
using namespace velto_engines;

namespace {

void ensure_datetime_api() {
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) {
            throw py::error_already_set();
        }
    }
}

py::object steal_checked(PyObject* object) {
    if (object == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(object);
}

py::object datetime_of(const tm& date) {
    return steal_checked(PyDateTime_FromDateAndTime(date.tm_year, date.tm_mon, date.tm_mday,
                                                    date.tm_hour, date.tm_min, date.tm_sec, 0));
}

// Python objects of the elements of one set, made once per element, not once per row.
class ElementObjects {
public:
    explicit ElementObjects(SetElements& set) : m_set(set) {}

    PyObject* get(int element) {
        const auto slot = static_cast<std::size_t>(std::max(element, 0));
        if (slot >= m_objects.size()) {
            m_objects.resize(slot + 1);
        }
        py::object& known = m_objects[slot];
        if (!known) {
            if (m_set.is_calendar()) {
                known = datetime_of(m_set.date(element));
            } else {
                const std::string& name = m_set.name(element);
                known = steal_checked(PyUnicode_DecodeUTF8(
                    name.data(), static_cast<Py_ssize_t>(name.size()), nullptr));
            }
        }
        return known.ptr();
    }

private:
    SetElements& m_set;
    std::vector<py::object> m_objects;
};

class DictRowSink : public RowSink {
public:
    explicit DictRowSink(MappedColumns& columns) {
        for (const int j : columns.indexMap) {
            m_keyItems.emplace_back(columns.colMap[j].setElements());
        }
        m_positions.reserve(columns.indexMap.size());
        for (const int j : columns.indexMap) {
            m_positions.push_back(columns.colMap[j].domainPosition);
        }
    }

    void beginRow(int, const std::vector<int>& tuple) override {
        const std::size_t n = m_keyItems.size();
        if (n == 1) {
            m_key = py::reinterpret_borrow<py::object>(m_keyItems[0].get(tuple[m_positions[0]]));
            return;
        }
        PyObject* key = PyTuple_New(static_cast<Py_ssize_t>(n));
        m_key = steal_checked(key);
        for (std::size_t j = 0; j < n; ++j) {
            PyObject* item = m_keyItems[j].get(tuple[m_positions[j]]);
            Py_INCREF(item);
            PyTuple_SET_ITEM(key, static_cast<Py_ssize_t>(j), item);
        }
    }

    void value(int, ColumnMapping& column) override {
        const VeltoVariant& record = column.id->m_value;
        py::object value;
        switch (column.veltoType) {
            case velto_codes::NumericParameter:
            case velto_codes::Variable:
                value = steal_checked(PyFloat_FromDouble(record.asDouble()));
                break;
            case velto_codes::ElementParameter:
                value = py::reinterpret_borrow<py::object>(values(column).get(record.asInt()));
                break;
            case velto_codes::StringParameter: {
                const wchar_t* text = record.asString();
                value = steal_checked(PyUnicode_FromWideChar(text != nullptr ? text : L"", -1));
                break;
            }
            default:
                value = py::none();
        }
        if (PyDict_SetItem(m_result.ptr(), m_key.ptr(), value.ptr()) != 0) {
            throw py::error_already_set();
        }
    }

    py::dict result() { return m_result; }

private:
    ElementObjects& values(ColumnMapping& column) {
        if (!m_values) {
            m_values = std::make_unique<ElementObjects>(column.setElements());
        }
        return *m_values;
    }

    std::vector<ElementObjects> m_keyItems;
    std::vector<int> m_positions;
    std::unique_ptr<ElementObjects> m_values;  // element-valued identifiers: the range's names
    py::object m_key = py::tuple();
    py::dict m_result;
};

// ---- A dictionary into a table ---------------------------------------------------------------

std::string repr(PyObject* object) {
    return py::repr(py::handle(object)).cast<std::string>();
}

// One column of the table under construction. Its kind is set by the first cell that is not
// None; later cells of another kind are refused, but for a calendar's column, where element
// names and moments may mix: the moments then go as texts of the moment (UTC), which the
// calendar reads as it reads a moment.
class DictColumn {
public:
    enum class Kind { Unknown, Text, Time, Integer, Real };

    // numbers: whether cells may be numbers; reals: whether every number is taken as a double,
    // as float() converts it (the column of a double identifier); empty: the kind of a column
    // without any cell that tells (no entries, or only None).
    // storage: the value column's identifier's, whose rule refuses numbers beyond the cells.
    DictColumn(std::string name, bool numbers, Kind empty, bool reals = false,
               bool calendar = false, VeltoStorageType storage = VeltoStorageType::Double)
        : m_name(std::move(name)),
          m_numbers(numbers),
          m_reals(reals),
          m_calendar(calendar),
          m_empty(empty),
          m_storage(storage) {}

    // The kind a cell asks for; throws for a cell this column cannot hold.
    Kind kindOf(PyObject* cell, PyObject* key) const {
        if (PyUnicode_Check(cell)) return Kind::Text;
        // bytes are UTF-8 text, as the table road reads its text cells.
        if (PyBytes_Check(cell)) {
            decoded_utf8(std::string_view(PyBytes_AS_STRING(cell),
                                          static_cast<std::size_t>(PyBytes_GET_SIZE(cell))),
                         repr(cell) + " of entry " + repr(key) + " for column " + m_name);
            return Kind::Text;
        }
        if (m_numbers && PyLong_Check(cell)) return m_reals ? Kind::Real : Kind::Integer;
        if (m_numbers && PyFloat_Check(cell)) return Kind::Real;
        if (moment_of(cell)) return Kind::Time;
        if (m_numbers && PyNumber_Check(cell)) return Kind::Real;
        throw velto_gateway::Error(
            ErrorKind::RefusedValue,
            "Cannot use " + repr(cell) + " of entry " + repr(key) + " for column " + m_name);
    }

    void note(PyObject* cell, PyObject* key) {
        if (cell == Py_None) return;
        const Kind kind = kindOf(cell, key);
        if (kind == Kind::Time) {
            noteTime(*moment_of(cell), key);
        }
        if (m_kind == Kind::Unknown || m_kind == kind) {
            m_kind = kind;
        } else if ((m_kind == Kind::Integer && kind == Kind::Real) ||
                   (m_kind == Kind::Real && kind == Kind::Integer)) {
            m_kind = Kind::Real;
        } else if (m_calendar && (m_kind == Kind::Text || m_kind == Kind::Time) &&
                   (kind == Kind::Text || kind == Kind::Time)) {
            m_kind = Kind::Text;
        } else {
            throw velto_gateway::Error(
                ErrorKind::RefusedValue,
                "Entry " + repr(key) + " mixes kinds in column " + m_name + ": " + repr(cell));
        }
    }

    void start(int64_t rows) {
        switch (m_kind) {
            case Kind::Text:
                m_builder = std::make_unique<arrow::StringBuilder>();
                break;
            case Kind::Time:
                m_builder = std::make_unique<arrow::TimestampBuilder>(
                    arrow::timestamp(m_fine ? arrow::TimeUnit::NANO : arrow::TimeUnit::MICRO),
                    arrow::default_memory_pool());
                break;
            case Kind::Integer:
                m_builder = std::make_unique<arrow::Int64Builder>();
                break;
            case Kind::Real:
                m_builder = std::make_unique<arrow::DoubleBuilder>();
                break;
            case Kind::Unknown:
                // No cell to tell: a column of the kind the identifier takes.
                m_kind = m_empty;
                return start(rows);
        }
        throw_if_failed(m_builder->Reserve(rows), "Cannot build column " + m_name);
    }

    void append(PyObject* cell, PyObject* key) {
        arrow::Status status;
        if (cell == Py_None) {
            status = m_builder->AppendNull();
        } else {
            switch (m_kind) {
                case Kind::Text: {
                    if (PyBytes_Check(cell)) {  // UTF-8, as note() found
                        status = static_cast<arrow::StringBuilder&>(*m_builder)
                                     .Append(PyBytes_AS_STRING(cell),
                                             static_cast<int32_t>(PyBytes_GET_SIZE(cell)));
                        break;
                    }
                    if (!PyUnicode_Check(cell)) {
                        // A moment among a calendar's element names (note() let no other in).
                        const std::string text = velto_engines::moment_text(*moment_of(cell));
                        status = static_cast<arrow::StringBuilder&>(*m_builder).Append(text);
                        break;
                    }
                    Py_ssize_t size = 0;
                    const char* bytes = PyUnicode_AsUTF8AndSize(cell, &size);
                    if (bytes == nullptr) throw py::error_already_set();
                    status = static_cast<arrow::StringBuilder&>(*m_builder)
                                 .Append(bytes, static_cast<int32_t>(size));
                    break;
                }
                case Kind::Time:
                    status = static_cast<arrow::TimestampBuilder&>(*m_builder)
                                 .Append(timeCell(*moment_of(cell)));
                    break;
                case Kind::Integer: {
                    int overflow = 0;
                    const long long whole = PyLong_AsLongLongAndOverflow(cell, &overflow);
                    if (overflow != 0) {
                        refuse_huge(cell, key);
                    }
                    status = static_cast<arrow::Int64Builder&>(*m_builder).Append(whole);
                    break;
                }
                default: {
                    // float()'s conversion: an int is rounded to the nearest double.
                    const double real = PyFloat_AsDouble(cell);
                    if (real == -1.0 && PyErr_Occurred()) {
                        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
                            throw py::error_already_set();
                        }
                        PyErr_Clear();
                        refuse_huge(cell, key);
                    }
                    status = static_cast<arrow::DoubleBuilder&>(*m_builder).Append(real);
                }
            }
        }
        throw_if_failed(status, "Cannot build column " + m_name);
    }

    std::shared_ptr<arrow::Array> finish() {
        return value_or_throw(m_builder->Finish(), "Cannot build column " + m_name);
    }

    const std::string& name() const { return m_name; }

private:
    // A number beyond what the column's cells hold (64 bits, a double), refused by the rule
    // for numbers as the identifier's storage takes it.
    [[noreturn]] void refuse_huge(PyObject* cell, PyObject* key) const {
        const std::optional<velto_engines::Number> number = python_number(cell);
        const double sign = PyObject_RichCompareBool(cell, py::int_(0).ptr(), Py_LT) == 1 ? -1 : 1;
        const velto_engines::NumberFit fit = velto_engines::fit_number(
            m_storage, number && number->kind == velto_engines::Number::Kind::Huge
                           ? *number
                           : velto_engines::Number::of_huge(sign * HUGE_VAL));
        PyErr_Clear();
        throw velto_gateway::Error(
            fit.fits ? ErrorKind::OutOfRange : fit.kind,
            "Value " + repr(cell) + " of entry " + repr(key) + " in column " + m_name + " " +
                (fit.fits ? "is beyond the range of a double"
                          : velto_engines::problem_text(fit.problem, m_name)));
    }

    // Times go in microseconds, as Python keeps them, or in nanoseconds when a moment has a
    // finer fraction (pandas' Timestamp, numpy.datetime64), so that the table road sees every
    // fraction and refuses it by the calendar's rule. A column that would need both, or a time
    // beyond even microseconds, holds no calendar element: refused where it is seen.
    void noteTime(const velto_engines::Moment& moment, PyObject* key) {
        constexpr int64_t nano_limit = INT64_MAX / 1000000000 - 1;
        constexpr int64_t micro_limit = INT64_MAX / 1000000 - 1;
        m_fine = m_fine || moment.nanosecond % 1000 != 0;
        m_wide = m_wide || moment.seconds < -nano_limit || moment.seconds > nano_limit;
        if ((m_fine && m_wide) || moment.seconds < -micro_limit || moment.seconds > micro_limit) {
            throw velto_gateway::Error(ErrorKind::UnknownElement,
                                       "Date " + velto_engines::moment_text(moment) + " of entry " +
                                           repr(key) + " for column " + m_name +
                                           " is in no calendar");
        }
    }

    int64_t timeCell(const velto_engines::Moment& moment) const {
        return m_fine ? moment.seconds * 1000000000 + moment.nanosecond
                      : moment.seconds * 1000000 + moment.nanosecond / 1000;
    }

    std::string m_name;
    bool m_numbers;
    bool m_reals;
    bool m_calendar;
    Kind m_empty;
    VeltoStorageType m_storage;
    Kind m_kind = Kind::Unknown;
    bool m_fine = false;  // a time with a fraction finer than microseconds
    bool m_wide = false;  // a time beyond the nanosecond range (1677 to 2262)
    std::unique_ptr<arrow::ArrayBuilder> m_builder;
};

// The key's items, one per index; refuses keys of the wrong shape, naming them.
template <typename Visit>
void for_each_key_item(PyObject* key, std::size_t indices, const std::string& identifier,
                       Visit visit) {
    if (PyTuple_Check(key)) {
        const auto size = static_cast<std::size_t>(PyTuple_GET_SIZE(key));
        // The key of one index is its element, as get_values gives it, never a tuple of it.
        if (size == 1 && indices == 1) {
            throw velto_gateway::Error(ErrorKind::RefusedValue,
                                       "Key " + repr(key) + " is a tuple, but identifier " +
                                           identifier + " has one index: give the element " +
                                           repr(PyTuple_GET_ITEM(key, 0)) + " as the key itself");
        }
        if (size != indices) {
            throw velto_gateway::Error(ErrorKind::RefusedValue,
                                       "Key " + repr(key) + " has " + std::to_string(size) +
                                           " items for the " + std::to_string(indices) +
                                           " indices of identifier " + identifier);
        }
        for (std::size_t i = 0; i < size; ++i) {
            visit(i, PyTuple_GET_ITEM(key, static_cast<Py_ssize_t>(i)));
        }
        return;
    }
    if (indices != 1) {
        throw velto_gateway::Error(ErrorKind::RefusedValue,
                                   "Key " + repr(key) + " is not a tuple of " +
                                       std::to_string(indices) +
                                       " items for the indices of identifier " + identifier);
    }
    visit(0, key);
}

}  // namespace

py::dict VeltoAPI::get_values(const std::wstring& current_identifier_name) {
    refuse_sets(current_identifier_name, false);
    ensure_datetime_api();
    MappedColumns columns = mapForReading(gateway, {current_identifier_name});
    DictRowSink sink(columns);
    readRows(columns, sink);
    return sink.result();
}

void VeltoAPI::add_values(const std::wstring& current_identifier_name, py::dict& data,
                          py::dict& options) {
    const WriteOptions given = parse_write_options(options, "add_values");
    ensure_datetime_api();
    refuse_sets(current_identifier_name, true);
    const std::string identifier = ___convert(current_identifier_name);
    int type = 0;
    VeltoStorageType storage = VeltoStorageType::Double;
    {
        const auto handle = velto_gateway::ScopedHandle::create(gateway, current_identifier_name,
                                                                velto_codes::DataHandleFlags);
        type = get_identifier_type(handle.get());
        storage = static_cast<VeltoStorageType>(gateway.number_AttributeStorage(handle.get()));
    }
    const bool reals = storage == VeltoStorageType::Double;
    const std::vector<std::wstring> indexNames =
        sharedIndexDomain(gateway, {current_identifier_name});
    std::vector<DictColumn> columns;
    for (const std::wstring& index : indexNames) {
        const auto set =
            velto_gateway::ScopedHandle::create(gateway, index, velto_codes::DataHandleFlags);
        columns.emplace_back(___convert(index), false, DictColumn::Kind::Text, false,
                             gateway.is_calendar(set.get()));
    }
    // Text and element values are given by text; so is an empty column of them.
    const bool textual =
        type == velto_codes::StringParameter || type == velto_codes::ElementParameter;
    columns.emplace_back(identifier, true,
                         textual ? DictColumn::Kind::Text : DictColumn::Kind::Real, reals, false,
                         storage);
    const std::size_t indices = indexNames.size();

    // A conversion may run Python code (__float__, __index__, a repr) that changes the dict:
    // each entry is held while it is read, and a dict changed meanwhile is refused below.
    const std::uint64_t version = reinterpret_cast<PyDictObject*>(data.ptr())->ma_version_tag;
    const Py_ssize_t size = PyDict_Size(data.ptr());
    const auto for_each_entry = [&](auto&& visit) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(data.ptr(), &position, &key, &value)) {
            const py::object held_key = py::reinterpret_borrow<py::object>(key);
            const py::object held_value = py::reinterpret_borrow<py::object>(value);
            visit(key, value);
        }
    };
    for_each_entry([&](PyObject* key, PyObject* value) {
        for_each_key_item(key, indices, identifier, [&](std::size_t i, PyObject* item) {
            if (item == Py_None) {
                throw velto_gateway::Error(
                    ErrorKind::RefusedValue,
                    "Key " + repr(key) + " holds None for index " + columns[i].name());
            }
            columns[i].note(item, key);
        });
        columns.back().note(value, key);
    });
    const auto rows = static_cast<int64_t>(size);
    for (DictColumn& column : columns) {
        column.start(rows);
    }
    // A dict's rows are its entries: refusals name them by key, held here in the table's order.
    std::vector<py::object> keys;
    keys.reserve(static_cast<std::size_t>(size));
    for_each_entry([&](PyObject* key, PyObject* value) {
        for_each_key_item(key, indices, identifier,
                          [&](std::size_t i, PyObject* item) { columns[i].append(item, key); });
        columns.back().append(value, key);
        keys.push_back(py::reinterpret_borrow<py::object>(key));
    });
    if (PyDict_Size(data.ptr()) != size ||
        reinterpret_cast<PyDictObject*>(data.ptr())->ma_version_tag != version) {
        PyErr_SetString(PyExc_RuntimeError, PyDict_Size(data.ptr()) != size
                                                ? "dictionary changed size during iteration"
                                                : "dictionary changed during iteration");
        throw py::error_already_set();
    }
    arrow::FieldVector fields;
    arrow::ArrayVector arrays;
    std::vector<std::wstring> names = indexNames;
    names.push_back(current_identifier_name);
    for (DictColumn& column : columns) {
        arrays.push_back(column.finish());
        fields.push_back(arrow::field(column.name(), arrays.back()->type()));
    }
    const RowName key_of_row = [&keys](int row) {
        return "key " + repr(keys[static_cast<std::size_t>(row)].ptr());
    };
    writeTable(gateway, arrow::Table::Make(arrow::schema(fields), arrays, rows), names,
               given.update, given.checking, key_of_row);
}
