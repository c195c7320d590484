#pragma once
// The dark hours (--blank): whether a local day of the week and time of day falls within them,
// and when that next changes; and the wall clock the slideshow reads them on.

#include <chrono>

#include "options.h"

struct Slideshow;

// The dark hours are looked at again at least this often, for a clock set or a change of time
// zone that no timeout foresaw.
inline constexpr std::chrono::milliseconds longest_clock_wait{60'000};
inline constexpr long ms_a_day = 24L * 3600 * 1000;

// Milliseconds since the epoch, on the show's clock.
long long wall_clock_ms(const Slideshow& s);

// The local day of the week (0 Sunday, as tm_wday) and time of day of `wall_ms`.
struct LocalTime {
    int weekday = 0;
    long day_ms = 0;
};

LocalTime local_time(long long wall_ms);

#ifdef PANELSHOW_TEST_HOOKS
// Built with the tests only: the show's clock set from PANELSHOW_TEST_CLOCK (dark_hours.cpp).
void set_test_clock(Slideshow& s);
#endif

// Whether `period` is on `weekday` (0 Sunday; the day before Sunday, -1, is Saturday).
bool on_day(const BlankPeriod& period, int weekday);

// A night that crosses midnight belongs to the day it begins on.
bool within_dark_hours(const BlankHours& blank, LocalTime now);

// Until the nearest start or end of a period, whichever day it is on: a wake-up at a time
// that changes nothing that day costs one look.
std::chrono::milliseconds until_dark_hours_change(const BlankHours& blank, long day_ms);
