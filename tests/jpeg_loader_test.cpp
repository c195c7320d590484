#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "loaders/loader.h"
#include "support/jpeg_fixtures.h"
#include "support/panel_run.h"
#include "support/png_fixtures.h"
#include "support/capture_stderr.h"

namespace {

constexpr int untouched = -7;

struct Load {
    bool ok = false;
    DecodedImage image;
    std::string err;
};

// Out-parameters start as sentinels, so a failed load can be seen to leave them alone.
Load load(const std::string& path)
{
    Load result;
    result.image.width = result.image.height = result.image.channels = untouched;
    // The loader hands its lines back and prints nothing itself.
    EXPECT_EQ(capture_stderr([&] {
                  result.ok = load_jpeg_image(path.c_str(), result.image.pixels, result.image.width,
                                              result.image.height, result.image.channels, &result.err);
              }),
              "");
    return result;
}

void expect_untouched(const Load& result)
{
    EXPECT_EQ(result.image.pixels, nullptr);
    EXPECT_EQ(result.image.width, untouched);
    EXPECT_EQ(result.image.height, untouched);
    EXPECT_EQ(result.image.channels, untouched);
}

Bytes pixels_of(const DecodedImage& image)
{
    const std::size_t size =
        std::size_t(image.width) * std::size_t(image.height) * std::size_t(image.channels);
    return Bytes(image.pixels.get(), image.pixels.get() + size);
}

std::uint16_t be16(const Bytes& file, std::size_t at)
{
    return static_cast<std::uint16_t>(file.at(at) << 8 | file.at(at + 1));
}

// Offset of the first marker segment with this code before the first scan's data, or npos.
std::size_t segment_offset(const Bytes& file, unsigned char code)
{
    std::size_t at = 2;
    while (at + 4 <= file.size() && file[at] == 0xFF) {
        if (file[at + 1] == code) {
            return at;
        }
        if (file[at + 1] == 0xDA) {
            break;
        }
        at += 2 + be16(file, at + 2);
    }
    return std::string::npos;
}

// The colour transform of the Adobe segment (0 none/CMYK, 1 YCbCr, 2 YCCK); -1 without one.
int adobe_transform(const Bytes& file)
{
    const std::size_t at = segment_offset(file, 0xEE);
    return at == std::string::npos ? -1 : file.at(at + 15);
}

// The file up to the middle of its first scan's entropy-coded data.
Bytes cut_inside_scan(const Bytes& file)
{
    const std::size_t scan = segment_offset(file, 0xDA);
    const std::size_t data = scan + 2 + be16(file, scan + 2);
    return Bytes(file.begin(), file.begin() + std::ptrdiff_t(data + (file.size() - data) / 2));
}

// A second frame header after the scan: the library fails only when it finishes, after the
// pixel block has been filled.
Bytes with_second_frame_header(const Bytes& file)
{
    const std::size_t frame = segment_offset(file, 0xC0);
    Bytes out(file.begin(), file.end() - 2);
    out.insert(out.end(), file.begin() + std::ptrdiff_t(frame),
               file.begin() + std::ptrdiff_t(frame + 2 + be16(file, frame + 2)));
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

JpegFixture picture(JpegColour colour, int channels, int width = 37, int height = 29)
{
    JpegFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.colour = colour;
    fixture.samples = gradient_samples(width, height, channels);
    return fixture;
}

// --- Files that load ---

struct GoodCase {
    std::string name;
    JpegFixture fixture;
    unsigned char marker;  // a segment the file must hold, so the case tests what it says
    int adobe_transform;   // -1: the file has no Adobe segment
    int channels;
};

std::vector<GoodCase> good_cases()
{
    JpegFixture progressive = picture(JpegColour::ycc, 3);
    progressive.progressive = true;
    JpegFixture arithmetic = picture(JpegColour::ycc, 3);
    arithmetic.arithmetic = true;
    JpegFixture restarts = picture(JpegColour::ycc, 3);
    restarts.restart_interval = 1;
    return {
        {"baseline_colour", picture(JpegColour::ycc, 3), 0xC0, -1, 3},
        {"progressive", progressive, 0xC2, -1, 3},
        {"arithmetic_coded", arithmetic, 0xC9, -1, 3},
        {"restart_markers", restarts, 0xDD, -1, 3},
        {"greyscale", picture(JpegColour::grey, 1, 33, 17), 0xC0, -1, 1},
        {"cmyk", picture(JpegColour::cmyk, 4, 24, 16), 0xC0, 0, 4},
        {"ycck", picture(JpegColour::ycck, 4, 24, 16), 0xC0, 2, 4},
    };
}

void PrintTo(const GoodCase& c, std::ostream* out)
{
    *out << c.name;
}

class JpegLoaderGood : public testing::TestWithParam<GoodCase> {};

TEST_P(JpegLoaderGood, DeliversWhatLibjpegDecodes)
{
    const GoodCase& c = GetParam();
    const Bytes file = encode_jpeg(c.fixture);
    ASSERT_NE(segment_offset(file, c.marker), std::string::npos);
    ASSERT_EQ(adobe_transform(file), c.adobe_transform);
    const std::string path = scratch_dir("jpeg-good-" + c.name) + "/picture.jpg";
    write_file(path, file);

    const Load result = load(path);

    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.image.width, c.fixture.width);
    EXPECT_EQ(result.image.height, c.fixture.height);
    ASSERT_EQ(result.image.channels, c.channels);
    const Bytes pixels = pixels_of(result.image);
    EXPECT_EQ(pixels, pixels_of(decode_jpeg_reference(file)));

    // Same meaning as the samples written (RGB as RGB, CMYK as CMYK), up to JPEG's loss.
    ASSERT_EQ(pixels.size(), c.fixture.samples.size());
    double difference = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        difference += std::abs(int(pixels[i]) - int(c.fixture.samples[i]));
    }
    EXPECT_LT(difference / double(pixels.size()), 3.0);
}

INSTANTIATE_TEST_SUITE_P(Files, JpegLoaderGood, testing::ValuesIn(good_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(JpegLoader, FileCutInsideItsScanLoadsAtFullSizeWithOneWarning)
{
    const Bytes file = cut_inside_scan(encode_jpeg(picture(JpegColour::ycc, 3, 64, 48)));
    const std::string path = scratch_dir("jpeg-cut") + "/cut.jpg";
    write_file(path, file);

    const Load result = load(path);

    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.err, "Premature end of JPEG file\n");
    EXPECT_EQ(result.image.width, 64);
    EXPECT_EQ(result.image.height, 48);
    ASSERT_EQ(result.image.channels, 3);
    EXPECT_EQ(pixels_of(result.image), pixels_of(decode_jpeg_reference(file)));
}

// --- Files that do not load ---

struct BadCase {
    std::string name;
    Bytes (*contents)();  // nullptr: there is no file
    std::string message;  // the whole of standard error; PATH stands for the path
};

std::vector<BadCase> bad_cases()
{
    return {
        {"missing_file", nullptr, "can't open PATH\n"},
        {"png_named_jpg",
         [] {
             PngFixture png;
             png.samples = {1, 2, 3};
             return encode_png(png);
         },
         "Not a JPEG file: starts with 0x89 0x50\n"},
        {"empty_file", [] { return Bytes{}; }, "Empty input file\n"},
        {"tables_only", [] { return encode_jpeg_tables_only(); },
         "JPEG datastream contains no image\n"},
        {"error_after_rows_are_read",
         [] { return with_second_frame_header(encode_jpeg(picture(JpegColour::ycc, 3))); },
         "Invalid JPEG file structure: two SOF markers\n"},
    };
}

void PrintTo(const BadCase& c, std::ostream* out)
{
    *out << c.name;
}

class JpegLoaderBad : public testing::TestWithParam<BadCase> {};

TEST_P(JpegLoaderBad, FailsWithOneMessageAndWritesNothing)
{
    const BadCase& c = GetParam();
    const std::string path = scratch_dir("jpeg-bad-" + c.name) + "/picture.jpg";
    if (c.contents != nullptr) {
        write_file(path, c.contents());
    }
    std::string message = c.message;
    if (const auto at = message.find("PATH"); at != std::string::npos) {
        message.replace(at, 4, path);
    }

    const Load result = load(path);

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.err, message);
    expect_untouched(result);
}

INSTANTIATE_TEST_SUITE_P(Files, JpegLoaderBad, testing::ValuesIn(bad_cases()),
                         [](const auto& info) { return info.param.name; });

// Leaves `headroom` bytes of address space beyond what the process already holds (which,
// under AddressSanitizer, includes its shadow reservations).
void limit_address_space(rlim_t headroom)
{
    std::ifstream status("/proc/self/status");
    std::string word;
    rlim_t kilobytes = 0;
    while (status >> word) {
        if (word == "VmSize:") {
            status >> kilobytes;
            break;
        }
    }
    const rlimit limit{kilobytes * 1024 + headroom, kilobytes * 1024 + headroom};
    if (kilobytes == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
        std::exit(3);
    }
}

// Exit 0: false with the out-parameters untouched; 1: loaded; 2: false but wrote to them.
// What the loader said goes to standard error.
[[noreturn]] void load_with_little_memory(const std::string& path)
{
    limit_address_space(rlim_t(256) << 20);
    DecodedImage image;
    image.width = image.height = image.channels = untouched;
    std::string said;
    const bool ok = load_jpeg_image(path.c_str(), image.pixels, image.width, image.height,
                                    image.channels, &said);
    std::fputs(said.c_str(), stderr);
    if (ok) {
        std::exit(1);
    }
    const bool written = image.pixels || image.width != untouched ||
                         image.height != untouched || image.channels != untouched;
    std::exit(written ? 2 : 0);
}

TEST(JpegLoader, PixelBlockThatCannotBeHadIsOneClearLine)
{
    // The largest picture the pixel cap lets through: its 768 MiB are far beyond the limit;
    // libjpeg's own working rows are not.
    const std::string path = scratch_dir("jpeg-too-large") + "/huge.jpg";
    write_file(path, with_jpeg_size(encode_jpeg(picture(JpegColour::ycc, 3, 16, 16)), 16384,
                                    16384));

    EXPECT_EXIT(load_with_little_memory(path), testing::ExitedWithCode(0),
                "^jpegdecode: error: image too large \\(16384 x 16384 x 3 = 805306368 "
                "bytes\\)\n$");
}

// --- End to end on the virtual panel ---

TEST(JpegOnPanel, PictureArrivesAsItsFrame)
{
    const Bytes file = encode_jpeg(picture(JpegColour::ycc, 3, 50, 70));
    const std::string path = scratch_dir("jpeg-panel-picture") + "/picture.jpg";
    write_file(path, file);

    const PanelRun run = run_on_panel({path});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(frame_from_writes(run.writes()), expected_frame(decode_jpeg_reference(file)));
}

TEST(JpegOnPanel, CmykRedShowsRed)
{
    // Adobe's inverted samples: C 255 and K 255 mean no cyan and no black, M 0 and Y 0 full ink.
    JpegFixture red;
    red.width = 16;
    red.height = 16;
    red.colour = JpegColour::cmyk;
    for (int i = 0; i < red.width * red.height; ++i) {
        red.samples.insert(red.samples.end(), {255, 0, 0, 255});
    }
    const std::string path = scratch_dir("jpeg-panel-cmyk") + "/red.jpg";
    write_jpeg(path, red);

    const PanelRun run = run_on_panel({path});

    EXPECT_EQ(run.status, 0);
    const Bytes frame = frame_from_writes(run.writes());
    ASSERT_EQ(frame.size(), panel_frame_size);
    Bytes all_red;
    for (std::size_t i = 0; i < panel_frame_size / 2; ++i) {
        all_red.insert(all_red.end(), {0xF8, 0x00});
    }
    EXPECT_EQ(frame, all_red);
}

TEST(JpegOnPanel, BadJpegSendsNothingAfterTheHello)
{
    const std::string dir = scratch_dir("jpeg-panel-bad");
    const struct {
        std::string name;
        Bytes file;
        std::string message;
    } cases[] = {
        {"tables_only.jpg", encode_jpeg_tables_only(), "JPEG datastream contains no image\n"},
        {"late_error.jpg", with_second_frame_header(encode_jpeg(picture(JpegColour::ycc, 3))),
         "Invalid JPEG file structure: two SOF markers\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir + "/" + c.name, c.file);

        const PanelRun run = run_on_panel({dir + "/" + c.name});

        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.writes().size(), 1u);
        EXPECT_EQ(run.err, c.message);
    }
}

}  // namespace
