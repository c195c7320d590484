// The host's half of the USB stack test (run.sh):
//   usb-stack-tool pictures DIR
//       writes picture.png, picture.jpg, picture.gif, picture.webp and picture.heic, made by
//       the tests' fixture writers,
//       second.png and third.png, two other pictures for a watcher to be shown, and beside
//       each NAME.frame: the 153600 bytes the panel should show for it.
//   usb-stack-tool check RECORD PANEL_LOG [FRAME]
//       RECORD is what the gadget received in the guest (recorder lines "LENGTH HEX"),
//       PANEL_LOG the virtual panel's log of the same binary and picture on the host. With
//       FRAME: a whole run, 2521 reports that are the virtual panel's writes without the report
//       id and carry FRAME. Without: the reports are the first writes of the log, in order.
//   usb-stack-tool shown PANEL_LOG FRAME
//       the virtual panel's log holds one whole frame, and it is FRAME (the package check's
//       runs in a bare Debian root).
// Exit status 0 when it holds, 1 with the first difference on standard error.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "display/report_protocol.h"
#include "support/files.h"
#include "support/gif_fixtures.h"
#include "support/heif_fixtures.h"
#include "support/jpeg_fixtures.h"
#include "support/panel_run.h"
#include "support/png_fixtures.h"
#include "support/webp_fixtures.h"

namespace {

constexpr int picture_width = 160;  // not the panel's size or shape, so scaling is exercised
constexpr int picture_height = 120;

// Smooth colour ramps with a dark grid: every panel row and column gets distinct bytes, and it
// survives JPEG compression without turning to noise.
Bytes picture_rgb()
{
    Bytes rgb;
    for (int y = 0; y < picture_height; ++y) {
        for (int x = 0; x < picture_width; ++x) {
            const bool grid = x % 20 == 0 || y % 20 == 0;
            rgb.push_back(static_cast<unsigned char>(grid ? 16 : x * 255 / (picture_width - 1)));
            rgb.push_back(static_cast<unsigned char>(grid ? 16 : y * 255 / (picture_height - 1)));
            rgb.push_back(static_cast<unsigned char>(grid ? 16 : 255 - (x + y) * 255 /
                                                                       (picture_width + picture_height)));
        }
    }
    return rgb;
}

// A 256-colour GIF: each pixel's colour quantised to 3-3-2 bits, which the palette holds
// exactly. Returns the RGB the file stands for.
Bytes write_gif_picture(const std::string& path, const Bytes& rgb)
{
    GifFixture gif;
    gif.width = picture_width;
    gif.height = picture_height;
    for (int i = 0; i < 256; ++i) {
        gif.palette.insert(gif.palette.end(), {static_cast<unsigned char>((i >> 5) * 255 / 7),
                                               static_cast<unsigned char>(((i >> 2) & 7) * 255 / 7),
                                               static_cast<unsigned char>((i & 3) * 255 / 3)});
    }
    GifFrame frame;
    frame.width = picture_width;
    frame.height = picture_height;
    Bytes shown;
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        const int index = (rgb[i] >> 5) << 5 | (rgb[i + 1] >> 5) << 2 | rgb[i + 2] >> 6;
        frame.indices.push_back(static_cast<unsigned char>(index));
        shown.insert(shown.end(), gif.palette.begin() + 3 * index,
                     gif.palette.begin() + 3 * index + 3);
    }
    gif.frames.push_back(frame);
    write_gif(path, gif);
    return shown;
}

void write_frame(const std::string& path, const Bytes& rgb)
{
    write_file(path, expected_frame(make_image(picture_width, picture_height, 3, rgb)));
}

void write_png_picture(const std::string& path, const Bytes& rgb)
{
    write_rgb_png(path, picture_width, picture_height, rgb);
    write_frame(path + ".frame", rgb);
}

int make_pictures(const std::string& dir)
{
    const Bytes rgb = picture_rgb();
    write_png_picture(dir + "/picture.png", rgb);
    // The same picture with its colours turned (red from green, green from blue, blue from
    // red), and upside down: each frame differs from the others in almost every report.
    Bytes turned(rgb.size()), flipped(rgb.size());
    const std::size_t row = picture_width * 3;
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        turned[i] = rgb[i + 1];
        turned[i + 1] = rgb[i + 2];
        turned[i + 2] = rgb[i];
    }
    for (int y = 0; y < picture_height; ++y) {
        std::copy_n(rgb.begin() + y * row, row, flipped.begin() + (picture_height - 1 - y) * row);
    }
    write_png_picture(dir + "/second.png", turned);
    write_png_picture(dir + "/third.png", flipped);
    // JPEG is lossy: what the panel should show is what libjpeg's default decompression gives.
    JpegFixture jpeg;
    jpeg.width = picture_width;
    jpeg.height = picture_height;
    jpeg.samples = rgb;
    const Bytes jpeg_file = encode_jpeg(jpeg);
    write_file(dir + "/picture.jpg", jpeg_file);
    write_file(dir + "/picture.jpg.frame", expected_frame(decode_jpeg_reference(jpeg_file)));
    write_frame(dir + "/picture.gif.frame", write_gif_picture(dir + "/picture.gif", rgb));
    // Lossless: the panel shows the picture's own colours.
    write_file(dir + "/picture.webp",
               encode_webp({picture_width, picture_height, rgb, false, true}));
    write_frame(dir + "/picture.webp.frame", rgb);
    // HEVC is lossy: the panel shows what libheif's own decode gives.
    HeifFixture heif;
    heif.width = picture_width;
    heif.height = picture_height;
    heif.samples = rgb;
    const Bytes heic_file = encode_heif(heif);
    write_file(dir + "/picture.heic", heic_file);
    const HeifReference decoded = decode_heif_reference(heic_file);
    write_file(dir + "/picture.heic.frame",
               expected_frame(make_image(decoded.width, decoded.height, decoded.channels,
                                         decoded.pixels)));
    return 0;
}

// Lines "LENGTH HEX": what the recorder writes.
std::vector<Bytes> read_record(const std::string& path)
{
    std::vector<Bytes> reports;
    std::istringstream lines(read_text(path));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::size_t length = 0;
        std::string hex;
        fields >> length >> hex;
        reports.push_back(from_hex(hex));
        if (reports.back().size() != length) {
            throw std::runtime_error("record line disagrees with itself: " + line);
        }
    }
    return reports;
}

// The writes of the virtual panel's log, as the display should receive them: the report id
// is not part of an unnumbered report on the wire.
std::vector<Bytes> expected_reports(const std::string& log_path)
{
    std::vector<Bytes> reports;
    std::istringstream lines(read_text(log_path));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string call, hex, failed;
        std::size_t length = 0;
        fields >> call;
        if (call != "write") {
            continue;
        }
        fields >> length >> hex >> failed;
        const Bytes written = from_hex(hex);
        if (written.size() != length || written.empty() || written[0] != report_id ||
            !failed.empty()) {
            throw std::runtime_error("unexpected write in the virtual panel's log: " + line);
        }
        reports.emplace_back(written.begin() + 1, written.end());
    }
    return reports;
}

std::string show(const Bytes& bytes)
{
    std::string text;
    char digits[3];
    for (unsigned char b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

int check(const std::string& record_path, const std::string& log_path, const std::string& frame_path)
{
    const std::vector<Bytes> received = read_record(record_path);
    const std::vector<Bytes> expected = expected_reports(log_path);
    const bool whole_run = !frame_path.empty();

    if (expected.size() != reports_per_run) {
        std::fprintf(stderr, "the virtual panel got %zu writes, not %zu\n", expected.size(),
                     reports_per_run);
        return 1;
    }
    if (whole_run ? received.size() != expected.size() : received.size() > expected.size()) {
        std::fprintf(stderr, "the gadget received %zu reports, %s %zu\n", received.size(),
                     whole_run ? "not" : "more than", expected.size());
        return 1;
    }
    for (std::size_t i = 0; i < received.size(); ++i) {
        if (received[i].size() != report_length - 1) {
            std::fprintf(stderr, "report %zu has %zu bytes, not %zu\n", i + 1, received[i].size(),
                         report_length - 1);
            return 1;
        }
        if (received[i] != expected[i]) {
            std::fprintf(stderr, "report %zu differs\n  gadget:        %s\n  virtual panel: %s\n",
                         i + 1, show(received[i]).c_str(), show(expected[i]).c_str());
            return 1;
        }
    }
    if (whole_run) {
        // Rebuild the writes as hid_write saw them, report id first, to join their frame bytes.
        std::vector<PanelCall> writes;
        for (const Bytes& report : received) {
            PanelCall call;
            call.call = "write";
            call.bytes = report;
            call.bytes.insert(call.bytes.begin(), report_id);
            writes.push_back(call);
        }
        if (frame_from_writes(writes) != read_file(frame_path)) {
            std::fprintf(stderr, "the frame joined from the reports is not %s\n", frame_path.c_str());
            return 1;
        }
    }
    return 0;
}

int shown(const std::string& log_path, const std::string& frame_path)
{
    const std::vector<Bytes> frames = frames_shown(read_panel_log(log_path));
    if (frames.size() != 1) {
        std::fprintf(stderr, "the virtual panel was shown %zu whole frames, not 1\n", frames.size());
        return 1;
    }
    if (frames[0] != read_file(frame_path)) {
        std::fprintf(stderr, "the frame shown is not %s\n", frame_path.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const std::string verb = argc > 1 ? argv[1] : "";
        if (verb == "pictures" && argc == 3) {
            return make_pictures(argv[2]);
        }
        if (verb == "check" && (argc == 4 || argc == 5)) {
            return check(argv[2], argv[3], argc == 5 ? argv[4] : "");
        }
        if (verb == "shown" && argc == 4) {
            return shown(argv[2], argv[3]);
        }
        std::fprintf(stderr, "usage: usb-stack-tool pictures DIR\n"
                             "       usb-stack-tool check RECORD PANEL_LOG [FRAME]\n"
                             "       usb-stack-tool shown PANEL_LOG FRAME\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "usb-stack-tool: %s\n", e.what());
        return 2;
    }
}
