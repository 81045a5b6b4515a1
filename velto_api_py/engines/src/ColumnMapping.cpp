// The cell operations of a column mapping: reading a table's cells, appending to its columns.
#include "velto_engines/ColumnMapping.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <arrow4cxx/IArrowTable.h>
#include <velto-api-wrapper/VeltoFactory.h>

#include <velto_gateway/Error.h>

#include "velto_engines/ValueRule.h"

namespace velto_engines {

using velto_gateway::ErrorKind;

namespace {

std::string cell_place(const ColumnMapping& mapping, int row) {
    return mapping.cellPlace(row);
}

}  // namespace

// ---- ColumnMapping ---------------------------------------------------------------------------

std::string ColumnMapping::cellPlace(int row) const {
    return "column " + ___convert(colName) + " at " +
           (rowName ? rowName(row) : "row " + std::to_string(firstRow + row));
}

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
        // A null cell names no moment, checking or not: a value cell then writes nothing, and
        // an index cell is refused where index cells are checked.
        if (colReader->getValue(row, seconds, &date) == 0) {
            return 0;
        }
        // A time column's cells are UTC (or naive) already: its time zone, if any, is display.
        const auto& reader = dynamic_cast<const arrow4cxx::ReadableColumnTM&>(*colReader);
        const Moment moment =
            Moment::civil(date->tm_year, date->tm_mon, date->tm_mday, date->tm_hour, date->tm_min,
                          date->tm_sec, reader.nanosecond());
        const int element = set.find_moment(moment);
        if (element == 0) {
            refuse(row, ErrorKind::UnknownElement, [&] {
                return "Date " + moment_text(moment) + " in " + cell_place(*this, row) +
                       " is not in " + set.description();
            });
            return refusedElement;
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
        refuse(row, ErrorKind::RefusedValue,
               [&] { return "Element name with a null character in " + cell_place(*this, row); });
        return refusedElement;
    }
    if (text.empty() && !checking) {
        return 0;
    }
    // Calendars have a fixed set of elements: a name they lack is never created, and a text
    // that is no name may still write the moment of one.
    const int element = text.empty()        ? 0
                        : set.is_calendar() ? set.find_text(text)
                                            : set.lookup(text, !checking);
    if (element == 0 && (checking || set.is_calendar())) {
        refuse(row, ErrorKind::UnknownElement, [&] {
            return "Element '" + std::string(text) + "' in " + cell_place(*this, row) +
                   " is not in " + set.description();
        });
        return refusedElement;
    }
    return element;
}

int ColumnMapping::getValueFromRow(int row, VeltoVariant& e, bool checking) {
    if (isSet && (transferType == Transfer::String || transferType == Transfer::TM)) {
        // A null cell of an element parameter's values is no value, with or without checking
        // (an index cell names an element, and its null is refused where the tuple is made).
        if (domainPosition < 0 && transferType == Transfer::String) {
            const char* bytes = nullptr;
            if (colReader->getValue(row, &bytes) == 0 && bytes == nullptr) {
                return 0;
            }
        }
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
                refuse(row, ErrorKind::RefusedValue,
                       [&] { return "Text with a null character in " + cell_place(*this, row); });
                return 0;
            }
            e.setAsValue(std::string(text));
            return 1;
        }
        case Transfer::Int:
        case Transfer::Double: {
            int64_t whole = 0;
            double real = 0;
            if (cellType == arrow4cxx::kVeltoBool) {
                bool truth = false;
                if (colReader->getValue(row, truth) == 0) {
                    return 0;  // null
                }
                e.setAsValue(int64_t{truth ? 1 : 0});
                return 1;
            }
            const bool is_whole = cellType == arrow4cxx::kVeltoInteger;
            if (is_whole ? colReader->getValue(row, whole) == 0
                         : colReader->getValue(row, real) == 0) {
                return 0;  // null
            }
            VeltoValue number;
            if (!checkedNumber(is_whole, whole, real, row, number)) {
                return 0;
            }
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

bool ColumnMapping::checkedNumber(bool is_whole, int64_t whole, double real, int row,
                                  VeltoValue& number) const {
    const NumberFit fit =
        fit_number(transferType == Transfer::Double ? VeltoStorageType::Double : storage,
                   is_whole ? Number::of_whole(whole, true) : Number::of_real(real));
    if (!fit.fits) {
        // "Value <the cell> in column C at row R <problem>", made only when it is shown.
        refuse(row, fit.kind, [&] {
            return "Value " + (is_whole ? std::to_string(whole) : number_text(real)) + " in " +
                   cell_place(*this, row) + " " + problem_text(fit.problem, ___convert(idName));
        });
        return false;
    }
    if (transferType == Transfer::Double) {
        number.Double = fit.real;
    } else {
        number.Int = fit.whole;
    }
    return true;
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
