// The element lookups of the table roads: names and dates to element numbers and back, and
// the elements a write adds, noted so that they can be taken out again.
#include "velto_engines/SetElements.h"

#include <array>

#include <arrow4cxx/ArrowWriteColumns.h>
#include <veltoifc/VeltoCodes.h>

namespace velto_engines {

std::string date_text(const tm& date) {
    return moment_text(Moment::civil(date.tm_year, date.tm_mon, date.tm_mday, date.tm_hour,
                                     date.tm_min, date.tm_sec, 0));
}

namespace {

using velto_gateway::Error;

}  // namespace

SetElements::SetElements(Gateway& gateway, int set_handle, bool is_calendar)
    : m_gateway(gateway), m_handle(set_handle), m_is_calendar(is_calendar) {}

int SetElements::lookup(std::string_view given, bool create) {
    // Names the set lacks are kept too (as 0): a column that repeats one is refused at every
    // row, and asks the runtime once. Names kept as given, and as cleaned, so that two spellings
    // of one new name make one element.
    if (const auto found = m_numbers.find(given);
        found != m_numbers.end() && (found->second != 0 || !create)) {
        return found->second;
    }
    const std::string name = clean_name(given);
    int element = 0;
    if (const auto found = m_numbers.find(name);
        found != m_numbers.end() && (found->second != 0 || !create)) {
        element = found->second;
    } else {
        element = find_element(m_gateway, m_handle, known(), given);
        if (element == 0 && create && !name.empty()) {
            m_pending.push_back(name);
            element = -static_cast<int>(m_pending.size());
        }
        m_numbers.insert_or_assign(name, element);
    }
    m_numbers.insert_or_assign(std::string(given), element);
    return element;
}

SetNames& SetElements::known() {
    if (!m_names) {
        m_names = known_elements(m_gateway, m_handle);
    }
    return *m_names;
}

int SetElements::element_of_date(const tm& date) {
    const std::array<int, 6> parts{date.tm_year, date.tm_mon, date.tm_mday,
                                   date.tm_hour, date.tm_min, date.tm_sec};
    // A date the calendar lacks is kept too: a column that repeats it asks the runtime once.
    if (const auto found = m_missingDates.find(parts); found != m_missingDates.end()) {
        return 0;
    }
    int element = 0;
    try {
        m_gateway.checked_SetDateToElement(m_handle, date.tm_year, date.tm_mon, date.tm_mday,
                                           date.tm_hour, date.tm_min, date.tm_sec, &element);
    } catch (const Error& error) {
        if (error.code() != velto_codes::UnknownElement) {
            throw;
        }
        m_missingDates.insert(parts);
        return 0;
    }
    return element;
}

int SetElements::find_moment(const Moment& moment) {
    const std::optional<tm> time = civil_time(moment);
    return time && moment.nanosecond == 0 ? element_of_date(*time) : 0;
}

int SetElements::find_text(std::string_view text) {
    if (const int element = lookup(text, false); element != 0) {
        return element;
    }
    const std::optional<Moment> moment = parse_iso_moment(text);
    return moment ? find_moment(*moment) : 0;
}

int SetElements::element_of_moment(const Moment& moment, std::string_view place) {
    const int element = find_moment(moment);
    if (element == 0) {
        // An index is named by the calendar it draws its elements from.
        const velto_gateway::ScopedHandle calendar = own_set();
        throw Error(velto_gateway::ErrorKind::UnknownElement,
                    "Date " + moment_text(moment) + " is not in calendar " +
                        velto_gateway::to_utf8(m_gateway.text_AttributeName(calendar.get())) +
                        std::string(place));
    }
    return element;
}

void SetElements::create_pending() {
    if (m_pending.empty()) {
        return;
    }
    m_created.reserve(m_pending.size());
    std::unordered_set<int> new_names;
    for (const std::string& name : m_pending) {
        int is_created = 0;
        const int element =
            new_element(m_gateway, m_handle, velto_gateway::from_utf8(name), &is_created);
        m_created.push_back(element);
        if (is_created == 1) {
            new_names.insert(element);
        }
    }
    // Every spelling met of a pending name now names its element.
    for (auto& [name, element] : m_numbers) {
        element = resolve(element);
    }
    note_levels(new_names);
    m_added = true;
    m_gateway.checked_SetAddElementRecursiveMulti(m_handle, static_cast<int>(m_created.size()),
                                                  m_created.data());
    m_pending.clear();
}

bool SetElements::is_member(int set, int element) {
    int ordinal = 0;
    try {
        m_gateway.checked_SetElementToOrdinal(set, element, &ordinal);
    } catch (const Error& error) {
        if (error.code() != velto_codes::UnknownElement) {
            throw;
        }
        return false;
    }
    return true;
}

void SetElements::note_levels(const std::unordered_set<int>& new_names) {
    using velto_gateway::ScopedHandle;
    // Owns a set handle a query gave, then checks the query.
    auto adopt = [this](int status, int handle) {
        ScopedHandle owned(m_gateway, handle);
        m_gateway.check(status);
        return owned;
    };
    ScopedHandle set = own_set();
    int type = m_gateway.number_AttributeType(set.get());
    // A superset lacks at most what its subset lacked.
    std::vector<int> lacking = m_created;
    for (;;) {
        const int current = set.get();
        m_levels.push_back({std::move(set), lacking});
        if (type != velto_codes::Subset) {
            return;
        }
        int superset = 0;
        const int status = m_gateway.try_AttributeSubsetOf(current, &superset);
        set = adopt(status, superset);
        type = m_gateway.number_AttributeType(set.get());
        // Asking the runtime about an element no set holds would only raise and catch.
        std::erase_if(lacking, [&](int element) {
            return !new_names.contains(element) && is_member(set.get(), element);
        });
        if (lacking.empty()) {
            return;
        }
    }
}

velto_gateway::ScopedHandle SetElements::own_set() {
    using velto_gateway::ScopedHandle;
    if (m_gateway.number_AttributeType(m_handle) == velto_codes::Index) {
        // An index draws its elements from its range set, the one set of its domain.
        int range = 0;
        const int status = m_gateway.try_AttributeDeclarationDomain(m_handle, &range);
        ScopedHandle owned(m_gateway, range);
        m_gateway.check(status);
        return owned;
    }
    // A handle of its own, which the undo can use after the call's handles are gone.
    return ScopedHandle::create(m_gateway, m_gateway.text_AttributeName(m_handle),
                                velto_codes::DataHandleFlags);
}

const std::string& SetElements::description() {
    if (!m_description.empty()) {
        return m_description;
    }
    const velto_gateway::ScopedHandle set = own_set();
    const std::string name = velto_gateway::to_utf8(m_gateway.text_AttributeName(set.get()));
    if (!m_is_calendar) {
        return m_description = "set " + name;
    }
    const int card = m_gateway.number_ValueCard(set.get());
    std::string range = "no elements";
    if (card > 0) {
        int first = 0;
        int last = 0;
        m_gateway.checked_SetOrdinalToElement(set.get(), 1, &first);
        m_gateway.checked_SetOrdinalToElement(set.get(), card, &last);
        range = date_text(date(first)) + " to " + date_text(date(last));
    }
    return m_description = "calendar " + name + " (" + range + ")";
}

std::wstring SetElements::set_name() {
    const velto_gateway::ScopedHandle set = own_set();
    return m_gateway.text_AttributeName(set.get());
}

void SetElements::remove_created() {
    if (!m_added) {
        return;
    }
    // A removal reaches the subsets, none of which held these elements before either.
    for (Level& level : m_levels) {
        m_gateway.checked_SetDeleteElementMulti(
            level.set.get(), static_cast<int>(level.lacking.size()), level.lacking.data());
    }
    m_added = false;
}

const std::string& SetElements::name(int element) {
    return element_name(m_gateway, m_handle, known(), element);
}

const tm& SetElements::date(int element) {
    const auto slot = static_cast<std::size_t>(std::max(element, 0));
    if (slot >= m_dates.size()) {
        m_dates.resize(slot + 1);
    }
    std::optional<tm>& known = m_dates[slot];
    if (!known) {
        tm date{};
        m_gateway.checked_SetElementToDate(m_handle, element, &date.tm_year, &date.tm_mon,
                                           &date.tm_mday, &date.tm_hour, &date.tm_min,
                                           &date.tm_sec);
        known = date;
    }
    return *known;
}

int64_t SetElements::read_seconds(int element) {
    // The conversion the table's time columns make of a date, so that both give one instant.
    const int64_t seconds = arrow4cxx::getTimestampFromTM(date(element), 1);
    if (element >= 0) {
        const auto slot = static_cast<std::size_t>(element);
        if (slot >= m_seconds.size()) {
            m_seconds.resize(slot + 1, unknown_seconds);
        }
        m_seconds[slot] = seconds;
    }
    return seconds;
}

}  // namespace velto_engines
