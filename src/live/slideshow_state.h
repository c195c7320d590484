#pragma once
// The slideshow's record, shared by the files of the show: its loop (slideshow.cpp), its folders
// (folder_watch), its place file (resume) and its clock (dark_hours).

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "descriptor.h"
#include "frame/panel_frame.h"
#include "live/background_load.h"
#include "live/dark_hours.h"
#include "live/folder_watch.h"
#include "live/immich/immich_library.h"
#include "live/live_display.h"
#include "live/pairing.h"
#include "live/picture_folders.h"
#include "live/live_settings.h"

struct Slideshow {
    using Clock = std::chrono::steady_clock;

    // `events` and `display` are the live loop's.
    Slideshow(const LiveSettings& c, const Descriptor& events, LiveDisplay& display)
        : live(c), settings(c.show), events(events), display(display)
    {
        list.order = settings.order;
        interval_ms = settings.interval_ms;
        pairs.on = settings.pair;
    }

    const LiveSettings& live;
    const SlideshowSettings& settings;
    const Descriptor& events;  // inotify on the folders and the display nodes' directories
    std::unordered_map<int, WatchedFolder> folders;
    LiveDisplay& display;
    ShowList list;

    PanelFrame current;  // the picture on show; empty before the first
    PanelFrame dark_frame;  // what the display shows in the dark hours
    PanelFrame prepared;  // the next picture, made ready while the current one shows
    std::string prepared_path;
    unsigned long prepared_generation = 0;
    bool prepared_ready = false;
    // The decode under way: of the picture to show next (to_show), or of the one after the
    // picture on show, made ready. A change of the folders makes the latter stale.
    BackgroundLoad load;
    std::string loading_path;
    bool loading_to_show = false;
    long loading_direction = 1;
    unsigned long loading_generation = 0;
    bool loaded_at_once = false;  // no worker was needed, or none could be had
    bool fetching = false;  // the picture is on its way from Immich, to be decoded once here
    std::optional<LoadResult> done_at_once;
    long tried_in_a_row = 0;  // files that failed one after the other, looking for a picture
    unsigned long generation = 0;  // counts the changes of the folders
    Clock::time_point next_at{};  // when the next picture is due
    bool told_no_pictures = false;
    std::set<std::string> told_missing;  // PATHs said not to exist yet, until they do
    bool dark = false;   // within the --blank hours, and not woken
    bool dark_hours = false;  // within the --blank hours, woken or not
    long long woken_until_ms = -1;  // wake: lit until then on the show's clock; -1: not woken
    // Steps asked for (next, previous) and not taken yet: three nexts move three pictures.
    long asked_next = 0;
    long asked_previous = 0;
    bool rescan_asked = false;  // the event queue overflowed
    bool put_anew = false;  // a picture (or the dark frame) was put on show this turn
    std::string resume_written;
    bool resume_due = false;  // written after the frame, which is not kept waiting for a disk
    bool told_resume = false;
    TestClock test_clock;  // read only in a build with the tests (dark_hours.h)
    long long interval_ms = 0;  // --interval, or as set-interval set it since
    bool paused = false;
    Clock::duration left{};  // paused: what was left of the interval
    unsigned long long shown = 0;  // pictures put on show
    ImmichLibrary immich;  // the immich: sources
    Pairing pairs;  // --pair: which pictures share the frame
};

// Something in the folders changed: what was made ready may no longer be next, and a show that
// had nothing to show looks again.
void folders_changed(Slideshow& s);
