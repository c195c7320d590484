#include "display/display_link.h"

#include <algorithm>

#include <hidapi.h>

namespace {

void write_report(DisplayLink& link, std::size_t length)
{
    if (display_gone(link)) {
        ++link.reports_not_written;
        return;
    }
    if (hid_write(link.device, link.buffer.data(), length) < 0) {
        ++link.reports_not_written;
        ++link.failures_in_a_row;
    } else {
        link.failures_in_a_row = 0;
    }
}

}  // namespace

bool display_gone(const DisplayLink& link)
{
    return link.failures_in_a_row >= failures_until_gone;
}

std::string open_failure_reason()
{
    std::string reason;
    if (const wchar_t* text = hid_error(nullptr)) {
        for (; *text; ++text) {
            reason += (*text >= 0x20 && *text < 0x7F) ? static_cast<char>(*text) : '?';
        }
    }
    return reason;
}

void send_hello(DisplayLink& link)
{
    write_report(link, build_hello_report(link.buffer));
}

void send_frame(DisplayLink& link, std::span<const unsigned char, panel_frame_size> frame)
{
    for (std::size_t offset = 0; offset < frame.size(); offset += frame_bytes_per_report) {
        const auto chunk = frame.subspan(offset).first(
            std::min(frame_bytes_per_report, frame.size() - offset));
        write_report(link, build_data_report(link.buffer, chunk));
    }
    write_report(link, build_end_report(link.buffer));
}
