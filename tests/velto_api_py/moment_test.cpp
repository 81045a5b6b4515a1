// The moment rule's conversions: ISO texts, counts of units and civil times, and the text a
// refusal shows.
#include <array>
#include <climits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <velto_engines/Moment.h>

using velto_engines::civil_time;
using velto_engines::Moment;
using velto_engines::moment_text;
using velto_engines::parse_iso_moment;

namespace {

// The moment's text, or "none" for a text that is no ISO time.
std::string parsed(const char* text) {
    const std::optional<Moment> moment = parse_iso_moment(text);
    return moment ? moment_text(*moment) : "none";
}

TEST(Moment, IsoTextsAreNaiveAsGivenAndConvertedToUtcWithAnOffset) {
    const struct {
        const char* text;
        const char* moment;
    } cases[] = {
        {"2024-01-02", "2024-01-02 00:00:00"},
        {"2024-01-02T06:30", "2024-01-02 06:30:00"},
        {"2024-01-02 06:30:15", "2024-01-02 06:30:15"},
        {"2024-01-02T06:30:15.5", "2024-01-02 06:30:15.500000"},
        {"2024-01-02T00:00:00.000000001", "2024-01-02 00:00:00.000000001"},
        {"2024-01-02T00:00Z", "2024-01-02 00:00:00"},
        {"2024-01-02T00:30+01:00", "2024-01-01 23:30:00"},
        {"2024-01-01T19:00-0500", "2024-01-02 00:00:00"},
        {"2024-03-01T01:00+02", "2024-02-29 23:00:00"},
        {"1969-12-31T23:59:59.25", "1969-12-31 23:59:59.250000"},
        // Not ISO times: names the calendar may still hold, or nothing at all.
        {"2024-02-30", "none"},
        {"2024-01-02T24:00", "none"},
        {"2024-01-02T06", "none"},
        {"2024-01-02T06:30:15.", "none"},
        {"2024-01-02T06:30:15.1234567890", "none"},
        {"2024-01-02T06:30+1", "none"},
        {"2024-1-2", "none"},
        {"Jan 2024", "none"},
        {"", "none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsed(c.text), c.moment) << c.text;
    }
}

TEST(Moment, CountsKeepTheirFractionFromZeroUpBefore1970) {
    EXPECT_EQ(moment_text(Moment::of_count(1704153600000, 3)), "2024-01-02 00:00:00");
    EXPECT_EQ(moment_text(Moment::of_count(-1, 9)), "1969-12-31 23:59:59.999999999");
    const Moment before = Moment::of_count(-1500, 3);
    EXPECT_EQ(before.seconds, -2);
    EXPECT_EQ(before.nanosecond, 500000000);
}

TEST(Moment, CivilTimesRoundTripAndFarMomentsHaveNone) {
    const Moment leap = Moment::civil(2024, 2, 29, 23, 59, 59);
    const std::optional<tm> time = civil_time(leap);
    ASSERT_TRUE(time);
    EXPECT_EQ((std::array{time->tm_year, time->tm_mon, time->tm_mday, time->tm_hour, time->tm_min,
                          time->tm_sec}),
              (std::array{2024, 2, 29, 23, 59, 59}));
    // An offset is the clock's lead on UTC.
    EXPECT_EQ(Moment::civil(2024, 1, 2, 1, 0, 0, 0, 3600).seconds,
              Moment::civil(2024, 1, 2).seconds);
    EXPECT_FALSE(civil_time(Moment{INT64_MAX / 2, 0}));
    EXPECT_EQ(moment_text(Moment{INT64_MAX / 2, 0}), "4611686018427387903 s from 1970-01-01");
}

}  // namespace
