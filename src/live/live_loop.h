#pragma once
// The live loop: one ppoll(2) for everything a live mode hears, and one queue of commands. The
// stop signals, SIGUSR1 and SIGUSR2, the terminal's keys, the control socket and MQTT each turn
// what they hear into a Command on the queue; the loop carries the queue out between frames,
// never from inside a delivery (a status is only read, and is answered at once). A mode (the
// slideshow, --watch, the dashboard) is what the loop does on a turn, with a command, and with
// its own descriptors: it hands the loop the frame it wants on show, and the loop sends it when
// it differs from the one on the display, one frame at a time, with the display lock and the
// display's comings and goings (live/live_display.h).

#include <chrono>
#include <csignal>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/inotify.h>

#include "descriptor.h"
#include "frame/panel_frame.h"
#include "live/commands.h"
#include "live/keys.h"
#include "live/live_display.h"
#include "live/remote.h"
#include "live/live_settings.h"

// What a turn hands the loop.
struct LiveFrame {
    const PanelFrame* frame = nullptr;  // to have on show; empty (or null) for none yet
    // Put on show anew: sent even when the display has it, if another run has drawn since.
    bool anew = false;
    bool held = false;  // nothing sent this turn: the frame wanted is still on its way
};

struct LiveMode {
    // Whether the mode takes a command at all; one it does not is refused as it comes.
    std::function<bool(CommandName)> takes;
    // Optional: why a command it takes cannot be carried out as things stand, told to whoever
    // gave it as it comes (a key's or a signal's is dropped); empty when it goes on the queue.
    std::function<std::string(const Command&)> refused;
    // Carries out a command (between frames; a status at any time). pause-toggle comes as
    // pause or resume.
    std::function<Reply(const Command&)> carry_out;
    // One turn: what has come due, and the frame to have on show.
    std::function<LiveFrame()> turn;
    std::function<ShowStatus()> status;
    // Optional: what comes once the frame is out and the status told (before a stop is
    // heeded), so that it never keeps a frame waiting.
    std::function<void()> after_show;
    // How long until the mode has something to do of its own accord.
    std::function<std::chrono::milliseconds()> wait;
    // Its own descriptors for ppoll, and what to do with them once ppoll has looked.
    std::function<void(std::vector<pollfd>&)> add_fds;
    std::function<void(const std::vector<pollfd>&, std::size_t first)> serve_fds;
    // An event on the loop's inotify descriptor, which the mode may add watches to.
    std::function<void(const inotify_event&)> note_event;
};

struct LiveLoop {
    // `steps`: the mode steps through pictures or pages, so it takes the terminal's keys and
    // SIGUSR1 and SIGUSR2 (without, they keep their default).
    LiveLoop(const LiveSettings& c, bool steps) : settings(c), steps(steps)
    {
        display.device = c.device;
        if (steps) {
            keys.emplace();
        }
    }
    LiveLoop(const LiveLoop&) = delete;
    LiveLoop& operator=(const LiveLoop&) = delete;

    const LiveSettings& settings;
    const bool steps;
    Descriptor events;  // inotify: the display nodes' directories and the mode's watches
    LiveDisplay display;
    Remote remote;
    std::optional<TerminalKeys> keys;
    std::deque<Command> queue;
    bool quit = false;
    // Set by a mode that cannot go on: the run ends with this status at the end of the turn.
    std::optional<int> ended;
    sigset_t waiting_mask{};  // the signals let in while the loop waits
};

// Sets up what the loop listens to (the signals, inotify and the display nodes): 0, or the
// status to end with when one of them cannot be had, said. The mode may add watches to
// `loop.events` once this has succeeded.
int open_live_loop(LiveLoop& loop);

// The control socket and MQTT, opened once the mode's workers are started (they are to hold
// none of their descriptors): 0, or the status to end with, said. The mode may use the remote
// (loop.remote.mqtt) once this has succeeded.
int open_live_remote(LiveLoop& loop);

// Runs `mode` until a stop signal, a quit command, a key q or another live run on the display;
// the run's exit status (a stop signal is the caller's to end by).
int run_live_loop(LiveLoop& loop, LiveMode& mode);
