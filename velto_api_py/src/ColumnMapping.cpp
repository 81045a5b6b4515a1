// The cell operations of a column mapping and the element lookups behind them.
#include "velto_api_py/ColumnMapping.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include <arrow4cxx/IArrowTable.h>
#include <velto-api-wrapper/VeltoFactory.h>

#include "velto_api_py/velto_api.h"
#include "velto_api_py/velto_exception.h"
#include "velto_gateway/Error.h"

using velto_gateway::ErrorKind;

namespace {

// First guess at a name's length in wide characters. SetElements::name reads again with a larger
// buffer when the runtime reports more, so this number limits nothing.
constexpr int element_name_capacity = 256;

// Whole numbers from here on are not all representable as doubles.
constexpr int64_t exact_double_limit = int64_t{1} << 53;

// Prints the fields just as they stand, without the 1900 and month offsets of the C library: the
// tm values here carry the full year and the month as the runtime takes them, so tm_year 2024 and
// tm_mon 3 print as "2024-03".
std::string date_text(const tm& date) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", date.tm_year, date.tm_mon,
                  date.tm_mday, date.tm_hour, date.tm_min, date.tm_sec);
    return text;
}

std::string cell_place(const ColumnMapping& mapping, int row) {
    return "column " + ___convert(mapping.colName) + " at row " + std::to_string(row);
}

}  // namespace

// ---- SetElements ---------------------------------------------------------------------------

SetElements::SetElements(VeltoAPI& api, int set_handle, bool is_calendar)
    : m_api(api), m_handle(set_handle), m_is_calendar(is_calendar), m_level_handles(&api) {}

// Gives a positive number for an element the runtime knows, 0 for a name the set lacks when create
// is false, and a negative placeholder for a name queued for create_pending. A name already queued
// gives its placeholder whatever create says. A miss without create is not remembered, so the
// runtime is asked again next time.
int SetElements::lookup(std::string_view name, bool create) {
    if (const auto found = m_numbers.find(name); found != m_numbers.end()) {
        return found->second;
    }
    const std::wstring wide = ___convert(std::string(name));
    int element = 0;
    try {
        m_api.handle_error(m_api.velto->SetNameToElement(m_handle, wide.c_str(), &element));
    } catch (const velto_exception& error) {
        // An unknown name is an ordinary answer here; any other runtime error goes on to the
        // caller.
        if (error.error_code() != velto_codes::UnknownElement) {
            throw;
        }
        element = 0;
    }
    if (element == 0) {
        if (!create) {
            return 0;
        }
        m_pending.emplace_back(name);
        // The placeholder is taken after the append, so the first queued name gets -1 and the
        // second -2. Placeholder -k thus stands for the k-th entry of m_pending and can be
        // confused neither with 0 (no element) nor with a real number.
        element = -static_cast<int>(m_pending.size());
    }
    m_numbers.emplace(std::string(name), element);
    return element;
}

// Returns 0 when the calendar has no element for the moment. Nothing is queued or remembered:
// every call asks the runtime.
int SetElements::element_of_date(const tm& date) {
    int element = 0;
    try {
        m_api.handle_error(m_api.velto->SetDateToElement(m_handle, date.tm_year, date.tm_mon,
                                                         date.tm_mday, date.tm_hour, date.tm_min,
                                                         date.tm_sec, &element));
    } catch (const velto_exception& error) {
        if (error.error_code() != velto_codes::UnknownElement) {
            throw;
        }
        return 0;
    }
    return element;
}

// Works in two steps: each queued name first gets its element number, then one call adds all the
// numbers to the set. m_created is filled in the order of m_pending, and m_numbers trades each
// placeholder for the real number, so later lookups return that.
void SetElements::create_pending() {
    if (m_pending.empty()) {
        return;
    }
    m_created.reserve(m_pending.size());
    std::unordered_set<int> new_names;
    for (const std::string& name : m_pending) {
        const std::wstring wide = ___convert(name);
        int element = 0;
        int is_created = 0;
        m_api.handle_error(
            m_api.velto->SetElementNumber(m_handle, wide.c_str(), 1, &element, &is_created));
        m_created.push_back(element);
        m_numbers[name] = element;
        // A name the runtime did not have to create already had a number, so one of the supersets
        // may hold it. Only such elements need a membership question in note_levels.
        if (is_created == 1) {
            new_names.insert(element);
        }
    }
    // Must come before the add: the levels record which elements each set lacked beforehand, and
    // afterwards the membership answers would no longer show that.
    note_levels(new_names);
    // Set ahead of the call, so that remove_created still acts if the add itself fails.
    m_added = true;
    m_api.handle_error(m_api.velto->SetAddElementRecursiveMulti(
        m_handle, static_cast<int>(m_created.size()), m_created.data()));
    m_pending.clear();
}

// The runtime reports a non-member as an UnknownElement error, which becomes false here; other
// errors are passed on.
bool SetElements::is_member(int set, int element) {
    int ordinal = 0;
    try {
        m_api.handle_error(m_api.velto->SetElementToOrdinal(set, element, &ordinal));
    } catch (const velto_exception& error) {
        if (error.error_code() != velto_codes::UnknownElement) {
            throw;
        }
        return false;
    }
    return true;
}

// Climbs from the set through its supersets and records for each the created elements it did not
// hold, which is what remove_created may take out again. Example: elements 7 and 9 are added to a
// subset whose superset already holds 7. The subset's level lists 7 and 9, the superset's only 9.
void SetElements::note_levels(const std::unordered_set<int>& new_names) {
    // Keeps a set handle a query gave (deleted with this object), then checks the query.
    auto adopt = [this](int status, int handle) {
        // The handle is stored before the status is checked, so it is released even when the check
        // throws.
        if (handle != 0) {
            m_level_handles.push_back(handle);
            ++m_api.data_handles_count;
        }
        m_api.handle_error(status);
        return handle;
    };
    int set = m_handle;
    int type = m_api.get_identifier_type(set);
    if (type == velto_codes::Index) {
        // An index draws its elements from its range set, the one set of its domain.
        int range = 0;
        // The call stands in its own statement because the order in which function arguments are
        // evaluated is not fixed: nested in adopt's arguments, range could be read before the
        // runtime had filled it.
        const int status = m_api.velto->AttributeDeclarationDomain(set, &range);
        set = adopt(status, range);
        type = m_api.get_identifier_type(set);
    }
    // A superset lacks at most what its subset lacked.
    std::vector<int> lacking = m_created;
    for (;;) {
        m_levels.push_back({set, lacking});
        // A set that is not a subset has nothing above it, so the climb ends here.
        if (type != velto_codes::Subset) {
            return;
        }
        int superset = 0;
        const int status = m_api.velto->AttributeSubsetOf(set, &superset);
        set = adopt(status, superset);
        type = m_api.get_identifier_type(set);
        // Asking the runtime about an element no set holds would only raise and catch.
        std::erase_if(lacking, [&](int element) {
            return !new_names.contains(element) && is_member(set, element);
        });
        // This superset already held everything, and so do the sets above it, since a superset
        // contains its subsets' members.
        if (lacking.empty()) {
            return;
        }
    }
}

// Takes out of each level only what that level lacked before, so an element a superset already
// held stays there. Does nothing before an add was attempted or after a removal that succeeded; if
// a deletion throws, m_added stays true.
void SetElements::remove_created() {
    if (!m_added) {
        return;
    }
    // A removal reaches the subsets, none of which held these elements before either.
    for (Level& level : m_levels) {
        m_api.handle_error(m_api.velto->SetDeleteElementMulti(
            level.set, static_cast<int>(level.lacking.size()), level.lacking.data()));
    }
    m_added = false;
}

// Names are read once and kept by element number. The returned reference points into m_names,
// which a later call for a higher number resizes.
const std::string& SetElements::name(int element) {
    static const std::string no_name;
    // Covers both 0 (no element) and the negative placeholders of names not yet created; the
    // runtime is not asked about either.
    if (element <= 0) {
        return no_name;
    }
    const auto slot = static_cast<std::size_t>(element);
    if (slot >= m_names.size()) {
        m_names.resize(slot + 1);
    }
    std::string& known = m_names[slot];
    // An empty entry means "not read yet".
    if (known.empty()) {
        // Names may be longer than any fixed buffer: read again at the reported length.
        std::wstring buffer(element_name_capacity, L'\0');
        VeltoString text{static_cast<int>(buffer.size()), buffer.data()};
        m_api.handle_error(m_api.velto->SetElementToName(m_handle, element, &text));
        // Length goes in as the buffer's size and comes back as the name's length. A name of 300
        // characters reports 300 against 256, so the buffer grows to 300 and the call is repeated.
        if (text.Length > static_cast<int>(buffer.size())) {
            buffer.assign(static_cast<std::size_t>(text.Length), L'\0');
            text = VeltoString{static_cast<int>(buffer.size()), buffer.data()};
            m_api.handle_error(m_api.velto->SetElementToName(m_handle, element, &text));
        }
        known = ___convert(VeltoAPI::reported_text(buffer, text.Length));
    }
    return known;
}

const tm& SetElements::date(int element) {
    const auto slot = static_cast<std::size_t>(std::max(element, 0));
    if (slot >= m_dates.size()) {
        m_dates.resize(slot + 1);
    }
    std::optional<tm>& known = m_dates[slot];
    if (!known) {
        tm date{};
        m_api.handle_error(m_api.velto->SetElementToDate(m_handle, element, &date.tm_year,
                                                         &date.tm_mon, &date.tm_mday, &date.tm_hour,
                                                         &date.tm_min, &date.tm_sec));
        // Reached only when the runtime call succeeded, so a failed reading leaves the slot empty
        // and the next call asks again.
        known = date;
    }
    return *known;
}

// ---- ColumnMapping ---------------------------------------------------------------------------

SetElements& ColumnMapping::setElements() {
    if (!elements) {
        throw std::logic_error("Column " + ___convert(colName) + " names no set elements");
    }
    return *elements;
}

// A null cell and an empty text both come back as an empty string; getValueFromRow, which must
// tell them apart, reads the bytes itself.
std::string ColumnMapping::cellText(int row) {
    const char* bytes = nullptr;
    const int length = colReader->getValue(row, &bytes);
    return length > 0 ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
}

// Returns the element number, a negative placeholder for a name queued for creation, or 0 for a
// cell that names no element. Names are queued only without checking and when the column's extend
// mode is Extend.
int ColumnMapping::getElementFromRow(int row, bool checking) {
    SetElements& set = setElements();
    const bool create = !checking && extend == Extend;
    // Only real time cells are looked up as moments; a TM column holding another cell type goes on
    // to the lookup by name below.
    if (transferType == Transfer::TM && cellType == arrow4cxx::kVeltoTime) {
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
        // A missing date is an error even without checking, since a calendar cannot be extended.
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
    const std::string text = cellText(row);
    // The runtime reads a name up to its first null, so "ab", null, "c" would silently address the
    // element "ab".
    if (text.find('\0') != std::string::npos) {
        throw velto_gateway::Error(
            ErrorKind::RefusedValue,
            "Element name with a null character in " + cell_place(*this, row));
    }
    if (text.empty() && !checking) {
        return 0;
    }
    // Calendars have a fixed set of elements: a name they lack is never created.
    const int element = text.empty() ? 0 : set.lookup(text, create && !set.is_calendar());
    // An empty text under checking also arrives here as 0 and is refused. Without checking, a name
    // missing from an ordinary set that may not be extended passes as 0; a placeholder is negative
    // and passes too.
    if (element == 0 && (checking || set.is_calendar())) {
        throw velto_gateway::Error(
            ErrorKind::UnknownElement,
            "Element '" + text + "' not found in set with index " + ___convert(idName));
    }
    return element;
}

// For a set column the result is the element number, which is also written to e when it is 0. For
// other columns it is 1 when e was filled and 0 for a null cell or an unhandled transfer type,
// with e left untouched.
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
            // An empty text also has length 0 but a non-null pointer; it is a value and is stored
            // as "".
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
            bool is_whole = cellType == arrow4cxx::kVeltoInteger;
            if (is_whole ? colReader->getValue(row, whole) == 0
                         : colReader->getValue(row, real) == 0) {
                return 0;  // null
            }
            if (transferType == Transfer::Double) {
                // Beyond 2^53 neighbouring integers share a double: 9007199254740993 would be
                // stored as 9007199254740992. The limit itself still passes.
                if (is_whole && (whole > exact_double_limit || whole < -exact_double_limit)) {
                    throw velto_gateway::Error(ErrorKind::RefusedValue,
                                               "Integer " + std::to_string(whole) + " in " +
                                                   cell_place(*this, row) +
                                                   " has no exact double value");
                }
                // The runtime refuses NaN and infinities; found here, before anything is
                // emptied, they cannot cost the identifier its data.
                if (!is_whole && !std::isfinite(real)) {
                    throw velto_gateway::Error(ErrorKind::RefusedValue,
                                               "Value " + std::to_string(real) + " in " +
                                                   cell_place(*this, row) +
                                                   " is not a finite number, which identifier " +
                                                   ___convert(idName) + " cannot hold");
                }
                e.setAsValue(is_whole ? static_cast<double>(whole) : real);
                return 1;
            }
            if (!is_whole) {
                // Written as a negated condition so that NaN, which fails every comparison, is
                // refused along with 2.5. The bound refuses infinities and keeps the cast to
                // int64_t below within range.
                if (!(std::trunc(real) == real && std::abs(real) < 0x1p62)) {
                    throw velto_gateway::Error(ErrorKind::RefusedValue,
                                               "Value " + std::to_string(real) + " in " +
                                                   cell_place(*this, row) +
                                                   " is not a whole number");
                }
                whole = static_cast<int64_t>(real);
            }
            // Binary storage takes only 0 and 1, other storage the range of a 32-bit int:
            // 2147483647 passes, 2147483648 is refused.
            const bool fits = storage == VeltoStorageType::Binary
                                  ? (whole == 0 || whole == 1)
                                  : (whole >= std::numeric_limits<int>::min() &&
                                     whole <= std::numeric_limits<int>::max());
            if (!fits) {
                throw velto_gateway::Error(ErrorKind::RefusedValue,
                                           "Value " + std::to_string(whole) + " in " +
                                               cell_place(*this, row) +
                                               " does not fit identifier " + ___convert(idName));
            }
            e.setAsValue(whole);
            return 1;
        }
        default:
            return 0;
    }
}

// Writes the element as a moment or as its name, by transfer type; for other combinations it
// returns 0 and writes nothing. A column without a set raises in setElements before that is
// decided.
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

// Writes the value currently held in id->m_value, so the caller must have filled that for this
// row. For set and time columns the value is an element number and is written through
// appendElementToRow.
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
            // A missing text is written as an empty string, not as a null cell.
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

// ---- IdentifierHandles -------------------------------------------------------------------------

// Delegating: the object is whole once the target constructor returns, so when a name below
// is refused the destructor deletes the handles already made for the names before it.
IdentifierHandles::IdentifierHandles(VeltoAPI* api, const std::vector<std::wstring>& names)
    : IdentifierHandles(api) {
    // Reserving first means push_back need not allocate: an allocation failing there would leave a
    // handle just created with no owner to release it.
    reserve(names.size());
    for (const std::wstring& name : names) {
        push_back(m_Api->create_identifier_handle(name));
    }
}

// The list owns its handles and releases them through the connection, which must therefore outlive
// it. The superset handles gathered by SetElements::note_levels are released this way too.
IdentifierHandles::~IdentifierHandles() {
    for (const int handle : *this) {
        m_Api->release_handle(handle);
    }
}
