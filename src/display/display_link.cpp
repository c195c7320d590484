#include "display/display_link.h"

#include <algorithm>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>

#include <fcntl.h>
#include <hidapi.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor.h"
#include "escaped.h"

namespace {

void write_report(DisplayLink& link, std::size_t length)
{
    if (display_gone(link)) {
        ++link.reports_not_written;
        return;
    }
    if (hid_write(link.device.get(), link.buffer.data(), length) < 0) {
        ++link.reports_not_written;
        ++link.failures_in_a_row;
    } else {
        link.failures_in_a_row = 0;
    }
}

// Why the last open of `path` failed, as hidapi tells it (empty when it says nothing), in plain
// ASCII; and the system's own answer in link.open_error: hidapi's text follows the user's
// language, so only the node's own open tells what failed.
std::string open_failure_reason(const std::string& path, DisplayLink& link)
{
    const Descriptor probe(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    link.open_error = probe.fd < 0 ? errno : 0;
    std::string reason;
    if (const wchar_t* text = hid_error(nullptr)) {
        for (; *text; ++text) {
            reason += (*text >= 0x20 && *text < 0x7F) ? static_cast<char>(*text) : '?';
        }
    }
    return reason;
}

std::wstring wide(const wchar_t* text)
{
    return text != nullptr ? std::wstring(text) : std::wstring();
}

// The command line's bytes as a wide string: ASCII as it is, anything else through the
// user's locale; empty when they do not convert.
std::wstring widen(const std::string& text)
{
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
        return std::wstring(text.begin(), text.end());
    }
    // The user's locale for this thread alone: the process's own is left as it is.
    const locale_t users = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (users == static_cast<locale_t>(nullptr)) {
        return {};
    }
    const locale_t before = uselocale(users);
    std::wstring result(text.size(), L'\0');
    const std::size_t length = std::mbstowcs(result.data(), text.c_str(), result.size());
    uselocale(before);
    freelocale(users);
    if (length == static_cast<std::size_t>(-1)) {
        return {};
    }
    result.resize(length);
    return result;
}

// The file a path leads to, links followed; empty when there is none.
std::string real_path(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string shown_or_dash(const std::wstring& text)
{
    return text.empty() ? "-" : printable_text(text);
}

std::vector<DisplayInfo>::const_iterator find_by_path(const std::string& path,
                                                     const std::vector<DisplayInfo>& displays)
{
    const std::string wanted = real_path(path);
    return std::find_if(displays.begin(), displays.end(), [&](const DisplayInfo& d) {
        return !wanted.empty() && real_path(d.path) == wanted;
    });
}

std::vector<DisplayInfo>::const_iterator find_by_serial(const std::string& serial,
                                                       const std::vector<DisplayInfo>& displays)
{
    const std::wstring wanted = widen(serial);
    return std::find_if(displays.begin(), displays.end(), [&](const DisplayInfo& d) {
        return !d.serial.empty() && (d.serial == wanted || printable_text(d.serial) == serial);
    });
}

// hidapi's own words for an open that finds no such display (hid_open's, by vendor, product and
// serial), kept for the same failures now that a display is opened by its node.
constexpr char none_attached_text[] = "No HID devices with requested VID/PID found in the system.";
constexpr char serial_not_found_text[] = "Device with requested VID/PID/(SerialNumber) not found";

// Opens the very node that was chosen, and locked: opening by vendor, product and serial would
// enumerate again and could take another display (one plugged in meanwhile, or one with the
// same serial number) whose lock this run does not hold.
bool open_node(const DisplayInfo& display, DisplayLink& link, std::string& reason)
{
    link.device.reset(hid_open_path(display.path.c_str()));
    if (!link.device) {
        reason = open_failure_reason(display.path, link);
        return false;
    }
    link.path = display.path;
    return true;
}

bool open_by_path(const std::string& path, const std::vector<DisplayInfo>& displays,
                  DisplayLink& link, std::string& reason)
{
    const auto found = find_by_path(path, displays);
    if (found != displays.end()) {
        return open_node(*found, link, reason);
    }
    if (struct stat node; stat(path.c_str(), &node) == 0) {
        reason = printable_bytes(path) + " is not an attached 1fc9:100b display (see panelshow --list)";
        return false;
    }
    link.device.reset(hid_open_path(path.c_str()));  // fails: hidapi says why
    if (!link.device) {
        reason = open_failure_reason(path, link);
        return false;
    }
    link.path = path;
    return true;
}

bool open_by_serial(const std::string& serial, const std::vector<DisplayInfo>& displays,
                    DisplayLink& link, std::string& reason)
{
    const auto found = find_by_serial(serial, displays);
    if (found != displays.end()) {
        return open_node(*found, link, reason);
    }
    if (widen(serial).empty()) {
        // Bytes the locale cannot read.
        reason = "no attached display has that serial number";
    } else {
        reason = displays.empty() ? none_attached_text : serial_not_found_text;
    }
    return false;
}

}  // namespace

void hint_at_permissions(const std::string& reason)
{
    if (reason.find("Permission denied") != std::string::npos) {
        std::fputs("panelshow: this user may not open the display; install the udev rule "
                   "70-panelshow.rules (see panelshow(1)), then run: udevadm control "
                   "--reload-rules && udevadm trigger\n",
                   stderr);
    }
}

bool init_hid_library()
{
    return hid_init() == 0;
}

void exit_hid_library()
{
    hid_exit();
}

std::string hid_library_version()
{
    const char* version = hid_version_str();
    return version != nullptr ? version : "unknown";
}

std::vector<DisplayInfo> list_displays()
{
    std::vector<DisplayInfo> displays;
    const std::unique_ptr<hid_device_info, decltype(&hid_free_enumeration)> list(
        hid_enumerate(panel_vendor_id, panel_product_id), hid_free_enumeration);
    for (const hid_device_info* d = list.get(); d != nullptr; d = d->next) {
        displays.push_back({d->path != nullptr ? d->path : "", wide(d->serial_number),
                            wide(d->manufacturer_string), wide(d->product_string)});
    }
    return displays;
}

bool open_display(const std::string& selection, const std::vector<DisplayInfo>& displays,
                  DisplayLink& link, std::string& reason)
{
    if (!selection.empty()) {
        return selection[0] == '/' ? open_by_path(selection, displays, link, reason)
                                   : open_by_serial(selection, displays, link, reason);
    }
    if (displays.empty()) {
        reason = none_attached_text;
        return false;
    }
    return open_node(displays.front(), link, reason);
}

std::string chosen_display_path(const std::string& selection,
                                const std::vector<DisplayInfo>& displays)
{
    if (selection.empty()) {
        return displays.empty() ? "" : displays.front().path;
    }
    const auto found = selection[0] == '/' ? find_by_path(selection, displays)
                                           : find_by_serial(selection, displays);
    return found != displays.end() ? found->path : "";
}

void HidDeviceCloser::operator()(hid_device* device) const noexcept
{
    hid_close(device);
}

void close_display(DisplayLink& link)
{
    link.device.reset();
}

bool display_gone(const DisplayLink& link)
{
    return link.failures_in_a_row >= failures_until_gone;
}

void send_hello(DisplayLink& link)
{
    write_report(link, build_hello_report(link.buffer));
}

void send_frame(DisplayLink& link, std::span<const unsigned char, panel_frame_size> frame,
                const std::function<void()>& meanwhile)
{
    std::size_t reports = 0;
    for (std::size_t offset = 0; offset < frame.size(); offset += frame_bytes_per_report) {
        const auto chunk = frame.subspan(offset).first(
            std::min(frame_bytes_per_report, frame.size() - offset));
        write_report(link, build_data_report(link.buffer, chunk));
        if (meanwhile && ++reports % reports_between_looks == 0) {
            meanwhile();
        }
    }
    write_report(link, build_end_report(link.buffer));
}

std::string printable_text(const std::wstring& text)
{
    std::string out;
    for (const wchar_t c : text) {
        append_escaped(out, static_cast<unsigned long>(c));
    }
    return out;
}

std::string list_line(const DisplayInfo& display)
{
    return (display.path.empty() ? "-" : printable_bytes(display.path)) + "\t" +
           shown_or_dash(display.serial) + "\t" + shown_or_dash(display.manufacturer) + "\t" +
           shown_or_dash(display.product);
}
