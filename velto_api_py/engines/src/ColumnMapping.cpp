// The cell operations of a column mapping: reading a table's cells, appending to its columns.
#include "velto_engines/ColumnMapping.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include <arrow4cxx/IArrowTable.h>
#include <velto-api-wrapper/VeltoFactory.h>

#include <velto_gateway/Error.h>

namespace velto_engines {

using velto_gateway::ErrorKind;

namespace {

// Whole numbers from here on are not all representable as doubles.
constexpr int64_t exact_double_limit = int64_t{1} << 53;

std::string date_text(const tm& date) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", date.tm_year, date.tm_mon,
                  date.tm_mday, date.tm_hour, date.tm_min, date.tm_sec);
    return text;
}

std::string cell_place(const ColumnMapping& mapping, int row) {
    return "column " + ___convert(mapping.colName) + " at row " +
           std::to_string(mapping.firstRow + row);
}

}  // namespace

// ---- ColumnMapping ---------------------------------------------------------------------------

SetElements& ColumnMapping::setElements() {
    if (!elements) {
        throw std::logic_error("Column " + ___convert(colName) + " names no set elements");
    }
    return *elements;
}

std::string ColumnMapping::cellText(int row) {
    const char* bytes = nullptr;
    const int length = colReader->getValue(row, &bytes);
    return length > 0 ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
}

int ColumnMapping::getElementFromRow(int row, bool checking) {
    if (transferType == Transfer::TM && cellType == arrow4cxx::kVeltoTime) {
        SetElements& set = setElements();
        double seconds = 0;
        tm* date = nullptr;
        if (colReader->getValue(row, seconds, &date) == 0) {
            if (checking) {
                throw velto_gateway::Error(ErrorKind::RefusedValue,
                                           "Null cell in " + cell_place(*this, row));
            }
            return 0;
        }
        const int element = set.element_of_date(*date);
        if (element == 0) {
            throw velto_gateway::Error(ErrorKind::UnknownElement,
                                       "Date '" + date_text(*date) +
                                           "' not found in calendar with index " +
                                           ___convert(idName));
        }
        return element;
    }
    if (transferType != Transfer::String && transferType != Transfer::TM) {
        return 0;
    }
    return elementOfName(cellText(row), row, checking);
}

int ColumnMapping::elementOfName(std::string_view text, int row, bool checking) {
    SetElements& set = setElements();
    if (text.find('\0') != std::string_view::npos) {
        throw velto_gateway::Error(
            ErrorKind::RefusedValue,
            "Element name with a null character in " + cell_place(*this, row));
    }
    if (text.empty() && !checking) {
        return 0;
    }
    // Calendars have a fixed set of elements: a name they lack is never created.
    const int element = text.empty() ? 0 : set.lookup(text, !checking && !set.is_calendar());
    if (element == 0 && (checking || set.is_calendar())) {
        throw velto_gateway::Error(ErrorKind::UnknownElement, "Element '" + std::string(text) +
                                                                  "' not found in set with index " +
                                                                  ___convert(idName));
    }
    return element;
}

int ColumnMapping::getValueFromRow(int row, VeltoVariant& e, bool checking) {
    if (isSet && (transferType == Transfer::String || transferType == Transfer::TM)) {
        const int element = getElementFromRow(row, checking);
        if (e.StorageType() == VeltoStorageType::Double) {
            e.setAsValue(static_cast<double>(element));
        } else {
            e.setAsInt(element);
        }
        return element;
    }
    switch (transferType) {
        case Transfer::String: {
            const char* bytes = nullptr;
            const int length = colReader->getValue(row, &bytes);
            if (length == 0 && bytes == nullptr) {
                return 0;  // null
            }
            const std::string_view text(bytes, static_cast<std::size_t>(length));
            // The runtime takes a text up to its first null: the rest would be lost.
            if (text.find('\0') != std::string_view::npos) {
                throw velto_gateway::Error(
                    ErrorKind::RefusedValue,
                    "Text with a null character in " + cell_place(*this, row));
            }
            e.setAsValue(std::string(text));
            return 1;
        }
        case Transfer::Int:
        case Transfer::Double: {
            int64_t whole = 0;
            double real = 0;
            const bool is_whole = cellType == arrow4cxx::kVeltoInteger;
            if (is_whole ? colReader->getValue(row, whole) == 0
                         : colReader->getValue(row, real) == 0) {
                return 0;  // null
            }
            const VeltoValue number = checkedNumber(is_whole, whole, real, row);
            if (transferType == Transfer::Double) {
                e.setAsValue(number.Double);
            } else {
                e.setAsValue(static_cast<int64_t>(number.Int));
            }
            return 1;
        }
        default:
            return 0;
    }
}

VeltoValue ColumnMapping::checkedNumber(bool is_whole, int64_t whole, double real, int row) const {
    VeltoValue number{};
    if (transferType == Transfer::Double) {
        if (is_whole && (whole > exact_double_limit || whole < -exact_double_limit)) {
            throw velto_gateway::Error(ErrorKind::RefusedValue,
                                       "Integer " + std::to_string(whole) + " in " +
                                           cell_place(*this, row) + " has no exact double value");
        }
        // The runtime refuses NaN and infinities; found here, before anything is emptied, they
        // cannot cost the identifier its data.
        if (!is_whole && !std::isfinite(real)) {
            throw velto_gateway::Error(ErrorKind::RefusedValue,
                                       "Value " + std::to_string(real) + " in " +
                                           cell_place(*this, row) +
                                           " is not a finite number, which identifier " +
                                           ___convert(idName) + " cannot hold");
        }
        number.Double = is_whole ? static_cast<double>(whole) : real;
        return number;
    }
    if (!is_whole) {
        if (!(std::trunc(real) == real && std::abs(real) < 0x1p62)) {
            throw velto_gateway::Error(ErrorKind::RefusedValue,
                                       "Value " + std::to_string(real) + " in " +
                                           cell_place(*this, row) + " is not a whole number");
        }
        whole = static_cast<int64_t>(real);
    }
    const bool fits = storage == VeltoStorageType::Binary
                          ? (whole == 0 || whole == 1)
                          : (whole >= std::numeric_limits<int>::min() &&
                             whole <= std::numeric_limits<int>::max());
    if (!fits) {
        throw velto_gateway::Error(ErrorKind::RefusedValue, "Value " + std::to_string(whole) +
                                                                " in " + cell_place(*this, row) +
                                                                " does not fit identifier " +
                                                                ___convert(idName));
    }
    number.Int = static_cast<int>(whole);
    return number;
}

int ColumnMapping::appendElementToRow(int row, int element) {
    SetElements& set = setElements();
    if (isCalendar && transferType == Transfer::TM) {
        return colWriter->append(row, set.date(element));
    }
    if (isSet && transferType == Transfer::String) {
        return colWriter->append(row, set.name(element));
    }
    return 0;
}

int ColumnMapping::appendValueToRow(int row) {
    const VeltoVariant& value = id->m_value;
    switch (transferType) {
        case Transfer::String:
            if (isSet) {
                return appendElementToRow(row, value.asInt());
            }
            if (const wchar_t* text = value.asString()) {
                return colWriter->append(row, ___convert(std::wstring(text)));
            }
            return colWriter->append(row, std::string());
        case Transfer::Int:
            return colWriter->append(row, static_cast<int>(value.asValue().Int64));
        case Transfer::Double:
            return colWriter->append(row, value.asDouble());
        case Transfer::TM:
            return appendElementToRow(row, value.asInt());
        default:
            return 0;
    }
}

}  // namespace velto_engines
