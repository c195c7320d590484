#include "live/live_display.h"

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

#include "display/delivery.h"
#include "display/display_lock.h"
#include "escaped.h"
#include "interrupts.h"
#include "live/said.h"

namespace {

using Clock = LiveDisplay::Clock;
constexpr std::chrono::seconds tick_length{1};
constexpr timespec tick = {tick_length.count(), 0};
// On a virtual machine a wake-up can cost 0.2 ms of CPU, and a look for a display through udev
// 0.3 ms more, so a tick each second would be more than an idle watcher's budget (10 ms a
// minute). The nodes' directories wake the watcher when a display comes; the tick is for what
// sends no events: a display that failed but kept its node, a /dev shared into a container.
constexpr timespec open_display_tick = {10, 0};
constexpr std::chrono::seconds quick_looks_for{10};  // after a display went, or from the start
constexpr timespec slow_look = {5, 0};
// While another run draws: a one-shot frame takes about 2.5 s on the display.
constexpr timespec lock_retry = {0, 200'000'000};
constexpr std::uint32_t node_events =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;

bool identify(const std::string& path, NodeIdentity& identity)
{
    struct stat status;
    if (path.empty() || stat(path.c_str(), &status) != 0) {
        return false;
    }
    identity = {status.st_dev, status.st_ino};
    return true;
}

void lose_display(LiveDisplay& d, const char* why)
{
    if (!d.told_lost) {
        say_problem("%s; waiting for %s", why,
                     d.device.empty() ? "a display" : printable_name(d.device).c_str());
        d.told_lost = true;
        d.waiting_since = Clock::now();  // a display lost again and again: the looks slow down
    }
    forget_display(d);
    d.told_waiting = true;
    d.look_again_at = Clock::now() + tick_length;
}

// Opens the chosen display. While waiting, every failed try would say the same: only the
// first says it.
void try_open_display(LiveDisplay& d, bool nothing_shown_yet)
{
    std::string reason;
    if (!open_display(d.device, list_displays(), d.link, reason)) {
        d.link = DisplayLink{};
        if (!d.told_waiting) {
            say_problem("no display (%s); waiting for %s",
                         reason.empty() ? "none attached" : reason.c_str(),
                         d.device.empty() ? "one" : printable_name(d.device).c_str());
            hint_at_permissions(reason);
            d.told_waiting = true;
            d.waiting_since = Clock::now();
        }
        return;
    }
    d.told_waiting = false;
    if (const long other = claim_display(d.link.path, d.claim); other != 0) {
        d.other_live_run = other;
        std::fflush(stdout);
        if (other > 0) {
            say_problem("another panelshow (process %ld) is showing on %s",
                         other, printable_name(d.link.path).c_str());
        } else {
            say_problem("another panelshow is showing on %s",
                         printable_name(d.link.path).c_str());
        }
        forget_display(d);
        return;
    }
    if (nothing_shown_yet) {
        d.told_lost = false;  // no frame will tell that this display takes reports
    }
    d.node_known = identify(d.link.path, d.node);
    d.last_sent.clear();
    if (d.node_known) {  // the same directory as a picture's keeps both masks
        d.node_watch = inotify_add_watch(d.events, split_path(d.link.path).directory.c_str(),
                                         node_events | IN_MASK_ADD | IN_ONLYDIR);
    }
}

// The node still there and still the same one: a display unplugged and plugged in again
// between two looks has a new node, and shows nothing of ours.
bool display_still_there(const LiveDisplay& d)
{
    NodeIdentity now;
    return !d.node_known || (identify(d.link.path, now) && now == d.node);
}

}  // namespace

SplitPath split_path(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

void watch_display_nodes(LiveDisplay& d)
{
    inotify_add_watch(d.events, display_node_directory, node_events | IN_MASK_ADD | IN_ONLYDIR);
}

bool display_open(const LiveDisplay& d)
{
    return d.link.device != nullptr;
}

void forget_display(LiveDisplay& d)
{
    release_display_claim(d.claim);
    d.lock_busy = false;
    close_display(d.link);
    d.link = DisplayLink{};
    d.last_sent.clear();
}

void keep_display(LiveDisplay& d, bool nothing_shown_yet)
{
    if (display_open(d) && !display_still_there(d)) {
        lose_display(d, "the display was unplugged");
    }
    if (!display_open(d) && Clock::now() >= d.look_again_at) {
        try_open_display(d, nothing_shown_yet);
    }
}

bool another_live_run(const LiveDisplay& d)
{
    return d.other_live_run != 0;
}

void show_on_display(LiveDisplay& d, const PanelFrame& frame, bool again)
{
    again = again || d.send_again;
    d.send_again = false;
    d.lock_busy = false;
    if (!display_open(d) || frame.empty() || (frame == d.last_sent && !again)) {
        return;
    }
    PanelFrame sending;
    Delivery delivery;
    {
        DisplayLock lock;
        if (try_lock_display(d.link.path, lock) == TryOutcome::busy) {
            if (!d.told_lock_wait) {
                std::fflush(stdout);
                say_problem("waiting for another panelshow on %s",
                             printable_name(d.link.path).c_str());
                d.told_lock_wait = true;
            }
            d.lock_busy = true;
            d.send_again = again;
            return;
        }
        d.told_lock_wait = false;
        if (frame == d.last_sent && frames_on_display(lock) == d.frames_after_sending) {
            return;  // still on show: no other run has drawn since
        }
        // Without a lock (no node to lock) the frame still goes. What is carried out meanwhile
        // may put another picture on show: the frame under way goes from a copy of its own.
        if (d.meanwhile) {
            sending = frame;
        }
        const PanelFrame& sent = d.meanwhile ? sending : frame;
        delivery = deliver(d.link, lock, std::span<const unsigned char, panel_frame_size>(sent),
                           Greeting::send_now, d.meanwhile);
        d.frames_after_sending = delivery.frames_on_display;
    }
    if (delivery.outcome == Delivery::Outcome::sent) {
        d.last_sent = d.meanwhile ? std::move(sending) : frame;
        d.told_lost = false;
        return;
    }
    // A frame with holes is not the picture: once the display answers again, all of it goes.
    lose_display(d, delivery.outcome == Delivery::Outcome::display_gone
                        ? display_stopped_text
                        : "reports to the display were lost");
}

void note_display_event(LiveDisplay& d, const inotify_event& event)
{
    if (event.wd == d.node_watch && (event.mask & IN_IGNORED) != 0) {
        d.node_watch = -1;  // back to looking each second
    }
}

const timespec* display_wait(const LiveDisplay& d)
{
    if (display_open(d)) {
        return d.lock_busy ? &lock_retry : d.node_watch >= 0 ? &open_display_tick : &tick;
    }
    return Clock::now() - d.waiting_since < quick_looks_for ? &tick : &slow_look;
}
