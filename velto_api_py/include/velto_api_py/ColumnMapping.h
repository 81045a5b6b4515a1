// Binds one table column to one runtime identifier (or index) for the whole-identifier roads:
// how its cells are carried, the set its elements belong to, and the four cell operations.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <arrow4cxx/ArrowReadColumns.h>
#include <arrow4cxx/ArrowWriteColumns.h>
#include <velto-api-wrapper/VeltoIOHandler.h>
#include <veltoifc/VeltoCodes.h>

#include "velto_api_py/set_mappings.h"

class VeltoAPI;

namespace Transfer {
enum Type : unsigned { None = 0, String = 1, Int = 2, Bool = 3, Double = 4, TM = 5 };
}

// What happens to an element name that the set does not contain.
enum ExtendType : unsigned { Extend = 0, Filter = 1, Error = 2 };

using DataHandler = VeltoIOHandler<1024, 1024>;

// Runtime identifier handles made for one call, deleted and uncounted when it ends.
class IdentifierHandles : public std::vector<int> {
public:
    IdentifierHandles(VeltoAPI* api, const std::vector<std::wstring>& names);
    explicit IdentifierHandles(VeltoAPI* api) : m_Api(api) {}
    IdentifierHandles(const IdentifierHandles&) = delete;
    IdentifierHandles& operator=(const IdentifierHandles&) = delete;
    ~IdentifierHandles();

private:
    VeltoAPI* m_Api;
};

// The elements of one set as the roads meet them: names to numbers and back, calendar dates,
// and names that are not yet elements, kept aside until the whole input has been checked.
class SetElements {
public:
    SetElements(VeltoAPI& api, int set_handle, bool is_calendar);

    // The element named name; 0 when the set lacks it and create is false. With create, a
    // missing name gets a placeholder (negative) that resolve() turns into the element once
    // create_pending() has added the names to the set.
    int lookup(std::string_view name, bool create);
    // The element of a calendar date (calendar year, month 1 to 12); 0 when there is none.
    int element_of_date(const tm& date);
    // Adds every pending name to the set, in the order they were met. What it adds is noted
    // for remove_created.
    void create_pending();
    // Takes the elements create_pending added out of the set again, and out of each superset
    // that lacked them before (the addition reaches the supersets); a refusal raises.
    void remove_created();
    int resolve(int element) const {
        return element >= 0 ? element : m_created[static_cast<std::size_t>(-element - 1)];
    }
    bool has_pending() const { return !m_pending.empty(); }

    // UTF-8 name of an element (any length); cached.
    const std::string& name(int element);
    // Date of a calendar element (calendar year, month 1 to 12); cached.
    const tm& date(int element);
    bool is_calendar() const { return m_is_calendar; }

private:
    VeltoAPI& m_api;
    int m_handle;
    bool m_is_calendar;
    std::unordered_map<std::string, int, string_hash, std::equal_to<>> m_numbers;
    std::vector<std::string> m_pending;
    std::vector<int> m_created;
    // Notes, before the addition, the sets it reaches and the created elements each lacks;
    // new_names: the elements whose names the runtime had not met, which no set holds.
    void note_levels(const std::unordered_set<int>& new_names);
    bool is_member(int set, int element);

    // The set (or the range set of an index) and its supersets up to the first that already
    // held every created element, each with the created elements it lacked.
    struct Level {
        int set;
        std::vector<int> lacking;
    };
    std::vector<Level> m_levels;
    IdentifierHandles m_level_handles;  // the handles of the levels this object asked for
    bool m_added = false;               // the addition was asked for
    std::vector<std::string> m_names;   // by element number; empty: not read yet
    std::vector<std::optional<tm>> m_dates;
};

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
    ExtendType extend = Extend;

    // How the identifier's values are stored, as the runtime reports it (binary apart from
    // integer, which the handler does not tell).
    VeltoStorageType storage = VeltoStorageType::Handle;
    // The elements of the set the cells name (range if present, else id); made on first use.
    std::shared_ptr<SetElements> elements;
    // Position of this index column in the shared domain; -1 for a value column.
    int domainPosition = -1;
    // Velto type code of the input column (arrow4cxx::VeltoTypeCode): which read answers.
    int cellType = -1;

    // The element named by the cell at row: 0 for a null or empty cell. A name the set lacks
    // is created (a placeholder until SetElements::create_pending) unless checking is set or
    // extend is not Extend; with checking it is an error.
    int getElementFromRow(int row, bool checking);
    // Stores the cell at row in e; 0 if the cell gave no value.
    int getValueFromRow(int row, VeltoVariant& e, bool checking);
    // Appends the element's name, or its date for a calendar, at row of colWriter.
    int appendElementToRow(int row, int element);
    // Appends id's current value at row of colWriter.
    int appendValueToRow(int row);

    SetElements& setElements();

private:
    std::string cellText(int row);
};
