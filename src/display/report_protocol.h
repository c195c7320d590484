#pragma once
// The panel's report protocol, as bytes only: no I/O here, so tests and fuzzers can check every
// report without a device.
//
// A run sends: hello; 2518 data reports of 61 frame bytes; one data report of the last 2 bytes;
// end. Every report is the panel's whole 64-byte output report (report id included), zero-filled
// past its own bytes: hidraw on Linux passes a short write on as a short transfer, so the
// filling is done here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/panel_frame.h"

inline constexpr std::uint16_t panel_vendor_id = 0x1FC9;
inline constexpr std::uint16_t panel_product_id = 0x100B;

inline constexpr std::size_t report_length = 64;          // report id included
inline constexpr std::size_t report_buffer_size = 256;
inline constexpr unsigned char report_id = 0x00;           // the panel's report is unnumbered
inline constexpr unsigned char command_hello = 0x01;
inline constexpr unsigned char command_frame_data = 0x02;
inline constexpr unsigned char command_end_of_frame = 0x03;

// Follows the hello command; the panel checks it to know it is spoken to by panelshow.
inline constexpr std::array<unsigned char, 4> hello_marker = {0x50, 0x53, 0x48, 0x57};  // "PSHW"

inline constexpr std::size_t data_header_length = 3;  // report id, command, count
inline constexpr std::size_t frame_bytes_per_report = report_length - data_header_length;  // 61
inline constexpr std::size_t full_data_reports = panel_frame_size / frame_bytes_per_report;  // 2518
inline constexpr std::size_t last_data_report_bytes =
    panel_frame_size - full_data_reports * frame_bytes_per_report;  // 2
inline constexpr std::size_t data_reports =
    full_data_reports + (last_data_report_bytes > 0 ? 1 : 0);  // 2519
inline constexpr std::size_t reports_per_run = 1 + data_reports + 1;  // 2521

using ReportBuffer = std::array<unsigned char, report_buffer_size>;

// Each builder writes one whole report into the front of the buffer and returns the number of
// bytes to hand to hid_write: always report_length.
std::size_t build_hello_report(ReportBuffer& buffer);
// frame_bytes: at most frame_bytes_per_report bytes of the frame, in frame order.
std::size_t build_data_report(ReportBuffer& buffer, std::span<const unsigned char> frame_bytes);
std::size_t build_end_report(ReportBuffer& buffer);
