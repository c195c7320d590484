#pragma once
// The only code that talks to hidapi: open the panel, greet it, stream one frame.

#include <span>
#include <string>

#include "display/report_protocol.h"

struct hid_device_;
using hid_device = hid_device_;

// The open panel and the tally of what could not be written to it. Write results are never
// retried; they are only counted, so the run can tell the user afterwards.
struct DisplayLink {
    hid_device* device = nullptr;
    ReportBuffer buffer{};
    int reports_not_written = 0;
    int failures_in_a_row = 0;
};

// A panel whose writes fail this many times in a row is taken as gone: each failed write can
// block for seconds, so trying the rest of 2521 reports would take hours.
inline constexpr int failures_until_gone = 3;

bool display_gone(const DisplayLink& link);

// Why hid_open failed, as hidapi tells it (empty when it says nothing), in plain ASCII.
std::string open_failure_reason();

void send_hello(DisplayLink& link);
void send_frame(DisplayLink& link, std::span<const unsigned char, panel_frame_size> frame);
