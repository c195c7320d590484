// The virtual panel: hidapi's calls as panelshow uses them, played by simulated displays
// (vendor 1fc9, product 100b, a 64-byte output report with the report id). Loaded in place of
// libhidapi-hidraw.so.0 by the virtual-panel launcher, so the real panelshow binary runs on it.
//
// Configured by the environment:
//   VIRTUAL_PANEL_LOG=FILE            one line per call, appended
//   VIRTUAL_PANEL_LOG_TIMES=1         each line ends with " t=SECONDS", CLOCK_MONOTONIC
//   VIRTUAL_PANEL_SNAPSHOT=FILE.png   the picture shown when an end report completes a frame
//                                     (written beside it and renamed over it: never half a PNG)
//   VIRTUAL_PANEL_PACE=real           reports taken as the display takes them, one a millisecond
//                                     (a frame in about 2.5 s); unset, as fast as they come
//   VIRTUAL_PANEL_FAULT=init | absent | denied | write:N[,M...] | unplug-after-listing
//                                     (the first display is unplugged as soon as the first
//                                     enumeration has listed it: a replug between a look and
//                                     an open)
//   VIRTUAL_PANEL_DISPLAYS=N          how many displays are attached (default 1)
//   VIRTUAL_PANEL_DIR=DIR             where their nodes are (default $XDG_RUNTIME_DIR/virtual-panel
//                                     or /tmp/virtual-panel-UID)
//   VIRTUAL_PANEL_RAISE=N:SIG[,...]   during write N the process gets SIGINT, SIGTERM or SIGHUP
//
// Each display's node is a real, empty file, so that a lock on it works across processes as
// on /dev/hidrawN. A display is plugged in while its node exists. Unplugging one (a test, or
// by hand) renames the node to NODE.unplugged; plugging it in again makes a fresh node (a new
// inode, as the kernel makes on a replug) and removes NODE.unplugged. Writes to a display whose
// node is gone or is a new one fail, as writes to an unplugged hidraw device do.
//
// While the file DIR/hold exists, every write waits before the display takes it (the panel
// says so with DIR/holding): a test can hold a frame in the middle and change the world
// around it. A process may hold several displays open, from several threads, each with its own
// state (as a library's handles are used); what several processes did is seen in the shared
// log, where each line is one write(2) to an O_APPEND file and so never torn.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <hidapi.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include "display/report_protocol.h"

struct hid_device_ {
    int unused;
};

namespace {

// A node as it was when it was opened: a replugged display has a new one.
struct NodeIdentity {
    ino_t inode = 0;
    timespec changed{};
};

// One open display: each handle has its own, used by one thread at a time.
struct OpenDisplay {
    hid_device device{};
    int number = 0;  // the display opened, from 1
    NodeIdentity node;
    bool greeted = false;
    std::vector<unsigned char> frame;  // frame bytes received since the hello or the last end
    timespec last_look{};  // when a write last looked at the hold file and the node
    bool node_there = false;  // what that look found: the node the display was opened on
    timespec next_report{};   // with VIRTUAL_PANEL_PACE=real, when the display takes the next
};

// What belongs to the process: the open displays, the writes counted for the faults, and the
// error text, which hidapi also keeps for the whole process.
struct Panel {
    std::mutex guard;  // over `open`
    std::list<OpenDisplay> open;
    std::atomic<unsigned> writes{0};
    std::wstring error;
    // The display last opened, for the lines of calls about no display (init, exit, an open
    // that failed), as a process that opens one display at a time has always had them.
    std::atomic<int> last_number{0};
};

Panel panel;

// The open display behind `device`; null for one that is not open.
OpenDisplay* open_display_of(hid_device* device)
{
    const std::lock_guard<std::mutex> hold(panel.guard);
    for (OpenDisplay& d : panel.open) {
        if (&d.device == device) {
            return &d;
        }
    }
    return nullptr;
}

// The environment is read at hid_init (or at first use), not on every call: a frame is 2,521
// writes, and re-reading it and building each write's log line used to cost more than
// decoding a small picture.
struct Display {
    std::string path;
    std::wstring serial, manufacturer, product;
};

constexpr int most_displays = 64;

struct Settings {
    std::string log;       // empty: no log
    bool log_times = false;
    std::string snapshot;  // empty: no snapshot
    std::string fault;
    std::set<unsigned> failing_writes;
    std::map<unsigned, int> raised;  // write number -> signal
    std::vector<Display> displays;
    int log_fd = -1;
    std::string hold;     // DIR/hold
    std::string holding;  // DIR/holding
    bool real_pace = false;
};

std::string setting(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string panel_dir()
{
    std::string dir = setting("VIRTUAL_PANEL_DIR");
    if (dir.empty()) {
        const std::string runtime = setting("XDG_RUNTIME_DIR");
        dir = !runtime.empty() ? runtime + "/virtual-panel"
                               : "/tmp/virtual-panel-" + std::to_string(getuid());
    }
    mkdir(dir.c_str(), 0700);
    return dir;
}

// The displays and their nodes; numbered from 1 in their strings, from 0 in their paths as
// hidraw numbers its nodes.
std::vector<Display> make_displays()
{
    const int count = std::atoi(setting("VIRTUAL_PANEL_DISPLAYS").c_str());
    const int n = count < 1 ? 1 : count > most_displays ? most_displays : count;
    const std::string dir = panel_dir();
    std::vector<Display> displays;
    for (int i = 0; i < n; ++i) {
        Display d;
        d.path = dir + "/hidraw" + std::to_string(i);
        if (access((d.path + ".unplugged").c_str(), F_OK) != 0) {
            const int fd = open(d.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) {
                close(fd);
            }
        }
        wchar_t serial[16];
        std::swprintf(serial, 16, L"VP%04d", i + 1);
        d.serial = serial;
        d.manufacturer = L"panelshow virtual panel";
        d.product = L"240x320 panel display " + std::to_wstring(i + 1);
        displays.push_back(d);
    }
    return displays;
}

// "N:INT", "N:TERM" or "N:HUP", comma-separated.
std::map<unsigned, int> read_raised(const std::string& text)
{
    std::map<unsigned, int> raised;
    const char* p = text.c_str();
    while (*p != '\0') {
        char* end = nullptr;
        const unsigned long n = std::strtoul(p, &end, 10);
        if (end == p || *end != ':') {
            break;
        }
        p = end + 1;
        if (std::strncmp(p, "INT", 3) == 0) {
            raised[static_cast<unsigned>(n)] = SIGINT;
            p += 3;
        } else if (std::strncmp(p, "TERM", 4) == 0) {
            raised[static_cast<unsigned>(n)] = SIGTERM;
            p += 4;
        } else if (std::strncmp(p, "HUP", 3) == 0) {
            raised[static_cast<unsigned>(n)] = SIGHUP;
            p += 3;
        } else {
            break;
        }
        if (*p == ',') {
            ++p;
        }
    }
    return raised;
}

Settings read_settings()
{
    Settings s{setting("VIRTUAL_PANEL_LOG"), setting("VIRTUAL_PANEL_LOG_TIMES") == "1",
               setting("VIRTUAL_PANEL_SNAPSHOT"), setting("VIRTUAL_PANEL_FAULT"), {}, read_raised(setting("VIRTUAL_PANEL_RAISE")),
               make_displays(), -1, {}, {}};
    s.real_pace = setting("VIRTUAL_PANEL_PACE") == "real";
    s.hold = panel_dir() + "/hold";
    s.holding = panel_dir() + "/holding";
    if (!s.log.empty()) {
        s.log_fd = open(s.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    if (s.fault.rfind("write:", 0) == 0) {
        const char* p = s.fault.c_str() + 6;
        while (*p != '\0') {
            char* end = nullptr;
            const unsigned long n = std::strtoul(p, &end, 10);
            if (end == p) {
                break;
            }
            s.failing_writes.insert(static_cast<unsigned>(n));
            p = *end == ',' ? end + 1 : end;
        }
    }
    return s;
}

Settings& settings()
{
    static Settings s = read_settings();
    return s;
}

void reread_settings()
{
    if (settings().log_fd >= 0) {
        close(settings().log_fd);
    }
    settings() = read_settings();
}

bool plugged_in(const Display& display)
{
    return access(display.path.c_str(), F_OK) == 0;
}

bool identify(const std::string& path, NodeIdentity& node)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        return false;
    }
    node = {status.st_ino, status.st_ctim};
    return true;
}

// The open display's node is still the one it was opened on.
bool still_plugged_in(const OpenDisplay& d)
{
    const auto& displays = settings().displays;
    NodeIdentity now;
    return d.number >= 1 && d.number <= static_cast<int>(displays.size()) &&
           identify(displays[d.number - 1].path, now) && now.inode == d.node.inode &&
           now.changed.tv_sec == d.node.changed.tv_sec &&
           now.changed.tv_nsec == d.node.changed.tv_nsec;
}

// While DIR/hold exists the write waits, and DIR/holding says that one does.
void wait_while_held()
{
    const std::string& hold = settings().hold;
    if (access(hold.c_str(), F_OK) != 0) {
        return;
    }
    const std::string& holding = settings().holding;
    const int fd = open(holding.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
    }
    while (access(hold.c_str(), F_OK) == 0) {
        usleep(1000);
    }
    unlink(holding.c_str());
}

// A write looks at the hold file and at the open display's node when it comes at least this
// long after the last look: a frame is 2,521 writes, and an access and a stat for each (5,000
// system calls a frame) weighed on every benchmark's figures. What a test changes between two
// frames, or while a write is held, the next write still sees.
constexpr long look_interval_ns = 1'000'000;

bool time_to_look(OpenDisplay& d)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // through the vDSO: no system call
    const long long since = (now.tv_sec - d.last_look.tv_sec) * 1'000'000'000LL +
                            (now.tv_nsec - d.last_look.tv_nsec);
    if (d.last_look.tv_sec != 0 && since < look_interval_ns) {
        return false;
    }
    d.last_look = now;
    return true;
}

bool several_displays()
{
    return settings().displays.size() > 1;
}

const std::string& fault()
{
    return settings().fault;
}

// With several displays each line starts with "[N] ", N the display the call is about (0 for
// none). The time, when asked for, is the benchmark's clock for when a report arrived: the same
// clock in every process, so it can be set against another's.
void log_line(const std::string& line, int number = -1)
{
    if (number < 0) {
        number = panel.last_number;
    }
    if (settings().log_fd < 0) {
        return;
    }
    std::string whole;
    if (several_displays()) {
        whole += '[';
        whole += std::to_string(number);
        whole += "] ";
    }
    whole += line;
    if (settings().log_times) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        char time[40];
        std::snprintf(time, sizeof time, " t=%lld.%09ld", static_cast<long long>(now.tv_sec),
                      now.tv_nsec);
        whole += time;
    }
    whole += '\n';
    std::size_t done = 0;
    while (done < whole.size()) {  // a regular file takes it in one write
        const ssize_t n = write(settings().log_fd, whole.data() + done, whole.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void reject(const std::string& why, int number = -1)
{
    log_line("error " + why, number);
}

// RGB565 widened by bit replication, so white stays 255 and black 0.
void write_snapshot(const char* path, const std::vector<unsigned char>& frame)
{
    std::vector<unsigned char> rgb(scaled_frame_size);
    for (std::size_t i = 0; i < std::size_t{panel_pixels}; ++i) {
        const unsigned value = unsigned(frame[2 * i]) << 8 | frame[2 * i + 1];
        const unsigned r5 = value >> 11, g6 = (value >> 5) & 0x3F, b5 = value & 0x1F;
        rgb[3 * i] = static_cast<unsigned char>(r5 << 3 | r5 >> 2);
        rgb[3 * i + 1] = static_cast<unsigned char>(g6 << 2 | g6 >> 4);
        rgb[3 * i + 2] = static_cast<unsigned char>(b5 << 3 | b5 >> 2);
    }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = panel_width;
    image.height = panel_height;
    image.format = PNG_FORMAT_RGB;
    // A viewer polling the file reads the last picture or the new one, whole.
    const std::string temporary = std::string(path) + ".part-" + std::to_string(getpid());
    if (png_image_write_to_file(&image, temporary.c_str(), 0, rgb.data(), 0, nullptr) == 0) {
        reject(std::string("snapshot not written: ") + image.message);
        unlink(temporary.c_str());
    } else if (rename(temporary.c_str(), path) != 0) {
        reject(std::string("snapshot not written: ") + std::strerror(errno));
        unlink(temporary.c_str());
    }
}

// With VIRTUAL_PANEL_PACE=real a report is taken no sooner than a millisecond after the one
// before, as the display polls its endpoint.
void keep_the_pace(timespec& next)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto later = [](const timespec& a, const timespec& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    };
    if (later(next, now)) {
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    } else {
        next = now;
    }
    constexpr long report_interval_ns = 1000000;
    next.tv_nsec += report_interval_ns;
    if (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        ++next.tv_sec;
    }
}

// What the display does with one whole report (already zero-filled to report_length).
void receive(OpenDisplay& d, const unsigned char* report)
{
    if (report[0] != report_id) {
        reject("report id " + std::to_string(report[0]) + " is not 0", d.number);
        return;
    }
    switch (report[1]) {
    case command_hello:
        if (std::memcmp(report + 2, hello_marker.data(), hello_marker.size()) != 0) {
            reject("wrong hello marker", d.number);
            d.greeted = false;
            return;
        }
        d.greeted = true;
        d.frame.clear();
        d.frame.reserve(panel_frame_size);  // one block, not a chain of copies
        return;
    case command_frame_data: {
        const std::size_t count = report[2];
        if (!d.greeted) {
            reject("data report before a hello", d.number);
        } else if (count > frame_bytes_per_report) {
            reject("count " + std::to_string(count) + " is above 61", d.number);
        } else if (d.frame.size() + count > panel_frame_size) {
            reject("more than 153600 frame bytes", d.number);
        } else {
            d.frame.insert(d.frame.end(), report + data_header_length,
                               report + data_header_length + count);
        }
        return;
    }
    case command_end_of_frame:
        if (!d.greeted) {
            reject("end report before a hello", d.number);
        } else if (d.frame.size() != panel_frame_size) {
            reject("end report after a short frame of " + std::to_string(d.frame.size()) +
                   " bytes", d.number);
        } else if (!settings().snapshot.empty()) {
            write_snapshot(settings().snapshot.c_str(), d.frame);
        }
        d.frame.clear();
        return;
    default:
        reject("unknown command " + std::to_string(report[1]), d.number);
    }
}

std::string hex(const unsigned char* data, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0xF];
    }
    return text;
}

}  // namespace

extern "C" {

std::string narrow(const wchar_t* text)
{
    std::string out;
    for (; *text; ++text) {
        out += (*text >= 0x20 && *text < 0x7F) ? static_cast<char>(*text) : '?';
    }
    return out;
}

wchar_t* copy(const std::wstring& text)
{
    auto* out = static_cast<wchar_t*>(std::malloc((text.size() + 1) * sizeof(wchar_t)));
    std::wmemcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// Opens display `number` (from 1), or fails as hidapi does; then logs the open line, which with
// several displays starts with the number of the display it opened.
hid_device* open_number(int number, const std::string& line)
{
    if (fault() == "denied") {
        log_line(line);
        panel.error = L"Failed to open a device with path '/dev/hidraw0': Permission denied";
        return nullptr;
    }
    // The node is opened as hidapi opens it, so that its mode holds as a real node's does, and
    // a failure is worded as hidapi words it (strerror follows the user's language).
    const std::string& path = settings().displays[number - 1].path;
    const int node_fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (node_fd < 0) {
        const std::string reason =
            "Failed to open a device with path '" + path + "': " + std::strerror(errno);
        log_line(line);
        panel.error.assign(reason.begin(), reason.end());
        return nullptr;
    }
    close(node_fd);
    const std::lock_guard<std::mutex> hold(panel.guard);
    OpenDisplay& d = panel.open.emplace_back();
    d.number = number;
    identify(path, d.node);
    d.node_there = true;
    panel.error.clear();
    panel.last_number = number;
    log_line(line, number);
    return &d.device;
}

int HID_API_EXPORT hid_init(void)
{
    reread_settings();
    log_line("init");
    panel.error.clear();
    return fault() == "init" ? -1 : 0;
}

int HID_API_EXPORT hid_exit(void)
{
    log_line("exit");
    return 0;
}

struct hid_device_info HID_API_EXPORT* hid_enumerate(unsigned short vendor_id,
                                                     unsigned short product_id)
{
    if (fault() == "absent" || (vendor_id != 0 && vendor_id != panel_vendor_id) ||
        (product_id != 0 && product_id != panel_product_id)) {
        return nullptr;
    }
    hid_device_info* first = nullptr;
    hid_device_info** next = &first;
    for (const Display& d : settings().displays) {
        if (!plugged_in(d)) {
            continue;
        }
        auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        info->path = strdup(d.path.c_str());
        info->vendor_id = panel_vendor_id;
        info->product_id = panel_product_id;
        info->serial_number = copy(d.serial);
        info->manufacturer_string = copy(d.manufacturer);
        info->product_string = copy(d.product);
        info->interface_number = -1;
        *next = info;
        next = &info->next;
    }
    if (fault() == "unplug-after-listing" && !settings().displays.empty()) {
        const std::string& node = settings().displays.front().path;
        if (access(node.c_str(), F_OK) == 0) {
            std::rename(node.c_str(), (node + ".unplugged").c_str());
        }
    }
    return first;
}

void HID_API_EXPORT hid_free_enumeration(struct hid_device_info* devices)
{
    while (devices != nullptr) {
        hid_device_info* next = devices->next;
        std::free(devices->path);
        std::free(devices->serial_number);
        std::free(devices->manufacturer_string);
        std::free(devices->product_string);
        std::free(devices);
        devices = next;
    }
}

// With one display and no serial the line stays "open 1fc9 100b", as it always was.
hid_device* HID_API_EXPORT hid_open(unsigned short vendor_id, unsigned short product_id,
                                    const wchar_t* serial_number)
{
    char ids[32];
    std::snprintf(ids, sizeof ids, "open %04x %04x", vendor_id, product_id);
    const std::string line =
        ids + (serial_number != nullptr ? " serial " + narrow(serial_number) : std::string());
    const auto& displays = settings().displays;
    if (fault() == "absent" || vendor_id != panel_vendor_id || product_id != panel_product_id) {
        log_line(line);
        panel.error = L"No HID devices with requested VID/PID found in the system.";
        return nullptr;
    }
    bool any = false;
    for (std::size_t i = 0; i < displays.size(); ++i) {
        if (!plugged_in(displays[i])) {
            continue;
        }
        any = true;
        if (serial_number == nullptr || displays[i].serial == serial_number) {
            return open_number(static_cast<int>(i) + 1, line);
        }
    }
    log_line(line);
    panel.error = any ? L"Device with requested VID/PID/(SerialNumber) not found"
                      : L"No HID devices with requested VID/PID found in the system.";
    return nullptr;
}

hid_device* HID_API_EXPORT hid_open_path(const char* path)
{
    const std::string line = std::string("open path ") + path;
    const auto& displays = settings().displays;
    for (std::size_t i = 0; i < displays.size(); ++i) {
        if (fault() != "absent" && displays[i].path == path && plugged_in(displays[i])) {
            return open_number(static_cast<int>(i) + 1, line);
        }
    }
    log_line(line);
    const std::string reason =
        std::string("Failed to open a device with path '") + path + "': No such file or directory";
    panel.error.assign(reason.begin(), reason.end());
    return nullptr;
}

const char* HID_API_EXPORT hid_version_str(void)
{
    return HID_API_VERSION_STR " (virtual panel)";
}

int HID_API_EXPORT hid_write(hid_device* device, const unsigned char* data, size_t length)
{
    OpenDisplay* d = open_display_of(device);
    if (d != nullptr && time_to_look(*d)) {
        wait_while_held();
        d->node_there = still_plugged_in(*d);
    }
    if (d != nullptr && settings().real_pace) {
        keep_the_pace(d->next_report);  // before the log line: when the display took the report
    }
    const unsigned written = ++panel.writes;
    const bool fails = settings().failing_writes.count(written) > 0 ||
                       (d != nullptr && !d->node_there);
    const int number = d != nullptr ? d->number : -1;
    if (!settings().log.empty()) {  // the line is long: made only when it is kept
        log_line("write " + std::to_string(length) + " " + hex(data, length) +
                     (fails ? " failed" : ""),
                 number);
    }
    if (const auto raised = settings().raised.find(written); raised != settings().raised.end()) {
        raise(raised->second);  // as if it came from outside while the write was under way
    }
    if (d == nullptr || length == 0) {
        reject("write to a device that is not open", number);
        return -1;
    }
    if (fails) {
        return -1;
    }
    if (length > report_length) {
        reject("report of " + std::to_string(length) + " bytes is longer than 64", number);
        return -1;
    }
    // The display receives its whole output report: a short write arrives zero-filled.
    unsigned char report[report_length] = {};
    std::memcpy(report, data, length);
    receive(*d, report);
    return static_cast<int>(length);
}

void HID_API_EXPORT hid_close(hid_device* device)
{
    const std::lock_guard<std::mutex> hold(panel.guard);
    int number = -1;
    panel.open.remove_if([&](const OpenDisplay& d) {
        if (&d.device != device) {
            return false;
        }
        number = d.number;
        return true;
    });
    log_line("close", number);
}

const wchar_t* HID_API_EXPORT hid_error(hid_device* /*device*/)
{
    return panel.error.empty() ? nullptr : panel.error.c_str();
}

}  // extern "C"
