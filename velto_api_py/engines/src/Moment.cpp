// The one conversion of points in time for calendar elements: civil fields, counts of units
// since 1970 and ISO texts to one moment, and back to the civil fields the runtime takes.
#include "velto_engines/Moment.h"

#include <array>
#include <chrono>
#include <cstdio>

namespace velto_engines {

namespace {

using namespace std::chrono;

// Everything meets in whole seconds counted from 1970-01-01 in UTC, with a separate nanosecond
// part that counts forward even before 1970. Texts are scanned left to right by small readers
// sharing one position, checked, and then handed to the same civil arithmetic that callers use
// directly. The way back splits the seconds into days and a second of the day, and the display
// text is built on that split. Division rounds down throughout, which keeps moments before 1970 on
// the right day.
constexpr std::int64_t seconds_per_day = 86400;
constexpr std::array<std::int64_t, 10> powers{1,      10,      100,      1000,      10000,
                                              100000, 1000000, 10000000, 100000000, 1000000000};

// Plain division rounds towards zero, so the quotient drops by one when there is a remainder and
// the signs differ: -1 over 86400 gives -1, not 0. The remainder the callers derive from it is
// then never negative for their positive divisors.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// Reads exactly `digits` decimal digits at position; false when they are not all there.
bool read_number(std::string_view text, std::size_t& position, std::size_t digits, int& value) {
    if (text.size() < position + digits) {
        return false;
    }
    value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const char c = text[position + i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    position += digits;
    return true;
}

bool take(std::string_view text, std::size_t& position, char expected) {
    if (position < text.size() && text[position] == expected) {
        ++position;
        return true;
    }
    return false;
}

// The offset at position ("Z", +HH:MM, +HHMM, +HH) in seconds ahead of UTC; none if malformed.
std::optional<std::int64_t> read_offset(std::string_view text, std::size_t& position) {
    if (take(text, position, 'Z')) {
        return 0;
    }
    const bool ahead = take(text, position, '+');
    if (!ahead && !take(text, position, '-')) {
        return std::nullopt;
    }
    int hours = 0;
    int minutes = 0;
    if (!read_number(text, position, 2, hours)) {
        return std::nullopt;
    }
    // Hours may stand alone, but once anything follows them it has to start with two minute
    // digits, with or without a colon: "+05:" is refused.
    if (position < text.size()) {
        take(text, position, ':');
        if (!read_number(text, position, 2, minutes)) {
            return std::nullopt;
        }
    }
    if (hours > 23 || minutes > 59) {
        return std::nullopt;
    }
    // "+05:30" gives (5 * 60 + 30) * 60 = 19800, and "-05:30" gives -19800.
    const std::int64_t offset = (hours * 60 + minutes) * 60;
    return ahead ? offset : -offset;
}

}  // namespace

// Fields are not range-checked here, so callers pass a valid date; the offset is subtracted, so
// 12:00 at +05:30 becomes 06:30 UTC.
Moment Moment::civil(std::int64_t year, int month, int day, int hour, int minute, int second,
                     std::int32_t nanosecond, std::int64_t offset) {
    // Days from civil (proleptic Gregorian), for any year that fits the arithmetic.
    const std::int64_t shifted = year - (month <= 2 ? 1 : 0);
    const std::int64_t era = floor_div(shifted, 400);
    const std::int64_t year_of_era = shifted - era * 400;
    // March 1 is day 0 and January 1 is day 306, from (153 * 10 + 2) / 5.
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era of 400 years has 146097 days. For 1970-01-01, era 4 and day 135080 of it give 584388
    // + 135080 = 719468, so the result is day 0.
    const std::int64_t days = era * 146097 + day_of_era - 719468;
    return {days * seconds_per_day + (hour * 60 + minute) * 60 + second - offset, nanosecond};
}

// The exponent says how fine the unit is, 3 for milliseconds, and must not exceed 9, the last
// index of powers. A count of -1 millisecond becomes second -1 with 999000000 nanoseconds.
Moment Moment::of_count(std::int64_t count, int exponent) {
    if (exponent <= 0) {
        return {count, 0};
    }
    const std::int64_t per_second = powers[static_cast<std::size_t>(exponent)];
    const std::int64_t seconds = floor_div(count, per_second);
    const std::int64_t rest = count - seconds * per_second;
    return {seconds,
            static_cast<std::int32_t>(rest * powers[static_cast<std::size_t>(9 - exponent)])};
}

// The fields hold the full year and months from 1 to 12, unlike the standard library's use of tm.
// Nanoseconds are dropped, so a caller that needs an exact match has to test them itself.
std::optional<tm> civil_time(const Moment& moment) {
    const std::int64_t days = floor_div(moment.seconds, seconds_per_day);
    const std::int64_t second_of_day = moment.seconds - days * seconds_per_day;
    // std::chrono names the years -32767 to 32767, more than any calendar holds.
    constexpr std::int64_t day_limit = 11000000;
    if (days < -day_limit || days > day_limit) {
        return std::nullopt;
    }
    const year_month_day date{sys_days{std::chrono::days{days}}};
    tm result{};
    result.tm_year = static_cast<int>(date.year());
    result.tm_mon = static_cast<int>(static_cast<unsigned>(date.month()));
    result.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    result.tm_hour = static_cast<int>(second_of_day / 3600);
    result.tm_min = static_cast<int>(second_of_day / 60 % 60);
    result.tm_sec = static_cast<int>(second_of_day % 60);
    return result;
}

std::string moment_text(const Moment& moment) {
    const std::optional<tm> time = civil_time(moment);
    if (!time) {
        return std::to_string(moment.seconds) + " s from 1970-01-01";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", time->tm_year, time->tm_mon,
                  time->tm_mday, time->tm_hour, time->tm_min, time->tm_sec);
    std::string shown = text;
    // Nine digits appear only when six would lose something: 1500 ns shows as ".000001500", half a
    // second as ".500000".
    if (moment.nanosecond % 1000 != 0) {
        std::snprintf(text, sizeof text, ".%09d", static_cast<int>(moment.nanosecond));
        shown += text;
    } else if (moment.nanosecond != 0) {
        std::snprintf(text, sizeof text, ".%06d", static_cast<int>(moment.nanosecond / 1000));
        shown += text;
    }
    return shown;
}

std::optional<Moment> parse_iso_moment(std::string_view text) {
    std::size_t position = 0;
    int year = 0;
    int month = 0;
    int day = 0;
    if (!read_number(text, position, 4, year) || !take(text, position, '-') ||
        !read_number(text, position, 2, month) || !take(text, position, '-') ||
        !read_number(text, position, 2, day)) {
        return std::nullopt;
    }
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int32_t nanosecond = 0;
    std::int64_t offset = 0;
    // A date alone means midnight UTC; an offset directly after it is left unread and refused by
    // the final length check.
    if (take(text, position, 'T') || take(text, position, ' ')) {
        if (!read_number(text, position, 2, hour) || !take(text, position, ':') ||
            !read_number(text, position, 2, minute)) {
            return std::nullopt;
        }
        if (take(text, position, ':')) {
            if (!read_number(text, position, 2, second)) {
                return std::nullopt;
            }
            if (take(text, position, '.') || take(text, position, ',')) {
                std::size_t digits = 0;
                while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
                    // Nine digits at most keep the value within 32 bits and the index into powers
                    // from going below zero.
                    if (++digits > 9) {
                        return std::nullopt;
                    }
                    nanosecond = nanosecond * 10 + (text[position++] - '0');
                }
                if (digits == 0) {
                    return std::nullopt;
                }
                // Scales by the digits not given: ".5" reads as 5 and is multiplied by 100000000.
                nanosecond *= static_cast<std::int32_t>(powers[9 - digits]);
            }
        }
        if (position < text.size()) {
            const std::optional<std::int64_t> given = read_offset(text, position);
            if (!given) {
                return std::nullopt;
            }
            offset = *given;
        }
    }
    const bool valid_date = year_month_day{
        std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
        std::chrono::day{static_cast<unsigned>(
            day)}}.ok();
    // Refuses leftover text, dates such as February 30, hour 24 and second 60 before civil, which
    // would silently carry them over.
    if (position != text.size() || !valid_date || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    return Moment::civil(year, month, day, hour, minute, second, nanosecond, offset);
}

}  // namespace velto_engines
