// --slideshow: a photo frame. The pictures of the PATHs are shown in turn, each for an
// interval; the next one is loaded and converted while the current one is on the display, so
// that it goes out as soon as its time comes. Everything waits in one ppoll(2), as --watch does:
// inotify on the folders and on the display nodes' directories, the keys of a terminal, the
// signals, and a timeout that is the nearest of the interval's end, the dark hours' start or end,
// and the display's tick. The list, its order and the place in it are picture_folders' business.

#include "slideshow.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "frame/picture.h"
#include "interrupts.h"
#include "live/remote.h"
#include "live/said.h"
#include "live_display.h"
#include "picture_file.h"
#include "picture_folders.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A picture written in place, or renamed in, joins; one removed or renamed away leaves. Folders
// come and go by the same events with IN_ISDIR; a link made in a folder, symbolic or hard, is
// whole when it is made (IN_CREATE), and a file made readable is read again (IN_ATTRIB).
constexpr std::uint32_t folder_events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                        IN_CREATE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                        IN_ONLYDIR |
                                        IN_MASK_ADD;  // a folder that is also the nodes' keeps both
// The dark hours are looked at again at least this often, for a clock set or a change of time
// zone that no timeout foresaw.
constexpr milliseconds longest_clock_wait{60'000};
constexpr long ms_a_day = 24L * 3600 * 1000;

volatile std::sig_atomic_t asked_next = 0;
volatile std::sig_atomic_t asked_previous = 0;
volatile std::sig_atomic_t continued = 0;

void on_show_signal(int signal_number)
{
    switch (signal_number) {
    case SIGUSR1:
        asked_next = 1;
        break;
    case SIGUSR2:
        asked_previous = 1;
        break;
    case SIGCONT:
        continued = 1;
        break;
    }
}

// A folder watched: all of it, or (a picture given as a PATH) only some names in it.
struct WatchedFolder {
    std::string path;
    bool whole = false;
    std::vector<std::string> names;
};

// Keys on a terminal: one at a time, not echoed. The settings are put back however the show
// ends: every way out of run_slideshow passes this record's end, as the signals only set flags.
struct TerminalKeys {
    bool raw = false;
    bool listening = false;  // until the terminal hangs up
    termios saved{};
    termios keys{};
    std::string pending;  // the start of an escape sequence not read whole yet
    TerminalKeys()
    {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) {
            return;
        }
        // A show started in the background of its terminal would be stopped by a change of the
        // settings (SIGTTOU), and has no keys to take anyway.
        const pid_t foreground = tcgetpgrp(STDIN_FILENO);
        if (foreground >= 0 && foreground != getpgrp()) {
            return;
        }
        keys = saved;
        keys.c_lflag &= ~tcflag_t(ICANON | ECHO);
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        raw = tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0;
        listening = raw;
    }
    TerminalKeys(const TerminalKeys&) = delete;
    TerminalKeys& operator=(const TerminalKeys&) = delete;
    ~TerminalKeys()
    {
        if (!raw) {
            return;
        }
        // A show put in the background since would be stopped by SIGTTOU here, not ended.
        sigset_t stop_output, was;
        sigemptyset(&stop_output);
        sigaddset(&stop_output, SIGTTOU);
        sigprocmask(SIG_BLOCK, &stop_output, &was);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);  // keys typed but not taken are dropped
        sigprocmask(SIG_SETMASK, &was, nullptr);
    }
};

// After Ctrl-Z the shell puts the terminal back as it likes it: brought back to the foreground
// (SIGCONT), the show sets it up for keys again.
void keys_again(const TerminalKeys& keys)
{
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    if (keys.raw && (foreground < 0 || foreground == getpgrp())) {
        tcsetattr(STDIN_FILENO, TCSANOW, &keys.keys);
    }
}

enum class Key { none, next, previous, quit, pause };

// The first key in `bytes`, taking it out: n, space or Right; p or Left; q; s. Other keys and
// escape sequences go unheeded; an escape sequence cut short waits for its end.
Key take_key(std::string& bytes)
{
    while (!bytes.empty()) {
        const char c = bytes[0];
        if (c != '\x1b') {
            bytes.erase(0, 1);
            if (c == 'n' || c == ' ') {
                return Key::next;
            }
            if (c == 'p') {
                return Key::previous;
            }
            if (c == 'q') {
                return Key::quit;
            }
            if (c == 's') {
                return Key::pause;
            }
            continue;
        }
        // ESC [ params final, or ESC O final: Right is C, Left is D.
        if (bytes.size() < 2) {
            return Key::none;
        }
        if (bytes[1] != '[' && bytes[1] != 'O') {
            bytes.erase(0, 1);  // Escape alone, then another key
            continue;
        }
        std::size_t end = 2;
        while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7e)) {
            ++end;
        }
        if (end == bytes.size()) {
            return Key::none;
        }
        const char ending = bytes[end];
        bytes.erase(0, end + 1);
        if (ending == 'C') {
            return Key::next;
        }
        if (ending == 'D') {
            return Key::previous;
        }
    }
    return Key::none;
}

struct Slideshow {
    explicit Slideshow(const CommandLine& c) : command(c), settings(c.show)
    {
        display.device = c.device;
        list.order = settings.order;
        interval_ms = settings.interval_ms;
    }

    const CommandLine& command;
    const SlideshowSettings& settings;
    Descriptor events;  // inotify on the folders and the display nodes' directories
    std::unordered_map<int, WatchedFolder> folders;
    LiveDisplay display;
    ShowList list;
    TerminalKeys keys;
    Descriptor said;  // where a loader's words are caught, to be said in one line

    PanelFrame current;  // the picture on show; empty before the first
    PanelFrame dark_frame;  // what the display shows in the dark hours
    PanelFrame prepared;  // the next picture, made ready while the current one shows
    long prepared_index = -1;
    bool prepared_ready = false;
    Clock::time_point next_at{};  // when the next picture is due
    bool told_no_pictures = false;
    bool dark = false;   // within the --blank hours
    bool quit = false;   // q
    bool rescan_asked = false;  // the event queue overflowed
    bool put_anew = false;  // a picture (or the dark frame) was put on show this turn
    std::string resume_written;
    bool resume_due = false;  // written after the frame, which is not kept waiting for a disk
    bool told_resume = false;
    long long clock_offset_ms = 0;  // 0 but in the tests: see set_test_clock
    long long interval_ms = 0;  // --interval, or as set-interval set it since
    bool paused = false;
    Clock::duration left{};  // paused: what was left of the interval
    unsigned long long shown = 0;  // pictures put on show
    Remote remote;  // --control and --mqtt
};

// Milliseconds since the epoch, and the local time of day they fall on.
long long wall_clock_ms(const Slideshow& s)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1'000'000 + s.clock_offset_ms;
}

long time_of_day_ms(long long wall_ms)
{
    const std::time_t seconds = static_cast<std::time_t>(wall_ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    return ((local.tm_hour * 60L + local.tm_min) * 60 + local.tm_sec) * 1000 + wall_ms % 1000;
}

#ifdef PANELSHOW_TEST_HOOKS
// Built with the tests only: PANELSHOW_TEST_CLOCK=HH:MM:SS starts the show's clock at that time
// of day, so a test of the dark hours waits seconds instead of hours. The clock then runs on at
// the real pace.
void set_test_clock(Slideshow& s)
{
    const char* text = std::getenv("PANELSHOW_TEST_CLOCK");
    int hour = 0, minute = 0, second = 0;
    if (text != nullptr && std::sscanf(text, "%d:%d:%d", &hour, &minute, &second) == 3) {
        const long wanted = ((hour * 60L + minute) * 60 + second) * 1000;
        s.clock_offset_ms = wanted - time_of_day_ms(wall_clock_ms(s));
    }
}
#endif

bool within_dark_hours(const BlankHours& blank, long day_ms)
{
    const long start = blank.start * 60'000L, end = blank.end * 60'000L;
    return start < end ? day_ms >= start && day_ms < end : day_ms >= start || day_ms < end;
}

// Until the dark hours start or end, whichever is first.
milliseconds until_dark_hours_change(const BlankHours& blank, long day_ms)
{
    long nearest = ms_a_day;
    for (const long at : {blank.start * 60'000L, blank.end * 60'000L}) {
        const long until = ((at - day_ms) % ms_a_day + ms_a_day) % ms_a_day;
        nearest = std::min(nearest, until == 0 ? ms_a_day : until);
    }
    return milliseconds(nearest);
}

// The background colour over the whole panel: as dark as it goes, with no backlight command.
PanelFrame background_frame(const PictureSettings& picture)
{
    ScaledFrame scaled(scaled_frame_size);
    fill_with(scaled.data(), scaled.size(), picture.background);
    return pack_rgb565(scaled);
}

// Whatever the loaders print while `work` runs, caught instead of printed.
std::string caught_while(const Slideshow& s, const std::function<void()>& work)
{
    if (s.said.fd < 0) {
        work();
        return "";
    }
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    if (saved < 0 || ftruncate(s.said.fd, 0) != 0 || dup2(s.said.fd, STDERR_FILENO) < 0) {
        if (saved >= 0) {
            close(saved);
        }
        work();
        return "";
    }
    work();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char chunk[512];
    for (off_t at = 0;;) {
        const ssize_t got = pread(s.said.fd, chunk, sizeof chunk, at);
        if (got <= 0 || text.size() > 4096) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
        at += got;
    }
    lseek(s.said.fd, 0, SEEK_SET);
    return text;
}

// One line: the loader's lines joined.
std::string one_line(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos;) {
        text.replace(at, 1, "; ");
    }
    return text.empty() ? "cannot be shown" : text;
}

// Loads the picture at `index` into `frame`. A file that is no picture is passed over in
// silence; a picture that fails is said once, until it changes.
bool load_picture(Slideshow& s, long index, PanelFrame& frame)
{
    ShowPicture& picture = s.list.pictures[index];
    if (picture.kind == ShowPicture::Kind::not_picture ||
        picture.kind == ShowPicture::Kind::broken) {
        return false;
    }
    if (picture.kind == ShowPicture::Kind::picture && picture.path == s.list.on_show &&
        !s.current.empty()) {
        frame = s.current;  // a show of one picture decodes it once
        return true;
    }
    ContentLoad loaded = ContentLoad::failed;
    std::string why;
    const std::string said = caught_while(s, [&] {
        loaded = load_frame_by_content(picture.path.c_str(), s.command.picture, frame, why);
    });
    switch (loaded) {
    case ContentLoad::shown:
        picture.kind = ShowPicture::Kind::picture;
        return true;
    case ContentLoad::not_a_picture:
        picture.kind = ShowPicture::Kind::not_picture;
        return false;
    case ContentLoad::failed:
        picture.kind = ShowPicture::Kind::broken;
        std::fprintf(stderr, "panelshow: %s: %s\n", picture.path.c_str(),
                     why.empty() ? one_line(said).c_str() : why.c_str());
        return false;
    }
    return false;
}

// The first picture that loads, going from `from` forwards or backwards; -1 when none does.
long load_from(Slideshow& s, long from, bool forwards, PanelFrame& frame)
{
    const long size = static_cast<long>(s.list.pictures.size());
    long index = from;
    for (long tried = 0; tried < size; ++tried) {
        index = forwards ? index_after(s.list, index) : index_before(s.list, index);
        if (load_picture(s, index, frame)) {
            return index;
        }
    }
    return -1;
}

// FILE.XXXXXX written and renamed over FILE: a power cut leaves the old path or the new one.
void keep_resume(Slideshow& s)
{
    s.resume_due = false;
    const std::string& file = s.settings.resume;
    if (file.empty() || s.list.on_show == s.resume_written) {
        return;
    }
    std::string temporary = file + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    bool kept = fd >= 0;
    if (kept) {
        const std::string line = s.list.on_show + "\n";
        kept = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
               fsync(fd) == 0;
        kept = close(fd) == 0 && kept;
        kept = kept && std::rename(temporary.c_str(), file.c_str()) == 0;
        if (!kept) {
            const int error = errno;
            unlink(temporary.c_str());
            errno = error;
        }
    }
    if (kept) {
        s.resume_written = s.list.on_show;
        s.told_resume = false;
    } else if (!s.told_resume) {
        std::fprintf(stderr, "panelshow: cannot keep the picture on show in %s: %s\n",
                     file.c_str(), std::strerror(errno));
        s.told_resume = true;
    }
}

void begin_where_left(Slideshow& s)
{
    const std::string& file = s.settings.resume;
    if (file.empty()) {
        return;
    }
    std::FILE* kept = std::fopen(file.c_str(), "re");
    if (kept == nullptr) {
        return;
    }
    std::string path;
    for (int c; (c = std::fgetc(kept)) != EOF && c != '\n';) {
        path.push_back(static_cast<char>(c));
    }
    std::fclose(kept);
    if (begin_at(s.list, path)) {
        s.resume_written = path;
    }
}

void say_no_pictures(Slideshow& s)
{
    if (s.told_no_pictures) {
        return;
    }
    std::string paths;
    for (const char* path : s.settings.paths) {
        paths += paths.empty() ? path : std::string(" ") + path;
    }
    std::fprintf(stderr, "panelshow: no pictures in %s; waiting for some\n", paths.c_str());
    s.told_no_pictures = true;
}

// The picture at `index` (loaded into `frame`) goes on show now, for an interval.
void show_next(Slideshow& s, long index, PanelFrame& frame)
{
    s.prepared_ready = false;
    if (index < 0) {
        say_no_pictures(s);
        s.next_at = Clock::time_point::max();  // until the folders change
        return;
    }
    put_on_show(s.list, index);
    s.current = std::move(frame);
    s.told_no_pictures = false;
    s.next_at = Clock::now() + milliseconds(s.interval_ms);
    s.resume_due = true;
    s.put_anew = true;
    ++s.shown;
}

void go_on(Slideshow& s)
{
    if (s.prepared_ready) {
        show_next(s, s.prepared_index, s.prepared);
        return;
    }
    PanelFrame frame;
    const long index = load_from(s, s.list.position, true, frame);
    show_next(s, index, frame);
}

void go_back(Slideshow& s)
{
    PanelFrame frame;
    const long index = load_from(s, s.list.position, false, frame);
    show_next(s, index, frame);
}

void prepare_next(Slideshow& s)
{
    s.prepared_index = load_from(s, s.list.position, true, s.prepared);
    s.prepared_ready = s.prepared_index >= 0;
}

// Something in the folders changed: what was made ready may no longer be next, and a show that
// had nothing to show looks again.
void folders_changed(Slideshow& s)
{
    s.prepared_ready = false;
    if (s.told_no_pictures || s.list.on_show.empty()) {
        s.next_at = Clock::now();
    }
}

void watch_folder(Slideshow& s, const std::string& path, const char* only_name)
{
    const int wd = inotify_add_watch(s.events.fd, path.c_str(), folder_events);
    if (wd < 0) {
        return;  // gone already, or no watches left: a rescan (SIGHUP) reads it all again
    }
    WatchedFolder& folder = s.folders[wd];
    folder.path = path;
    if (only_name == nullptr) {
        folder.whole = true;
    } else {
        folder.names.emplace_back(only_name);
    }
}

// Every PATH read again; the folders found are watched (again: a watch added twice is one).
std::vector<std::string> scan_all(Slideshow& s)
{
    FolderScan scan;
    for (const char* path : s.settings.paths) {
        struct stat status;
        if (stat(path, &status) == 0 && S_ISREG(status.st_mode)) {
            const SplitPath split = split_path(path);
            watch_folder(s, split.directory, split.name.c_str());
        }
        scan_path(path, s.settings.recursive, scan);
    }
    for (const std::string& folder : scan.folders) {
        watch_folder(s, folder, nullptr);
    }
    return std::move(scan.files);
}

void rescan(Slideshow& s)
{
    replace_pictures(s.list, scan_all(s));
    folders_changed(s);
}

void forget_folders_below(Slideshow& s, const std::string& path)
{
    const std::string below = !path.empty() && path.back() == '/' ? path : path + "/";
    std::erase_if(s.folders, [&](const auto& entry) {
        const std::string& folder = entry.second.path;
        if (folder == path || folder.compare(0, below.size(), below) == 0) {
            inotify_rm_watch(s.events.fd, entry.first);
            return true;
        }
        return false;
    });
}

void folder_event(Slideshow& s, const WatchedFolder& folder, const inotify_event& event)
{
    if (event.len == 0 || event.name[0] == '.') {
        return;
    }
    const std::string name = event.name;
    if (!folder.whole && std::find(folder.names.begin(), folder.names.end(), name) ==
                             folder.names.end()) {
        return;
    }
    const std::string path = (folder.path.back() == '/' ? folder.path : folder.path + "/") + name;
    const bool arrived = (event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE)) != 0;
    if ((event.mask & IN_ISDIR) != 0) {
        if (!folder.whole || !s.settings.recursive || (event.mask & IN_ATTRIB) != 0) {
            return;
        }
        if (arrived) {
            FolderScan scan;
            scan_path(path, true, scan);
            for (const std::string& sub : scan.folders) {
                watch_folder(s, sub, nullptr);
            }
            add_pictures(s.list, std::move(scan.files));
        } else {
            remove_picture(s.list, path, true);
            forget_folders_below(s, path);
        }
        folders_changed(s);
        return;
    }
    if ((event.mask & IN_ATTRIB) != 0) {
        mark_changed(s.list, path);
    } else if (arrived) {
        // A plain file just made is still being written: its IN_CLOSE_WRITE will come.
        struct stat status;
        if ((event.mask & IN_CREATE) != 0 &&
            (lstat(path.c_str(), &status) != 0 ||
             !(S_ISLNK(status.st_mode) || (S_ISREG(status.st_mode) && status.st_nlink > 1)))) {
            return;
        }
        add_pictures(s.list, {path});
    } else {
        remove_picture(s.list, path);
    }
    folders_changed(s);
}

// Takes every event that has come.
void read_events(Slideshow& s)
{
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t length = read(s.events.fd, buffer, sizeof buffer);
        if (length <= 0) {
            return;
        }
        for (char* p = buffer; p < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + event->len;
            note_display_event(s.display, *event);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                s.rescan_asked = true;  // events were lost: the folders are read again
                continue;
            }
            const auto found = s.folders.find(event->wd);
            if (found == s.folders.end()) {
                continue;
            }
            if ((event->mask & IN_IGNORED) != 0) {
                s.folders.erase(found);
            } else if ((event->mask & IN_MOVE_SELF) != 0) {
                // A folder moved away takes its pictures with it.
                const std::string path = found->second.path;
                if (found->second.whole) {
                    remove_picture(s.list, path, true);
                    folders_changed(s);
                }
                forget_folders_below(s, path);
            } else {
                folder_event(s, found->second, *event);
            }
        }
    }
}

ShowStatus slideshow_status(const Slideshow& s)
{
    ShowStatus status;
    status.mode = "slideshow";
    status.path = s.list.on_show;
    status.index = s.list.on_show.empty() ? -1 : s.list.position;
    status.count = static_cast<long>(s.list.pictures.size());
    status.paused = s.paused;
    status.dark = s.dark;
    status.display_attached = display_open(s.display);
    status.interval_ms = s.interval_ms;
    if (s.dark || s.list.on_show.empty()) {
        status.ms_to_next = -1;
    } else if (s.paused) {
        status.ms_to_next = std::chrono::duration_cast<milliseconds>(s.left).count();
    } else if (s.next_at != Clock::time_point::max()) {
        status.ms_to_next = std::max<long long>(
            0, std::chrono::duration_cast<milliseconds>(s.next_at - Clock::now()).count());
    }
    status.last_problem = last_said();
    status.shown = s.shown;
    return status;
}

// The picture of the show at `path`, as listed or by the file it names; -1 when none is.
long picture_named(const ShowList& list, const std::string& path)
{
    const long listed = find_picture(list, path);
    char* wanted = listed >= 0 ? nullptr : realpath(path.c_str(), nullptr);
    long found = listed;
    for (long i = 0; wanted != nullptr && found < 0 && i < static_cast<long>(list.pictures.size());
         ++i) {
        char* real = realpath(list.pictures[i].path.c_str(), nullptr);
        found = real != nullptr && std::strcmp(real, wanted) == 0 ? i : -1;
        std::free(real);
    }
    std::free(wanted);
    return found;
}

// Every command, whoever gave it (a key, the control socket, MQTT), is carried out here.
Reply carry_out(Slideshow& s, const Command& command)
{
    Reply reply;
    const Clock::time_point now = Clock::now();
    switch (command.name) {
    case CommandName::next:
        asked_next = 1;
        break;
    case CommandName::previous:
        asked_previous = 1;
        break;
    case CommandName::pause:
        if (!s.paused) {
            s.paused = true;
            s.left = s.next_at == Clock::time_point::max() ? milliseconds(s.interval_ms)
                                                           : std::max(s.next_at - now, Clock::duration{});
            s.next_at = Clock::time_point::max();
        }
        break;
    case CommandName::resume:
        if (s.paused) {
            s.paused = false;
            if (!s.list.on_show.empty()) {
                s.next_at = now + s.left;
            }
        }
        break;
    case CommandName::show: {
        const long index = picture_named(s.list, command.path);
        PanelFrame frame;
        if (index < 0) {
            reply.error = no_such_picture;
        } else if (!load_picture(s, index, frame)) {
            reply.error = "cannot be shown";
        } else {
            show_next(s, index, frame);
        }
        break;
    }
    case CommandName::status:
        reply.data = status_data(slideshow_status(s));
        break;
    case CommandName::set_interval:
        s.interval_ms = command.interval_ms;
        if (s.paused) {
            s.left = milliseconds(s.interval_ms);
        } else if (s.next_at != Clock::time_point::max() && !s.list.on_show.empty()) {
            s.next_at = now + milliseconds(s.interval_ms);
        }
        break;
    case CommandName::rescan:
        rescan(s);
        break;
    case CommandName::quit:
        s.quit = true;
        break;
    case CommandName::subscribe:
        break;
    }
    return reply;
}

void read_keys(Slideshow& s)
{
    char chunk[64];
    const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
    if (got <= 0) {
        s.keys.listening = got < 0 && errno == EAGAIN;  // the terminal hung up: no more keys
        return;
    }
    s.keys.pending.append(chunk, static_cast<std::size_t>(got));
    for (Key key; (key = take_key(s.keys.pending)) != Key::none;) {
        const CommandName name = key == Key::next       ? CommandName::next
                                 : key == Key::previous ? CommandName::previous
                                 : key == Key::quit     ? CommandName::quit
                                 : s.paused             ? CommandName::resume
                                                        : CommandName::pause;
        carry_out(s, {name, {}, 0});
    }
}

timespec as_timespec(milliseconds wait)
{
    return {static_cast<std::time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1'000'000};
}

// One turn: what was asked, the dark hours, the next picture if its time has come.
void take_turn(Slideshow& s)
{
    if (hangup_came() || s.rescan_asked) {
        s.rescan_asked = false;
        rescan(s);
    }
    if (s.settings.blank.set) {
        const bool dark = within_dark_hours(s.settings.blank, time_of_day_ms(wall_clock_ms(s)));
        if (!dark && s.dark) {
            s.next_at = Clock::now();  // the show goes on with the next picture
        }
        s.put_anew = s.put_anew || (dark && !s.dark);
        s.dark = dark;
    }
    if (s.dark) {
        asked_next = 0;  // the night is kept
        asked_previous = 0;
        return;
    }
    if (asked_previous != 0) {
        asked_previous = 0;
        asked_next = 0;
        go_back(s);
    } else if (asked_next != 0 || Clock::now() >= s.next_at) {
        asked_next = 0;
        go_on(s);
    }
}

milliseconds wait_for(const Slideshow& s)
{
    const timespec* display_tick = display_wait(s.display);
    milliseconds wait{display_tick->tv_sec * 1000 + display_tick->tv_nsec / 1'000'000};
    if (!s.dark && s.next_at != Clock::time_point::max()) {
        const auto until = std::chrono::ceil<milliseconds>(s.next_at - Clock::now());
        wait = std::min(wait, std::max(until, milliseconds(0)));
    }
    if (s.settings.blank.set) {
        const long day_ms = time_of_day_ms(wall_clock_ms(s));
        wait = std::min({wait, until_dark_hours_change(s.settings.blank, day_ms),
                         longest_clock_wait});
    }
    return wait;
}

}  // namespace

int run_slideshow(const CommandLine& command)
{
    // The signals stay blocked but while waiting, so a frame under way is always finished and
    // a load is never cut short; ppoll lets them in atomically, and the handlers set flags.
    sigset_t show_signals, waiting_mask;
    sigemptyset(&show_signals);
    // SIGHUP is taken by the interrupt handler, which only tells of it (hangup_came()).
    constexpr int signals_of_the_show[] = {SIGUSR1, SIGUSR2, SIGCONT};
    for (const int signal_number : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGCONT}) {
        sigaddset(&show_signals, signal_number);
    }
    sigprocmask(SIG_BLOCK, &show_signals, &waiting_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGCONT}) {
        sigdelset(&waiting_mask, signal_number);
    }
    struct sigaction action {};
    action.sa_handler = on_show_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : signals_of_the_show) {
        sigaction(signal_number, &action, nullptr);
    }

    Slideshow s(command);
    // The wait for another run's lock lets in only the signals that end the show.
    s.display.waiting_mask = waiting_mask;
    for (const int signal_number : signals_of_the_show) {
        sigaddset(&s.display.waiting_mask, signal_number);
    }
    sigaddset(&s.display.waiting_mask, SIGHUP);
#ifdef PANELSHOW_TEST_HOOKS
    set_test_clock(s);
#endif
    s.events.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (s.events.fd < 0) {
        std::fprintf(stderr, "panelshow: cannot watch folders: %s\n", std::strerror(errno));
        return 1;
    }
    s.said.fd = memfd_create("panelshow-said", MFD_CLOEXEC);
    s.dark_frame = background_frame(s.command.picture);
    s.display.events = s.events.fd;
    watch_display_nodes(s.display);
    add_pictures(s.list, scan_all(s));
    begin_where_left(s);
    if (!open_remote(s.remote, command)) {
        return 1;
    }
    if (!init_hid_library()) {
        return -1;  // seen as 255, as in a single run
    }

    int status = 0;
    while (interrupting_signal() == 0 && !s.quit) {
        if (continued != 0) {
            continued = 0;
            keys_again(s.keys);
        }
        take_turn(s);
        if (s.paused && s.next_at != Clock::time_point::max()) {
            s.left = s.next_at - Clock::now();  // a picture put on show while paused stays
            s.next_at = Clock::time_point::max();
        }
        keep_display(s.display, s.current.empty() && !s.dark);
        // The same picture again is sent only if another run has drawn on the display since.
        show_on_display(s.display, s.dark ? s.dark_frame : s.current, s.put_anew);
        s.put_anew = false;
        tell_status(s.remote, slideshow_status(s));
        if (s.resume_due) {
            keep_resume(s);
        }
        if (interrupting_signal() != 0) {
            break;  // it came during the wait for the lock: ppoll would not see it again
        }
        if (!s.dark && !s.prepared_ready && !s.list.on_show.empty() &&
            asked_next == 0 && asked_previous == 0) {
            prepare_next(s);
        }
        std::vector<pollfd>& watched = remote_fds(
            s.remote, {{s.events.fd, POLLIN, 0}, {s.keys.listening ? STDIN_FILENO : -1, POLLIN, 0}});
        const timespec wait = as_timespec(std::min(wait_for(s), remote_wait(s.remote)));
        if (ppoll(watched.data(), watched.size(), &wait, &waiting_mask) < 0 && errno != EINTR) {
            std::perror("panelshow: ppoll");
            status = 1;
            break;
        }
        read_events(s);
        if (s.keys.listening && (watched[1].revents & (POLLIN | POLLHUP)) != 0) {
            read_keys(s);
        }
        serve_remote(s.remote, [&s](const Command& c) { return carry_out(s, c); });
    }
    if (display_open(s.display)) {
        forget_display(s.display);
    }
    exit_hid_library();
    return status;
}
