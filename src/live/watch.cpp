// --watch: one picture kept on the panel, a mode of the live loop (live_loop.h). The file is
// shown, then again whenever it is rewritten or replaced, and again on a display that went away
// and came back. The loop's inotify descriptor watches the file's directory beside the display
// nodes' directories; the stop signals and the display's tick are the loop's.

#include "live/watch.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include "escaped.h"
#include "live/background_load.h"
#include "live/live_loop.h"
#include "live/said.h"
#include "picture_file.h"

namespace {

// The file written in place or put there by a rename (shown again), or removed (said once).
// A name made by ln or ln -s gives only IN_CREATE, and a file made readable only IN_ATTRIB.
constexpr std::uint32_t file_events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                      IN_CREATE | IN_ATTRIB;

struct Watch {
    Watch(const LiveSettings& c, const WatchLoad& load, LiveLoop& loop)
        : live(c), read_file(load), file(split_path(c.file)), loop(loop), display(loop.display)
    {
    }

    const LiveSettings& live;
    const WatchLoad& read_file;
    SplitPath file;
    LiveLoop& loop;
    int file_watch = -1;  // the file's directory, on the loop's inotify descriptor
    const LiveDisplay& display;

    PanelFrame current;  // the newest good picture; empty before the first
    bool file_read_again = false;  // a version of the file was read this turn
    bool file_changed = true;
    bool told_missing = false;
    BackgroundLoad load;  // the file being read and decoded
    std::optional<LoadResult> done_at_once;
    unsigned long long shown = 0;  // versions of the file put on show
};

// What the worker that reads the file answers.
enum LoadCode : int { load_shown = 0, load_missing = 1, load_failed = 2 };

// What the worker does: reads and decodes the file.
int load_in_worker(const Watch& w, PanelFrame& frame)
{
#ifdef PANELSHOW_TEST_HOOKS
    hold_decode_for_tests(w.live.file);
#endif
    switch (w.read_file(frame)) {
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
    if (!start_background_load(w.load, DecodeRequest{w.live.file, 0, 0, {}})) {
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
                         printable_name(w.live.file).c_str());
            w.told_missing = true;
        }
        return;
    case load_failed:  // the loader has said why; the last good picture stays
        return;
    default:  // the decoder crashed
        say_problem("%s: cannot be shown",
                     printable_name(w.live.file).c_str());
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

// An event of the file's directory; a burst of them is one change. The directory itself gone
// is what nothing can come back from: the run ends.
void note_event(Watch& w, const inotify_event& event)
{
    if (w.loop.ended) {
        return;
    }
    if (event.wd == w.file_watch &&
        (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
        say_problem("%s is gone; nothing more to watch", printable_name(w.file.directory).c_str());
        w.loop.ended = 1;
        return;
    }
    // Events lost to a full queue may have been the file's: it is read again, and shown only
    // if it changed.
    if ((event.mask & IN_Q_OVERFLOW) != 0 ||
        (event.wd == w.file_watch && event.len > 0 && w.file.name == event.name &&
         (event.mask & file_events) != 0 &&
         ((event.mask & IN_CREATE) == 0 || made_whole(w.live.file)))) {
        w.file_changed = true;
    }
}

// One turn: a new version of the file read, or the one read put on show.
LiveFrame take_turn(Watch& w)
{
    if (w.file_changed) {
        start_loading_file(w);
    }
    if (w.done_at_once) {
        file_loaded(w);
    }
    // The same picture again is sent only if another run has drawn on the display since.
    const LiveFrame wanted{&w.current, w.file_read_again};
    w.shown += w.file_read_again ? 1 : 0;
    w.file_read_again = false;
    return wanted;
}

ShowStatus watch_status(const Watch& w)
{
    ShowStatus status;
    status.mode = "watch";
    status.path = w.current.empty() ? "" : w.live.file;
    status.index = w.current.empty() ? -1 : 0;
    status.count = w.current.empty() ? 0 : 1;
    status.display_attached = display_open(w.display);
    status.last_problem = last_said();
    status.shown = w.shown;
    return status;
}

// --watch takes status and quit (the loop's); subscribe is the socket's own.
Reply carry_out(Watch& w, const Command& command)
{
    Reply reply;
    if (command.name == CommandName::status) {
        reply.data = status_data(watch_status(w));
    }
    return reply;
}

}  // namespace

int watch_picture(const LiveSettings& command, const WatchLoad& load)
{
    LiveLoop loop(command, false);
    if (const int status = open_live_loop(loop); status != 0) {
        return status;
    }
    if (command.type == PictureType::by_name && loader_for(command.file) == nullptr) {
        report_unsupported_name(command.file);
        return 1;
    }
    Watch w(command, load, loop);
    w.file_watch = inotify_add_watch(loop.events.fd, w.file.directory.c_str(),
                                     file_events | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (w.file_watch < 0) {
        say_problem("cannot watch %s: %s", printable_name(w.file.directory).c_str(),
                    std::strerror(errno));
        return 1;
    }
    // Before the display, the sockets and any thread: the workers come from a process that
    // holds none of them.
    start_load_server(w.load, [&w](const DecodeRequest&, PanelFrame& frame, std::string&) {
        return load_in_worker(w, frame);
    });
    if (const int status = open_live_remote(loop); status != 0) {
        return status;
    }

    LiveMode mode;
    mode.takes = [](CommandName) { return true; };
    mode.refused = [](const Command& c) -> std::string {
        return taken_by_watch(c.name) ? "" : not_in_slideshow;
    };
    mode.carry_out = [&w](const Command& c) { return carry_out(w, c); };
    mode.turn = [&w] { return take_turn(w); };
    mode.status = [&w] { return watch_status(w); };
    mode.wait = [] { return std::chrono::milliseconds::max(); };
    mode.add_fds = [&w](std::vector<pollfd>& fds) { fds.push_back({w.load.done_fd, POLLIN, 0}); };
    mode.serve_fds = [&w](const std::vector<pollfd>& fds, std::size_t first) {
        if (w.load.done_fd >= 0 && (fds[first].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            file_loaded(w);
        }
    };
    mode.note_event = [&w](const inotify_event& event) { note_event(w, event); };
    const int status = run_live_loop(loop, mode);
    abandon_background_load(w.load);  // a decode under way is not waited for
    return status;
}
