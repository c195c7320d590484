// The picture options' pipeline (frame/picture.h): turns and mirrors, fit, nearest and area
// resampling, dithering; and what the JPEG loader does for it (EXIF orientation, reduced decode).

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>

#include "frame/dither.h"
#include "frame/picture.h"
#include "frame/resample.h"
#include "support/jpeg_fixtures.h"
#include "support/panel_run.h"
#include "support/photo_like.h"

namespace {

using PixelRule = std::function<std::vector<unsigned char>(int x, int y)>;

DecodedImage draw(int width, int height, int channels, const PixelRule& rule)
{
    Bytes pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto p = rule(x, y);
            pixels.insert(pixels.end(), p.begin(), p.end());
        }
    }
    return make_image(width, height, channels, pixels);
}

// Bytes that look random and are the same every run.
unsigned char noise(int x, int y, int salt)
{
    unsigned v = unsigned(x) * 73856093u ^ unsigned(y) * 19349663u ^ unsigned(salt) * 83492791u;
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    return static_cast<unsigned char>(v >> 15);
}

const std::map<char, Rgb> letters = {
    {'K', {0, 0, 0}},   {'R', {255, 0, 0}}, {'G', {0, 255, 0}},
    {'B', {0, 0, 255}}, {'W', {255, 255, 255}},
};

// Four quadrants: red top left, green top right, blue bottom left, white bottom right.
DecodedImage quadrants(int width, int height)
{
    return draw(width, height, 3, [=](int x, int y) -> std::vector<unsigned char> {
        const char letter = "RGBW"[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
        const Rgb c = letters.at(letter);
        return {c.r, c.g, c.b};
    });
}

Rgb shown(const PanelFrame& frame, int x, int y)
{
    return shown_on_panel(frame, x, y);
}

Rgb scaled_at(const ScaledFrame& scaled, int x, int y)
{
    const std::size_t at = (std::size_t(y) * panel_width + std::size_t(x)) * 3;
    return {scaled[at], scaled[at + 1], scaled[at + 2]};
}

std::string describe(Rgb c)
{
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

}  // namespace

// Through any other option the plain rule must still hold where it applies: a turn of 0 and a
// stretch over the whole picture sample exactly as scale_to_panel does, for every colour rule.
TEST(Picture, NearestOverTheWholePanelIsScaleToPanel)
{
    const struct {
        int width, height, channels;
    } cases[] = {{240, 58, 3}, {7, 3, 3}, {480, 640, 3}, {1, 1, 3},
                 {333, 17, 1}, {45, 999, 2}, {61, 80, 4}, {13, 11, 5}};
    for (const auto& c : cases) {
        const DecodedImage image =
            draw(c.width, c.height, c.channels, [&](int x, int y) {
                std::vector<unsigned char> p;
                for (int k = 0; k < c.channels; ++k) {
                    p.push_back(noise(x, y, k));
                }
                return p;
            });
        const ScaledFrame general = resample_nearest(
            view_of(image), lay_out(image.width, image.height, Fit::stretch), Rgb{1, 2, 3});
        EXPECT_EQ(general, scale_to_panel(image)) << c.width << "x" << c.height << "x" << c.channels;
    }
}

// Each turn, mirror and EXIF orientation pinned by where the four quadrants land, and by the
// box's shape under contain: a 40 x 20 picture is 240 x 120 on the panel, turned 160 x 320.
TEST(Picture, TurnsAndMirrorsPlaceEveryQuadrant)
{
    struct Case {
        const char* name;
        int width, height;
        int exif_orientation;  // as the loader found it
        PictureSettings settings;
        const char* seen;      // top left, top right, bottom left, bottom right
        bool portrait;         // the box: 160 x 320, not 240 x 120
    };
    const auto with = [](bool exif, int rotation, bool rotate_auto) {
        PictureSettings s;
        s.exif = exif;
        s.rotation = rotation;
        s.rotate_auto = rotate_auto;
        s.fit = Fit::contain;
        s.background = {9, 9, 9};
        return s;
    };
    const Case cases[] = {
        {"as stored", 40, 20, 1, with(false, 0, false), "RGBW", false},
        {"rotate 90", 40, 20, 1, with(false, 90, false), "BRWG", true},
        {"rotate 180", 40, 20, 1, with(false, 180, false), "WBGR", false},
        {"rotate 270", 40, 20, 1, with(false, 270, false), "GWRB", true},
        {"exif 1", 40, 20, 1, with(true, 0, false), "RGBW", false},
        {"exif 2: mirrored", 40, 20, 2, with(true, 0, false), "GRWB", false},
        {"exif 3: upside down", 40, 20, 3, with(true, 0, false), "WBGR", false},
        {"exif 4: mirrored top to bottom", 40, 20, 4, with(true, 0, false), "BWRG", false},
        {"exif 5: transposed", 40, 20, 5, with(true, 0, false), "RBGW", true},
        {"exif 6: turned clockwise", 40, 20, 6, with(true, 0, false), "BRWG", true},
        {"exif 7: transversed", 40, 20, 7, with(true, 0, false), "WGBR", true},
        {"exif 8: turned anticlockwise", 40, 20, 8, with(true, 0, false), "GWRB", true},
        {"exif 9 is taken as 1", 40, 20, 9, with(true, 0, false), "RGBW", false},
        {"exif 6 without --exif", 40, 20, 6, with(false, 0, false), "RGBW", false},
        {"exif 6 then rotate 90", 40, 20, 6, with(true, 90, false), "WBGR", false},
        {"auto turns a landscape picture", 40, 20, 1, with(false, 0, true), "BRWG", true},
        {"auto leaves a portrait picture", 20, 40, 1, with(false, 0, true), "RGBW", true},
        {"auto after exif 6 finds it upright", 40, 20, 6, with(true, 0, true), "BRWG", true},
        {"auto after exif 2 still turns", 40, 20, 2, with(true, 0, true), "WGBR", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedImage image = quadrants(c.width, c.height);
        image.orientation = c.exif_orientation;
        const PanelFrame frame = make_panel_frame(image, c.settings);
        const bool portrait = c.portrait;
        // Landscape box: all 240 columns, rows 100 to 219; portrait: columns 40 to 199.
        const int left = portrait ? 40 : 0, top = portrait ? 0 : 100;
        const int width = portrait ? 160 : 240, height = portrait ? 320 : 120;
        EXPECT_EQ(shown(frame, left + width / 2 - 1, top + height / 2 - 1) , letters.at(c.seen[0]));
        EXPECT_EQ(shown(frame, left + width / 2, top + height / 2 - 1), letters.at(c.seen[1]));
        EXPECT_EQ(shown(frame, left + width / 2 - 1, top + height / 2), letters.at(c.seen[2]));
        EXPECT_EQ(shown(frame, left + width / 2, top + height / 2), letters.at(c.seen[3]));
        EXPECT_EQ(shown(frame, left, top), letters.at(c.seen[0]));
        EXPECT_EQ(shown(frame, left + width - 1, top + height - 1), letters.at(c.seen[3]));
        // Outside the box, on the sides it leaves free, the background (9 shows as 8).
        const Rgb background{8, 8, 8};
        if (portrait) {
            EXPECT_EQ(shown(frame, left - 1, 160), background);
            EXPECT_EQ(shown(frame, left + width, 160), background);
        } else {
            EXPECT_EQ(shown(frame, 120, top - 1), background);
            EXPECT_EQ(shown(frame, 120, top + height), background);
        }
    }
}

// Which source pixel each panel pixel takes under each fit, nearest sample, on pictures whose
// pixels tell their own coordinates; -1 marks the background.
TEST(Picture, FitPlacesTheBoxAndItsWindow)
{
    struct Case {
        Fit fit;
        int width, height;
        int panel_x, panel_y;
        int source_x, source_y;
    };
    const Case cases[] = {
        // contain, landscape: 240 x 160 from row 80
        {Fit::contain, 600, 400, 0, 79, -1, -1},
        {Fit::contain, 600, 400, 0, 80, 0, 0},
        {Fit::contain, 600, 400, 239, 239, 597, 397},
        {Fit::contain, 600, 400, 0, 240, -1, -1},
        // contain, tall: s = 0.8, 80 x 320 from column 80
        {Fit::contain, 100, 400, 79, 0, -1, -1},
        {Fit::contain, 100, 400, 80, 0, 0, 0},
        {Fit::contain, 100, 400, 159, 319, 98, 398},
        {Fit::contain, 100, 400, 160, 0, -1, -1},
        // contain, one pixel: 240 x 240 from row 40
        {Fit::contain, 1, 1, 0, 39, -1, -1},
        {Fit::contain, 1, 1, 239, 279, 0, 0},
        {Fit::contain, 1, 1, 0, 280, -1, -1},
        // contain, a thin strip keeps at least one row: 240 x 1 at row 159
        {Fit::contain, 10000, 3, 5, 158, -1, -1},
        {Fit::contain, 10000, 3, 5, 159, 208, 0},
        {Fit::contain, 10000, 3, 5, 160, -1, -1},
        // cover, landscape: s = 0.8, the window 300 x 400 from column 150
        {Fit::cover, 600, 400, 0, 0, 150, 0},
        {Fit::cover, 600, 400, 239, 319, 448, 398},
        // cover, tall: s = 2.4, the window 100 x 133.3 from row 133.3
        {Fit::cover, 100, 400, 0, 0, 0, 133},
        {Fit::cover, 100, 400, 239, 319, 99, 266},
        // stretch
        {Fit::stretch, 480, 640, 1, 1, 2, 2},
        {Fit::stretch, 600, 400, 239, 319, 597, 398},
    };
    const Rgb background{250, 251, 252};
    for (const Case& c : cases) {
        // red and green: the low bytes of x and y; blue: their high nibbles.
        const DecodedImage image = draw(c.width, c.height, 3, [](int x, int y) {
            return std::vector<unsigned char>{static_cast<unsigned char>(x & 255),
                                              static_cast<unsigned char>(y & 255),
                                              static_cast<unsigned char>(x >> 8 | (y >> 8) << 4)};
        });
        const ScaledFrame scaled =
            resample_nearest(view_of(image), lay_out(c.width, c.height, c.fit), background);
        const Rgb got = scaled_at(scaled, c.panel_x, c.panel_y);
        const Rgb expected =
            c.source_x < 0 ? background
                           : Rgb{static_cast<unsigned char>(c.source_x & 255),
                                 static_cast<unsigned char>(c.source_y & 255),
                                 static_cast<unsigned char>(c.source_x >> 8 | (c.source_y >> 8) << 4)};
        EXPECT_EQ(got, expected) << c.width << "x" << c.height << " fit " << int(c.fit) << " at "
                                 << c.panel_x << "," << c.panel_y << ": " << describe(got);
    }
}

// Area resampling against the mean computed directly from its definition, in double precision,
// over every source pixel a footprint touches: each panel pixel must be that mean rounded to
// nearest (either way at an exact half). Enlargement, reduction, every fit, every colour rule,
// and a turned picture, whose turn the test makes itself.
TEST(Picture, AreaIsTheMeanOfWhatEachPixelCovers)
{
    struct Case {
        int width, height, channels;
        Fit fit;
        bool turned;  // a quarter turn clockwise
    };
    const Case cases[] = {
        {7, 5, 3, Fit::stretch, false},   {7, 5, 3, Fit::contain, false},
        {7, 5, 3, Fit::cover, false},     {500, 300, 3, Fit::stretch, false},
        {500, 300, 3, Fit::contain, false}, {500, 300, 3, Fit::cover, false},
        {300, 500, 3, Fit::cover, false}, {61, 83, 1, Fit::cover, false},
        {50, 40, 4, Fit::contain, false}, {70, 30, 2, Fit::stretch, false},
        {37, 29, 3, Fit::contain, true},  {300, 200, 3, Fit::cover, true},
    };
    const Rgb background{3, 130, 250};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                     std::to_string(c.channels) + " fit " + std::to_string(int(c.fit)) +
                     (c.turned ? " turned" : ""));
        const DecodedImage image = draw(c.width, c.height, c.channels, [&](int x, int y) {
            std::vector<unsigned char> p;
            for (int k = 0; k < c.channels; ++k) {
                p.push_back(noise(x, y, k));
            }
            return p;
        });
        // The picture as the panel should see it, turned here by coordinates.
        const int W = c.turned ? c.height : c.width, H = c.turned ? c.width : c.height;
        const auto source = [&](int x, int y) {
            const int sx = c.turned ? y : x, sy = c.turned ? c.height - 1 - x : y;
            const unsigned char* p =
                image.pixels.get() + (std::size_t(sy) * c.width + std::size_t(sx)) * c.channels;
            if (c.channels <= 2) {
                return std::array<double, 3>{double(p[0]), double(p[0]), double(p[0])};
            }
            if (c.channels == 4) {
                return std::array<double, 3>{double((p[0] * p[3] + 127) / 255),
                                             double((p[1] * p[3] + 127) / 255),
                                             double((p[2] * p[3] + 127) / 255)};
            }
            return std::array<double, 3>{double(p[0]), double(p[1]), double(p[2])};
        };
        // The box and window from the definitions of the fits.
        double s_across = 240.0 / W, s_down = 320.0 / H;
        int bw = 240, bh = 320, bx = 0, by = 0;
        double wx0 = 0, wy0 = 0, ww = W, wh = H;
        if (c.fit == Fit::contain) {
            const double s = std::min(s_across, s_down);
            bw = std::max(1, int(std::lround(W * s)));
            bh = std::max(1, int(std::lround(H * s)));
            bx = (240 - bw) / 2;
            by = (320 - bh) / 2;
        } else if (c.fit == Fit::cover) {
            const double s = std::max(s_across, s_down);
            ww = 240 / s;
            wh = 320 / s;
            wx0 = (W - ww) / 2;
            wy0 = (H - wh) / 2;
        }

        const PictureView view = oriented(view_of(image), {false, c.turned ? 1 : 0});
        ASSERT_EQ(view.width, W);
        const ScaledFrame scaled = resample_area(view, lay_out(W, H, c.fit), background);
        int wrong = 0;
        for (int py = 0; py < panel_height && wrong < 5; ++py) {
            for (int px = 0; px < panel_width && wrong < 5; ++px) {
                const Rgb got = scaled_at(scaled, px, py);
                const int i = px - bx, j = py - by;
                if (i < 0 || j < 0 || i >= bw || j >= bh) {
                    if (!(got == background)) {
                        ADD_FAILURE() << "not background at " << px << "," << py;
                        ++wrong;
                    }
                    continue;
                }
                const double x0 = wx0 + i * ww / bw, x1 = wx0 + (i + 1) * ww / bw;
                const double y0 = wy0 + j * wh / bh, y1 = wy0 + (j + 1) * wh / bh;
                std::array<double, 3> sum{};
                for (int sy = int(std::floor(y0)); sy < std::ceil(y1) && sy < H; ++sy) {
                    const double oy = std::min(y1, sy + 1.0) - std::max(y0, double(sy));
                    for (int sx = int(std::floor(x0)); sx < std::ceil(x1) && sx < W; ++sx) {
                        const double ox = std::min(x1, sx + 1.0) - std::max(x0, double(sx));
                        const auto v = source(sx, sy);
                        for (int k = 0; k < 3; ++k) {
                            sum[std::size_t(k)] += v[std::size_t(k)] * ox * oy;
                        }
                    }
                }
                const double area = (x1 - x0) * (y1 - y0);
                const unsigned char g[3] = {got.r, got.g, got.b};
                for (int k = 0; k < 3; ++k) {
                    const double mean = sum[std::size_t(k)] / area;
                    if (std::abs(g[k] - mean) > 0.5 + 1e-6) {
                        ADD_FAILURE() << "at " << px << "," << py << " channel " << k << ": "
                                      << int(g[k]) << " for a mean of " << mean;
                        ++wrong;
                    }
                }
            }
        }
    }
}

namespace {

// Mean over the panel of |8 x 8 block mean of what the panel shows - that of the picture|,
// per channel value.
double blurred_error(const ScaledFrame& ideal, const PanelFrame& frame)
{
    double total = 0;
    int count = 0;
    for (int by = 0; by < panel_height; by += 8) {
        for (int bx = 0; bx < panel_width; bx += 8) {
            double want[3] = {}, got[3] = {};
            for (int y = by; y < by + 8; ++y) {
                for (int x = bx; x < bx + 8; ++x) {
                    const Rgb a = scaled_at(ideal, x, y), b = shown(frame, x, y);
                    want[0] += a.r, want[1] += a.g, want[2] += a.b;
                    got[0] += b.r, got[1] += b.g, got[2] += b.b;
                }
            }
            for (int k = 0; k < 3; ++k) {
                total += std::abs(want[k] - got[k]) / 64;
                ++count;
            }
        }
    }
    return total / count;
}

}  // namespace

// On a slow gradient RGB565 bands; dithering must bring the blurred picture close to the
// blurred ideal, while colours the panel shows exactly, and the background around a contain
// box, stay exact.
TEST(Picture, DitheringFollowsTheGradientAndKeepsExactColours)
{
    // Left quarter: a flat colour the panel shows exactly (codes 16, 32, 2); then gradients
    // that each cross only a few RGB565 levels.
    const Rgb exact{132, 130, 16};
    const DecodedImage image = draw(panel_width, panel_height, 3, [&](int x, int y) {
        if (x < 60) {
            return std::vector<unsigned char>{exact.r, exact.g, exact.b};
        }
        return std::vector<unsigned char>{static_cast<unsigned char>(40 + (x - 60) * 30 / 179),
                                          static_cast<unsigned char>(100 + y * 20 / 319),
                                          static_cast<unsigned char>(200 - (x + y) * 25 / 558)};
    });
    const ScaledFrame ideal = scale_to_panel(image);
    const double plain = blurred_error(ideal, pack_rgb565(ideal));
    ASSERT_GT(plain, 1.0);
    for (const Dither dither : {Dither::ordered, Dither::diffusion}) {
        SCOPED_TRACE(dither == Dither::ordered ? "ordered" : "diffusion");
        PictureSettings settings;
        settings.dither = dither;
        const PanelFrame frame = make_panel_frame(image, settings);
        EXPECT_LE(blurred_error(ideal, frame), 0.4 * plain) << "undithered: " << plain;
        for (int y = 0; y < panel_height; ++y) {
            for (int x = 0; x < 60; ++x) {
                ASSERT_EQ(shown(frame, x, y), exact) << x << "," << y;
            }
        }

        // On noise, every channel value the panel shows exactly is sent exactly, whatever
        // error its neighbours pass on.
        const DecodedImage noisy = draw(panel_width, panel_height, 3, [&](int x, int y) {
            return std::vector<unsigned char>{noise(x, y, 3), noise(x, y, 4), noise(x, y, 5)};
        });
        const PanelFrame noisy_frame = make_panel_frame(noisy, settings);
        int exact_channels = 0;
        for (int y = 0; y < panel_height; ++y) {
            for (int x = 0; x < panel_width; ++x) {
                const std::size_t at = (std::size_t(y) * panel_width + std::size_t(x)) * 3;
                const Rgb got = shown(noisy_frame, x, y);
                const unsigned char values[3] = {noisy.pixels[at], noisy.pixels[at + 1],
                                                 noisy.pixels[at + 2]};
                const unsigned char shown_values[3] = {got.r, got.g, got.b};
                for (int k = 0; k < 3; ++k) {
                    const int bits = k == 1 ? 6 : 5;
                    const int code = values[k] >> (8 - bits);
                    const int level = code << (8 - bits) | code >> (2 * bits - 8);
                    if (level == values[k]) {
                        ++exact_channels;
                        ASSERT_EQ(shown_values[k], values[k]) << x << "," << y << " channel " << k;
                    }
                }
            }
        }
        EXPECT_GT(exact_channels, 10000);

        // Around a contain box, the background as plain packing gives it, noise-free.
        settings.fit = Fit::contain;
        settings.background = {0x12, 0x34, 0x56};
        const DecodedImage wide = draw(240, 100, 3, [&](int x, int y) {
            return std::vector<unsigned char>{noise(x, y, 0), noise(x, y, 1), noise(x, y, 2)};
        });
        const PanelFrame boxed = make_panel_frame(wide, settings);
        ScaledFrame background_only(scaled_frame_size);
        fill_with(background_only.data(), background_only.size(), settings.background);
        const PanelFrame background_packed = pack_rgb565(background_only);
        for (int y : {0, 109, 210, 319}) {  // the box is rows 110 to 209
            for (int x = 0; x < panel_width; ++x) {
                const std::size_t at = (std::size_t(y) * panel_width + std::size_t(x)) * 2;
                ASSERT_EQ(boxed[at], background_packed[at]) << x << "," << y;
                ASSERT_EQ(boxed[at + 1], background_packed[at + 1]) << x << "," << y;
            }
        }
    }
}

namespace {

struct JpegLoad {
    bool ok = false;
    DecodedImage image;
};

JpegLoad load_jpeg_bytes(const Bytes& file, const LoadRequest& base)
{
    LoadRequest request = base;
    request.path = "photo.jpg";
    request.bytes = file;
    request.in_memory = true;
    JpegLoad result;
    result.ok = load_jpeg_image_with(request, result.image);
    return result;
}

Bytes small_jpeg(int width, int height)
{
    return encode_jpeg({width, height, JpegColour::ycc, gradient_samples(width, height, 3)});
}

}  // namespace

// The orientation tag as cameras write it, read with libexif; anything wrong with it is 1.
TEST(JpegLoader, ReadsTheExifOrientationWhenAsked)
{
    struct Case {
        const char* name;
        Bytes segment;  // put after SOI; empty: none
        bool asked;
        int orientation;
    };
    const auto exif = [](ExifOrientation e) { return exif_segment(e); };
    const Bytes xmp = {0xFF, 0xE1, 0, 12, 'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.'};
    Bytes cut = exif({6});
    cut.erase(cut.end() - 10, cut.end());
    cut[2] = 0;
    cut[3] = static_cast<unsigned char>(cut.size() - 2);
    std::vector<Case> cases = {
        {"no segment", {}, true, 1},
        {"not asked", exif({6}), false, 1},
        {"9 is out of range", exif({9}), true, 1},
        {"0 is out of range", exif({0}), true, 1},
        {"a LONG instead of a SHORT", exif({6, true, 4}), true, 1},
        {"two values", exif({6, true, 3, 2}), true, 1},
        {"an XMP segment", xmp, true, 1},
        {"IFD cut off", cut, true, 1},
    };
    for (int value = 1; value <= 8; ++value) {
        cases.push_back({"big-endian", exif({value, true}), true, value});
        cases.push_back({"little-endian", exif({value, false}), true, value});
    }
    const Bytes plain = small_jpeg(16, 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.orientation));
        LoadRequest request;
        request.read_orientation = c.asked;
        const JpegLoad got =
            load_jpeg_bytes(c.segment.empty() ? plain : with_segment(plain, c.segment), request);
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.image.orientation, c.orientation);
        EXPECT_EQ(got.image.width, 16);
    }
}

// With area resampling the loader decodes at the smallest DCT scale that still leaves at least
// 3.1 times the box in both directions, after orientation; pixel for pixel what libjpeg gives at
// that scale.
TEST(JpegLoader, AreaResamplingDecodesAtAReducedScale)
{
    struct Case {
        const char* name;
        Fit fit;
        Resample resample;
        int exif_orientation;  // 0: no segment
        unsigned scale;        // in eighths
    };
    const Case cases[] = {
        // box 240 x 180, so at least 744 x 558: 4/8 gives 800 x 600, 3/8 600 x 450
        {"contain", Fit::contain, Resample::area, 0, 4},
        // box 240 x 320, so at least 744 x 992: 7/8 gives 1400 x 1050, 6/8 1200 x 900
        {"stretch", Fit::stretch, Resample::area, 0, 7},
        {"cover", Fit::cover, Resample::area, 0, 7},
        // turned upright 1200 x 1600: 5/8 gives 750 x 1000, 4/8 600 x 800
        {"stretch, exif 6", Fit::stretch, Resample::area, 6, 5},
        {"nearest never reduces", Fit::contain, Resample::nearest, 0, 8},
    };
    const Bytes plain = small_jpeg(1600, 1200);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = c.exif_orientation == 0
                               ? plain
                               : with_segment(plain, exif_segment({c.exif_orientation}));
        PictureSettings settings;
        settings.exif = true;
        settings.fit = c.fit;
        settings.resample = c.resample;
        LoadRequest request;
        ask_loader_for(settings, request);
        const JpegLoad got = load_jpeg_bytes(file, request);
        ASSERT_TRUE(got.ok);
        const DecodedImage want = decode_jpeg_reference(file, c.scale);
        ASSERT_EQ(got.image.width, want.width);
        ASSERT_EQ(got.image.height, want.height);
        const std::size_t size = std::size_t(want.width) * want.height * 3;
        EXPECT_TRUE(std::equal(want.pixels.get(), want.pixels.get() + size,
                               got.image.pixels.get()));
    }
    EXPECT_EQ(decode_jpeg_reference(plain, 4).width, 800);
}

// The reduced decode costs --photo no quality: against a Lanczos downscale of the full decode,
// the box from the reduced decode scores at most 0.5 dB below the box from the full decode, on
// grainy photo-like pictures (bench/reduced_decode measures every scale and more sizes).
TEST(JpegLoader, AReducedDecodeLosesAtMostHalfADecibel)
{
    struct Case {
        int width, height;
        int scale;  // the decode's M/8 by the rule: at least 3.1 times the 240 x 160 box
    };
    // 1152 x 768 at 5/8 would be exactly 3 times the box, which lost 0.6 dB.
    for (const Case c : {Case{1152, 768, 6}, Case{1504, 1002, 4}, Case{2032, 1354, 3}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const Bytes samples = grainy_photo(c.width, c.height, 20);
        const Bytes file = encode_jpeg({c.width, c.height, JpegColour::ycc, samples});
        PictureSettings photo;
        photo.fit = Fit::contain;
        photo.resample = Resample::area;
        LoadRequest request;
        ask_loader_for(photo, request);
        const JpegLoad reduced = load_jpeg_bytes(file, request);
        const JpegLoad full = load_jpeg_bytes(file, LoadRequest{});
        ASSERT_TRUE(reduced.ok && full.ok);
        ASSERT_EQ(reduced.image.scale_eighths, c.scale);

        const Layout layout = lay_out(c.width, c.height, Fit::contain);
        const int box_width = layout.across.box_length, box_height = layout.down.box_length;
        const auto box_of = [&](const DecodedImage& image) {
            const ScaledFrame scaled = scale_picture(image, photo).scaled;
            Bytes box;
            for (int j = 0; j < box_height; ++j) {
                const auto row = scaled.begin() + (std::ptrdiff_t(layout.down.box_start + j) *
                                                       panel_width +
                                                   layout.across.box_start) * 3;
                box.insert(box.end(), row, row + box_width * 3);
            }
            return box;
        };
        const std::vector<double> reference = lanczos_downscale(
            Bytes(full.image.pixels.get(),
                  full.image.pixels.get() + std::size_t(c.width) * c.height * 3),
            c.width, c.height, box_width, box_height);
        const double full_db = psnr(reference, box_of(full.image));
        const double reduced_db = psnr(reference, box_of(reduced.image));
        EXPECT_GT(full_db, 35);  // the yardstick itself
        EXPECT_GE(reduced_db, full_db - 0.5) << full_db;
    }
}
