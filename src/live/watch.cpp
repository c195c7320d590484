// --watch: one picture kept on the panel. The file is shown, then again whenever it is
// rewritten or replaced, and again on a display that went away and came back. Everything waits
// in one ppoll(2): inotify on the file's directory and on the directories the display nodes
// live in, the stop signals (SIGINT, SIGTERM, SIGHUP), and a tick. Without a display the tick
// looks for one: each second at first, then every few seconds, as a node that appears or
// changes its rights wakes the watcher at once. With a display open the tick is slow: the node's directory says when
// the node goes or comes back.

#include "live/watch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/picture.h"
#include "live/background_load.h"
#include "escaped.h"
#include "interrupts.h"
#include "live/remote.h"
#include "live/said.h"
#include "live/live_display.h"
#include "picture_file.h"

namespace {

// The file written in place or put there by a rename (shown again), or removed (said once).
// A name made by ln or ln -s gives only IN_CREATE, and a file made readable only IN_ATTRIB.
constexpr std::uint32_t file_events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                      IN_CREATE | IN_ATTRIB;

struct Watch {
    explicit Watch(const CommandLine& c) : command(c), file(split_path(c.file))
    {
        display.device = c.device;
    }

    const CommandLine& command;
    SplitPath file;
    Descriptor events;  // inotify on the file's directory
    int file_watch = -1;
    LiveDisplay display;

    PanelFrame current;  // the newest good picture; empty before the first
    bool file_read_again = false;  // a version of the file was read this turn
    bool file_changed = true;
    bool told_missing = false;
    BackgroundLoad load;  // the file being read and decoded
    std::optional<LoadResult> done_at_once;
    bool quit = false;
    unsigned long long shown = 0;  // versions of the file put on show
    Remote remote;  // --control and --mqtt
};

// What the worker that reads the file answers.
enum LoadCode : int { load_shown = 0, load_missing = 1, load_failed = 2 };

// What the worker does: reads and decodes the file.
int load_in_worker(const Watch& w, PanelFrame& frame)
{
#ifdef PANELSHOW_TEST_HOOKS
    hold_decode_for_tests(w.command.file);
#endif
    switch (load_picture_frame(w.command, frame)) {
    case PictureLoad::shown:
        return load_shown;
    case PictureLoad::missing:
        return load_missing;
    case PictureLoad::failed:
        break;
    }
    return load_failed;
}

// The file is read and decoded in a worker, so that a stop is heard at once however long the
// decode takes; a version that comes meanwhile starts a new read in its place.
void start_loading_file(Watch& w)
{
    w.file_changed = false;
    if (!start_background_load(w.load, DecodeRequest{w.command.file, 0, 0})) {
        // No worker to be had: the loop reads it itself.
        PanelFrame frame;
        w.done_at_once = LoadResult{load_in_worker(w, frame), std::move(frame), ""};
    }
}

void file_loaded(Watch& w)
{
    LoadResult result = w.done_at_once ? std::move(*w.done_at_once) : finish_background_load(w.load);
    w.done_at_once.reset();
    switch (result.code) {
    case load_shown:
        w.current = std::move(result.frame);
        w.told_missing = false;
        w.file_read_again = true;
        return;
    case load_missing:
        if (!w.told_missing) {
            std::fprintf(stderr,
                         w.current.empty() ? "panelshow: %s does not exist yet; waiting for it\n"
                                           : "panelshow: %s is no longer there; the picture "
                                             "stays until it is back\n",
                         printable_name(w.command.file).c_str());
            w.told_missing = true;
        }
        return;
    case load_failed:  // the loader has said why; the last good picture stays
        return;
    default:  // the decoder crashed
        say_problem("%s: cannot be shown",
                     printable_name(w.command.file).c_str());
        return;
    }
}

// A name just made holds its whole picture when it is a link, symbolic or hard; a new plain
// file is still being written, and its IN_CLOSE_WRITE will come.
bool made_whole(const char* path)
{
    struct stat status;
    return lstat(path, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink > 1;
}

// Takes every event that has come; a burst of them is one change. False when the directory
// itself is gone, which nothing can come back from.
bool read_events(Watch& w)
{
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t length = read(w.events.fd, buffer, sizeof buffer);
        if (length <= 0) {
            return true;  // drained
        }
        for (char* p = buffer; p < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + event->len;
            if (event->wd == w.file_watch &&
                (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                say_problem("%s is gone; nothing more to watch",
                             printable_name(w.file.directory).c_str());
                return false;
            }
            note_display_event(w.display, *event);
            // The node's events need nothing more: every wake-up checks the node. Events lost
            // to a full queue may have been the file's: it is read again, and shown only if
            // it changed.
            if ((event->mask & IN_Q_OVERFLOW) != 0 ||
                (event->wd == w.file_watch && event->len > 0 && w.file.name == event->name &&
                 (event->mask & file_events) != 0 &&
                 ((event->mask & IN_CREATE) == 0 || made_whole(w.command.file)))) {
                w.file_changed = true;
            }
        }
    }
}

ShowStatus watch_status(const Watch& w)
{
    ShowStatus status;
    status.mode = "watch";
    status.path = w.current.empty() ? "" : w.command.file;
    status.index = w.current.empty() ? -1 : 0;
    status.count = w.current.empty() ? 0 : 1;
    status.display_attached = display_open(w.display);
    status.last_problem = last_said();
    status.shown = w.shown;
    return status;
}

// --watch takes status and quit; subscribe is the socket's own.
Reply carry_out(Watch& w, const Command& command)
{
    Reply reply;
    if (!taken_by_watch(command.name)) {
        reply.error = not_in_slideshow;
    } else if (command.name == CommandName::status) {
        reply.data = status_data(watch_status(w));
    } else if (command.name == CommandName::quit) {
        w.quit = true;
    }
    return reply;
}

}  // namespace

int watch_picture(const CommandLine& command)
{
    // SIGINT, SIGTERM and SIGHUP stay blocked but while waiting, so a frame under way is always
    // finished; ppoll lets them in atomically, and the handlers only set a flag.
    sigset_t stop_signals, waiting_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop_signals, &waiting_mask);
    sigdelset(&waiting_mask, SIGINT);
    sigdelset(&waiting_mask, SIGTERM);
    sigdelset(&waiting_mask, SIGHUP);

    if (command.type == PictureType::by_name && loader_for(command.file) == nullptr) {
        report_unsupported_name(command.file);
        return 1;
    }
    Watch w(command);
    w.events.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.events.fd >= 0) {
        w.file_watch = inotify_add_watch(w.events.fd, w.file.directory.c_str(),
                                         file_events | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    }
    if (w.file_watch < 0) {
        say_problem("cannot watch %s: %s",
                     printable_name(w.file.directory).c_str(),
                     std::strerror(errno));
        return 1;
    }
    w.display.events = w.events.fd;
    watch_display_nodes(w.display);
    // Before the display, the sockets and any thread: the workers come from a process that
    // holds none of them.
    start_load_server(w.load, [&w](const DecodeRequest&, PanelFrame& frame, std::string&) {
        return load_in_worker(w, frame);
    });
    if (const int status = open_remote(w.remote, command); status != 0) {
        return status;
    }
    w.display.meanwhile =
        serve_while_sending(w.remote, [&w](const Command& c) { return carry_out(w, c); });
    if (!init_hid_library()) {
        return -1;  // seen as 255, as in a single run
    }

    int status = 0;
    while (interrupting_signal() == 0 && !w.quit) {
        if (w.file_changed) {
            start_loading_file(w);
        }
        if (w.done_at_once) {
            file_loaded(w);
        }
        keep_display(w.display, w.current.empty());
        // The same picture again is sent only if another run has drawn on the display since.
        show_on_display(w.display, w.current, w.file_read_again);
        w.shown += w.file_read_again ? 1 : 0;
        w.file_read_again = false;
        tell_status(w.remote, watch_status(w));
        // Without a display the tick looks for one; with one it only checks, with a stat, that
        // the node is still the same. Otherwise the watcher sleeps until the file or the node's
        // directory changes.
        if (another_live_run(w.display)) {
            status = 1;
            break;
        }
        std::vector<pollfd>& watched =
            remote_fds(w.remote, {{w.events.fd, POLLIN, 0}, {w.load.done_fd, POLLIN, 0}});
        timespec wait = *display_wait(w.display);
        if (const long long remote_ms = remote_wait(w.remote).count();
            remote_ms < wait.tv_sec * 1000LL + wait.tv_nsec / 1'000'000) {
            wait = {static_cast<std::time_t>(remote_ms / 1000),
                    static_cast<long>(remote_ms % 1000) * 1'000'000};
        }
        if (ppoll(watched.data(), watched.size(), &wait, &waiting_mask) < 0 && errno != EINTR) {
            std::perror("panelshow: ppoll");
            status = 1;
            break;
        }
        if (w.load.done_fd >= 0 && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            file_loaded(w);
        }
        if (!read_events(w)) {
            status = 1;
            break;
        }
        serve_remote(w.remote, [&w](const Command& c) { return carry_out(w, c); });
    }
    abandon_background_load(w.load);  // a decode under way is not waited for
    if (display_open(w.display)) {
        forget_display(w.display);
    }
    exit_hid_library();
    return status;
}
