/*
 * Answers whether a local time lies in the dark hours, and when that next changes, from a list of
 * periods given in minutes of the day with a set of weekdays. Times come in as epoch milliseconds
 * and local_time turns them into a weekday and a time of day, which the period checks work on.
 * dark_hours_end joins these, hopping from one period edge to the next. With the test hooks built
 * in, a time read from a file stands in for the system clock.
 */
#include "live/dark_hours.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <time.h>

#include "live/slideshow_state.h"

using std::chrono::milliseconds;

// Milliseconds since the epoch, and the local time of day they fall on.
long long wall_clock_ms([[maybe_unused]] const Slideshow& s)
{
#ifdef PANELSHOW_TEST_HOOKS
    if (s.test_clock.wall_ms >= 0) {
        return s.test_clock.wall_ms;
    }
#endif
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1'000'000;
}

// The time of day is what a clock on the wall reads, not the time elapsed since midnight, so the
// two differ on a day the clocks change. 13:05:02.250 gives 47,102,250.
LocalTime local_time(long long wall_ms)
{
    const std::time_t seconds = static_cast<std::time_t>(wall_ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    return {local.tm_wday, ((local.tm_hour * 60L + local.tm_min) * 60 + local.tm_sec) * 1000 +
                               static_cast<long>(wall_ms % 1000)};
}

#ifdef PANELSHOW_TEST_HOOKS
namespace {

// The time the test clock's file says now; a file half-written or saying no time leaves the
// clock as it was.
void read_test_clock(TestClock& clock)
{
    char text[32] = {};
    std::FILE* file = std::fopen((clock.file.directory + "/" + clock.file.name).c_str(), "re");
    if (file == nullptr) {
        return;
    }
    const bool read = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const char* at = text;
    int weekday = local.tm_wday;
    for (int day = 0; day < 7 && at == text; ++day) {
        if (std::strncmp(text, days[day], 3) == 0 && text[3] == ' ') {
            weekday = day;
            at = text + 4;
        }
    }
    int hour = 0, minute = 0, second = 0;
    if (!read || std::sscanf(at, "%d:%d:%d", &hour, &minute, &second) != 3) {
        return;
    }
    // mktime brings a day outside the month back into range: "Mon" read on Wednesday the 1st gives
    // day -1, which lands in the month before. With tm_isdst at -1 it works out summer time
    // itself.
    local.tm_mday += weekday - local.tm_wday;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    clock.wall_ms = static_cast<long long>(std::mktime(&local)) * 1000;
}

}  // namespace

void set_test_clock(Slideshow& s)
{
    const char* path = std::getenv("PANELSHOW_TEST_CLOCK_FILE");
    if (path == nullptr) {
        return;
    }
    s.test_clock.file = split_path(path);
    // IN_MASK_ADD keeps the events already asked for if this folder is watched on the same
    // descriptor. The watch comes before the first read, so a write between the two is still told.
    s.test_clock.watch = inotify_add_watch(s.events.fd, s.test_clock.file.directory.c_str(),
                                           IN_CLOSE_WRITE | IN_MOVED_TO | IN_MASK_ADD);
    read_test_clock(s.test_clock);
}

void note_test_clock_event(Slideshow& s, const inotify_event& event)
{
    if (event.wd == s.test_clock.watch && event.len > 0 && s.test_clock.file.name == event.name) {
        read_test_clock(s.test_clock);
    }
}
#endif

bool on_day(const BlankPeriod& period, int weekday)
{
    return (period.days & (1u << ((weekday % 7 + 7) % 7))) != 0;
}

// A start is dark and an end is not. With 22:00 to 06:00 on Friday, Saturday 05:59 is dark through
// the second half of the test, and 06:00 is lit. Equal start and end make 24 hours from the start.
bool within_dark_hours(const BlankHours& blank, LocalTime now)
{
    for (const BlankPeriod& period : blank.periods) {
        const long start = period.start * 60'000L, end = period.end * 60'000L;
        const bool dark = start < end
                              ? on_day(period, now.weekday) && now.day_ms >= start && now.day_ms < end
                              : (on_day(period, now.weekday) && now.day_ms >= start) ||
                                    (on_day(period, now.weekday - 1) && now.day_ms < end);
        if (dark) {
            return true;
        }
    }
    return false;
}

milliseconds until_dark_hours_change(const BlankHours& blank, long day_ms)
{
    long nearest = ms_a_day;
    for (const BlankPeriod& period : blank.periods) {
        for (const long at : {period.start * 60'000L, period.end * 60'000L}) {
            // The remainder keeps its sign in C++, hence the added day: from 23:00 to an end at
            // 06:00 is -17 hours, which becomes 7. An edge exactly now counts as a day away, so
            // dark_hours_end always moves on.
            const long until = ((at - day_ms) % ms_a_day + ms_a_day) % ms_a_day;
            nearest = std::min(nearest, until == 0 ? ms_a_day : until);
        }
    }
    return milliseconds(nearest);
}

long long dark_hours_end(const BlankHours& blank, long long wall_ms)
{
    // From one start or end to the next: each step goes a day at most.
    long long at = wall_ms;
    while (at - wall_ms <= 8LL * ms_a_day) {
        if (!within_dark_hours(blank, local_time(at))) {
            return at;
        }
        at += until_dark_hours_change(blank, local_time(at).day_ms).count();
    }
    return -1;
}
