// The virtual panel: hidapi's calls as panelshow uses them, played by one simulated display
// (vendor 1fc9, product 100b, a 64-byte output report with the report id). Loaded in place of
// libhidapi-hidraw.so.0 by the virtual-panel launcher, so the real panelshow binary runs on it.
//
// Configured by the environment:
//   VIRTUAL_PANEL_LOG=FILE            one line per call, appended
//   VIRTUAL_PANEL_SNAPSHOT=FILE.png   the picture shown when an end report completes a frame
//   VIRTUAL_PANEL_FAULT=init | absent | denied | write:N[,M...]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <hidapi.h>
#include <png.h>

#include "display/report_protocol.h"

struct hid_device_ {
    int unused;
};

namespace {

struct Panel {
    hid_device device{};
    bool open = false;
    bool greeted = false;
    unsigned writes = 0;
    std::vector<unsigned char> frame;  // frame bytes received since the hello or the last end
    std::wstring error;
};

Panel panel;

// The environment is read at hid_init (or at first use), not on every call: a frame is 2,521
// writes, and re-reading it and building each write's log line used to cost more than
// decoding a small picture.
struct Settings {
    std::string log;       // empty: no log
    std::string snapshot;  // empty: no snapshot
    std::string fault;
    std::set<unsigned> failing_writes;
};

std::string setting(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

Settings read_settings()
{
    Settings s{setting("VIRTUAL_PANEL_LOG"), setting("VIRTUAL_PANEL_SNAPSHOT"),
               setting("VIRTUAL_PANEL_FAULT"), {}};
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

const std::string& fault()
{
    return settings().fault;
}

void log_line(const std::string& line)
{
    if (settings().log.empty()) {
        return;
    }
    if (FILE* log = std::fopen(settings().log.c_str(), "a")) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fclose(log);
    }
}

void reject(const std::string& why)
{
    log_line("error " + why);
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
    if (png_image_write_to_file(&image, path, 0, rgb.data(), 0, nullptr) == 0) {
        reject(std::string("snapshot not written: ") + image.message);
    }
}

// What the display does with one whole report (already zero-filled to report_length).
void receive(const unsigned char* report)
{
    if (report[0] != report_id) {
        reject("report id " + std::to_string(report[0]) + " is not 0");
        return;
    }
    switch (report[1]) {
    case command_hello:
        if (std::memcmp(report + 2, hello_marker.data(), hello_marker.size()) != 0) {
            reject("wrong hello marker");
            panel.greeted = false;
            return;
        }
        panel.greeted = true;
        panel.frame.clear();
        panel.frame.reserve(panel_frame_size);  // one block, not a chain of copies
        return;
    case command_frame_data: {
        const std::size_t count = report[2];
        if (!panel.greeted) {
            reject("data report before a hello");
        } else if (count > frame_bytes_per_report) {
            reject("count " + std::to_string(count) + " is above 61");
        } else if (panel.frame.size() + count > panel_frame_size) {
            reject("more than 153600 frame bytes");
        } else {
            panel.frame.insert(panel.frame.end(), report + data_header_length,
                               report + data_header_length + count);
        }
        return;
    }
    case command_end_of_frame:
        if (!panel.greeted) {
            reject("end report before a hello");
        } else if (panel.frame.size() != panel_frame_size) {
            reject("end report after a short frame of " + std::to_string(panel.frame.size()) +
                   " bytes");
        } else if (!settings().snapshot.empty()) {
            write_snapshot(settings().snapshot.c_str(), panel.frame);
        }
        panel.frame.clear();
        return;
    default:
        reject("unknown command " + std::to_string(report[1]));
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

int HID_API_EXPORT hid_init(void)
{
    settings() = read_settings();
    log_line("init");
    panel.error.clear();
    return fault() == "init" ? -1 : 0;
}

int HID_API_EXPORT hid_exit(void)
{
    log_line("exit");
    return 0;
}

hid_device* HID_API_EXPORT hid_open(unsigned short vendor_id, unsigned short product_id,
                                    const wchar_t* /*serial_number*/)
{
    char line[32];
    std::snprintf(line, sizeof line, "open %04x %04x", vendor_id, product_id);
    log_line(line);
    if (fault() == "absent" || vendor_id != panel_vendor_id || product_id != panel_product_id) {
        panel.error = L"No HID devices with requested VID/PID found in the system.";
        return nullptr;
    }
    if (fault() == "denied") {
        panel.error = L"Failed to open a device with path '/dev/hidraw0': Permission denied";
        return nullptr;
    }
    panel.open = true;
    panel.error.clear();
    return &panel.device;
}

int HID_API_EXPORT hid_write(hid_device* device, const unsigned char* data, size_t length)
{
    ++panel.writes;
    const bool fails = settings().failing_writes.count(panel.writes) > 0;
    if (!settings().log.empty()) {  // the line is long: made only when it is kept
        log_line("write " + std::to_string(length) + " " + hex(data, length) +
                 (fails ? " failed" : ""));
    }
    if (device != &panel.device || !panel.open || length == 0) {
        reject("write to a device that is not open");
        return -1;
    }
    if (fails) {
        return -1;
    }
    if (length > report_length) {
        reject("report of " + std::to_string(length) + " bytes is longer than 64");
        return -1;
    }
    // The display receives its whole output report: a short write arrives zero-filled.
    unsigned char report[report_length] = {};
    std::memcpy(report, data, length);
    receive(report);
    return static_cast<int>(length);
}

void HID_API_EXPORT hid_close(hid_device* device)
{
    log_line("close");
    if (device == &panel.device) {
        panel.open = false;
    }
}

const wchar_t* HID_API_EXPORT hid_error(hid_device* /*device*/)
{
    return panel.error.empty() ? nullptr : panel.error.c_str();
}

}  // extern "C"
