// load_png_image: every PNG kind comes out as 8-bit RGB. Messages are checked end to end in
// run_test.cpp, where the whole run's output is seen.

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include <png.h>

#include "loaders/loader.h"
#include "support/panel_run.h"
#include "support/png_fixtures.h"

namespace {

struct Loaded {
    bool ok = false;
    int width = 0, height = 0, channels = 0;
    Bytes rgb;
};

Loaded load(const std::string& path)
{
    Loaded result;
    PixelBlock pixels;
    result.ok = load_png_image(path.c_str(), pixels, result.width, result.height, result.channels);
    if (result.ok) {
        result.rgb.assign(pixels.get(),
                          pixels.get() + std::size_t(result.width) * result.height * 3);
    }
    return result;
}

// 3 x 2 RGB samples, distinct in every byte.
const Bytes rgb_3x2 = {255, 0,  0,  0,   255, 0,  0,  0,  255,
                       10,  20, 30, 200, 100, 50, 90, 91, 92};

Bytes with_alpha(const Bytes& rgb, unsigned char alpha)
{
    Bytes rgba;
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], alpha});
    }
    return rgba;
}

}  // namespace

TEST(PngLoader, DeliversEightBitRgb)
{
    struct Case {
        const char* name;
        PngFixture file;
        Bytes expected;  // RGB, top row first
    };
    const Case cases[] = {
        {"rgb", {3, 2, PNG_COLOR_TYPE_RGB, 8, false, rgb_3x2, {}, {}}, rgb_3x2},
        {"rgba opaque", {3, 2, PNG_COLOR_TYPE_RGBA, 8, false, with_alpha(rgb_3x2, 255), {}, {}},
         rgb_3x2},
        {"rgba clear is black", {3, 2, PNG_COLOR_TYPE_RGBA, 8, false, with_alpha(rgb_3x2, 0),
                                 {}, {}},
         Bytes(18, 0)},
        {"grey", {2, 1, PNG_COLOR_TYPE_GRAY, 8, false, {0, 77}, {}, {}}, {0, 0, 0, 77, 77, 77}},
        {"grey 1-bit", {2, 1, PNG_COLOR_TYPE_GRAY, 1, false, {1, 0}, {}, {}},
         {255, 255, 255, 0, 0, 0}},
        {"grey alpha", {2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {77, 255, 77, 0}, {}, {}},
         {77, 77, 77, 0, 0, 0}},
        {"palette", {3, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {2, 0, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9},
                     {}},
         {7, 8, 9, 1, 2, 3, 4, 5, 6}},
        {"palette 4-bit", {2, 1, PNG_COLOR_TYPE_PALETTE, 4, false, {1, 0}, {9, 9, 9, 250, 0, 1},
                           {}},
         {250, 0, 1, 9, 9, 9}},
        {"palette trns", {2, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {0, 1}, {10, 20, 30, 40, 50, 60},
                          {0, 255}},
         {0, 0, 0, 40, 50, 60}},
        // A 16-bit file that names no colour space is sRGB, as every viewer reads it.
        {"rgb 16-bit", {1, 1, PNG_COLOR_TYPE_RGB, 16, false, {0xFF, 0xFF, 0x80, 0x80, 0, 0}, {},
                        {}},
         {255, 128, 0}},
    };
    const std::string dir = scratch_dir("png-kinds");
    for (const Case& c : cases) {
        const std::string path = dir + "/" + c.name + ".png";
        write_png(path, c.file);
        const Loaded got = load(path);
        ASSERT_TRUE(got.ok) << c.name;
        EXPECT_EQ(got.width, c.file.width) << c.name;
        EXPECT_EQ(got.height, c.file.height) << c.name;
        EXPECT_EQ(got.channels, 3) << c.name;
        EXPECT_EQ(got.rgb, c.expected) << c.name;
    }
}

// A 16-bit file whose every sample is v * 257 holds what its 8-bit twin holds, v; both should
// show alike, unless a colour chunk says otherwise for both.
TEST(PngLoader, SixteenBitFilesShowAsTheirEightBitTwins)
{
    const auto twins = [](int colour_type, int samples_per_pixel, double gamma, bool srgb) {
        const int width = 256 / samples_per_pixel;
        Bytes eight, sixteen;
        for (int v = 0; v < width * samples_per_pixel; ++v) {
            const auto sample = static_cast<unsigned char>(v * 7 % 256);  // 128 among them
            eight.push_back(sample);
            sixteen.insert(sixteen.end(), {sample, sample});
        }
        PngFixture file{width, 1, colour_type, 8, false, eight, {}, {}, gamma, srgb};
        std::pair<PngFixture, PngFixture> pair{file, file};
        pair.second.bit_depth = 16;
        pair.second.samples = sixteen;
        return pair;
    };
    struct Case {
        const char* name;
        std::pair<PngFixture, PngFixture> files;
        int mid_grey;   // what 128 (0x8080) shows as
        int tolerance;  // between the twins, from rounding in libpng's gamma tables
    };
    const Case cases[] = {
        {"grey", twins(PNG_COLOR_TYPE_GRAY, 1, 0, false), 128, 0},
        {"rgb", twins(PNG_COLOR_TYPE_RGB, 3, 0, false), 128, 0},
        {"grey with sRGB", twins(PNG_COLOR_TYPE_GRAY, 1, 0, true), 128, 0},
        {"rgb with gAMA 1/2.2", twins(PNG_COLOR_TYPE_RGB, 3, 1 / 2.2, false), 128, 0},
        // Linear samples: libpng brings them to sRGB, in both depths.
        {"grey with gAMA 1", twins(PNG_COLOR_TYPE_GRAY, 1, 1.0, false), 186, 1},
        {"rgb with gAMA 1", twins(PNG_COLOR_TYPE_RGB, 3, 1.0, false), 186, 1},
    };
    const std::string dir = scratch_dir("png-16-bit");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_png(dir + "/8.png", c.files.first);
        write_png(dir + "/16.png", c.files.second);
        const Loaded eight = load(dir + "/8.png");
        const Loaded sixteen = load(dir + "/16.png");
        ASSERT_TRUE(eight.ok);
        ASSERT_TRUE(sixteen.ok);
        ASSERT_EQ(sixteen.rgb.size(), eight.rgb.size());
        for (std::size_t i = 0; i < eight.rgb.size(); ++i) {
            ASSERT_LE(std::abs(sixteen.rgb[i] - eight.rgb[i]), c.tolerance) << "byte " << i;
        }
        // Sample 128 is the 128th value of the ramp: 128 * 7 % 256 = 128.
        const std::size_t at = c.files.first.colour_type == PNG_COLOR_TYPE_GRAY ? 128 * 3 : 128;
        EXPECT_EQ(sixteen.rgb.at(at), c.mid_grey);
    }
}

// The same on the panel: a 16-bit grey ramp without colour chunks sends the frame its 8-bit
// twin sends, mid grey 0x8080 among it.
TEST(PngRun, ASixteenBitPictureShowsAsItsEightBitTwin)
{
    Bytes eight, sixteen;
    for (int v = 0; v < 256; ++v) {
        eight.push_back(static_cast<unsigned char>(v));
        sixteen.insert(sixteen.end(), {static_cast<unsigned char>(v), static_cast<unsigned char>(v)});
    }
    const std::string dir = scratch_dir("png-16-bit-run");
    write_png(dir + "/8.png", {16, 16, PNG_COLOR_TYPE_GRAY, 8, false, eight, {}, {}});
    write_png(dir + "/16.png", {16, 16, PNG_COLOR_TYPE_GRAY, 16, false, sixteen, {}, {}});
    const PanelRun run = run_on_panel({dir + "/16.png"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const Bytes frame = frame_from_writes(run.writes());
    EXPECT_EQ(frame, frame_from_writes(run_on_panel({dir + "/8.png"}).writes()));
    // Sample 128 is row 8, column 0: 128 shows as 132, 130, 132 in RGB565.
    EXPECT_EQ(shown_on_panel(frame, 0, 160), (Rgb{132, 130, 132}));
}

TEST(PngLoader, PartlyTransparentPixelsAreComposedOntoBlack)
{
    const std::string path = scratch_dir("png-alpha") + "/half.png";
    write_png(path, {1, 1, PNG_COLOR_TYPE_RGBA, 8, false, {200, 100, 50, 128}, {}, {}});
    const Loaded got = load(path);
    ASSERT_TRUE(got.ok);
    ASSERT_EQ(got.rgb.size(), 3u);
    EXPECT_GT(got.rgb[0], 0);
    EXPECT_LT(got.rgb[0], 200);
    EXPECT_GT(got.rgb[1], 0);
    EXPECT_LT(got.rgb[1], 100);
    EXPECT_LT(got.rgb[2], 50);
}

// With a background asked for, alpha is composed onto it: a clear pixel is the background, an
// opaque one itself, a half-covered one lies between the two in every channel.
TEST(PngLoader, AlphaIsComposedOntoTheBackgroundAskedFor)
{
    const std::string path = scratch_dir("png-background") + "/alpha.png";
    write_png(path, {3, 1, PNG_COLOR_TYPE_RGBA, 8, false,
                     {200, 100, 50, 0, 200, 100, 50, 255, 200, 100, 50, 128}, {}, {}});
    LoadRequest request;
    request.path = path.c_str();
    request.background = {20, 220, 90};
    DecodedImage image;
    ASSERT_TRUE(load_png_image_with(request, image));
    ASSERT_EQ(image.width, 3);
    const unsigned char* p = image.pixels.get();
    EXPECT_EQ(Bytes(p, p + 6), Bytes({20, 220, 90, 200, 100, 50}));
    EXPECT_GT(p[6], 20);
    EXPECT_LT(p[6], 200);
    EXPECT_GT(p[7], 100);
    EXPECT_LT(p[7], 220);
    EXPECT_GT(p[8], 50);
    EXPECT_LT(p[8], 90);
}

TEST(PngLoader, InterlacedEqualsItsNonInterlacedTwin)
{
    // Odd sizes leave some Adam7 passes empty or partial.
    const int width = 13, height = 11;
    Bytes samples;
    for (int i = 0; i < width * height; ++i) {
        samples.insert(samples.end(), {static_cast<unsigned char>(i * 7),
                                       static_cast<unsigned char>(i * 13 + 1),
                                       static_cast<unsigned char>(255 - i)});
    }
    const std::string dir = scratch_dir("png-interlace");
    write_png(dir + "/plain.png", {width, height, PNG_COLOR_TYPE_RGB, 8, false, samples, {}, {}});
    write_png(dir + "/adam7.png", {width, height, PNG_COLOR_TYPE_RGB, 8, true, samples, {}, {}});
    const Loaded plain = load(dir + "/plain.png");
    const Loaded adam7 = load(dir + "/adam7.png");
    ASSERT_TRUE(plain.ok);
    ASSERT_TRUE(adam7.ok);
    EXPECT_EQ(plain.rgb, samples);
    EXPECT_EQ(adam7.rgb, samples);
}

// Standard input and the watcher decode from memory: a cut or broken file says what it says
// when read from its path.
TEST(PngLoader, FromMemoryAFileFailsWithItsFilesMessage)
{
    const Bytes whole = encode_png({3, 2, PNG_COLOR_TYPE_RGB, 8, false, rgb_3x2, {}, {}});
    const std::string dir = scratch_dir("png-memory-messages");
    for (const std::size_t length : {std::size_t{0}, std::size_t{5}, std::size_t{8},
                                     std::size_t{20}, std::size_t{40}, whole.size() - 14}) {
        SCOPED_TRACE(length);
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        const std::string path = dir + "/cut.png";
        write_file(path, cut);
        const auto message = [&](bool in_memory) {
            LoadRequest request;
            request.path = path.c_str();
            request.in_memory = in_memory;
            request.bytes = cut;
            DecodedImage image;
            EXPECT_FALSE(load_png_image_with(request, image));
            return image.said;
        };
        const std::string from_file = message(false);
        EXPECT_EQ(message(true), from_file);
        EXPECT_NE(from_file, "");
    }
}

TEST(PngLoader, FailureWritesNoOutParameter)
{
    PixelBlock pixels;
    int width = -5, height = -6, channels = -7;
    const std::string path = scratch_dir("png-fail") + "/empty.png";
    write_file(path, {});
    std::string said;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_png_image(path.c_str(), pixels, width, height, channels, &said));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // handed back, not printed
    EXPECT_EQ(said, "pngdecode: error: Read Error\n");
    EXPECT_EQ(pixels, nullptr);
    EXPECT_EQ(width, -5);
    EXPECT_EQ(height, -6);
    EXPECT_EQ(channels, -7);
}
