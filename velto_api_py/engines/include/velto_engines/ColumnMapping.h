// Binds one table column to one runtime identifier (or index) for the whole-identifier roads:
// how its cells are carried, the set its elements belong to, and the four cell operations.
#pragma once

#include <climits>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow4cxx/ArrowReadColumns.h>
#include <arrow4cxx/ArrowWriteColumns.h>
#include <velto-api-wrapper/VeltoIOHandler.h>
#include <veltoifc/VeltoCodes.h>

#include "velto_engines/CellRefusals.h"
#include "velto_engines/SetElements.h"

namespace velto_engines {

namespace Transfer {
enum Type : unsigned { None = 0, String = 1, Int = 2, Bool = 3, Double = 4, TM = 5 };
}

using DataHandler = VeltoIOHandler<1024, 1024>;

// The element of a cell that was refused but only counted (see ColumnMapping::refuse).
inline constexpr int refusedElement = INT_MIN + 1;

// How refusals name a row of the input: "row 3", or a dict's "key 'Rome'".
using RowName = std::function<std::string(int row)>;

struct ColumnMapping {
    std::wstring idName;
    int veltoType = 0;
    std::shared_ptr<DataHandler> id;
    std::shared_ptr<DataHandler> range;
    std::wstring colName;
    int arrowType = 0;
    std::shared_ptr<arrow4cxx::ReadableColumn> colReader;
    std::shared_ptr<arrow4cxx::WritableColumn> colWriter;
    bool dataAvailable = false;
    bool isSet = false;
    bool isCalendar = false;
    Transfer::Type transferType = Transfer::None;

    // How the identifier's values are stored, as the runtime reports it (binary apart from
    // integer, which the handler does not tell).
    VeltoStorageType storage = VeltoStorageType::Handle;
    // The elements of the set the cells name (range if present, else id); made on first use.
    std::shared_ptr<SetElements> elements;
    // Position of this index column in the shared domain; -1 for a value column.
    int domainPosition = -1;
    // Velto type code of the input column (arrow4cxx::VeltoTypeCode): which read answers.
    int cellType = -1;
    // Rows of the input before the cells read now (a stream's earlier batches): messages
    // number rows from the start of the input.
    int64_t firstRow = 0;
    // Names rows in refusals; empty: "row N".
    RowName rowName;
    // Where a check gathers the refused cells; null: a refused cell raises at once.
    CellRefusals* refusals = nullptr;

    // Where a cell is, as refusals say it: "column c at row 3".
    std::string cellPlace(int row) const;

    // The element named by the cell at row: 0 for a null or empty cell. A name the set lacks
    // is created (a placeholder until SetElements::create_pending) unless checking is set; with
    // checking it is an error.
    int getElementFromRow(int row, bool checking);
    // The element named text, by the rules of getElementFromRow (row names the cell in
    // messages): a road that meets each distinct name once asks here once per name.
    int elementOfName(std::string_view text, int row, bool checking);
    // Stores the cell at row in e; 0 if the cell gave no value.
    int getValueFromRow(int row, VeltoVariant& e, bool checking);
    // A number cell (whole or real, as is_whole tells) in number as the identifier stores it:
    // Double for Transfer::Double, Int otherwise. What the identifier cannot hold exactly is
    // refused (see refuse): false, number untouched.
    bool checkedNumber(bool is_whole, int64_t whole, double real, int row,
                       VeltoValue& number) const;
    // Appends the element's name, or its date for a calendar, at row of colWriter.
    int appendElementToRow(int row, int element);
    // Appends id's current value at row of colWriter.
    int appendValueToRow(int row);

    SetElements& setElements();

    // A refused cell at row, its message made by text(): raised, or only counted when the
    // refusals gather it and list enough rows already. Returns when counted; the cell
    // operation then gives no value (refusedElement for an element).
    template <typename Text>
    void refuse(int row, velto_gateway::ErrorKind kind, Text&& text) const {
        if (refusals != nullptr && !refusals->lists(row)) {
            refusals->count(row, kind);
            return;
        }
        throw velto_gateway::Error(kind, std::forward<Text>(text)());
    }

private:
    std::string cellText(int row);
};

}  // namespace velto_engines
