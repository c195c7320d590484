// Hostile and broken files, end to end on the virtual panel: every input kept from fuzzing,
// and valid files cut short at many lengths. Each run must end the way its format defines,
// with nothing sent after the hello unless the picture was shown, within bounded memory. A
// sanitizer report changes the exit status and standard error, so it fails the case too.

#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>

#include <jpeglib.h>
#include <png.h>

#include "display/report_protocol.h"
#include "loaders/loader.h"
#include "support/gif_fixtures.h"
#include "support/jpeg_fixtures.h"
#include "support/metadata_fixtures.h"
#include "support/panel_run.h"
#include "support/png_fixtures.h"
#include "support/webp_fixtures.h"

namespace fs = std::filesystem;

namespace {

const std::string prompt = "Press any key to continue . . . \n";

// Far above what a run needs (a few MB, more under the sanitizers), far below what a file that
// blows up memory costs.
constexpr long memory_bound_kb = 300 * 1024;

struct Outcome {
    int status;
    std::string err;  // all of standard error
};

// A regression input that needs options to reach the code it broke. Its messages name the file
// as "FILE".
struct RegressionCase {
    RegressionCase(Outcome end, std::vector<std::string> needed = {})
        : outcome(std::move(end)), options(std::move(needed))
    {
    }
    Outcome outcome;
    std::vector<std::string> options;
};

RegressionCase with_options(std::vector<std::string> options, Outcome outcome)
{
    return {std::move(outcome), std::move(options)};
}

Outcome shown(const std::string& err = "")
{
    return {0, err};
}

Outcome refused(const std::string& err)
{
    return {1, err};
}

void expect_run_ends(const PanelRun& run, const Outcome& expected, const std::string& what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(run.status, expected.status);
    EXPECT_EQ(run.err, expected.err);
    EXPECT_TRUE(run.errors().empty()) << "the panel complained: " << run.errors().front();
    EXPECT_LT(run.peak_memory_kb, memory_bound_kb);
    const auto writes = run.writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front().bytes.at(1), command_hello);
    if (expected.status == 0) {
        EXPECT_EQ(run.out, "\n" + prompt);
        ASSERT_EQ(writes.size(), reports_per_run);
        EXPECT_EQ(writes.back().bytes.at(1), command_end_of_frame);
    } else {
        EXPECT_EQ(run.out, "\n");
        EXPECT_EQ(writes.size(), 1u) << "reports sent after the hello of a failed run";
    }
}

// ---- Inputs kept from fuzzing, each with the end its format defines for it.

const std::map<std::string, RegressionCase>& regression_outcomes()
{
    static const std::string grey_profile =
        "panelshow: FILE: colour profile not used: a profile for grey pictures, not RGB ones\n";
    static const std::map<std::string, RegressionCase> outcomes = {
        // A zTXt chunk declared 1.7 GB long in a 60-byte file: libpng would allocate and clear
        // it all before finding the file too short.
        {"png/ztxt-declares-1.7gb.png", refused("pngdecode: error: Read Error\n")},
        // 12-byte scans repeated: each is a pass over the whole picture.
        {"jpeg/progressive-600-scans.jpg",
         refused("Inconsistent progression sequence for component 0 coefficient 1\n"
                 "jpegdecode: error: more than 500 scans\n")},
        // Frame 0 placed at (300, 200) on a 12 x 9 screen, its transparent index in use, and
        // the file cut five bytes into its data: the picture grows to hold it, rows that
        // arrived are drawn, nothing is written outside.
        {"gif/frame-far-off-screen-data-cut.gif",
         shown("gif_decode_frame failed: GIF_INSUFFICIENT_FRAME_DATA\n")},
        // 400 bytes whose coefficients alone would take 8 GB: past the pixel cap, refused from
        // the header.
        {"jpeg/progressive-declares-65500x65500.jpg",
         refused("jpegdecode: error: image too large (65500 x 65500 x 1 = 4290250000 bytes)\n")},
        // An animation's canvas of 20000 x 20000, which the animation decoder would allocate
        // whole, four bytes a pixel, before its first frame.
        {"webp/animation-canvas-20000x20000.webp",
         refused("webpdecode: error: image too large (20000 x 20000)\n")},
        // An AV1 frame that dav1d refuses: its own line first, then libheif's.
        {"heif/av1-frame-dav1d-refuses.avif",
         refused("Input validation check 'in->data == NULL || in->sz' failed in dav1d_send_data!\n"
                 "heifdecode: error: Decoder plugin generated an error: Unspecified\n")},
        // An nclx colr box whose primaries libheif refuses, the profile it made handed over
        // all the same: read for --icc and freed; the plain run shows the picture.
        {"heif/nclx-unknown-primaries.heic", shown()},
        // 90 bytes: a canvas of 16384 x 16384 around one frame of 1 x 1. Frame 0 is placed on
        // a canvas of the size the photo settings decode at, so the full one never exists.
        {"webp/animation-canvas-16384x16384-frame-1x1.webp",
         with_options({"--photo"}, shown())},
        // RGB pictures with a grey profile: used, it would take the red channel alone.
        {"jpeg/grey-profile-on-rgb.jpg", with_options({"--icc"}, shown(grey_profile))},
        {"png/grey-profile-on-rgb.png", with_options({"--icc"}, shown(grey_profile))},
        {"webp/grey-profile-on-rgb.webp", with_options({"--icc"}, shown(grey_profile))},
        {"heif/grey-profile-on-rgb.heic", with_options({"--icc"}, shown(grey_profile))},
        // A profile whose colour space is no value lcms knows (0x9d012a59): not used, and its
        // signature never held in lcms' enumeration type.
        {"webp/profile-of-an-unknown-colour-space.webp",
         with_options({"--icc"}, shown("panelshow: FILE: colour profile not used: a profile for "
                                       "pictures of another colour space, not RGB ones\n"))},
    };
    return outcomes;
}

const fs::path regressions = REGRESSIONS_DIR;
const char* const file_formats[] = {"png", "jpeg", "gif", "heif", "webp"};

TEST(BadFileSweep, EveryRegressionInputHasItsOutcome)
{
    std::vector<std::string> found;
    for (const char* format : file_formats) {
        if (!fs::is_directory(regressions / format)) {
            continue;
        }
        for (const auto& entry : fs::directory_iterator(regressions / format)) {
            found.push_back(fs::relative(entry.path(), regressions).string());
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> listed;
    for (const auto& [name, outcome] : regression_outcomes()) {
        listed.push_back(name);
    }
    EXPECT_EQ(found, listed);
}

class RegressionInput : public testing::TestWithParam<std::string> {};

TEST_P(RegressionInput, EndsAsDefined)
{
    const std::string path = (regressions / GetParam()).string();
    const RegressionCase& regression = regression_outcomes().at(GetParam());
    std::vector<std::string> args = regression.options;
    args.push_back(path);
    Outcome outcome = regression.outcome;
    for (std::size_t at; (at = outcome.err.find("FILE")) != std::string::npos;) {
        outcome.err.replace(at, 4, path);
    }
    expect_run_ends(run_on_panel(args), outcome, GetParam());
}

std::vector<std::string> regression_names()
{
    std::vector<std::string> names;
    for (const auto& [name, outcome] : regression_outcomes()) {
        names.push_back(name);
    }
    return names;
}

std::string test_name(const std::string& text)
{
    std::string name;
    for (char c : text) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Fuzzing, RegressionInput, testing::ValuesIn(regression_names()),
                         [](const auto& info) { return test_name(info.param); });

// ---- Hostile metadata under a caption: the picture is shown, the caption written from what
// could be read, and nothing is said.

TEST(HostileMetadata, IsShownWithACaptionAndNoMessage)
{
    const Bytes jpeg = encode_jpeg({24, 16, JpegColour::ycc, gradient_samples(24, 16, 3)});
    const Bytes png = encode_png({24, 16, 2, 8, false, gradient_samples(24, 16, 3)});
    const Bytes webp = encode_webp({24, 16, gradient_samples(24, 16, 3)});
    const std::string rtl_override = "\u202e", bell = "\x07";
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"huge-fields.jpg",
         with_metadata(jpeg, {{{"Exif.Image.ImageDescription", std::string(40'000, 'D')}},
                              {{"Xmp.dc.title", std::string(40'000, 'T')},
                               {"Xmp.photoshop.City", std::string(20'000, 'C')}},
                              {{"Iptc.Application2.Caption", std::string(2000, 'I')}}})},
        {"bad-utf8-and-controls.jpg",
         with_metadata(jpeg, {{{"Exif.Image.ImageDescription", "\xff\xfe\x1b[2J" + bell},
                               {"Exif.Image.Make", std::string("\xc0\x80\0\x01", 4)},
                               {"Exif.Photo.DateTimeOriginal", "9999:99:99 99:99:99"}},
                              {{"Xmp.dc.description", rtl_override + "txt.exe"}},
                              {{"Iptc.Application2.City", "\xed\xa0\x80\x9b"}}})},
        {"broken-xmp.jpg", with_segment(jpeg, jpeg_xmp_segment("<x:xmpmeta><rdf:RDF><<<" +
                                                               std::string(30'000, '<')))},
        // A namespace exiv2 does not know, which it keeps to the end of the run.
        {"own-namespace-long-title.jpg",
         with_segment(jpeg, jpeg_xmp_segment(
                                "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://"
                                "www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                                "rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/' "
                                "xmlns:own='http://example.com/ns/own/1.0/' own:kept='x'><dc:title>"
                                "<rdf:Alt><rdf:li xml:lang='x-default'>" +
                                std::string(5000, 'T') +
                                "</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF>"
                                "</x:xmpmeta>"))},
        {"garbage-exif.png", with_png_chunk(png, "eXIf", noise_bytes(3000, 7))},
        {"garbage-xmp.webp", with_webp_xmp(webp, std::string(4000, '\xff'))},
        {"tiff-loop.webp", with_webp_exif(webp, {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x69, 0x87, 4,
                                                 0, 1, 0, 0, 0, 8, 0, 0, 0, 8, 0, 0, 0})},
    };
    const std::string dir = scratch_dir("hostile-metadata");
    std::vector<std::string> paths;
    for (const auto& c : cases) {
        paths.push_back(dir + "/" + c.name);
        write_file(paths.back(), c.file);
    }
    for (const auto& entry : fs::directory_iterator(regressions / "metadata")) {
        // Inputs no decoder takes are there for the metadata reader alone, which replays them.
        if (!entry.path().filename().string().starts_with("not-a-picture-")) {
            paths.push_back(entry.path().string());
        }
    }
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const PanelRun run = run_on_panel(
            {"-n", "--type", "auto", "--caption",
             "{title}\\n{description} {place}\\n{date} {camera} {exposure}", path});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.writes().size(), reports_per_run);
        EXPECT_LT(run.peak_memory_kb, memory_bound_kb);
    }
}

// A metadata block past the cap on a block's bytes, or holding more items than any photo's, is
// passed over without being read: the title it holds is not written, and memory stays bounded.
TEST(HostileMetadata, BlocksPastTheCapsArePassedOver)
{
    const auto packet = [](const std::string& inside) {
        return "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
               "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
               "rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title><rdf:Alt>"
               "<rdf:li xml:lang='x-default'>Harbour</rdf:li></rdf:Alt></dc:title><dc:subject>"
               "<rdf:Bag>" + inside + "</rdf:Bag></dc:subject></rdf:Description></rdf:RDF>"
               "</x:xmpmeta>";
    };
    const auto png_with = [](const std::string& xmp) {
        const std::string text = std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + xmp;
        return with_png_chunk(encode_png({24, 16, 2, 8, false, gradient_samples(24, 16, 3)}),
                              "iTXt", Bytes(text.begin(), text.end()));
    };
    std::string items;
    for (int i = 0; i < 60'000; ++i) {
        items += "<rdf:li>x</rdf:li>";
    }
    const Bytes webp = encode_webp({24, 16, gradient_samples(24, 16, 3)});
    const struct {
        const char* name;
        Bytes file;
        bool title_written;
    } cases[] = {
        {"xmp-within-the-caps.png", png_with(packet("<rdf:li>x</rdf:li>")), true},
        {"xmp-past-the-block-cap.png", png_with(packet(std::string(17 << 20, ' '))), false},
        {"xmp-of-too-many-items.webp", with_webp_xmp(webp, packet(items)), false},
        {"xmp-of-too-many-items.png", png_with(packet(items)), false},
    };
    constexpr long caps_memory_margin_kb = 64 * 1024;
    const std::string dir = scratch_dir("metadata-past-the-caps");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        write_file(path, c.file);
        const PanelRun plain = run_on_panel({"-n", "--type", "auto", path});
        const PanelRun captioned = run_on_panel({"-n", "--type", "auto", "--caption", "{title}", path});
        EXPECT_EQ(captioned.status, 0);
        EXPECT_EQ(captioned.err, "");
#ifndef __SANITIZE_ADDRESS__
        // The block read whole cost several times its size: a block past the caps must cost
        // the captioned run little more than the plain one. (Under AddressSanitizer freed
        // blocks are held back for a while, so a peak there says nothing of the reader's.)
        EXPECT_LT(captioned.peak_memory_kb - plain.peak_memory_kb, caps_memory_margin_kb);
#endif
        EXPECT_EQ(frame_from_writes(captioned.writes()) != frame_from_writes(plain.writes()),
                  c.title_written);
    }
}

// ---- Pictures past the pixel cap, declared by a few bytes.

TEST(PixelCap, TheLargestPictureIs16384Square)
{
    constexpr std::uint64_t cap = std::uint64_t{1} << 28, big = std::uint64_t{1} << 32;
    const struct {
        std::uint64_t width, height;
        bool too_large;
    } cases[] = {
        {16384, 16384, false}, {cap, 1, false},     {1, cap, false},     {65536, 4096, false},
        {65500, 4098, false},  {0, UINT64_MAX, false},
        {16385, 16384, true},  {16384, 16385, true}, {cap + 1, 1, true}, {65500, 4099, true},
        {65535, 65535, true},  {big, big, true},     {UINT64_MAX, 2, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(picture_too_large(c.width, c.height), c.too_large)
            << c.width << " x " << c.height;
    }
}

GifFixture gif_of(int width, int height, std::vector<GifFrame> frames)
{
    return {width, height, {0, 0, 0, 255, 255, 255}, false, std::move(frames)};
}

GifFrame gif_pixel(int left, int top, int width = 1, int height = 1)
{
    GifFrame frame;
    frame.left = left;
    frame.top = top;
    frame.width = width;
    frame.height = height;
    frame.indices = Bytes(std::size_t(width) * std::size_t(height), 1);
    return frame;
}

// Each file is refused with its loader's size message before anything of its size is
// allocated; at the cap the check lets a picture through.
TEST(PixelCap, PicturesPastItAreRefusedAfterTheHello)
{
    const Bytes grey_jpeg = encode_jpeg({16, 16, JpegColour::grey, Bytes(16 * 16, 100)});
    const Bytes colour_jpeg = encode_jpeg({16, 16, JpegColour::ycc, Bytes(16 * 16 * 3, 100)});
    JpegFixture progressive_cmyk{16, 16, JpegColour::cmyk, Bytes(16 * 16 * 4, 100)};
    progressive_cmyk.progressive = true;
    const Bytes png = encode_png({1, 1, PNG_COLOR_TYPE_GRAY, 8, false, {0}, {}, {}});
    // Frame 0 declares 40000 x 40000 and holds a clear code, one pixel and the end code.
    GifFrame huge_frame;
    huge_frame.width = huge_frame.height = 40000;
    huge_frame.lzw = lzw_codes(2, {4, 1, 5});
    const std::string gif_refused = "gif_initialise failed: GIF_INSUFFICIENT_MEMORY\n";

    const struct {
        std::string name;
        Bytes file;
        Outcome outcome;
    } cases[] = {
        {"grey-65500x65500.jpg", with_jpeg_size(grey_jpeg, 65500, 65500),
         refused("jpegdecode: error: image too large (65500 x 65500 x 1 = 4290250000 bytes)\n")},
        {"colour-16385x16384.jpg", with_jpeg_size(colour_jpeg, 16385, 16384),
         refused("jpegdecode: error: image too large (16385 x 16384 x 3 = 805355520 bytes)\n")},
        // Let through, but a progressive file keeps every coefficient, here four full-size
        // components of two bytes a sample.
        {"progressive-cmyk-16384x16384.jpg",
         with_jpeg_size(encode_jpeg(progressive_cmyk), 16384, 16384),
         refused("jpegdecode: error: image too large to decode (16384 x 16384 in several scans: "
                 "2147483648 bytes of coefficients, more than 1073741824)\n")},
        {"20000x20000.png", with_png_size(png, 20000, 20000),
         refused("pngdecode: error: image too large (20000 x 20000)\n")},
        {"16384x16385.png", with_png_size(png, 16384, 16385),
         refused("pngdecode: error: image too large (16384 x 16385)\n")},
        // Let through: libpng then finds the data of one pixel too short for the picture.
        {"16384x16384.png", with_png_size(png, 16384, 16384),
         refused("pngdecode: error: Not enough image data\n")},
        {"screen-65535x65535.gif", encode_gif(gif_of(65535, 65535, {gif_pixel(0, 0)})).bytes,
         refused(gif_refused)},
        {"frame-zero-40000x40000.gif", encode_gif(gif_of(1, 1, {huge_frame})).bytes,
         refused(gif_refused)},
        // The picture covers every frame: a later frame takes it one column past the cap.
        {"frame-one-past-the-cap.gif",
         encode_gif(gif_of(16384, 16384, {gif_pixel(0, 0), gif_pixel(16384, 0)})).bytes,
         refused(gif_refused)},
        {"screen-16384x16384.gif", encode_gif(gif_of(16384, 16384, {gif_pixel(0, 0)})).bytes,
         shown()},
    };
    const std::string dir = scratch_dir("pixel-cap");
    for (const auto& c : cases) {
        const std::string path = dir + "/" + c.name;
        write_file(path, c.file);
        expect_run_ends(run_on_panel({path}), c.outcome, c.name);
    }
}

// ---- Valid files cut short.

// Every length up to the first 64 bytes, where the headers are, then about 40 more spread over
// the rest; the whole file last.
std::vector<std::size_t> cut_lengths(std::size_t size)
{
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n < size && n <= 64; ++n) {
        lengths.push_back(n);
    }
    const std::size_t step = std::max<std::size_t>(1, size / 40);
    for (std::size_t n = 65; n < size; n += step) {
        lengths.push_back(n);
    }
    if (size > 65) {
        lengths.push_back(size - 1);
    }
    lengths.push_back(size);
    return lengths;
}

struct CutFile {
    std::string name;  // with the extension that picks the loader
    Bytes bytes;
    // The end a run on the first `length` bytes must come to.
    std::function<Outcome(std::size_t length)> outcome;
};

void PrintTo(const CutFile& file, std::ostream* out)
{
    *out << file.name;
}

Bytes ramp(std::size_t count)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 29 + i / 5);
    }
    return bytes;
}

// libpng reads nothing after the image data: cut anywhere in IEND, the picture is whole.
CutFile png_cut(const std::string& name, const PngFixture& fixture)
{
    const Bytes bytes = encode_png(fixture);
    const std::string iend = "IEND";
    const auto type = std::search(bytes.begin(), bytes.end(), iend.begin(), iend.end());
    const auto image_end = static_cast<std::size_t>(type - bytes.begin()) - 4;  // its length
    return {name, bytes, [image_end](std::size_t length) {
                return length >= image_end ? shown() : refused("pngdecode: error: Read Error\n");
            }};
}

// What libjpeg itself makes of the bytes, read as the loader reads them: the first warning is
// printed and the rest only counted; a fatal error ends the load with its message.
struct JpegVerdict {
    std::jmp_buf recovery;
    std::string printed;
};

void keep_first_warning(j_common_ptr info, int level)
{
    if (level < 0 && info->err->num_warnings++ == 0) {
        char text[JMSG_LENGTH_MAX];
        (*info->err->format_message)(info, text);
        static_cast<JpegVerdict*>(info->client_data)->printed += std::string(text) + "\n";
    }
}

[[noreturn]] void keep_error(j_common_ptr info)
{
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    auto* verdict = static_cast<JpegVerdict*>(info->client_data);
    verdict->printed += std::string(text) + "\n";
    std::longjmp(verdict->recovery, 1);
}

Outcome libjpeg_outcome(const Bytes& file)
{
    JpegVerdict verdict;
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    errors.error_exit = keep_error;
    errors.emit_message = keep_first_warning;
    info.client_data = &verdict;
    if (setjmp(verdict.recovery) != 0) {
        jpeg_destroy_decompress(&info);
        return refused(verdict.printed);
    }
    jpeg_create_decompress(&info);
    info.client_data = &verdict;
    jpeg_mem_src(&info, file.data(), file.size());
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    std::vector<JSAMPLE> row(std::size_t(info.output_width) * info.output_components);
    JSAMPROW rows[] = {row.data()};
    while (info.output_scanline < info.output_height) {
        jpeg_read_scanlines(&info, rows, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return shown(verdict.printed);
}

CutFile jpeg_cut(const std::string& name, const JpegFixture& fixture)
{
    const Bytes bytes = encode_jpeg(fixture);
    return {name, bytes, [bytes](std::size_t length) {
                return libjpeg_outcome(
                    Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)));
            }};
}

// Before frame 0's descriptor is whole there is no picture; cut in its data, what was drawn
// shows; after it, the picture is whole whatever follows.
CutFile gif_cut(const std::string& name, const GifFixture& fixture)
{
    const EncodedGif gif = encode_gif(fixture);
    const GifFrameSpan frame_zero = gif.frames.at(0);
    return {name, gif.bytes, [frame_zero](std::size_t length) {
                if (length < frame_zero.data) {
                    return refused("gif_initialise failed: GIF_INSUFFICIENT_DATA\n");
                }
                if (length < frame_zero.end) {
                    return shown("gif_decode_frame failed: GIF_INSUFFICIENT_FRAME_DATA\n");
                }
                return shown();
            }};
}

// libwebp reads nothing of a picture until its container is whole: every cut is refused. An
// animation is read through the demuxer once its extended header (30 bytes) is there.
CutFile webp_cut(const std::string& name, const Bytes& bytes, bool animated)
{
    constexpr std::size_t extended_header_end = 30;
    return {name, bytes, [size = bytes.size(), animated](std::size_t length) {
                if (length == size) {
                    return shown();
                }
                return refused(animated && length >= extended_header_end
                                   ? "webpdecode: error: the demuxer found the file cut short\n"
                                   : "webpdecode: error: not enough data "
                                     "(VP8_STATUS_NOT_ENOUGH_DATA)\n");
            }};
}

JpegFixture jpeg_picture(int width, int height, bool progressive, int restart_interval = 0)
{
    JpegFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.samples = gradient_samples(width, height, 3);
    fixture.quality = 80;
    fixture.progressive = progressive;
    fixture.restart_interval = restart_interval;
    return fixture;
}

GifFrame gif_frame(int left, int top, int width, int height, bool interlaced, int transparent)
{
    GifFrame frame;
    frame.left = left;
    frame.top = top;
    frame.width = width;
    frame.height = height;
    frame.interlaced = interlaced;
    frame.transparent = transparent;
    frame.indices = ramp(std::size_t(width) * std::size_t(height));
    for (auto& index : frame.indices) {
        index &= 0x0F;
    }
    return frame;
}

std::vector<CutFile> cut_files()
{
    const Bytes palette = ramp(16 * 3);
    return {
        png_cut("rgb.png", {37, 23, PNG_COLOR_TYPE_RGB, 8, false, ramp(37 * 23 * 3), {}, {}}),
        png_cut("palette-interlaced.png", {19, 21, PNG_COLOR_TYPE_PALETTE, 4, true,
                                           Bytes(19 * 21, 5), palette, {255, 0, 128}}),
        png_cut("grey16.png", {8, 9, PNG_COLOR_TYPE_GRAY, 16, false, ramp(8 * 9 * 2), {}, {}}),
        jpeg_cut("baseline.jpg", jpeg_picture(40, 24, false)),
        jpeg_cut("progressive.jpg", jpeg_picture(24, 24, true)),
        jpeg_cut("restarts.jpg", jpeg_picture(48, 16, false, 1)),
        gif_cut("one-frame.gif", {17, 11, palette, false, {gif_frame(0, 0, 17, 11, false, -1)}}),
        gif_cut("interlaced-then-more.gif",
                {12, 12, palette, false,
                 {gif_frame(2, 1, 9, 10, true, 4), gif_frame(0, 0, 14, 3, false, -1)}}),
        webp_cut("lossy-alpha.webp", encode_webp({21, 13, ramp(21 * 13 * 4), true, false, 70}), false),
        webp_cut("lossless.webp", encode_webp({23, 9, ramp(23 * 9 * 3), false, true}), false),
        webp_cut("animation.webp",
                 encode_webp_animation(12, 10, {ramp(12 * 10 * 4), Bytes(12 * 10 * 4, 99)}, false),
                 true),
    };
}

class CutShort : public testing::TestWithParam<CutFile> {};

TEST_P(CutShort, EveryLengthEndsAsDefined)
{
    const CutFile& file = GetParam();
    const std::string dir = scratch_dir("cut-" + test_name(file.name));
    for (const std::size_t length : cut_lengths(file.bytes.size())) {
        const std::string path = dir + "/" + std::to_string(length) + "-" + file.name;
        write_file(path, Bytes(file.bytes.begin(),
                               file.bytes.begin() + static_cast<std::ptrdiff_t>(length)));
        expect_run_ends(run_on_panel({path}), file.outcome(length),
                        file.name + " cut to " + std::to_string(length) + " of " +
                            std::to_string(file.bytes.size()) + " bytes");
        if (HasFailure()) {
            return;  // one broken length tells the story; the rest would repeat it
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, CutShort, testing::ValuesIn(cut_files()),
                         [](const auto& info) { return test_name(info.param.name); });

}  // namespace
