// The slideshow's pure parts, in the test's own process: the parser of a terminal's keys, and the
// dark hours (--blank, read by the command line's own parser) on a local day and time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "live/dark_hours.h"
#include "live/keys.h"
#include "options.h"

namespace {

// The keys as letters: n next, p previous, s pause, q quit, w wake.
char letter(Key key)
{
    switch (key) {
    case Key::next:
        return 'n';
    case Key::previous:
        return 'p';
    case Key::pause:
        return 's';
    case Key::quit:
        return 'q';
    case Key::wake:
        return 'w';
    case Key::none:
        break;
    }
    return '?';
}

struct KeyCase {
    const char* what;
    std::vector<std::string> reads;  // the bytes of each read from the terminal
    std::string keys;                // the keys taken, a '|' after each read
    std::string left;                // what waits for the next read
};

TEST(TerminalKeys, BytesReadBecomeKeys)
{
    const KeyCase cases[] = {
        {"n", {"n"}, "n|", ""},
        {"space", {" "}, "n|", ""},
        {"Right", {"\x1b[C"}, "n|", ""},
        {"Right in the keypad's mode", {"\x1bOC"}, "n|", ""},
        {"Right with a modifier", {"\x1b[1;5C"}, "n|", ""},
        {"p", {"p"}, "p|", ""},
        {"Left", {"\x1b[D"}, "p|", ""},
        {"s", {"s"}, "s|", ""},
        {"q", {"q"}, "q|", ""},
        {"w", {"w"}, "w|", ""},
        {"several in one read, in order", {"nps q"}, "npsnq|", ""},
        {"a sequence in two reads", {"\x1b[", "C"}, "|n|", ""},
        {"a sequence cut after its escape", {"\x1b", "[Dq"}, "|pq|", ""},
        {"a sequence cut in its parameters", {"\x1b[1;", "5D"}, "|p|", ""},
        {"a sequence not yet whole waits", {"n\x1b[1"}, "n|", "\x1b[1"},
        {"unknown bytes", {"x\x01\xff" "N"}, "|", ""},
        {"unknown sequences: Up, F5", {"\x1b[A\x1b[15~"}, "|", ""},
        {"Escape alone, then a key", {"\x1bq"}, "q|", ""},
        {"unknown bytes between keys", {"xnyzp"}, "np|", ""},
    };
    for (const KeyCase& c : cases) {
        std::string pending, taken;
        for (const std::string& read : c.reads) {
            pending += read;
            for (Key key; (key = take_key(pending)) != Key::none;) {
                taken += letter(key);
            }
            taken += '|';
        }
        EXPECT_EQ(taken, c.keys) << c.what;
        EXPECT_EQ(pending, c.left) << c.what;
    }
}

// The --blank periods as the command line reads them.
BlankHours blank_hours(const std::vector<std::string>& periods)
{
    std::vector<std::string> args = {"panelshow", "--slideshow"};
    for (const std::string& period : periods) {
        args.push_back("--blank");
        args.push_back(period);
    }
    args.push_back("pictures");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const std::optional<CommandLine> command =
        parse_command_line(static_cast<int>(args.size()), argv.data());
    EXPECT_TRUE(command.has_value());
    return command ? command->show.blank : BlankHours{};
}

enum Weekday { sun, mon, tue, wed, thu, fri, sat };

long day_ms(int hour, int minute, int second = 0, int ms = 0)
{
    return ((hour * 60L + minute) * 60 + second) * 1000 + ms;
}

struct DarkCase {
    std::vector<std::string> periods;
    Weekday weekday;
    long day_ms;
    bool dark;
};

TEST(DarkHours, WithinThePeriodsOfTheDay)
{
    const DarkCase cases[] = {
        // Within a day: from the start, up to the end.
        {{"09:00-17:00"}, mon, day_ms(9, 0), true},
        {{"09:00-17:00"}, mon, day_ms(16, 59, 59, 999), true},
        {{"09:00-17:00"}, mon, day_ms(17, 0), false},
        {{"09:00-17:00"}, mon, day_ms(8, 59, 59, 999), false},
        // Over midnight.
        {{"23:00-07:00"}, wed, day_ms(23, 0), true},
        {{"23:00-07:00"}, wed, day_ms(0, 0), true},
        {{"23:00-07:00"}, wed, day_ms(6, 59, 59, 999), true},
        {{"23:00-07:00"}, wed, day_ms(7, 0), false},
        {{"23:00-07:00"}, wed, day_ms(12, 0), false},
        {{"23:00-07:00"}, wed, day_ms(22, 59, 59, 999), false},
        {{"22:00-00:00"}, wed, day_ms(23, 59), true},
        {{"22:00-00:00"}, thu, day_ms(0, 0), false},
        // Days of the week.
        {{"Mon-Fri 09:00-17:00"}, fri, day_ms(12, 0), true},
        {{"Mon-Fri 09:00-17:00"}, sat, day_ms(12, 0), false},
        {{"Sat,Sun 09:00-17:00"}, sun, day_ms(12, 0), true},
        {{"Sat,Sun 09:00-17:00"}, mon, day_ms(12, 0), false},
        // A range that wraps over the week's end.
        {{"Fri-Mon 12:00-14:00"}, fri, day_ms(13, 0), true},
        {{"Fri-Mon 12:00-14:00"}, sat, day_ms(13, 0), true},
        {{"Fri-Mon 12:00-14:00"}, sun, day_ms(13, 0), true},
        {{"Fri-Mon 12:00-14:00"}, mon, day_ms(13, 0), true},
        {{"Fri-Mon 12:00-14:00"}, tue, day_ms(13, 0), false},
        {{"Fri-Mon 12:00-14:00"}, thu, day_ms(13, 0), false},
        // A night belongs to the day it begins on.
        {{"Mon-Fri 23:00-07:00"}, fri, day_ms(23, 30), true},
        {{"Mon-Fri 23:00-07:00"}, sat, day_ms(6, 0), true},  // Friday's night
        {{"Mon-Fri 23:00-07:00"}, sat, day_ms(23, 30), false},
        {{"Mon-Fri 23:00-07:00"}, sun, day_ms(6, 0), false},
        {{"Mon-Fri 23:00-07:00"}, mon, day_ms(6, 0), false},  // Sunday's night
        {{"Mon-Fri 23:00-07:00"}, mon, day_ms(23, 30), true},
        {{"Mon-Fri 23:00-07:00"}, tue, day_ms(6, 0), true},
        {{"Sat 22:00-06:00"}, sun, day_ms(5, 0), true},  // the day before Sunday
        {{"Sat 22:00-06:00"}, sat, day_ms(5, 0), false},
        {{"Sun 22:00-06:00"}, mon, day_ms(5, 0), true},
        {{"Sun 22:00-06:00"}, sun, day_ms(5, 0), false},
        {{"Fri-Mon 22:00-06:00"}, tue, day_ms(5, 0), true},  // Monday's night
        {{"Fri-Mon 22:00-06:00"}, tue, day_ms(23, 0), false},
        {{"Fri-Mon 22:00-06:00"}, fri, day_ms(5, 0), false},  // Thursday's night
        {{"Fri-Mon 22:00-06:00"}, sun, day_ms(3, 0), true},
        // Several periods: any of them.
        {{"Mon-Fri 23:00-07:00", "Sat,Sun 01:00-09:00"}, sat, day_ms(8, 0), true},
        {{"Mon-Fri 23:00-07:00", "Sat,Sun 01:00-09:00"}, sat, day_ms(6, 30), true},
        {{"Mon-Fri 23:00-07:00", "Sat,Sun 01:00-09:00"}, sun, day_ms(0, 30), false},
        {{"Mon-Fri 23:00-07:00", "Sat,Sun 01:00-09:00"}, sun, day_ms(9, 0), false},
    };
    for (const DarkCase& c : cases) {
        const BlankHours blank = blank_hours(c.periods);
        EXPECT_EQ(within_dark_hours(blank, {c.weekday, c.day_ms}), c.dark)
            << testing::PrintToString(c.periods) << " on day " << c.weekday << " at "
            << c.day_ms << " ms";
    }
}

struct ChangeCase {
    std::vector<std::string> periods;
    long day_ms;
    long until_ms;
};

TEST(DarkHours, UntilTheNextStartOrEnd)
{
    const ChangeCase cases[] = {
        {{"23:00-07:00"}, day_ms(22, 0), day_ms(1, 0)},
        {{"23:00-07:00"}, day_ms(23, 0), day_ms(8, 0)},  // at a start: its end is next
        {{"23:00-07:00"}, day_ms(6, 59, 59, 500), 500},
        {{"23:00-07:00"}, day_ms(7, 0), day_ms(16, 0)},
        {{"23:00-07:00"}, day_ms(12, 0), day_ms(11, 0)},
        {{"22:00-00:00"}, day_ms(23, 0), day_ms(1, 0)},
        {{"22:00-00:00"}, day_ms(0, 0), day_ms(22, 0)},
        // The nearest of several periods, over midnight too.
        {{"09:00-10:00", "12:00-13:00"}, day_ms(9, 30), day_ms(0, 30)},
        {{"09:00-10:00", "12:00-13:00"}, day_ms(13, 30), day_ms(19, 30)},
        // Whichever day a period is on: a day it is not on costs one look.
        {{"Mon 09:00-10:00"}, day_ms(11, 0), day_ms(22, 0)},
    };
    for (const ChangeCase& c : cases) {
        EXPECT_EQ(until_dark_hours_change(blank_hours(c.periods), c.day_ms),
                  std::chrono::milliseconds(c.until_ms))
            << testing::PrintToString(c.periods) << " at " << c.day_ms << " ms";
    }
}

// The time zone set for one test, and put back.
struct TimeZone {
    std::optional<std::string> saved;
    explicit TimeZone(const char* zone)
    {
        if (const char* was = std::getenv("TZ")) {
            saved = was;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;
    ~TimeZone()
    {
        if (saved) {
            setenv("TZ", saved->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
};

struct EndCase {
    std::vector<std::string> periods;
    Weekday weekday;
    long day_ms;
    Weekday end_weekday;  // -1 end_ms: they never end
    long end_ms;
};

// The dark hours' end, as `next` in the dark names it: across midnight and into a period that
// joins on.
TEST(DarkHours, WhenTheyEnd)
{
    const TimeZone zone("UTC0");
    const std::vector<std::string> week = {"Mon-Fri 23:00-07:00", "Sat,Sun 00:30-09:00"};
    const EndCase cases[] = {
        {{"23:00-07:00"}, wed, day_ms(23, 30), thu, day_ms(7, 0)},
        {{"23:00-07:00"}, thu, day_ms(6, 59, 59), thu, day_ms(7, 0)},
        {{"11:00-13:00"}, mon, day_ms(12, 0), mon, day_ms(13, 0)},
        {week, fri, day_ms(23, 30), sat, day_ms(9, 0)},  // Friday's night runs into Saturday's
        {{"10:00-12:00", "12:00-14:00"}, tue, day_ms(11, 0), tue, day_ms(14, 0)},
        {{"00:00-12:00", "12:00-00:00"}, tue, day_ms(11, 0), sun, -1},
    };
    // 4 January 1970, a Sunday, at midnight UTC.
    constexpr long long sunday = 3LL * ms_a_day;
    for (const EndCase& c : cases) {
        const long long end =
            dark_hours_end(blank_hours(c.periods), sunday + c.weekday * ms_a_day + c.day_ms);
        EXPECT_EQ(end, c.end_ms < 0 ? -1 : sunday + c.end_weekday * ms_a_day + c.end_ms)
            << testing::PrintToString(c.periods) << " on day " << c.weekday << " at "
            << c.day_ms << " ms";
    }
}

TEST(DarkHours, LocalTimeOfTheWallClock)
{
    struct Case {
        const char* zone;
        long long wall_ms;
        Weekday weekday;
        long day_ms;
    };
    constexpr long long a_day = 24LL * 3600 * 1000;
    const Case cases[] = {
        {"UTC0", 0, thu, 0},  // 1 January 1970
        {"UTC0", 3 * a_day + day_ms(1, 2, 3, 4), sun, day_ms(1, 2, 3, 4)},
        {"UTC0", 4 * a_day - 1, sun, day_ms(23, 59, 59, 999)},
        {"XYZ-2", 0, thu, day_ms(2, 0)},        // two hours east
        {"XYZ+5", 0, wed, day_ms(19, 0)},       // five hours west: still Wednesday there
    };
    for (const Case& c : cases) {
        const TimeZone zone(c.zone);
        const LocalTime local = local_time(c.wall_ms);
        EXPECT_EQ(local.weekday, c.weekday) << c.zone << " " << c.wall_ms;
        EXPECT_EQ(local.day_ms, c.day_ms) << c.zone << " " << c.wall_ms;
    }
}

}  // namespace
