#pragma once
// The only code that talks to hidapi: find the panels, open one, greet it, stream one frame.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "display/report_protocol.h"

struct hid_device_;
using hid_device = hid_device_;

struct HidDeviceCloser {
    void operator()(hid_device* device) const noexcept;  // hid_close
};
using HidDevice = std::unique_ptr<hid_device, HidDeviceCloser>;

// The open panel and the tally of what could not be written to it. Write results are never
// retried; they are only counted, so the run can tell the user afterwards. The panel is closed
// when the link goes, whichever way its run ends.
struct DisplayLink {
    HidDevice device;
    std::string path;  // the node that was opened, as enumeration names it; empty if unknown
    ReportBuffer buffer{};
    int reports_not_written = 0;
    int failures_in_a_row = 0;
    int open_error = 0;  // when the node could not be opened: errno of the link's own open of it
};

// One attached panel as hidapi's enumeration lists it; a string the panel does not give is
// empty.
struct DisplayInfo {
    std::string path;
    std::wstring serial;
    std::wstring manufacturer;
    std::wstring product;
};

// A panel whose writes fail this many times in a row is taken as gone: each failed write can
// block for seconds, so trying the rest of 2521 reports would take hours.
inline constexpr int failures_until_gone = 3;

// Where hidapi's hidraw backend finds the panels' nodes (/dev/hidrawN): a panel plugged in shows
// there as a new node, and as a change of its rights once udev grants access to it.
inline constexpr const char* display_node_directory = "/dev";

// hid_init; false when the library cannot be brought up.
bool init_hid_library();
void exit_hid_library();
std::string hid_library_version();

// Every attached panel (1fc9:100b), in hidapi's enumeration order.
std::vector<DisplayInfo> list_displays();

// Opens the panel that `selection` names, out of `displays` (list_displays()):
//   empty      the first;
//   "/..."     a node path, also through a symbolic link to it; a node that exists but is not
//              an attached panel is refused, so reports never go to another HID device;
//   otherwise  a serial number, as the panel gives it or as --list prints it.
// The display is opened by the node `displays` names for it (the one chosen_display_path gives,
// which the run has locked), never by a second enumeration.
// On false, `reason` says why (hidapi's words where it gave any), in plain ASCII.
bool open_display(const std::string& selection, const std::vector<DisplayInfo>& displays,
                  DisplayLink& link, std::string& reason);

// The node open_display would open for `selection` out of `displays`, as enumeration names it
// (link.path after the open); empty when none of them is chosen.
std::string chosen_display_path(const std::string& selection,
                                const std::vector<DisplayInfo>& displays);
void close_display(DisplayLink& link);

// After an open that failed for want of permission: a line on standard error on the udev rule.
void hint_at_permissions(const std::string& reason);

bool display_gone(const DisplayLink& link);

void send_hello(DisplayLink& link);
// How many data reports go between two calls of send_frame's `meanwhile`: about 16 ms on the
// display, which takes a report a millisecond.
inline constexpr std::size_t reports_between_looks = 16;

// The frame's data reports and its end report. `meanwhile`, when given, is called after every
// reports_between_looks data reports, for a live run to answer what it is asked while a frame
// takes the display seconds; it must not touch the link.
void send_frame(DisplayLink& link, std::span<const unsigned char, panel_frame_size> frame,
                const std::function<void()>& meanwhile = {});

// A display's string made safe for a terminal and for tab-separated lines: printable ASCII as
// it is, backslash, tab, newline and carriage return as \\ \t \n \r, other control characters
// as \xHH, anything beyond ASCII as \uHHHH or \UHHHHHHHH.
std::string printable_text(const std::wstring& text);

// The --list line of a panel, without the newline: path, serial, manufacturer, product,
// tab-separated, "-" for a string the panel does not give.
std::string list_line(const DisplayInfo& display);
