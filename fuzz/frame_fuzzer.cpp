// The frame conversion and the report stream on pictures of any size and channel count, with
// writes failing wherever the input says. hid_write is played here: this program's own
// definition is the one the display link reaches.
//
// Input: width (2 bytes), height (2), channels (1), first failing write (2), failing writes
// in a row (1), then pixel bytes, repeated to fill the picture. The bits the sizes leave free
// (the top 6 of the first byte and the top 5 of the channel byte) choose picture settings for
// a second pass through the whole picture pipeline.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <hidapi.h>

#include "display/display_link.h"
#include "display/report_protocol.h"
#include "frame/panel_frame.h"
#include "frame/picture.h"
#include "fuzz_support.h"

namespace {

constexpr int max_side = 1024;
constexpr int max_channels = 8;

struct Write {
    std::vector<unsigned char> bytes;
    bool failed = false;
};

// Kept from run to run: a fresh vector per report would cost more than the code under test.
std::vector<Write> writes(reports_per_run + 1);
std::size_t write_count = 0;
std::size_t first_failing = 0;  // counted from 1; 0: none fails
std::size_t failing_count = 0;

hid_device* fake_device()
{
    static char device;
    return reinterpret_cast<hid_device*>(&device);
}

unsigned read_16(const std::uint8_t* p)
{
    return unsigned{p[0]} << 8 | p[1];
}

// What a source pixel should look like on the panel, for each channel count.
HARNESS_CHECK_CODE void expected_colour(const unsigned char* p, int channels, unsigned char rgb[3])
{
    if (channels <= 2) {
        rgb[0] = rgb[1] = rgb[2] = p[0];
    } else if (channels == 4) {
        for (int i = 0; i < 3; ++i) {
            rgb[i] = static_cast<unsigned char>((p[i] * p[3] + 127) / 255);
        }
    } else {
        std::memcpy(rgb, p, 3);
    }
}

HARNESS_CHECK_CODE void check_scaled(const DecodedImage& image, const ScaledFrame& scaled)
{
    FUZZ_CHECK(scaled.size() == scaled_frame_size);
    const double row_step = 320.0 / image.height, column_step = 240.0 / image.width;
    for (int r = 0; r < panel_height; ++r) {
        const int sr = static_cast<int>(r / row_step);
        FUZZ_CHECK(sr >= 0 && sr < image.height);
        for (int c = 0; c < panel_width; ++c) {
            const int sc = static_cast<int>(c / column_step);
            FUZZ_CHECK(sc >= 0 && sc < image.width);
            unsigned char rgb[3];
            expected_colour(image.pixels.get() +
                                (std::size_t(sr) * image.width + sc) * image.channels,
                            image.channels, rgb);
            FUZZ_CHECK(std::memcmp(&scaled[(std::size_t(r) * panel_width + c) * 3], rgb, 3) == 0);
        }
    }
}

HARNESS_CHECK_CODE void check_packed(const ScaledFrame& scaled, const PanelFrame& frame)
{
    FUZZ_CHECK(frame.size() == panel_frame_size);
    for (std::size_t i = 0; i < std::size_t{panel_pixels}; ++i) {
        const unsigned r5 = scaled[3 * i] >> 3, g6 = scaled[3 * i + 1] >> 2,
                       b5 = scaled[3 * i + 2] >> 3;
        FUZZ_CHECK(frame[2 * i] == (r5 << 3 | g6 >> 3));
        FUZZ_CHECK(frame[2 * i + 1] == ((g6 & 7) << 5 | b5));
    }
}

HARNESS_CHECK_CODE bool zero_from(const std::vector<unsigned char>& report, std::size_t from)
{
    return std::all_of(report.begin() + static_cast<std::ptrdiff_t>(from), report.end(),
                       [](unsigned char b) { return b == 0; });
}

// Every write is a whole zero-filled report, in the run's order; the writes are a prefix of
// the run's 2521 that stops only where the display was taken as gone; what the link counts as
// not written is exactly what did not get through; the data carried is the frame.
HARNESS_CHECK_CODE void check_stream(const DisplayLink& link, const PanelFrame& frame)
{
    FUZZ_CHECK(write_count >= 1 && write_count <= reports_per_run);
    std::vector<unsigned char> carried;
    std::size_t succeeded = 0;
    for (std::size_t k = 0; k < write_count; ++k) {
        const auto& report = writes[k].bytes;
        succeeded += writes[k].failed ? 0 : 1;
        FUZZ_CHECK(report.size() == report_length);
        FUZZ_CHECK(report[0] == report_id);
        if (k == 0) {
            FUZZ_CHECK(report[1] == command_hello);
            FUZZ_CHECK(std::equal(hello_marker.begin(), hello_marker.end(), report.begin() + 2));
            FUZZ_CHECK(zero_from(report, 2 + hello_marker.size()));
        } else if (k == reports_per_run - 1) {
            FUZZ_CHECK(report[1] == command_end_of_frame);
            FUZZ_CHECK(zero_from(report, 2));
        } else {
            const std::size_t count = k == reports_per_run - 2 ? last_data_report_bytes
                                                               : frame_bytes_per_report;
            FUZZ_CHECK(report[1] == command_frame_data);
            FUZZ_CHECK(report[2] == count);
            FUZZ_CHECK(zero_from(report, data_header_length + count));
            carried.insert(carried.end(), report.begin() + data_header_length,
                           report.begin() + static_cast<std::ptrdiff_t>(data_header_length + count));
        }
    }
    if (write_count < reports_per_run) {
        FUZZ_CHECK(write_count >= failures_until_gone);
        for (std::size_t k = write_count - failures_until_gone; k < write_count; ++k) {
            FUZZ_CHECK(writes[k].failed);
        }
        FUZZ_CHECK(display_gone(link));
    }
    FUZZ_CHECK(link.reports_not_written == static_cast<int>(reports_per_run - succeeded));
    FUZZ_CHECK(std::equal(carried.begin(), carried.end(), frame.begin()));
    if (write_count == reports_per_run) {
        FUZZ_CHECK(carried.size() == frame.size());
    }
}

}  // namespace

extern "C" int hid_write(hid_device* device, const unsigned char* data, size_t length)
{
    FUZZ_CHECK(device == fake_device());
    FUZZ_CHECK(write_count < writes.size());
    const std::size_t number = ++write_count;
    const bool failed = first_failing != 0 && number >= first_failing &&
                        number < first_failing + failing_count;
    writes[number - 1].bytes.assign(data, data + length);
    writes[number - 1].failed = failed;
    return failed ? -1 : static_cast<int>(length);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t header = 8;
    if (size < header) {
        return 0;
    }
    DecodedImage image;
    image.width = 1 + static_cast<int>(read_16(data) % max_side);
    image.height = 1 + static_cast<int>(read_16(data + 2) % max_side);
    image.channels = 1 + data[4] % max_channels;
    first_failing = read_16(data + 5) % (reports_per_run + 1);
    failing_count = data[7];

    // Exactly the picture's size, so that any read past it is caught.
    const std::size_t pixel_bytes =
        std::size_t(image.width) * std::size_t(image.height) * std::size_t(image.channels);
    image.pixels = allocate_pixel_block(pixel_bytes);
    FUZZ_CHECK(image.pixels);
    unsigned char* pixels = image.pixels.get();
    const std::size_t given = std::min(size - header, pixel_bytes);
    if (given == 0) {
        std::memset(pixels, 0, pixel_bytes);
    } else {
        std::memcpy(pixels, data + header, given);
        for (std::size_t filled = given; filled < pixel_bytes; filled *= 2) {
            std::memcpy(pixels + filled, pixels, std::min(filled, pixel_bytes - filled));
        }
    }

    const ScaledFrame scaled = scale_to_panel(image);
    check_scaled(image, scaled);

    // Turned, fitted, resampled and dithered: every read inside the picture, a whole frame out.
    const unsigned turn = data[0] >> 2, options = data[4] >> 3;
    image.orientation = static_cast<int>(turn % 8) + 1;
    PictureSettings settings;
    settings.exif = true;
    settings.rotation = static_cast<int>(turn / 8 % 4) * 90;
    settings.rotate_auto = turn / 32 == 1;
    settings.fit = static_cast<Fit>(options % 3);
    settings.resample = static_cast<Resample>(options / 3 % 2);
    settings.dither = static_cast<Dither>(options / 6 % 3);
    settings.background = {data[5], data[6], data[7]};
    FUZZ_CHECK(make_panel_frame(image, settings).size() == panel_frame_size);
    const PanelFrame frame = pack_rgb565(scaled);
    check_packed(scaled, frame);

    write_count = 0;
    DisplayLink link;
    link.device.reset(fake_device());
    // Whatever an earlier report left in the buffer must not reach the panel.
    link.buffer.fill(0xA5);
    send_hello(link);
    send_frame(link, std::span<const unsigned char, panel_frame_size>(frame));
    check_stream(link, frame);
    link.device.release();  // played here: not hidapi's to close
    return 0;
}
