// --watch: one picture kept on the panel. The file is shown, then again whenever it is
// rewritten or replaced, and again on a display that went away and came back. Everything waits
// in one ppoll(2): inotify on the file's directory and on the directories the display nodes
// live in, the stop signals (SIGINT, SIGTERM, SIGHUP), and a tick. Without a display the tick
// looks for one: each second at first, then every few seconds, as a node that appears or
// changes its rights wakes the watcher at once. With a display open the tick is slow: the node's directory says when
// the node goes or comes back.

#include "watch.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "display/display_link.h"
#include "display/display_lock.h"
#include "frame/picture.h"
#include "interrupts.h"
#include "picture_file.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds tick_length{1};
constexpr timespec tick = {tick_length.count(), 0};
// On a virtual machine a wake-up can cost 0.2 ms of CPU, and a look for a display through udev
// 0.3 ms more, so a tick each second would be more than an idle watcher's budget (10 ms a
// minute). The nodes' directories wake the watcher when a display comes; the tick is for what
// sends no events: a display that failed but kept its node, a /dev shared into a container.
constexpr timespec open_display_tick = {10, 0};
constexpr std::chrono::seconds quick_looks_for{10};  // after a display went, or from the start
constexpr timespec slow_look = {5, 0};
// The file written in place or put there by a rename (shown again), or removed (said once).
// A name made by ln or ln -s gives only IN_CREATE, and a file made readable only IN_ATTRIB.
constexpr std::uint32_t file_events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                      IN_CREATE | IN_ATTRIB;
constexpr std::uint32_t node_events =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;

// A descriptor closed when it goes out of scope.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

struct SplitPath {
    std::string directory;
    std::string name;
};

SplitPath split_path(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The node a display was opened on, to tell when it is gone or replaced by a new one.
struct NodeIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const NodeIdentity&, const NodeIdentity&) = default;
};

bool identify(const std::string& path, NodeIdentity& identity)
{
    struct stat status;
    if (path.empty() || stat(path.c_str(), &status) != 0) {
        return false;
    }
    identity = {status.st_dev, status.st_ino};
    return true;
}

struct Watch {
    explicit Watch(const CommandLine& c) : command(c), file(split_path(c.file)) {}

    const CommandLine& command;
    sigset_t waiting_mask{};  // what ppoll and the wait for the lock let in: the stop signals
    SplitPath file;
    Descriptor events;  // inotify on the file's directory
    int file_watch = -1;

    DisplayLink link;  // open while link.device is set
    NodeIdentity node;
    bool node_known = false;
    int node_watch = -1;  // the node's directory, once a display was opened; events wake the loop

    PanelFrame current;    // the newest good picture; empty before the first
    PanelFrame last_sent;  // what the display shows of ours; empty when nothing
    // The display's frame count (display_lock.h) once last_sent was sent: another run that drew
    // since has moved it on, and then a new version of the file is sent though it is the same.
    std::uint64_t frames_after_sending = 0;
    bool file_read_again = false;  // a version of the file was read this turn
    bool file_changed = true;
    bool told_missing = false;
    bool told_waiting = false;
    // A display that opens but takes no reports is lost again at every look: it is said once,
    // until a frame goes through.
    bool told_lost = false;
    Clock::time_point waiting_since{};  // when the display went, or the first look found none
    // A display that just failed is tried again at the next tick, not at once when a file
    // event wakes the loop. A time rather than a flag cleared once a turn: a frame that fails
    // late in a turn must still wait one tick, not two (on the real USB stack a display bound
    // again was otherwise found two seconds after it was back).
    Clock::time_point look_again_at{};
};

bool display_open(const Watch& w)
{
    return w.link.device != nullptr;
}

void forget_display(Watch& w)
{
    close_display(w.link);
    w.link = DisplayLink{};
    w.last_sent.clear();
}

void lose_display(Watch& w, const char* why)
{
    if (!w.told_lost) {
        std::fprintf(stderr, "panelshow: %s; waiting for %s\n", why,
                     w.command.device.empty() ? "a display" : w.command.device.c_str());
        w.told_lost = true;
        w.waiting_since = Clock::now();  // a display lost again and again: the looks slow down
    }
    forget_display(w);
    w.told_waiting = true;
    w.look_again_at = Clock::now() + tick_length;
}

// Opens the chosen display. While waiting, every failed try would say the same: only the
// first says it.
void try_open_display(Watch& w)
{
    std::string reason;
    if (!open_display(w.command.device, list_displays(), w.link, reason)) {
        w.link = DisplayLink{};
        if (!w.told_waiting) {
            std::fprintf(stderr, "panelshow: no display (%s); waiting for %s\n",
                         reason.empty() ? "none attached" : reason.c_str(),
                         w.command.device.empty() ? "one" : w.command.device.c_str());
            hint_at_permissions(reason);
            w.told_waiting = true;
            w.waiting_since = Clock::now();
        }
        return;
    }
    w.told_waiting = false;
    if (w.current.empty()) {
        w.told_lost = false;  // no frame will tell that this display takes reports
    }
    w.node_known = identify(w.link.path, w.node);
    w.last_sent.clear();
    if (w.node_known) {  // the same directory as the file's keeps both masks
        w.node_watch = inotify_add_watch(w.events.fd, split_path(w.link.path).directory.c_str(),
                                         node_events | IN_MASK_ADD | IN_ONLYDIR);
    }
}

// The node still there and still the same one: a display unplugged and plugged in again
// between two looks has a new node, and shows nothing of ours.
bool display_still_there(const Watch& w)
{
    NodeIdentity now;
    return !w.node_known || (identify(w.link.path, now) && now == w.node);
}

void send_current(Watch& w)
{
    {
        // Another panelshow may hold the display for long; a stop signal may end that
        // wait, and nothing is sent then. The frame itself is never cut short.
        DisplayLock lock;
        sigset_t blocked;
        sigprocmask(SIG_SETMASK, &w.waiting_mask, &blocked);
        const LockOutcome locked = lock_display(w.link.path, lock);
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        if (locked == LockOutcome::interrupted || interrupting_signal() != 0) {
            return;
        }
        if (w.current == w.last_sent && frames_on_display(lock) == w.frames_after_sending) {
            return;  // still on show: no other run has drawn since
        }
        // Without a lock (no node to lock) the frame still goes.
        w.link.reports_not_written = 0;
        w.link.failures_in_a_row = 0;
        send_hello(w.link);
        send_frame(w.link, std::span<const unsigned char, panel_frame_size>(w.current));
        w.frames_after_sending = count_frame(lock);
    }
    if (w.link.reports_not_written == 0) {
        w.last_sent = w.current;
        w.told_lost = false;
        return;
    }
    // A frame with holes is not the picture: once the display answers again, all of it goes.
    lose_display(w, display_gone(w.link) ? "the display stopped taking reports"
                                         : "reports to the display were lost");
}

void load_file(Watch& w)
{
    w.file_changed = false;
    PanelFrame frame;
    switch (load_picture_frame(w.command, frame)) {
    case PictureLoad::shown:
        w.current = std::move(frame);
        w.told_missing = false;
        w.file_read_again = true;
        return;
    case PictureLoad::missing:
        if (!w.told_missing) {
            std::fprintf(stderr,
                         w.current.empty() ? "panelshow: %s does not exist yet; waiting for it\n"
                                           : "panelshow: %s is no longer there; the picture "
                                             "stays until it is back\n",
                         w.command.file);
            w.told_missing = true;
        }
        return;
    case PictureLoad::failed:  // the loader has said why; the last good picture stays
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
                std::fprintf(stderr, "panelshow: %s is gone; nothing more to watch\n",
                             w.file.directory.c_str());
                return false;
            }
            if (event->wd == w.node_watch && (event->mask & IN_IGNORED) != 0) {
                w.node_watch = -1;  // back to looking each second
            }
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

// How long the loop may sleep when nothing wakes it.
const timespec* next_wait(const Watch& w)
{
    if (display_open(w)) {
        return w.node_watch >= 0 ? &open_display_tick : &tick;
    }
    return Clock::now() - w.waiting_since < quick_looks_for ? &tick : &slow_look;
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
    w.waiting_mask = waiting_mask;
    w.events.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.events.fd >= 0) {
        w.file_watch = inotify_add_watch(w.events.fd, w.file.directory.c_str(),
                                         file_events | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    }
    if (w.file_watch < 0) {
        std::fprintf(stderr, "panelshow: cannot watch %s: %s\n", w.file.directory.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Where a panel's node will appear; the node a display is opened on adds its own directory.
    inotify_add_watch(w.events.fd, display_node_directory, node_events | IN_MASK_ADD | IN_ONLYDIR);
    if (!init_hid_library()) {
        return -1;  // seen as 255, as in a single run
    }

    int status = 0;
    while (interrupting_signal() == 0) {
        if (w.file_changed) {
            load_file(w);
        }
        if (display_open(w) && !display_still_there(w)) {
            lose_display(w, "the display was unplugged");
        }
        if (!display_open(w) && Clock::now() >= w.look_again_at) {
            try_open_display(w);
        }
        // The same picture again is sent only if another run has drawn on the display since.
        if (display_open(w) && !w.current.empty() &&
            (w.current != w.last_sent || w.file_read_again)) {
            send_current(w);
        }
        w.file_read_again = false;
        // Without a display the tick looks for one; with one it only checks, with a stat, that
        // the node is still the same. Otherwise the watcher sleeps until the file or the node's
        // directory changes.
        if (interrupting_signal() != 0) {
            break;  // it came during the wait for the lock: ppoll would not see it again
        }
        pollfd watched = {w.events.fd, POLLIN, 0};
        const timespec* wait = next_wait(w);
        if (ppoll(&watched, 1, wait, &waiting_mask) < 0 && errno != EINTR) {
            std::perror("panelshow: ppoll");
            status = 1;
            break;
        }
        if (!read_events(w)) {
            status = 1;
            break;
        }
    }
    if (display_open(w)) {
        forget_display(w);
    }
    exit_hid_library();
    return status;
}
