// --slideshow: a photo frame. The pictures of the PATHs are shown in turn, each for an
// interval; the next one is loaded and converted while the current one is on the display, so
// that it goes out as soon as its time comes. Everything waits in one ppoll(2), as --watch does:
// inotify on the folders and on the display nodes' directories, the keys of a terminal, the
// signals, and a timeout that is the nearest of the interval's end, the dark hours' start or end,
// and the display's tick. The list, its order and the place in it are picture_folders' business.

#include "slideshow.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <set>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "background_load.h"
#include "escaped.h"
#include "frame/caption_module.h"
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

// Requests are counted: three nexts move three pictures. Only the handlers add to them, and the
// loop, which takes them with the signals blocked.
volatile std::sig_atomic_t asked_next = 0;
volatile std::sig_atomic_t asked_previous = 0;
volatile std::sig_atomic_t continued = 0;

void on_show_signal(int signal_number)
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

// A folder watched: all of it, or (a picture given as a PATH) only some names in it.
struct WatchedFolder {
    std::string path;
    bool whole = false;
    std::vector<std::string> names;
    bool awaits = false;  // the nearest parent of a PATH not there yet: anything made here looks
};

// Keys on a terminal: one at a time, not echoed. The settings are put back however the show
// ends: every way out of run_slideshow passes this record's end, as the signals only set flags.
struct TerminalKeys {
    bool raw = false;
    bool listening = false;  // until the terminal hangs up
    bool terminal = false;   // standard input is a terminal: its hangup ends the show
    termios saved{};
    termios keys{};
    std::string pending;  // the start of an escape sequence not read whole yet
    TerminalKeys()
    {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) {
            return;
        }
        terminal = true;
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

// The first key in `bytes`, taking it out: n, space or Right; p or Left; q. Other keys and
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

#ifdef PANELSHOW_TEST_HOOKS
// Built with the tests only: PANELSHOW_TEST_CLOCK_FILE=PATH makes the show's wall clock the local
// time PATH holds, "HH:MM:SS" or "Www HH:MM:SS" (Sun..Sat; without one, today), standing still
// until the file changes. PATH's folder is watched on the loop's inotify descriptor, so a file
// written in place or renamed over PATH has the dark hours looked at again at once, and a test
// of them neither waits for the hour nor races the clock.
struct TestClock {
    SplitPath file;
    int watch = -1;          // PATH's folder, on the loop's inotify descriptor
    long long wall_ms = -1;  // what PATH says; -1 until it says a time: the real clock
};
#endif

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
    std::optional<LoadResult> done_at_once;
    long tried_in_a_row = 0;  // files that failed one after the other, looking for a picture
    unsigned long generation = 0;  // counts the changes of the folders
    Clock::time_point next_at{};  // when the next picture is due
    bool told_no_pictures = false;
    std::set<std::string> told_missing;  // PATHs said not to exist yet, until they do
    bool dark = false;   // within the --blank hours
    bool quit = false;   // q
    bool rescan_asked = false;  // the event queue overflowed
    bool put_anew = false;  // a picture (or the dark frame) was put on show this turn
    std::string resume_written;
    bool resume_due = false;  // written after the frame, which is not kept waiting for a disk
    bool told_resume = false;
#ifdef PANELSHOW_TEST_HOOKS
    TestClock test_clock;
#endif
    long long interval_ms = 0;  // --interval, or as set-interval set it since
    bool paused = false;
    Clock::duration left{};  // paused: what was left of the interval
    unsigned long long shown = 0;  // pictures put on show
    Remote remote;  // --control and --mqtt
};

// Milliseconds since the epoch, and the local time of day they fall on.
long long wall_clock_ms([[maybe_unused]] const Slideshow& s)
{
#ifdef PANELSHOW_TEST_HOOKS
    if (s.test_clock.wall_ms >= 0) {
        return s.test_clock.wall_ms;
    }
#endif
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1'000'000;
}

// The local day of the week (0 Sunday, as tm_wday) and time of day of `wall_ms`.
struct LocalTime {
    int weekday = 0;
    long day_ms = 0;
};

LocalTime local_time(long long wall_ms)
{
    const std::time_t seconds = static_cast<std::time_t>(wall_ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    return {local.tm_wday, ((local.tm_hour * 60L + local.tm_min) * 60 + local.tm_sec) * 1000 +
                               static_cast<long>(wall_ms % 1000)};
}

#ifdef PANELSHOW_TEST_HOOKS
// The time the test clock's file says now; a file half-written or saying no time leaves the
// clock as it was.
void read_test_clock(TestClock& clock)
{
    char text[32] = {};
    std::FILE* file = std::fopen((clock.file.directory + "/" + clock.file.name).c_str(), "re");
    if (file == nullptr) {
        return;
    }
    const bool read = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const char* at = text;
    int weekday = local.tm_wday;
    for (int day = 0; day < 7 && at == text; ++day) {
        if (std::strncmp(text, days[day], 3) == 0 && text[3] == ' ') {
            weekday = day;
            at = text + 4;
        }
    }
    int hour = 0, minute = 0, second = 0;
    if (!read || std::sscanf(at, "%d:%d:%d", &hour, &minute, &second) != 3) {
        return;
    }
    local.tm_mday += weekday - local.tm_wday;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    clock.wall_ms = static_cast<long long>(std::mktime(&local)) * 1000;
}

void set_test_clock(Slideshow& s)
{
    const char* path = std::getenv("PANELSHOW_TEST_CLOCK_FILE");
    if (path == nullptr) {
        return;
    }
    s.test_clock.file = split_path(path);
    s.test_clock.watch = inotify_add_watch(s.events.fd, s.test_clock.file.directory.c_str(),
                                           IN_CLOSE_WRITE | IN_MOVED_TO | IN_MASK_ADD);
    read_test_clock(s.test_clock);
}

// The file written or renamed in: the clock says what it says now.
void note_test_clock_event(Slideshow& s, const inotify_event& event)
{
    if (event.wd == s.test_clock.watch && event.len > 0 && s.test_clock.file.name == event.name) {
        read_test_clock(s.test_clock);
    }
}
#endif

bool on_day(const BlankPeriod& period, int weekday)
{
    return (period.days & (1u << ((weekday % 7 + 7) % 7))) != 0;
}

// A night that crosses midnight belongs to the day it begins on.
bool within_dark_hours(const BlankHours& blank, LocalTime now)
{
    for (const BlankPeriod& period : blank.periods) {
        const long start = period.start * 60'000L, end = period.end * 60'000L;
        const bool dark = start < end
                              ? on_day(period, now.weekday) && now.day_ms >= start && now.day_ms < end
                              : (on_day(period, now.weekday) && now.day_ms >= start) ||
                                    (on_day(period, now.weekday - 1) && now.day_ms < end);
        if (dark) {
            return true;
        }
    }
    return false;
}

// Until the nearest start or end of a period, whichever day it is on: a wake-up at a time
// that changes nothing that day costs one look.
milliseconds until_dark_hours_change(const BlankHours& blank, long day_ms)
{
    long nearest = ms_a_day;
    for (const BlankPeriod& period : blank.periods) {
        for (const long at : {period.start * 60'000L, period.end * 60'000L}) {
            const long until = ((at - day_ms) % ms_a_day + ms_a_day) % ms_a_day;
            nearest = std::min(nearest, until == 0 ? ms_a_day : until);
        }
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

bool passed_over(const ShowPicture& picture)
{
    return picture.kind == ShowPicture::Kind::not_picture ||
           picture.kind == ShowPicture::Kind::broken;
}

// The picture `steps` pictures from `from` (forwards when positive), passing over files known
// to be no picture or broken; -1 when there is none to show.
long step_from(Slideshow& s, long from, long steps)
{
    const long size = static_cast<long>(s.list.pictures.size());
    long index = from;
    for (long step = 0; step < std::labs(steps); ++step) {
        long tried = 0;
        do {
            index = steps > 0 ? index_after(s.list, index) : index_before(s.list, index);
            ++tried;
        } while (index >= 0 && passed_over(s.list.pictures[index]) && tried <= size);
        if (index < 0 || passed_over(s.list.pictures[index])) {
            return -1;
        }
    }
    return index;
}

// What a worker's code means.
enum LoadCode : int { load_shown = 0, load_not_a_picture = 1, load_failed = 2 };

// The decode of the picture at `path`, in a worker: its frame, and the line that says why it
// failed. `place` is where it stands in the show, for its caption.
int decode_in_worker(const Slideshow& s, const std::string& path, CaptionPlace place,
                     PanelFrame& frame, std::string& text)
{
#ifdef PANELSHOW_TEST_HOOKS
    hold_decode_for_tests(path);
#endif
    ContentLoad loaded = ContentLoad::failed;
    std::string why;
    loaded = load_frame_by_content(path.c_str(), s.command.picture, frame, why, place);
    switch (loaded) {
    case ContentLoad::shown:
        return load_shown;
    case ContentLoad::not_a_picture:
        return load_not_a_picture;
    case ContentLoad::failed:
        break;
    }
    text = one_line(why);
    return load_failed;
}

// Starts decoding the picture at `index`: to be shown as soon as it is ready, or made ready
// for when the interval ends. A show of one picture decodes it once.
void start_load(Slideshow& s, long index, bool to_show, long direction)
{
    ShowPicture& picture = s.list.pictures[index];
    s.loading_path = picture.path;
    s.loading_to_show = to_show;
    s.loading_direction = direction;
    s.loading_generation = s.generation;
    if (picture.kind == ShowPicture::Kind::picture && picture.path == s.list.on_show &&
        !s.current.empty()) {
        abandon_background_load(s.load);
        s.loaded_at_once = true;
        return;
    }
    picture.tried = file_stamp(picture.path);  // before the load: a change during it counts
    s.loaded_at_once = false;
    const std::string path = picture.path;
    const CaptionPlace place{index + 1, static_cast<long>(s.list.pictures.size())};
    if (!start_background_load(s.load, [&](PanelFrame& frame, std::string& text) {
            return decode_in_worker(s, path, place, frame, text);
        })) {
        // No worker to be had (no memory for a process): the loop decodes it itself.
        LoadResult result;
        result.code = decode_in_worker(s, path, place, result.frame, result.text);
        s.done_at_once = std::move(result);
        s.loaded_at_once = true;
    }
}

bool loading(const Slideshow& s)
{
    return load_running(s.load) || s.loaded_at_once;
}

void forget_load(Slideshow& s)
{
    abandon_background_load(s.load);
    s.loaded_at_once = false;
    s.done_at_once.reset();
    s.loading_path.clear();
}

// The place file: our own first line, then the path of the picture on show with C escapes
// (\\, \n and \xHH for the other control bytes), so that any path comes back as it was.
constexpr std::string_view place_header = "# panelshow slideshow place\n";
// A path is at most PATH_MAX bytes, each escaped to at most four.
constexpr std::size_t longest_place_file = place_header.size() + 4 * PATH_MAX + 1;

std::string escaped_place(const std::string& path)
{
    std::string out;
    for (const unsigned char c : path) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The escapes undone; false for text that escaped_place would not have written.
bool unescaped_place(std::string_view text, std::string& path)
{
    path.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            path += text[i];
            continue;
        }
        if (++i == text.size()) {
            return false;
        }
        if (text[i] == '\\') {
            path += '\\';
        } else if (text[i] == 'n') {
            path += '\n';
        } else if (text[i] == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            path += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

// FILE.XXXXXX written and renamed over FILE: a power cut leaves the old place or the new one.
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
        const std::string text =
            std::string(place_header) + escaped_place(s.list.on_show) + "\n";
        kept = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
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
        say_problem("cannot keep the picture on show in %s: %s",
                     printable_name(file).c_str(), std::strerror(errno));
        s.told_resume = true;
    }
}

// What --resume names, looked at before anything else happens.
struct PlaceFile {
    bool exists = false;
    bool ours = false;         // begins with place_header
    bool old_form = false;     // one line, the path as it is (written by earlier versions)
    std::string path;          // the place kept, if any
};

// Reads the place file: a regular file or nothing, read up to a path's length and no more,
// opened without blocking (a FIFO named by mistake must not hold the show). False with a line
// on standard error when FILE is something else or too long to be a place.
bool read_place_file(const std::string& file, PlaceFile& place)
{
    struct stat status;
    if (stat(file.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        say_problem("--resume %s: %s", printable_name(file).c_str(),
                     std::strerror(errno));
        return false;
    }
    place.exists = true;
    const int fd = S_ISREG(status.st_mode)
                       ? open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                       : -1;
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (fd >= 0) {
            close(fd);
        }
        say_problem("--resume %s is not a regular file",
                     printable_name(file).c_str());
        return false;
    }
    std::string text(longest_place_file + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    text.resize(got);
    const bool one_line =
        !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1 &&
        text.find('\0') == std::string::npos;
    if (text.size() <= longest_place_file && text.compare(0, place_header.size(), place_header) == 0) {
        std::string_view rest(text);
        rest.remove_prefix(place_header.size());
        place.ours = true;
        if (!rest.empty() && rest.back() == '\n' && rest.find('\n') == rest.size() - 1) {
            rest.remove_suffix(1);
            if (!unescaped_place(rest, place.path)) {
                place.path.clear();
            }
        }
        return true;
    }
    if (one_line && text.size() <= PATH_MAX + 1) {
        place.old_form = true;
        place.path = text.substr(0, text.size() - 1);
        return true;
    }
    std::fprintf(stderr,
                 "panelshow: --resume %s is not a slideshow place file; it is left as it is\n",
                 printable_name(file).c_str());
    return false;
}

// The folders the place file goes in, made as needed (only for the user: the place says what
// someone looks at).
void make_parent_folders(const std::string& file)
{
    std::string folder;
    for (std::size_t slash = file.find('/', 1); slash != std::string::npos;
         slash = file.find('/', slash + 1)) {
        folder = file.substr(0, slash);
        mkdir(folder.c_str(), 0700);  // already there, or not ours to make: the write will say
    }
}

void begin_where_left(Slideshow& s, const PlaceFile& place)
{
    // A place of the earlier form is written again in ours at the first picture.
    if (!place.path.empty() && begin_at(s.list, place.path) && !place.old_form) {
        s.resume_written = place.path;
    }
}

// A place of the earlier form is ours if it names a file of the show: one of its pictures, or
// one below the PATHs it was given (a picture since taken away).
bool names_a_file_of_the_show(const Slideshow& s, const std::string& path)
{
    if (find_picture(s.list, path) >= 0) {
        return true;
    }
    for (const std::string given : s.settings.paths) {
        if (given.empty()) {
            continue;
        }
        const std::string folder = given.back() == '/' ? given : given + "/";
        if (path.compare(0, folder.size(), folder) == 0 || path == given) {
            return true;
        }
    }
    return false;
}

// Whether a folder given without -r has sub-folders that hold pictures (files, as a scan finds
// them): said once, so the look may cost a walk.
bool sub_folders_hold_pictures(const char* path)
{
    FolderScan top;
    scan_path(path, false, top);
    if (top.folders.empty()) {
        return false;
    }
    FolderScan below;
    scan_path(path, true, below);
    return !below.files.empty();
}

void say_no_pictures(Slideshow& s)
{
    if (s.told_no_pictures) {
        return;
    }
    std::string paths;
    bool hint = false;
    for (const char* path : s.settings.paths) {
        if (s.told_missing.count(path) != 0) {
            continue;  // said already: it does not exist yet
        }
        if (!paths.empty()) {
            paths += ' ';
        }
        paths += printable_name(path);
        hint = hint || (!s.settings.recursive && sub_folders_hold_pictures(path));
    }
    if (!paths.empty()) {
        say_problem("no pictures in %s; waiting for some%s", paths.c_str(),
                     hint ? " (its sub-folders hold pictures: -r takes them)" : "");
    }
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

// The picture at `index` is the one to show next: at once if it is ready, else once decoded.
// `direction` is where to go on when it proves no picture.
void want_to_show(Slideshow& s, long index, long direction)
{
    if (index < 0) {
        forget_load(s);
        PanelFrame none;
        show_next(s, -1, none);
        return;
    }
    const std::string& path = s.list.pictures[index].path;
    if (s.prepared_ready && s.prepared_path == path && s.prepared_generation == s.generation) {
        forget_load(s);
        show_next(s, index, s.prepared);
        return;
    }
    s.prepared_ready = false;
    if (loading(s) && s.loading_path == path) {
        s.loading_to_show = true;
        s.loading_direction = direction;
        return;
    }
    s.tried_in_a_row = 0;
    start_load(s, index, true, direction);
}

// A decode has ended: the picture goes on show or is made ready; one that is no picture is
// passed over (in silence) or said once, and the show goes on to the next.
void load_done(Slideshow& s)
{
    LoadResult result = s.loaded_at_once && s.done_at_once ? std::move(*s.done_at_once)
                        : s.loaded_at_once                  ? LoadResult{load_shown, s.current, ""}
                                                            : finish_background_load(s.load);
    s.loaded_at_once = false;
    s.done_at_once.reset();
    const std::string path = std::move(s.loading_path);
    s.loading_path.clear();
    const long index = find_picture(s.list, path);
    if (index < 0) {
        if (s.loading_to_show) {
            want_to_show(s, step_from(s, s.list.position, s.loading_direction),
                         s.loading_direction);
        }
        return;  // gone meanwhile
    }
    ShowPicture& picture = s.list.pictures[index];
    if (result.code == load_shown) {
        picture.kind = ShowPicture::Kind::picture;
        if (s.loading_to_show) {
            show_next(s, index, result.frame);
        } else {
            s.prepared = std::move(result.frame);
            s.prepared_path = path;
            s.prepared_generation = s.loading_generation;
            s.prepared_ready = s.loading_generation == s.generation;
        }
        return;
    }
    if (result.code == load_not_a_picture) {
        picture.kind = ShowPicture::Kind::not_picture;
    } else {
        picture.kind = ShowPicture::Kind::broken;
        say_problem("%s: %s", printable_name(path).c_str(),
                     printable_name(result.code < 0 ? std::string("cannot be shown")
                                                    : result.text)
                         .c_str());
    }
    if (!s.loading_to_show) {
        return;  // the next turn makes the next one ready
    }
    const long size = static_cast<long>(s.list.pictures.size());
    if (++s.tried_in_a_row >= size) {
        want_to_show(s, -1, 1);
        return;
    }
    const long next = step_from(s, index, s.loading_direction);
    if (next < 0) {
        want_to_show(s, -1, 1);
        return;
    }
    start_load(s, next, true, s.loading_direction);
}

// While the picture on show stays, the next is decoded, to go out as soon as its time comes.
void prepare_next(Slideshow& s)
{
    const long index = step_from(s, s.list.position, 1);
    if (index >= 0) {
        start_load(s, index, false, 1);
    }
}

// Something in the folders changed: what was made ready may no longer be next, and a show that
// had nothing to show looks again.
void folders_changed(Slideshow& s)
{
    s.prepared_ready = false;
    ++s.generation;
    if (loading(s) && !s.loading_to_show) {
        forget_load(s);
    }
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
// A PATH that is not there yet (a typo, a USB stick not mounted yet): said once, and its nearest
// existing parent is watched, so that it joins the show when it appears.
void await_path(Slideshow& s, const std::string& path)
{
    if (s.told_missing.insert(path).second) {
        say_problem("%s does not exist yet; waiting for it",
                     printable_name(path).c_str());
    }
    std::string parent = path;
    for (int depth = 0; depth < PATH_MAX; ++depth) {
        const std::string up = split_path(parent).directory;
        if (up == parent) {
            return;
        }
        parent = up;
        struct stat status;
        if (stat(parent.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            const int wd = inotify_add_watch(s.events.fd, parent.c_str(), folder_events);
            if (wd >= 0) {
                WatchedFolder& folder = s.folders[wd];
                folder.path = parent;
                folder.awaits = true;
            }
            return;
        }
    }
}

// Every PATH read again; the folders found are watched (again: a watch added twice is one).
std::vector<std::string> scan_all(Slideshow& s)
{
    for (auto& [wd, folder] : s.folders) {
        folder.awaits = false;  // looked for again below
    }
    FolderScan scan;
    for (const char* path : s.settings.paths) {
        struct stat status;
        if (stat(path, &status) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                await_path(s, path);
            }
            continue;
        }
        s.told_missing.erase(path);
        if (S_ISREG(status.st_mode)) {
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
    if (folder.awaits && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        s.rescan_asked = true;  // a step towards a PATH not there yet, or the PATH itself
    }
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
            // Watched before it is read: a picture put in meanwhile is seen by one or the other.
            watch_folder(s, path, nullptr);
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
#ifdef PANELSHOW_TEST_HOOKS
            note_test_clock_event(s, *event);
#endif
            const auto found = s.folders.find(event->wd);
            if (found == s.folders.end()) {
                continue;
            }
            if ((event->mask & IN_IGNORED) != 0) {
                // Removed, or unmounted (a USB stick pulled): its pictures leave with it, and
                // a PATH it was is waited for again.
                const std::string path = found->second.path;
                const bool whole = found->second.whole;
                s.folders.erase(found);
                if (whole) {
                    remove_picture(s.list, path, true);
                    folders_changed(s);
                    s.rescan_asked = true;
                }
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

// Every command, whoever gave it (a key, the control socket, MQTT), is carried out here, through
// the same counted steps, loads and stops as the keys and signals.
Reply carry_out(Slideshow& s, const Command& command)
{
    Reply reply;
    const Clock::time_point now = Clock::now();
    switch (command.name) {
    case CommandName::next:
        asked_next = asked_next + 1;
        break;
    case CommandName::previous:
        asked_previous = asked_previous + 1;
        break;
    case CommandName::pause:
        if (!s.paused) {
            s.paused = true;
            s.left = s.next_at == Clock::time_point::max()
                         ? milliseconds(s.interval_ms)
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
        if (index < 0 || passed_over(s.list.pictures[index])) {
            reply.error = index < 0 ? no_such_picture : "cannot be shown";
        } else if (!s.dark) {
            want_to_show(s, index, 1);
            while (s.loaded_at_once) {
                load_done(s);
            }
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
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        // The terminal hung up (end of file, or EIO once its session is gone): a show started
        // there ends with it, as it would by the kernel's SIGHUP.
        s.keys.listening = false;
        stop_as_hangup();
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
        const bool dark = within_dark_hours(s.settings.blank, local_time(wall_clock_ms(s)));
        if (!dark && s.dark) {
            s.next_at = Clock::now();  // the show goes on with the next picture
        }
        s.put_anew = s.put_anew || (dark && !s.dark);
        s.dark = dark;
    }
    if (s.dark) {
        asked_next = 0;  // the night is kept
        asked_previous = 0;
        forget_load(s);
        return;
    }
    const long steps = static_cast<long>(asked_next) - static_cast<long>(asked_previous);
    const bool asked = asked_next != 0 || asked_previous != 0;
    asked_next = 0;
    asked_previous = 0;
    if (asked && steps != 0) {
        // From the picture on its way, if one is: requests made while it decodes add up.
        long from = s.list.position;
        if (loading(s) && s.loading_to_show) {
            const long on_its_way = find_picture(s.list, s.loading_path);
            from = on_its_way >= 0 ? on_its_way : from;
        }
        want_to_show(s, step_from(s, from, steps), steps > 0 ? 1 : -1);
    } else if (!asked && Clock::now() >= s.next_at && !(loading(s) && s.loading_to_show)) {
        s.next_at = Clock::time_point::max();  // until the picture is shown
        want_to_show(s, step_from(s, s.list.position, 1), 1);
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
        const long day_ms = local_time(wall_clock_ms(s)).day_ms;
        wait = std::min({wait, until_dark_hours_change(s.settings.blank, day_ms),
                         longest_clock_wait});
    }
    return wait;
}

}  // namespace

int run_slideshow(const CommandLine& command)
{
    // The place file is looked at first, before a signal is blocked or a folder read.
    PlaceFile place;
    if (!command.show.resume.empty()) {
        if (!read_place_file(command.show.resume, place)) {
            return usage_status;
        }
        if (!place.exists) {
            make_parent_folders(command.show.resume);
        }
    }
    // The signals stay blocked but while waiting, so a frame under way is always finished;
    // ppoll lets them in atomically, and the handlers set flags. Decodes run in a worker, so
    // the loop waits in ppoll while one is under way.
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
    s.events.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (s.events.fd < 0) {
        say_problem("cannot watch folders: %s", std::strerror(errno));
        return 1;
    }
#ifdef PANELSHOW_TEST_HOOKS
    set_test_clock(s);
#endif
    s.dark_frame = background_frame(s.command.picture);
    // The caption's module and fonts are set up once, here: the workers that decode the
    // pictures inherit them rather than each setting them up (and warning) again.
    if (s.command.picture.caption.wanted()) {
        if (const CaptionFunctions* captions = caption_functions()) {
            ScaledFrame scratch(scaled_frame_size);
            const std::string line = " ";
            captions->draw(scratch, {&line, 1}, s.command.picture.caption, 0);
        }
    }
    s.display.events = s.events.fd;
    watch_display_nodes(s.display);
    add_pictures(s.list, scan_all(s));
    // A place in the form of earlier versions is ours only if it names one of the pictures.
    if (place.old_form && !names_a_file_of_the_show(s, place.path)) {
        std::fprintf(stderr,
                     "panelshow: --resume %s is not a slideshow place file; it is left as it is\n",
                     printable_name(command.show.resume).c_str());
        return usage_status;
    }
    begin_where_left(s, place);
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
        while (s.loaded_at_once) {
            load_done(s);
        }
        if (s.paused && s.next_at != Clock::time_point::max()) {
            s.left = s.next_at - Clock::now();  // a picture put on show while paused stays
            s.next_at = Clock::time_point::max();
        }
        keep_display(s.display, s.current.empty() && !s.dark);
        // The same picture again is sent only if another run has drawn on the display since.
        // While the picture asked for decodes, one it replaces (still waiting for the display)
        // is not sent: a frame takes the display seconds.
        if (!(loading(s) && s.loading_to_show)) {
            show_on_display(s.display, s.dark ? s.dark_frame : s.current, s.put_anew);
            s.put_anew = false;
        }
        tell_status(s.remote, slideshow_status(s));
        if (s.resume_due) {
            keep_resume(s);
        }
        if (interrupting_signal() != 0 || another_live_run(s.display)) {
            break;
        }
        if (!s.dark && !s.prepared_ready && !loading(s) && !s.list.on_show.empty() &&
            asked_next == 0 && asked_previous == 0) {
            prepare_next(s);
            while (s.loaded_at_once) {
                load_done(s);
            }
        }
        // A terminal whose keys are not ours (a show in the background) is still watched for
        // its hangup, which poll tells without reading.
        std::vector<pollfd>& watched = remote_fds(
            s.remote,
            {{s.events.fd, POLLIN, 0}, {s.load.done_fd, POLLIN, 0},
             {s.keys.terminal ? STDIN_FILENO : -1,
              static_cast<short>(s.keys.listening ? POLLIN : 0), 0}});
        const timespec wait = as_timespec(std::min(wait_for(s), remote_wait(s.remote)));
        if (ppoll(watched.data(), watched.size(), &wait, &waiting_mask) < 0 && errno != EINTR) {
            std::perror("panelshow: ppoll");
            status = 1;
            break;
        }
        read_events(s);
        if (s.load.done_fd >= 0 && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            load_done(s);
        }
        if (s.keys.listening && (watched[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            read_keys(s);
        } else if (s.keys.terminal && (watched[2].revents & (POLLHUP | POLLERR)) != 0) {
            stop_as_hangup();
        }
        serve_remote(s.remote, [&s](const Command& c) { return carry_out(s, c); });
    }
    forget_load(s);  // a decode under way is not waited for
    if (another_live_run(s.display)) {
        status = 1;
    }
    if (display_open(s.display)) {
        forget_display(s.display);
    }
    exit_hid_library();
    return status;
}
