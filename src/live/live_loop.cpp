#include "live/live_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "display/display_link.h"
#include "interrupts.h"
#include "live/said.h"

namespace {

using std::chrono::milliseconds;

// Signals asking for a page or a picture, counted: three SIGUSR1 are three steps. Only the
// handler adds to them, and the loop, which takes them with the signals blocked.
volatile std::sig_atomic_t asked_next = 0;
volatile std::sig_atomic_t asked_previous = 0;
volatile std::sig_atomic_t continued = 0;

void on_loop_signal(int signal_number)
{
    switch (signal_number) {
    case SIGUSR1:
        asked_next = asked_next + 1;
        break;
    case SIGUSR2:
        asked_previous = asked_previous + 1;
        break;
    case SIGCONT:
        continued = 1;
        break;
    }
}

constexpr int signals_of_the_loop[] = {SIGUSR1, SIGUSR2, SIGCONT};
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// A command offered to the queue, by whoever gave it: refused (the reason returned), answered
// at once (a status), or queued for the loop's next turn.
Reply offer(LiveLoop& loop, LiveMode& mode, const Command& command)
{
    Reply reply;
    const CommandName name =
        command.name == CommandName::pause_toggle ? CommandName::pause : command.name;
    if (!mode.takes(name)) {
        reply.error = not_in_this_mode;
    } else if (command.name == CommandName::page && command.page > mode.status().count) {
        reply.error = invalid_arguments;  // answered now: the queue's own refusals go unanswered
    } else if (std::string why = mode.refused ? mode.refused(command) : ""; !why.empty()) {
        reply.error = std::move(why);
    } else if (command.name == CommandName::status) {
        reply = mode.carry_out(command);
    } else if (command.name != CommandName::subscribe) {
        loop.queue.push_back(command);
    }
    return reply;
}

void take_signals(LiveLoop& loop, LiveMode& mode)
{
    // Taken with the signals blocked: the handler cannot add to them meanwhile.
    const int next = asked_next;
    const int previous = asked_previous;
    asked_next = 0;
    asked_previous = 0;
    for (int i = next; i > 0; --i) {
        offer(loop, mode, {CommandName::next, {}, 0});
    }
    for (int i = previous; i > 0; --i) {
        offer(loop, mode, {CommandName::previous, {}, 0});
    }
}

void read_keys(LiveLoop& loop, LiveMode& mode)
{
    TerminalKeys& keys = *loop.keys;
    char chunk[64];
    const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
    if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        // The terminal hung up: a run started there ends with it, as by the kernel's SIGHUP.
        keys.listening = false;
        stop_as_hangup();
        return;
    }
    keys.pending.append(chunk, static_cast<std::size_t>(got));
    for (Key key; (key = take_key(keys.pending)) != Key::none;) {
        offer(loop, mode, {command_of_key(key), {}, 0});
    }
}

void run_queue(LiveLoop& loop, LiveMode& mode)
{
    while (!loop.queue.empty() && !loop.quit) {
        Command command = loop.queue.front();
        loop.queue.pop_front();
        if (command.name == CommandName::quit) {
            loop.quit = true;
            break;
        }
        if (command.name == CommandName::pause_toggle) {
            // Seen as the mode stands now: a run of them toggles in turn.
            command.name = mode.status().paused ? CommandName::resume : CommandName::pause;
        }
        const Reply reply = mode.carry_out(command);
        if (reply.error != "success") {
            say_problem("%s", reply.error.c_str());
        }
    }
}

void read_events(LiveLoop& loop, LiveMode& mode)
{
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t length = read(loop.events.fd, buffer, sizeof buffer);
        if (length <= 0) {
            return;
        }
        for (char* p = buffer; p < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + event->len;
            note_display_event(loop.display, *event);
            if (mode.note_event) {
                mode.note_event(*event);
            }
        }
    }
}

timespec as_timespec(milliseconds wait)
{
    wait = std::max(wait, milliseconds(0));
    return {static_cast<std::time_t>(wait.count() / 1000),
            static_cast<long>(wait.count() % 1000) * 1'000'000};
}

}  // namespace

int open_live_loop(LiveLoop& loop)
{
    // The signals stay blocked but while waiting, so a frame under way is always finished;
    // ppoll lets them in atomically, and the handlers only count or set flags. SIGHUP is the
    // interrupt handler's (interrupts.h).
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal_number : stop_signals) {
        sigaddset(&blocked, signal_number);
    }
    for (const int signal_number : signals_of_the_loop) {
        if (loop.steps) {
            sigaddset(&blocked, signal_number);
        }
    }
    sigprocmask(SIG_BLOCK, &blocked, &loop.waiting_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&blocked, signal_number) == 1) {
            sigdelset(&loop.waiting_mask, signal_number);
        }
    }
    if (loop.steps) {
        struct sigaction action {};
        action.sa_handler = on_loop_signal;
        sigemptyset(&action.sa_mask);
        for (const int signal_number : signals_of_the_loop) {
            sigaction(signal_number, &action, nullptr);
        }
    }
    loop.events.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (loop.events.fd < 0) {
        say_problem("cannot watch files: %s", std::strerror(errno));
        return 1;
    }
    loop.display.events = loop.events.fd;
    watch_display_nodes(loop.display);
    return 0;
}

int open_live_remote(LiveLoop& loop)
{
    return open_remote(loop.remote, loop.settings);
}

int run_live_loop(LiveLoop& loop, LiveMode& mode)
{
    const CarryOut through_queue = [&loop, &mode](const Command& c) {
        return offer(loop, mode, c);
    };
    loop.display.meanwhile = serve_while_sending(loop.remote, through_queue);
    if (!init_hid_library()) {
        return -1;  // seen as 255, as in a single run
    }
    int status = 0;
    while (interrupting_signal() == 0 && !loop.quit && !loop.ended) {
        if (continued != 0) {
            continued = 0;
            keys_again(*loop.keys);
        }
        take_signals(loop, mode);
        run_queue(loop, mode);
        if (loop.quit) {
            break;
        }
        const LiveFrame wanted = mode.turn();
        static const PanelFrame none;
        const PanelFrame& frame = wanted.frame != nullptr ? *wanted.frame : none;
        keep_display(loop.display, frame.empty());
        if (!wanted.held) {
            show_on_display(loop.display, frame, wanted.anew);
        }
        tell_status(loop.remote, mode.status());
        if (mode.after_show) {
            mode.after_show();
        }
        if (interrupting_signal() != 0 || another_live_run(loop.display)) {
            break;
        }
        // A terminal whose keys are not ours (a run in the background) is still watched for
        // its hangup, which poll tells without reading.
        const bool terminal = loop.keys && loop.keys->terminal;
        const bool listening = loop.keys && loop.keys->listening;
        std::vector<pollfd>& watched = remote_fds(
            loop.remote, {{loop.events.fd, POLLIN, 0},
                          {terminal ? STDIN_FILENO : -1,
                           static_cast<short>(listening ? POLLIN : 0), 0}});
        const std::size_t first_of_mode = watched.size();
        if (mode.add_fds) {
            mode.add_fds(watched);
        }
        const timespec* display_tick = display_wait(loop.display);
        milliseconds wait{display_tick->tv_sec * 1000 + display_tick->tv_nsec / 1'000'000};
        wait = std::min({wait, remote_wait(loop.remote), mode.wait()});
        if (!loop.queue.empty() || asked_next != 0 || asked_previous != 0) {
            wait = milliseconds(0);
        }
        const timespec timeout = as_timespec(wait);
        if (ppoll(watched.data(), watched.size(), &timeout, &loop.waiting_mask) < 0 &&
            errno != EINTR) {
            std::perror("panelshow: ppoll");
            status = 1;
            break;
        }
        read_events(loop, mode);
        if (listening && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            read_keys(loop, mode);
        } else if (terminal && (watched[1].revents & (POLLHUP | POLLERR)) != 0) {
            stop_as_hangup();
        }
        if (mode.serve_fds) {
            mode.serve_fds(watched, first_of_mode);
        }
        serve_remote(loop.remote, through_queue);
    }
    if (loop.ended) {
        status = *loop.ended;
    } else if (another_live_run(loop.display)) {
        status = 1;
    }
    if (display_open(loop.display)) {
        forget_display(loop.display);
    }
    exit_hid_library();
    return status;
}
