#pragma once
// The dark hours (--blank): whether a local day of the week and time of day falls within them,
// and when that next changes; and the wall clock the slideshow reads them on.

#include <chrono>

#include <sys/inotify.h>

#include "live/live_display.h"
#include "live/live_settings.h"

struct Slideshow;

// Built with the tests only (PANELSHOW_TEST_HOOKS): PANELSHOW_TEST_CLOCK_FILE=PATH makes the
// show's wall clock the local time PATH holds, "HH:MM:SS", "Www HH:MM:SS" (Sun..Sat; without
// one, today) or "YYYY-MM-DD HH:MM:SS", standing still until the file changes. PATH's folder
// is watched on the loop's inotify descriptor, so a file written in place or renamed over PATH
// has the dark hours looked at again at once, and a test of them neither waits for the hour nor
// races the clock. The dashboard reads PATH at each sample for `time` and its dark hours.
struct TestClock {
    SplitPath file;
    int watch = -1;          // PATH's folder, on the loop's inotify descriptor
    long long wall_ms = -1;  // what PATH says; -1 until it says a time: the real clock
};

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
// Sets `wall_ms` to the time the test clock's file at `path` says, if it says one.
void read_test_clock_file(const char* path, long long& wall_ms);
// The test clock's file read, and watched on the show's inotify descriptor (once it has one).
void set_test_clock(Slideshow& s);
// An inotify event that may be the test clock's file written or renamed in.
void note_test_clock_event(Slideshow& s, const inotify_event& event);
#endif

// Whether `period` is on `weekday` (0 Sunday; the day before Sunday, -1, is Saturday).
bool on_day(const BlankPeriod& period, int weekday);

// A night that crosses midnight belongs to the day it begins on.
bool within_dark_hours(const BlankHours& blank, LocalTime now);

// When the dark hours that `wall_ms` falls in end, in milliseconds since the epoch; -1 when they
// do not end within a week (periods that join up all round).
long long dark_hours_end(const BlankHours& blank, long long wall_ms);

// Until the nearest start or end of a period, whichever day it is on: a wake-up at a time
// that changes nothing that day costs one look.
std::chrono::milliseconds until_dark_hours_change(const BlankHours& blank, long day_ms);
