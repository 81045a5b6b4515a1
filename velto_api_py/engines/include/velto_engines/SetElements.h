// The elements of one set as the table roads meet them: names to numbers and back, calendar
// dates, and names that are not yet elements until the whole input is checked.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <velto_gateway/Gateway.h>

#include "velto_engines/Elements.h"
#include "velto_engines/Moment.h"

namespace velto_engines {

using velto_gateway::Gateway;

// A calendar date (calendar year, month 1 to 12) as refusals show it: "2024-01-31 00:00:00".
std::string date_text(const tm& date);

// The elements of one set as the roads meet them: names to numbers and back, calendar dates,
// and names that are not yet elements, kept aside until the whole input has been checked.
class SetElements {
public:
    SetElements(Gateway& gateway, int set_handle, bool is_calendar);

    // The element a name given from outside names (find_element); 0 when the set lacks it and
    // create is false, or the name is empty once cleaned. With create, a missing name gets a
    // placeholder (negative) that resolve() turns into the element (made with the cleaned name)
    // once create_pending() has added the names to the set.
    int lookup(std::string_view name, bool create);
    // The element of a calendar date (calendar year, month 1 to 12); 0 when there is none.
    int element_of_date(const tm& date);
    // The calendar element a moment addresses; a moment that is none (another time of day, a
    // fraction of a second, outside the calendar) raises UnknownElement "Date <moment> is not
    // in calendar <name><place>", place saying which column or index asked (" (index d)").
    int element_of_moment(const Moment& moment, std::string_view place);
    // The calendar element a moment addresses, or of a text (a name, or an ISO moment); 0 for
    // none: the caller names the fault.
    int find_moment(const Moment& moment);
    int find_text(std::string_view text);
    // Adds every pending name to the set, in the order they were met. What it adds is noted
    // for remove_created.
    void create_pending();
    // Takes the elements create_pending added out of the set again, and out of each superset
    // that lacked them before (the addition reaches the supersets); a refusal raises. Works
    // after the call that made this object: every set it touches has a handle of its own.
    void remove_created();
    int resolve(int element) const {
        return element >= 0 ? element : m_created[static_cast<std::size_t>(-element - 1)];
    }
    bool has_pending() const { return !m_pending.empty(); }
    // The elements create_pending added.
    const std::vector<int>& created() const { return m_created; }

    // UTF-8 name of an element (any length); kept by the connection while the set does not
    // change, so a read of an unchanged set fetches no name twice, whatever the call.
    const std::string& name(int element);
    // Date of a calendar element (calendar year, month 1 to 12); cached.
    const tm& date(int element);
    // Seconds since 1970-01-01 UTC of a calendar element's date; cached, so that a read
    // converts each element's date once however many rows hold it.
    int64_t seconds(int element) {
        const auto slot = static_cast<std::size_t>(element);
        return slot < m_seconds.size() && m_seconds[slot] != unknown_seconds
                   ? m_seconds[slot]
                   : read_seconds(element);
    }
    bool is_calendar() const { return m_is_calendar; }
    int handle() const { return m_handle; }
    // The set as refusals name it: "set Cities", or "calendar Days (first to last)" with the
    // dates of its first and last elements; read once.
    const std::string& description();
    // The name of the set the elements join (for an index, its range set).
    std::wstring set_name();

private:
    Gateway& m_gateway;
    int m_handle;
    bool m_is_calendar;
    std::unordered_map<std::string, int, velto_gateway::string_hash, std::equal_to<>> m_numbers;
    std::vector<std::string> m_pending;
    std::vector<int> m_created;
    // Notes, before the addition, the sets it reaches and the created elements each lacks;
    // new_names: the elements whose names the runtime had not met, which no set holds.
    void note_levels(const std::unordered_set<int>& new_names);
    bool is_member(int set, int element);

    // The set (or the range set of an index) and its supersets up to the first that already
    // held every created element, each with the created elements it lacked.
    struct Level {
        velto_gateway::ScopedHandle set;
        std::vector<int> lacking;
    };
    std::vector<Level> m_levels;
    bool m_added = false;                              // the addition was asked for
    std::shared_ptr<velto_gateway::SetNames> m_names;  // the connection's, found on first use
    SetNames& known();
    std::vector<std::optional<tm>> m_dates;
    static constexpr int64_t unknown_seconds = std::numeric_limits<int64_t>::min();
    std::vector<int64_t> m_seconds;  // by element number
    int64_t read_seconds(int element);
    std::string m_description;
    std::set<std::array<int, 6>> m_missingDates;  // year, month, day, hour, minute, second
    // A handle of the set itself (for an index, its range set), which outlives the call.
    velto_gateway::ScopedHandle own_set();
};

}  // namespace velto_engines
