/*
 * Runs a theme's pages on the panel, with values that are sampled at an interval, read from
 * commands or sent over MQTT. run_dashboard reads the theme, opens the live loop and hands it
 * callbacks that all work on one Dashboard. Commands, file events and incoming values mostly just
 * change its state or set a flag; take_turn then acts on that state and draws if something
 * changed. wait_for works out from the same deadlines how long the loop may sleep, so a deadline
 * added to one belongs in the other too.
 */
#include "live/dashboard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/inotify.h>

#include "dashboard/page_drawing.h"
#include "dashboard/theme.h"
#include "dashboard/values.h"
#include "live/dark_hours.h"
#include "live/live_display.h"
#include "live/live_loop.h"
#include "live/said.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The theme written in place or put there by a rename.
constexpr std::uint32_t theme_events = IN_CLOSE_WRITE | IN_MOVED_TO;

// Holds the settings by reference, so they must outlive it.
struct Dashboard {
    explicit Dashboard(const LiveSettings& c) : live(c), file(split_path(c.dashboard)) {}

    const LiveSettings& live;
    SplitPath file;
    int theme_watch = -1;
    // Set by the inotify callback and acted on at the next turn, so a burst of events costs one
    // reading.
    bool theme_changed = false;
    Theme theme;
    ValueSampler sampler;
    PageDrawing drawing;
    std::size_t page = 0;
    bool paused = false;
    long long interval_ms = 0;  // the theme's, or set-interval's
    Clock::time_point sample_at{};
    // The time point's maximum means the page does not turn by itself.
    Clock::time_point page_until = Clock::time_point::max();
    bool draw_again = true;
    // What the panel shows: dark only within the dark hours and with no wake running. `dark_hours`
    // is the hours alone, kept from the last look so that take_turn can see them end.
    bool dark = false;
    bool dark_hours = false;
    long long woken_until_ms = -1;  // a wake lights the frame until then, on the wall clock
    // Kept between turns, since a turn with nothing new hands out the same picture again.
    PanelFrame frame;
    PanelFrame dark_frame;
    unsigned long long pages_shown = 0;
    Mqtt* mqtt = nullptr;
};

// Gives the page on show its full time from `now`, or no end when paused or when its duration is
// zero or less. d.page must already be a valid index. A theme read again comes through here too,
// so it adds to pages_shown.
void start_page(Dashboard& d, Clock::time_point now)
{
    const long long duration = d.theme.pages[d.page].duration_ms;
    d.page_until = d.paused || duration <= 0 ? Clock::time_point::max()
                                             : now + milliseconds(duration);
    d.draw_again = true;
    ++d.pages_shown;
}

std::vector<std::string> mqtt_topics(const Theme& theme)
{
    std::vector<std::string> topics;
    for (const MqttDeclaration& declared : theme.values.mqtts) {
        topics.push_back(declared.topic);
    }
    return topics;
}

// A theme read (at the start or again): its values sampled afresh, but for the commands and MQTT
// values it declares as before, which keep their values and runs; from its first page if the
// page on show is no longer there.
void take_theme(Dashboard& d, Theme theme)
{
    d.theme = std::move(theme);
    ValueSampler sampler = make_value_sampler(d.theme.values, d.theme.value_names,
                                              value_roots_from_environment());
    // Must run while d.sampler still holds the old values; the next line replaces them.
    keep_unchanged_values(sampler, d.sampler);
    d.sampler = std::move(sampler);
    // An interval given by set-interval lasts only until the theme is read again.
    d.interval_ms = d.theme.interval_ms;
    d.sample_at = Clock::now();
    // Has to come before start_page, which looks the page up: index 3 in a theme now of 3 pages
    // would be past the end.
    if (d.page >= d.theme.pages.size()) {
        d.page = 0;
    }
    start_page(d, Clock::now());
    if (d.mqtt != nullptr) {
        listen_for_values(*d.mqtt, mqtt_topics(d.theme));
        std::vector<std::string> labels;
        for (std::size_t page = 0; page < d.theme.pages.size(); ++page) {
            labels.push_back(page_label(d.theme, page));
        }
        offer_pages(*d.mqtt, std::move(labels));
    }
}

void read_theme_again(Dashboard& d)
{
    // Cleared before reading, so a theme with an error is reported once and not tried again until
    // the file's next event.
    d.theme_changed = false;
    Theme theme;
    std::string error;
    if (!read_theme(d.live.dashboard, theme, error)) {
        // The theme on show stays.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", error.c_str());
        return;
    }
    take_theme(d, std::move(theme));
}

void turn_page(Dashboard& d, long steps)
{
    const long count = static_cast<long>(d.theme.pages.size());
    // Wraps both ways: one step back from page 0 of 3 is -1, then 2. The theme must have at least
    // one page, as `count` is the divisor.
    d.page = static_cast<std::size_t>(((static_cast<long>(d.page) + steps) % count + count) % count);
    start_page(d, Clock::now());
}

// The dashboard's wall clock: what `time` tells and the dark hours go by.
long long wall_ms()
{
#ifdef PANELSHOW_TEST_HOOKS
    // Read at each look, so that a picture drawn from it is the same on any day.
    if (const char* path = std::getenv("PANELSHOW_TEST_CLOCK_FILE")) {
        long long test_ms = -1;
        read_test_clock_file(path, test_ms);
        if (test_ms >= 0) {
            return test_ms;
        }
    }
#endif
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1'000'000;
}

// The order matters: a new theme comes first, then darkness, which skips the rest, then the page,
// the values and last the drawing, so that one picture takes in all that changed. The reference is
// to a member of `d`, whose contents the next turn may replace.
const PanelFrame& take_turn(Dashboard& d)
{
    if (d.theme_changed) {
        read_theme_again(d);
    }
    Clock::time_point now = Clock::now();
#ifdef PANELSHOW_TEST_HOOKS
    // Under the test clock a sample comes exactly at its time: rates and graphs drawn from
    // recorded values do not move with how late the loop woke.
    if (std::getenv("PANELSHOW_TEST_CLOCK_FILE") != nullptr && now >= d.sample_at) {
        now = d.sample_at;
    }
#endif
    if (d.live.show.blank.set) {
        // A wake lights the frame until its time is up or the dark hours end, whichever comes
        // first, as in a slideshow.
        const long long wall = wall_ms();
        const bool dark_hours = within_dark_hours(d.live.show.blank, local_time(wall));
        // A wake given shortly before the dark hours is not ended by their beginning: it keeps the
        // frame lit into them until its time is up.
        if ((d.dark_hours && !dark_hours) || wall >= d.woken_until_ms) {
            d.woken_until_ms = -1;
        }
        d.dark_hours = dark_hours;
        const bool dark = dark_hours && d.woken_until_ms < 0;
        d.draw_again = d.draw_again || dark != d.dark;
        d.dark = dark;
    }
    // draw_again is left set here, so the first turn after the dark draws at once.
    if (d.dark) {
        return d.dark_frame;  // nothing is sampled or run while the display is dark
    }
    // However long the display was dark, only one page is turned, and the new one gets its full
    // time.
    if (now >= d.page_until) {
        turn_page(d, 1);
    }
    if (next_value_deadline(d.sampler) && now >= *next_value_deadline(d.sampler) &&
        values_ready(d.sampler, now)) {
        d.draw_again = true;
    }
    // The next sample counts from when this one was due, not from when it ran: due at 1000 ms with
    // an interval of 500 and run at 1010, the next is at 1500. Run at 1800, the next is due at
    // once, and the samples missed between are not made up.
    if (now >= d.sample_at) {
        sample_values(d.sampler, now,
                      std::chrono::system_clock::time_point(milliseconds(wall_ms())));
        record_history(d.drawing, d.theme, d.sampler, now);
        // A sample late (a frame took the display meanwhile) starts the count again.
        d.sample_at = std::max(d.sample_at + milliseconds(d.interval_ms), now);
        d.draw_again = true;
    }
    if (d.draw_again) {
        d.draw_again = false;
        d.frame = draw_page(d.theme, d.page, d.sampler, d.drawing, now);
    }
    return d.frame;
}

// Rounded up, since rounding 0.4 ms down to 0 would wake the loop before the time and have it spin
// until then. A time already past gives 0.
milliseconds until(Clock::time_point at, Clock::time_point now)
{
    if (at == Clock::time_point::max()) {
        return milliseconds::max();
    }
    return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(at - now));
}

// The dark hours' part is capped at longest_clock_wait, so a change 90 seconds away is waited for
// in two goes.
milliseconds wait_for(const Dashboard& d)
{
    const Clock::time_point now = Clock::now();
    milliseconds wait = milliseconds::max();
    if (d.live.show.blank.set) {
        const long long wall = wall_ms();
        wait = std::min(until_dark_hours_change(d.live.show.blank, local_time(wall).day_ms),
                        longest_clock_wait);
        if (d.woken_until_ms >= 0) {
            wait = std::min(wait, milliseconds(std::max(d.woken_until_ms - wall, 0LL)));
        }
    }
    // The deadlines below stand still while dark and may be long past; counting them would make
    // the wait 0 at every turn.
    if (d.dark) {
        return wait;
    }
    wait = std::min({wait, until(d.sample_at, now), until(d.page_until, now)});
    if (const auto deadline = next_value_deadline(d.sampler)) {
        wait = std::min(wait, until(*deadline, now));
    }
    return wait;
}

// An unreadable value becomes null, and a number goes out as a number even if the value has text
// as well.
nlohmann::json value_json(const Value& value)
{
    if (!value.readable) {
        return nullptr;
    }
    if (value.number) {
        return *value.number;
    }
    return value.text;
}

ShowStatus dashboard_status(const Dashboard& d, const LiveDisplay& display)
{
    ShowStatus status;
    status.mode = "dashboard";
    status.path = d.live.dashboard;
    status.index = static_cast<long>(d.page);
    status.count = static_cast<long>(d.theme.pages.size());
    status.paused = d.paused;
    status.dark = d.dark;
    status.display_attached = display_open(display);
    status.interval_ms = d.interval_ms;
    // -1 stands for a page that does not turn by itself, whether paused or without a duration.
    status.ms_to_next = d.page_until == Clock::time_point::max()
                            ? -1
                            : until(d.page_until, Clock::now()).count();
    status.last_problem = last_said();
    status.shown = d.pages_shown;
    return status;
}

// Changes only the state; the picture follows at the next take_turn.
Reply carry_out(Dashboard& d, const LiveDisplay& display, const Command& command)
{
    Reply reply;
    switch (command.name) {
    case CommandName::next:
        turn_page(d, 1);
        break;
    case CommandName::previous:
        turn_page(d, -1);
        break;
    // Stops the page turning only: sample_at is untouched, so values go on being sampled and
    // drawn.
    case CommandName::pause:
        d.paused = true;
        d.page_until = Clock::time_point::max();
        break;
    case CommandName::resume:
        // The page starts its full time over. A resume when not paused must change nothing, or it
        // would lengthen the page's stay.
        if (d.paused) {
            d.paused = false;
            start_page(d, Clock::now());
        }
        break;
    case CommandName::page:
        if (command.page > static_cast<long>(d.theme.pages.size())) {
            reply.error = invalid_arguments;  // a theme read again since it was asked
        } else {
            // Commands count pages from 1, so page 3 is index 2; status adds the 1 back.
            d.page = static_cast<std::size_t>(command.page - 1);
            start_page(d, Clock::now());
        }
        break;
    case CommandName::wake:
        d.woken_until_ms = wall_ms() + command.wake_ms;
        break;
    case CommandName::set_interval:
        d.interval_ms = command.interval_ms;
        // Samples at the next lit turn, and the new interval counts from there instead of after
        // the old one has run out.
        d.sample_at = Clock::now();
        break;
    case CommandName::status: {
        reply.data = status_data(dashboard_status(d, display));
        // In seconds, where the field holds milliseconds: 1500 gives 1.5.
        reply.data["interval"] = d.interval_ms / 1000.0;
        reply.data["page"] = d.page + 1;
        reply.data["pages"] = d.theme.pages.size();
        nlohmann::json values = nlohmann::json::object();
        for (const std::string& name : d.theme.value_names) {
            values[name] = value_json(value_of(d.sampler, name));
        }
        reply.data["values"] = std::move(values);
        break;
    }
    default:
        reply.error = not_in_this_mode;
        break;
    }
    return reply;
}

// A command name added later counts as taken until it is excluded here, while carry_out refuses it
// until it has a case there.
bool taken(CommandName name)
{
    return name != CommandName::show && name != CommandName::rescan;
}

}  // namespace

int run_dashboard(const LiveSettings& command)
{
    // Declared before `loop`, so it is destroyed after it: the MQTT callback that the loop's
    // remote holds refers to `d`.
    Dashboard d(command);
    {
        // Read before the loop is opened, so a theme with an error ends the run early.
        Theme theme;
        std::string error;
        if (!read_theme(command.dashboard, theme, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return usage_status;
        }
        d.theme = std::move(theme);
    }
    LiveLoop loop(command, true);
    if (const int status = open_live_loop(loop); status != 0) {
        return status;
    }
    if (const int status = open_live_remote(loop); status != 0) {
        return status;
    }
    // The folder is watched and not the file, because a rename over the file puts a new inode
    // there, and a watch on the old one would not see it.
    d.theme_watch = inotify_add_watch(loop.events.fd, d.file.directory.c_str(),
                                      theme_events | IN_ONLYDIR);
    if (d.theme_watch < 0) {
        say_problem("cannot watch the theme's folder %s; changes to it are not seen",
                    d.file.directory.c_str());
    }
    d.dark_frame.assign(panel_frame_size, 0);
    d.mqtt = loop.remote.mqtt.get();
    if (d.mqtt != nullptr) {
        // Set before take_theme names the topics to listen for, so a value finds its handler in
        // place.
        d.mqtt->on_value = [&d](const std::string& topic, const std::string& payload) {
            if (set_mqtt_value(d.sampler, topic, payload)) {
                d.draw_again = true;
            }
        };
    }
    // The theme is moved into the parameter first and back from there, so this is no move onto
    // itself. It builds the sampler and sets the first deadlines.
    take_theme(d, std::move(d.theme));

    LiveMode mode;
    mode.takes = taken;
    mode.carry_out = [&](const Command& c) { return carry_out(d, loop.display, c); };
    mode.turn = [&] { return LiveFrame{&take_turn(d)}; };
    mode.status = [&] { return dashboard_status(d, loop.display); };
    mode.wait = [&] { return wait_for(d); };
    mode.add_fds = [&](std::vector<pollfd>& fds) {
        for (const int fd : value_descriptors(d.sampler)) {
            fds.push_back({fd, POLLIN, 0});
        }
    };
    // Everything from `first` to the end is taken to be what add_fds pushed. A hang-up or error
    // counts as ready too, so that values_ready gets to look at a descriptor that has closed.
    mode.serve_fds = [&](const std::vector<pollfd>& fds, std::size_t first) {
        bool ready = false;
        for (std::size_t i = first; i < fds.size(); ++i) {
            ready = ready || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        }
        if (ready && values_ready(d.sampler, Clock::now())) {
            d.draw_again = true;
        }
    };
    mode.note_event = [&](const inotify_event& event) {
        // An overflowed queue has lost events, perhaps the theme's, so it is read again to be
        // sure. Otherwise the name must match, as the watch reports every file in the folder.
        if ((event.mask & IN_Q_OVERFLOW) != 0 ||
            (event.wd == d.theme_watch && event.len > 0 && d.file.name == event.name &&
             (event.mask & theme_events) != 0)) {
            d.theme_changed = true;
        }
    };
    return run_live_loop(loop, mode);
}
