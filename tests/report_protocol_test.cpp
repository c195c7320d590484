// The report bytes, built without a device.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "display/report_protocol.h"

namespace {

bool zero_from(const ReportBuffer& buffer, std::size_t from)
{
    // The check stops at report_length, the length the builders return; buffer bytes past it are
    // not looked at.
    return std::all_of(buffer.begin() + from, buffer.begin() + report_length,
                       [](unsigned char b) { return b == 0; });
}

}  // namespace

TEST(ReportProtocol, StreamConstants)
{
    // The figures fit a frame of 2518 * 61 + 2 = 153600 bytes. The full data reports, the short
    // one, the hello and the end report make 2518 + 1 + 1 + 1 = 2521.
    EXPECT_EQ(frame_bytes_per_report, 61u);
    EXPECT_EQ(full_data_reports, 2518u);
    EXPECT_EQ(last_data_report_bytes, 2u);
    EXPECT_EQ(reports_per_run, 2521u);
}

TEST(ReportProtocol, EveryReportIsWholeAndZeroFilledOverLeftovers)
{
    ReportBuffer buffer;
    buffer.fill(0xAB);  // what earlier reports may have left behind

    ASSERT_EQ(build_hello_report(buffer), report_length);
    EXPECT_EQ(buffer[0], 0x00);
    EXPECT_EQ(buffer[1], 0x01);
    EXPECT_TRUE(std::equal(hello_marker.begin(), hello_marker.end(), buffer.begin() + 2));
    EXPECT_TRUE(zero_from(buffer, 6));

    // The buffer is filled again before the next build, or zeros from the previous report would
    // hide a builder that leaves its tail alone.
    buffer.fill(0xAB);
    const unsigned char two[] = {0x12, 0x34};
    ASSERT_EQ(build_data_report(buffer, two), report_length);
    EXPECT_EQ(buffer[0], 0x00);
    EXPECT_EQ(buffer[1], 0x02);
    EXPECT_EQ(buffer[2], 2);
    EXPECT_EQ(buffer[3], 0x12);
    EXPECT_EQ(buffer[4], 0x34);
    EXPECT_TRUE(zero_from(buffer, 5));

    buffer.fill(0xAB);
    ASSERT_EQ(build_end_report(buffer), report_length);
    EXPECT_EQ(buffer[0], 0x00);
    EXPECT_EQ(buffer[1], 0x03);
    EXPECT_TRUE(zero_from(buffer, 2));
}

TEST(ReportProtocol, FullDataReportCarries61BytesInOrder)
{
    std::array<unsigned char, 61> bytes;
    // The values 1 to 61 are distinct and none is 0, so a swapped, shifted or missing byte shows
    // against the zeroed buffer. The last one lands at index 3 + 60 = 63.
    std::iota(bytes.begin(), bytes.end(), 1);
    ReportBuffer buffer{};
    ASSERT_EQ(build_data_report(buffer, bytes), report_length);
    EXPECT_EQ(buffer[2], 61);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.begin() + 3));
    EXPECT_EQ(buffer[63], 61);
}
