// WebP, HEIC and AVIF end to end on the virtual panel: the frame sent is the one made from what
// the library's own decode gives (libwebp: lossy, lossless, alpha, animated and EXIF-turned
// files; libheif: HEVC and AV1, alpha, the file's own turn); broken WebP files end with one line
// and nothing after the hello.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "display/report_protocol.h"
#include "frame/picture.h"
#include "support/heif_fixtures.h"
#include "support/jpeg_fixtures.h"
#include "support/panel_run.h"
#include "support/webp_fixtures.h"

namespace {

const std::string prompt = "Press any key to continue . . . \n";

// Smooth colour, with alpha running from clear at the left edge to opaque at the right.
Bytes with_alpha_ramp(int width, int height)
{
    const Bytes rgb = gradient_samples(width, height, 3);
    Bytes rgba;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t i = (std::size_t(y) * width + x) * 3;
            rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2],
                                     static_cast<unsigned char>(x * 255 / (width - 1))});
        }
    }
    return rgba;
}

double to_linear(double v)
{
    v /= 255;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double from_linear(double v)
{
    return 255 * (v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
}

// RGBA over a background in linear light, as a PNG's alpha is composed: what the panel should
// show, to within a step of rounding.
DecodedImage over_background(const DecodedImage& rgba, Rgb background, int orientation)
{
    const std::size_t pixels = std::size_t(rgba.width) * rgba.height;
    Bytes rgb(pixels * 3);
    const unsigned char under[3] = {background.r, background.g, background.b};
    for (std::size_t i = 0; i < pixels; ++i) {
        const double alpha = rgba.pixels[4 * i + 3] / 255.0;
        for (int c = 0; c < 3; ++c) {
            const double mixed =
                to_linear(rgba.pixels[4 * i + c]) * alpha + to_linear(under[c]) * (1 - alpha);
            rgb[3 * i + c] = static_cast<unsigned char>(std::lround(from_linear(mixed)));
        }
    }
    DecodedImage image = make_image(rgba.width, rgba.height, 3, rgb);
    image.orientation = orientation;
    return image;
}

// One step of a 5-bit field of RGB565 as the panel shows it (bits replicated: 8 or 9), which a
// step of rounding in the composition of alpha may cost.
constexpr int one_panel_step = 9;

// The largest difference of one colour channel between two frames, as the panel shows them.
int largest_difference(const Bytes& a, const Bytes& b)
{
    int largest = 0;
    for (int y = 0; y < panel_height; ++y) {
        for (int x = 0; x < panel_width; ++x) {
            const Rgb p = shown_on_panel(a, x, y), q = shown_on_panel(b, x, y);
            largest = std::max({largest, std::abs(p.r - q.r), std::abs(p.g - q.g),
                                std::abs(p.b - q.b)});
        }
    }
    return largest;
}

// An animation of one frame, written by hand (libwebp's encoder stores frame 0 whole): a canvas
// of canvas_width x canvas_height, with frame 0, width x height of RGBA (lossless), at (x, y),
// both even. The canvas around it is clear.
Bytes animation_with_frame_at(int canvas_width, int canvas_height, int x, int y, int width,
                              int height, const Bytes& rgba)
{
    const Bytes still = encode_webp({width, height, rgba, true, true});
    const Bytes frame(still.begin() + 12, still.end());  // its VP8L chunk
    const auto le = [](Bytes& out, unsigned value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out.push_back(static_cast<unsigned char>(value >> (8 * i)));
        }
    };
    const auto fourcc = [](Bytes& out, const char* name) { out.insert(out.end(), name, name + 4); };
    Bytes body;
    fourcc(body, "WEBP");
    fourcc(body, "VP8X");
    le(body, 10, 4);
    le(body, 0x12, 4);  // animation and alpha
    le(body, unsigned(canvas_width - 1), 3);
    le(body, unsigned(canvas_height - 1), 3);
    fourcc(body, "ANIM");
    le(body, 6, 4);
    le(body, 0, 4);     // background colour (a hint)
    le(body, 0, 2);     // loop count
    fourcc(body, "ANMF");
    le(body, unsigned(16 + frame.size()), 4);
    le(body, unsigned(x / 2), 3);
    le(body, unsigned(y / 2), 3);
    le(body, unsigned(width - 1), 3);
    le(body, unsigned(height - 1), 3);
    le(body, 100, 3);   // duration
    le(body, 0, 1);
    body.insert(body.end(), frame.begin(), frame.end());
    Bytes file;
    fourcc(file, "RIFF");
    le(file, unsigned(body.size()), 4);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

Bytes exif_tiff(int orientation)
{
    const Bytes segment = exif_segment({orientation});
    return Bytes(segment.begin() + 10, segment.end());  // past FF E1, the length, "Exif\0\0"
}

}  // namespace

TEST(WebpRun, ThePanelShowsWhatLibwebpDecodes)
{
    const std::string dir = scratch_dir("webp-run");
    const Bytes rgb = gradient_samples(60, 44, 3);
    const Bytes rgba = with_alpha_ramp(50, 70);
    // Three frames that differ everywhere: only the first may show.
    std::vector<Bytes> frames;
    for (const int shift : {0, 85, 170}) {
        Bytes frame = with_alpha_ramp(40, 30);
        for (std::size_t i = 0; i < frame.size(); i += 4) {
            frame[i] = static_cast<unsigned char>(frame[i] + shift);
        }
        frames.push_back(frame);
    }
    PictureSettings exif;
    exif.exif = true;
    PictureSettings orange;
    orange.background = {255, 128, 0};

    struct Case {
        const char* name;
        Bytes file;
        std::vector<std::string> options;
        PictureSettings settings;
        int orientation;  // what the EXIF chunk says, when the options read it
        bool alpha;
    };
    const Case cases[] = {
        {"lossy.webp", encode_webp({60, 44, rgb, false, false, 80}), {}, {}, 1, false},
        {"lossless.webp", encode_webp({60, 44, rgb, false, true}), {}, {}, 1, false},
        {"lossy-alpha.webp", encode_webp({50, 70, rgba, true, false, 90}), {}, {}, 1, true},
        {"lossless-alpha.webp", encode_webp({50, 70, rgba, true, true}), {"--background", "ff8000"},
         orange, 1, true},
        {"animated.webp", encode_webp_animation(40, 30, frames, false), {}, {}, 1, true},
        {"animated-lossless.webp", encode_webp_animation(40, 30, frames, true),
         {"--background", "ff8000"}, orange, 1, true},
        // Frame 0 smaller than the canvas, at an offset: the canvas around it is clear.
        {"animated-offset.webp",
         animation_with_frame_at(40, 30, 6, 4, 28, 20, with_alpha_ramp(28, 20)),
         {"--background", "ff8000"}, orange, 1, true},
        {"exif-6.webp", with_webp_exif(encode_webp({60, 44, rgb, false, true}), exif_tiff(6)),
         {"--exif"}, exif, 6, false},
        {"exif-7-alpha.webp", with_webp_exif(encode_webp({50, 70, rgba, true, true}), exif_tiff(7)),
         {"--exif"}, exif, 7, true},
        // Without --exif the chunk is not read.
        {"exif-6-unread.webp", with_webp_exif(encode_webp({60, 44, rgb, false, true}), exif_tiff(6)),
         {}, {}, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        write_file(path, c.file);
        std::vector<std::string> args = c.options;
        args.push_back(path);
        const PanelRun run = run_on_panel(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "\n" + prompt);
        EXPECT_EQ(run.err, "");
        const DecodedImage expected =
            over_background(decode_webp_reference(c.file), c.settings.background, c.orientation);
        const std::vector<Bytes> shown = frames_shown(run.calls);
        ASSERT_EQ(shown.size(), 1u);
        const Bytes frame = make_panel_frame(expected, c.settings);
        if (c.alpha) {
            EXPECT_LE(largest_difference(shown[0], frame), one_panel_step);
            EXPECT_GT(largest_difference(shown[0], make_panel_frame(over_background(
                          decode_webp_reference(c.file), {9, 200, 99}, c.orientation), c.settings)),
                      64) << "the background is not under the clear pixels";
        } else {
            EXPECT_EQ(shown[0], frame);
        }
    }
}

// --photo decodes a large WebP at a reduced size through libwebp's own scaling: the frame stays
// the one a full decode gives, up to the small differences of the two downscales. An
// animation's frame 0 is placed, reduced, on a reduced canvas.
TEST(WebpRun, APhotoDecodedAtAReducedSizeLooksLikeTheFullDecode)
{
    const std::string dir = scratch_dir("webp-photo");
    const struct {
        const char* name;  // in upper case: --photo tells the type by the content
        Bytes file;
        int orientation;
    } cases[] = {
        {"PHOTO.WEBP",
         with_webp_exif(encode_webp({1200, 900, gradient_samples(1200, 900, 3), false, false, 90}),
                        exif_tiff(6)),
         6},
        {"ANIMATION.WEBP",
         animation_with_frame_at(1200, 900, 150, 100, 900, 600, with_alpha_ramp(900, 600)), 1},
    };
    PictureSettings photo;
    photo.exif = true;
    photo.fit = Fit::contain;
    photo.resample = Resample::area;
    photo.dither = Dither::diffusion;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        write_file(path, c.file);
        const PanelRun run = run_on_panel({"--photo", path});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const Bytes frame = frame_from_writes(run.writes());
        const Bytes full = make_panel_frame(
            over_background(decode_webp_reference(c.file), {}, c.orientation), photo);
        long difference = 0;
        for (int y = 0; y < panel_height; ++y) {
            for (int x = 0; x < panel_width; ++x) {
                const Rgb a = shown_on_panel(frame, x, y), b = shown_on_panel(full, x, y);
                difference += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
            }
        }
        EXPECT_LT(difference / double(panel_width * panel_height * 3), 3.0);
        if (c.orientation == 6) {
            // Turned upright, contained: a portrait picture fills the panel's width and height.
            EXPECT_NE(shown_on_panel(frame, 0, 0), (Rgb{0, 0, 0}));
            EXPECT_NE(shown_on_panel(frame, 239, 319), (Rgb{0, 0, 0}));
        }
    }
}

// Broken files: one line from the loader, status 1, nothing sent after the hello.
TEST(WebpRun, ABrokenFileEndsWithOneLineAfterTheHello)
{
    const std::string dir = scratch_dir("webp-broken");
    const Bytes lossy = encode_webp({60, 44, gradient_samples(60, 44, 3), false, false, 80});
    Bytes scrambled = lossy;
    for (std::size_t i = 40; i < scrambled.size(); i += 3) {
        scrambled[i] ^= 0x5A;
    }
    const Bytes animation =
        encode_webp_animation(40, 30, {with_alpha_ramp(40, 30), Bytes(40 * 30 * 4, 200)}, false);
    // The extended header's canvas, 24 bits a side less one, made 20000 x 20000: refused
    // before the animation decoder allocates it.
    Bytes huge_canvas = animation;
    for (const std::size_t at : {24, 27}) {
        const unsigned side = 20000 - 1;
        huge_canvas[at] = side & 0xFF;
        huge_canvas[at + 1] = side >> 8 & 0xFF;
        huge_canvas[at + 2] = side >> 16;
    }
    const struct {
        const char* name;
        Bytes file;
        std::string err;
    } cases[] = {
        {"empty.webp", {}, "webpdecode: error: not enough data (VP8_STATUS_NOT_ENOUGH_DATA)\n"},
        {"cut.webp", Bytes(lossy.begin(), lossy.begin() + lossy.size() / 2),
         "webpdecode: error: not enough data (VP8_STATUS_NOT_ENOUGH_DATA)\n"},
        {"scrambled.webp", scrambled,
         "webpdecode: error: decoding stopped short (VP8_STATUS_SUSPENDED)\n"},
        {"cut-animation.webp", Bytes(animation.begin(), animation.end() - 20),
         "webpdecode: error: the demuxer found the file cut short\n"},
        {"canvas-20000x20000.webp", huge_canvas,
         "webpdecode: error: image too large (20000 x 20000)\n"},
        {"not-webp.webp", Bytes(100, 'x'),
         "webpdecode: error: bitstream error (VP8_STATUS_BITSTREAM_ERROR)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        write_file(path, c.file);
        const PanelRun run = run_on_panel({path});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "\n");
        EXPECT_EQ(run.err, c.err);
        const auto writes = run.writes();
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].bytes.at(1), command_hello);
    }
}

// HEIF: the file's own transformations (irot, imir) are part of the picture, and --exif never
// turns it a second time.
// libheif is loaded when a HEIF or AVIF picture comes, not with the program: a run without it
// shows other pictures, and a HEIC gets one line saying why it cannot be decoded.
TEST(HeifRun, LibheifIsLoadedOnlyForAHeifPicture)
{
    const std::string dir = scratch_dir("heif-loaded-late");
    const std::string heic = dir + "/picture.heic";
    write_file(heic, encode_heif({.width = 16, .height = 16,
                                  .samples = heif_gradient_samples(16, 16, 3)}));
    const std::string missing = "libheif-not-here.so.1";
    setenv("PANELSHOW_TEST_HEIF_LIBRARY", missing.c_str(), 1);
    const PanelRun heif_run = run_on_panel({"-n", heic});
    const PanelRun png_run = run_on_panel({"-n", TEST_CARD_PNG});
    unsetenv("PANELSHOW_TEST_HEIF_LIBRARY");
    EXPECT_EQ(heif_run.status, 1);
    EXPECT_EQ(heif_run.out, "\n");
    EXPECT_EQ(heif_run.err, "heifdecode: error: cannot load " + missing + ": " + missing +
                                ": cannot open shared object file: No such file or directory\n");
    EXPECT_EQ(png_run.status, 0);
    EXPECT_EQ(png_run.err, "");
    EXPECT_EQ(frames_shown(png_run.calls).size(), 1u);

    // What the dynamic loader maps for a run that meets no HEIF picture.
    const std::string command = "LD_DEBUG=files '" PANELSHOW_BINARY "' --version 2>&1 >/dev/null";
    std::FILE* loader = popen(command.c_str(), "r");
    ASSERT_NE(loader, nullptr);
    std::string mapped;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, loader)) > 0;) {
        mapped.append(chunk, got);
    }
    EXPECT_EQ(pclose(loader), 0);
    EXPECT_NE(mapped.find("libpng16.so"), std::string::npos) << "LD_DEBUG said nothing";
    // Nor libmosquitto and libcurl, opened when a show speaks MQTT or reaches Immich, nor
    // OpenSSL behind them.
    for (const char* heavy : {"libheif", "libx265", "libde265", "libaom", "libdav1d",
                              "libmosquitto", "libcurl", "libssl", "libcrypto"}) {
        EXPECT_EQ(mapped.find(heavy), std::string::npos) << heavy << " loaded for --version";
    }
}

// libmosquitto and libcurl are opened when a show first needs them: one missing, or lacking a
// function, is one line and the show does not start.
TEST(LibrariesOnFirstUse, OneMissingIsOneLine)
{
    const std::string dir = scratch_dir("libraries-on-first-use");
    const std::string pictures = dir + "/pictures";
    const std::string broken = dir + "/broken";
    const std::string wrong = dir + "/wrong";  // a library, but not the one named
    for (const std::string& folder : {pictures, broken, wrong}) {
        std::filesystem::create_directories(folder);
    }
    write_file(pictures + "/card.png", read_file(TEST_CARD_PNG));
    for (const char* name : {"libmosquitto.so.1", "libcurl.so.4"}) {
        write_file(broken + "/" + name, Bytes{'n', 'o', 't', '\n'});
        std::filesystem::copy_file(VIRTUAL_PANEL_LIBRARY, wrong + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    struct Case {
        std::vector<std::string> args;
        std::string folder;  // put on the library path ahead of the system's
        std::string said;
    };
    const std::vector<std::string> mqtt = {"--slideshow", "--mqtt", "mqtt://127.0.0.1:9",
                                           pictures};
    const std::vector<std::string> immich = {"--slideshow", "--immich", "http://127.0.0.1:9",
                                             "immich:all"};
    const Case cases[] = {
        {mqtt, broken, "panelshow: cannot start MQTT: cannot load libmosquitto.so.1: " + broken +
                           "/libmosquitto.so.1: file too short\n"},
        {mqtt, wrong, "panelshow: cannot start MQTT: libmosquitto.so.1 has no "
                      "mosquitto_connack_string\n"},
        {immich, broken, "panelshow: cannot start HTTP for Immich: cannot load libcurl.so.4: " +
                             broken + "/libcurl.so.4: file too short\n"},
        {immich, wrong, "panelshow: cannot start HTTP for Immich: libcurl.so.4 has no "
                        "curl_easy_cleanup\n"},
    };
    for (const Case& c : cases) {
        PanelRunOptions options;
        options.environment = {{"LD_LIBRARY_PATH", c.folder}, {"PANELSHOW_IMMICH_KEY", "key"},
                               {"XDG_CACHE_HOME", dir + "/cache"}};
        const PanelRun run = run_on_panel(c.args, options);
        EXPECT_EQ(run.status, 1) << c.said;
        EXPECT_EQ(run.err, c.said);
    }
}

TEST(HeifRun, ThePanelShowsWhatLibheifDecodes)
{
    const std::string dir = scratch_dir("heif-run");
    const auto fixture = [](HeifCodec codec, int width, int height, bool alpha, int orientation) {
        HeifFixture f;
        f.codec = codec;
        f.width = width;
        f.height = height;
        f.alpha = alpha;
        f.orientation = orientation;
        f.samples = heif_gradient_samples(width, height, alpha ? 4 : 3);
        return f;
    };
    PictureSettings exif;
    exif.exif = true;
    PictureSettings teal;
    teal.background = {0, 128, 128};
    struct Case {
        const char* name;
        HeifFixture file;
        std::vector<std::string> options;
        PictureSettings settings;
    };
    const Case cases[] = {
        {"plain.heic", fixture(HeifCodec::hevc, 64, 48, false, 1), {}, {}},
        {"alpha.heic", fixture(HeifCodec::hevc, 64, 64, true, 1), {"--background", "008080"}, teal},
        {"plain.avif", fixture(HeifCodec::av1, 48, 40, false, 1), {}, {}},
        {"alpha.avif", fixture(HeifCodec::av1, 40, 24, true, 1), {}, {}},
        // Turned and mirrored by irot and imir: libheif's decode is already upright.
        {"irot-imir.heic", fixture(HeifCodec::hevc, 64, 32, false, 7), {}, {}},
        {"irot-imir-exif.heic", fixture(HeifCodec::hevc, 64, 32, false, 6), {"--exif"}, exif},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = encode_heif(c.file);
        const std::string path = dir + "/" + c.name;
        write_file(path, file);
        std::vector<std::string> args = c.options;
        args.push_back(path);
        const PanelRun run = run_on_panel(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "\n" + prompt);
        EXPECT_EQ(run.err, "");
        const HeifReference reference = decode_heif_reference(file);
        if (c.file.orientation >= 5) {
            // A quarter turn: the stored picture's sides, swapped.
            EXPECT_EQ(reference.width, c.file.height);
            EXPECT_EQ(reference.height, c.file.width);
        }
        const DecodedImage decoded =
            make_image(reference.width, reference.height, reference.channels, reference.pixels);
        const DecodedImage expected = c.file.alpha
                                          ? over_background(decoded, c.settings.background, 1)
                                          : make_image(reference.width, reference.height, 3,
                                                       reference.pixels);
        const std::vector<Bytes> shown = frames_shown(run.calls);
        ASSERT_EQ(shown.size(), 1u);
        if (c.file.alpha) {
            EXPECT_LE(largest_difference(shown[0], make_panel_frame(expected, c.settings)),
                      one_panel_step);
        } else {
            EXPECT_EQ(shown[0], make_panel_frame(expected, c.settings));
        }
    }
}
