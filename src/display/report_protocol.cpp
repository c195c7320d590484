#include "display/report_protocol.h"

#include <algorithm>
#include <cassert>

namespace {

std::size_t start_report(ReportBuffer& buffer, unsigned char command)
{
    // Zero the whole report first: the panel must see zeros past a report's own bytes, never
    // what the report before it left in the buffer.
    std::fill_n(buffer.begin(), report_length, 0);
    buffer[0] = report_id;
    buffer[1] = command;
    return report_length;
}

}  // namespace

std::size_t build_hello_report(ReportBuffer& buffer)
{
    const std::size_t length = start_report(buffer, command_hello);
    std::copy(hello_marker.begin(), hello_marker.end(), buffer.begin() + 2);
    return length;
}

std::size_t build_data_report(ReportBuffer& buffer, std::span<const unsigned char> frame_bytes)
{
    assert(frame_bytes.size() <= frame_bytes_per_report);
    const std::size_t count = std::min(frame_bytes.size(), frame_bytes_per_report);
    const std::size_t length = start_report(buffer, command_frame_data);
    buffer[2] = static_cast<unsigned char>(count);
    std::copy_n(frame_bytes.begin(), count, buffer.begin() + data_header_length);
    return length;
}

std::size_t build_end_report(ReportBuffer& buffer)
{
    return start_report(buffer, command_end_of_frame);
}
