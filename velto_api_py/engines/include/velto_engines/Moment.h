// A point in time as calendar elements are addressed: one rule for every road. A naive time
// (a datetime, date or text without an offset, a timestamp column without a time zone) is
// taken as given; one with an offset or time zone is converted to UTC first.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace velto_engines {

struct Moment {
    std::int64_t seconds = 0;     // since 1970-01-01 00:00:00 of the naive (or UTC) clock
    std::int32_t nanosecond = 0;  // the fraction of the second, 0 to 999,999,999

    // The moment of a civil date and time (proleptic Gregorian, month 1 to 12); offset: the
    // seconds the given clock is ahead of UTC (0 for a naive time).
    static Moment civil(std::int64_t year, int month, int day, int hour = 0, int minute = 0,
                        int second = 0, std::int32_t nanosecond = 0, std::int64_t offset = 0);
    // seconds, a count of units of 10^-exponent seconds (0: seconds, 3: ms, 6: us, 9: ns),
    // floored so that a moment before 1970 keeps a fraction from 0 up.
    static Moment of_count(std::int64_t count, int exponent);
};

// The civil date and time of a moment's whole second (tm_year the calendar year, tm_mon 1 to
// 12), as the runtime's calendar calls take it; none beyond the years they can name.
std::optional<tm> civil_time(const Moment& moment);

// The moment as Python's str() shows a datetime: "2024-01-02 06:00:00", with ".ffffff" (or
// nine digits for a fraction finer than microseconds) when it has a fraction.
std::string moment_text(const Moment& moment);

// An ISO 8601 date or date and time: YYYY-MM-DD, then optionally "T" or " " and HH:MM,
// HH:MM:SS or HH:MM:SS.fraction (up to 9 digits), then optionally "Z" or an offset +HH:MM,
// +HHMM or +HH. None for any other text.
std::optional<Moment> parse_iso_moment(std::string_view text);

}  // namespace velto_engines
