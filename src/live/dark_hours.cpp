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
long long wall_clock_ms(const Slideshow& s)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1'000'000 + s.clock_offset_ms;
}

LocalTime local_time(long long wall_ms)
{
    const std::time_t seconds = static_cast<std::time_t>(wall_ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    return {local.tm_wday, ((local.tm_hour * 60L + local.tm_min) * 60 + local.tm_sec) * 1000 +
                               static_cast<long>(wall_ms % 1000)};
}

#ifdef PANELSHOW_TEST_HOOKS
// Built with the tests only: PANELSHOW_TEST_CLOCK=HH:MM:SS (or "Mon HH:MM:SS", a day of the
// week first) starts the show's clock at that time, so a test of the dark hours waits seconds
// instead of hours. The clock then runs on at the real pace.
void set_test_clock(Slideshow& s)
{
    const char* text = std::getenv("PANELSHOW_TEST_CLOCK");
    if (text == nullptr) {
        return;
    }
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const LocalTime now = local_time(wall_clock_ms(s));
    int weekday = now.weekday;
    for (int day = 0; day < 7; ++day) {
        if (std::strncmp(text, days[day], 3) == 0 && text[3] == ' ') {
            weekday = day;
            text += 4;
        }
    }
    int hour = 0, minute = 0, second = 0;
    if (std::sscanf(text, "%d:%d:%d", &hour, &minute, &second) == 3) {
        const long wanted = ((hour * 60L + minute) * 60 + second) * 1000;
        s.clock_offset_ms = (weekday - now.weekday) * static_cast<long long>(ms_a_day) + wanted -
                            now.day_ms;
    }
}
#endif

bool on_day(const BlankPeriod& period, int weekday)
{
    return (period.days & (1u << ((weekday % 7 + 7) % 7))) != 0;
}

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
            const long until = ((at - day_ms) % ms_a_day + ms_a_day) % ms_a_day;
            nearest = std::min(nearest, until == 0 ? ms_a_day : until);
        }
    }
    return milliseconds(nearest);
}
