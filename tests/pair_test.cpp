// --pair: which pictures share a frame (the rule as a table, and the worker's bytes), each half
// laid out as its picture alone in 240 x 160, and whole shows on the virtual panel, whose frames
// are checked against the pictures' own pixels.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "caption_text.h"
#include "frame/pair.h"
#include "frame/picture.h"
#include "live/pairing.h"
#include "support/live_run.h"
#include "support/photo_like.h"
#include "support/png_fixtures.h"

namespace {

constexpr int half_height = panel_height / 2;
constexpr std::size_t half_bytes = std::size_t{panel_width} * half_height * 2;

std::vector<PairShape> shapes_of(const std::string& letters)
{
    std::vector<PairShape> shapes;
    for (const char letter : letters) {
        shapes.push_back(letter == 'L' ? PairShape::half : PairShape::alone);
    }
    return shapes;
}

DecodedImage picture_of(const Bytes& rgb, int width, int height)
{
    DecodedImage image;
    image.width = width;
    image.height = height;
    image.channels = 3;
    image.pixels = allocate_pixel_block(rgb.size());
    std::copy(rgb.begin(), rgb.end(), image.pixels.get());
    return image;
}

// RGB pixels as the panel takes them, with no dithering.
Bytes packed(const Bytes& rgb)
{
    Bytes out(rgb.size() / 3 * 2);
    pack_rgb565_pixels(rgb.data(), int(rgb.size() / 3), out.data());
    return out;
}

// A portrait picture turned clockwise, as --rotate 90 turns it: a landscape one.
Bytes turned_clockwise(const Bytes& rgb, int width, int height)
{
    Bytes turned;
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < height; ++x) {
            const std::size_t at = (std::size_t(height - 1 - x) * width + y) * 3;
            turned.insert(turned.end(), rgb.begin() + long(at), rgb.begin() + long(at) + 3);
        }
    }
    return turned;
}

Bytes top_of(const Bytes& frame)
{
    return {frame.begin(), frame.begin() + long(half_bytes)};
}

Bytes bottom_of(const Bytes& frame)
{
    return {frame.begin() + long(half_bytes), frame.end()};
}

Bytes png_of(const Bytes& rgb, int width, int height)
{
    return encode_png({width, height, 2, 8, false, rgb});
}

}  // namespace

TEST(PairRule, FramesOfAPass)
{
    // L: of the halves' orientation; P: of the panel's own.
    struct Case {
        std::string order;
        std::vector<std::pair<long, long>> frames;
    };
    const Case cases[] = {
        {"", {}},
        {"L", {{0, -1}}},
        {"P", {{0, -1}}},
        {"LL", {{0, 1}}},
        {"LLL", {{0, 1}, {2, -1}}},                      // a lone one at the end
        {"LPL", {{0, 2}, {1, -1}}},                      // the one between comes after
        {"LPPL", {{0, 3}, {1, -1}, {2, -1}}},            // within reach
        {"LPPPL", {{0, -1}, {1, -1}, {2, -1}, {3, -1}, {4, -1}}},  // beyond it
        {"PLLP", {{0, -1}, {1, 2}, {3, -1}}},
        {"LPLPL", {{0, 2}, {1, -1}, {3, -1}, {4, -1}}},
        {"LLPLL", {{0, 1}, {2, -1}, {3, 4}}},
        {"PPP", {{0, -1}, {1, -1}, {2, -1}}},
    };
    for (const Case& c : cases) {
        const std::vector<PairShape> order = shapes_of(c.order);
        EXPECT_EQ(frames_of_pass(order), c.frames) << c.order;
    }
}

TEST(PairRule, TheWorkersBytes)
{
    const PairRequest request{"fields", {{"/p/a b.png", 3, ""}, {"/p/c:1;2", 4, "x"}}};
    PairRequest back;
    ASSERT_TRUE(unpack_pair_request(pack_pair_request(request), back));
    EXPECT_EQ(back.listed, "fields");
    ASSERT_EQ(back.candidates.size(), 2u);
    EXPECT_EQ(back.candidates[1].path, "/p/c:1;2");
    EXPECT_EQ(back.candidates[1].index, 4);
    EXPECT_EQ(back.candidates[1].listed, "x");
    for (const std::string bad : {"", "6:fields", "0:9;", "0:1;9:x", "0:0;x", "a:0;"}) {
        EXPECT_FALSE(unpack_pair_request(bad, back)) << bad;
    }

    const PairAnswer answer{{PairShape::half, PairShape::alone, PairShape::half}, 1};
    PairAnswer found;
    ASSERT_TRUE(unpack_pair_answer(pack_pair_answer(answer), found));
    EXPECT_EQ(found.second, 1);
    EXPECT_EQ(found.shapes, answer.shapes);
    for (const std::string bad : {"", "1", "9;h", "1;hz"}) {
        EXPECT_FALSE(unpack_pair_answer(bad, found)) << bad;
    }
}

TEST(PairFrame, LayoutWithinAHalf)
{
    const PanelArea bottom{0, half_height, panel_width, half_height};
    struct Case {
        Fit fit;
        int width, height;
        int box_x, box_width, box_y, box_height;
        double window_x, window_width;
    };
    const Case cases[] = {
        {Fit::stretch, 300, 100, 0, 240, 160, 160, 0, 300},
        {Fit::contain, 300, 100, 0, 240, 200, 80, 0, 300},   // 240 x 80, in the middle of the half
        {Fit::contain, 100, 100, 40, 160, 160, 160, 0, 100},
        {Fit::cover, 300, 100, 0, 240, 160, 160, 75, 150},   // 150 of the 300 columns, centred
    };
    for (const Case& c : cases) {
        const Layout layout = lay_out(c.width, c.height, c.fit, bottom);
        EXPECT_EQ(layout.across.box_start, c.box_x) << c.width << "x" << c.height;
        EXPECT_EQ(layout.across.box_length, c.box_width);
        EXPECT_EQ(layout.down.box_start, c.box_y);
        EXPECT_EQ(layout.down.box_length, c.box_height);
        EXPECT_DOUBLE_EQ(layout.across.window_start, c.window_x);
        EXPECT_DOUBLE_EQ(layout.across.window_length, c.window_width);
    }
}

TEST(PairFrame, WhichPicturesFitAHalf)
{
    PictureSettings upright, on_side, exif;
    on_side.rotation = 270;
    exif.exif = true;
    DecodedImage wide = picture_of(Bytes(30 * 20 * 3), 30, 20);
    DecodedImage tall = picture_of(Bytes(20 * 30 * 3), 20, 30);
    DecodedImage square = picture_of(Bytes(20 * 20 * 3), 20, 20);
    EXPECT_TRUE(fits_a_half(wide, upright));
    EXPECT_FALSE(fits_a_half(tall, upright));
    EXPECT_FALSE(fits_a_half(square, upright));
    EXPECT_TRUE(fits_a_half(tall, on_side));
    EXPECT_FALSE(fits_a_half(wide, on_side));
    EXPECT_FALSE(fits_a_half(square, on_side));
    wide.orientation = 6;  // stored lying on its side: a portrait once turned
    EXPECT_FALSE(fits_a_half(wide, exif));
    EXPECT_TRUE(fits_a_half(wide, upright)) << "EXIF is turned only when asked";
}

// A caption is written within its own half: the other half is as it is without one.
TEST(PairFrame, ACaptionStaysInItsHalf)
{
    const Bytes grey(240 * 160 * 3, 120);
    for (const int rotation : {0, 90}) {
        PictureSettings settings;
        settings.rotation = rotation;
        settings.caption.lines = {{{false, CaptionField::date, "x"}}};
        const int width = rotation == 0 ? 240 : 160;
        const DecodedImage first = picture_of(grey, width, 240 * 160 / width);
        const DecodedImage second = picture_of(grey, width, 240 * 160 / width);
        const std::vector<std::string> line = {"A caption long enough to be wrapped at the edge"};
        const Bytes plain = make_pair_frame(first, {}, second, {}, settings);
        for (const bool on_second : {false, true}) {
            const std::span<const std::string> none;
            const Bytes written = make_pair_frame(first, on_second ? none : line, second,
                                                  on_second ? line : none, settings);
            EXPECT_EQ(on_second ? top_of(written) : bottom_of(written),
                      on_second ? top_of(plain) : bottom_of(plain))
                << rotation;
            EXPECT_NE(on_second ? bottom_of(written) : top_of(written),
                      on_second ? bottom_of(plain) : top_of(plain))
                << rotation;
        }
    }
}

// --background blur fills the margins of a half from its own picture, and no further.
TEST(PairFrame, ABackdropStaysInItsHalf)
{
    PictureSettings settings;
    settings.fit = Fit::contain;
    settings.background_blur = true;
    const DecodedImage wide = picture_of(grainy_photo(300, 100, 9), 300, 100);
    const DecodedImage light = picture_of(Bytes(300 * 100 * 3, 200), 300, 100);
    const Bytes frame = make_pair_frame(light, {}, wide, {}, settings);
    const Bytes other = make_pair_frame(picture_of(Bytes(300 * 100 * 3, 40), 300, 100), {}, wide,
                                        {}, settings);
    EXPECT_EQ(bottom_of(frame), bottom_of(other));
    // The first's box is 240 x 80 in the middle of the top half; above it, its backdrop.
    EXPECT_NE(shown_on_panel(frame, 120, 10), Rgb{});
    EXPECT_NE(shown_on_panel(frame, 120, 10), shown_on_panel(other, 120, 10));
    EXPECT_EQ(shown_on_panel(frame, 120, 80), shown_on_panel(frame, 100, 60));
}

// Two landscape pictures stacked, each exactly its own pixels in its half; a portrait one alone
// in between, as the order has it; the picture paired first is passed over when its turn comes.
TEST(PairShow, LandscapesStackedAndAPortraitAlone)
{
    LiveRun show("pair-upright");
    const Bytes a = grainy_photo(240, 160, 1);
    const Bytes b = grainy_photo(240, 320, 2);
    const Bytes c = grainy_photo(240, 160, 3);
    show.put("a.png", png_of(a, 240, 160));
    show.put("b.png", png_of(b, 240, 320));
    show.put("c.png", png_of(c, 240, 160));
    show.start_slideshow({"--pair", "--fit", "contain", "--resample", "area", "--control",
                          show.socket, "--interval", "1h"});
    ASSERT_TRUE(show.shows(1)) << show.said();
    nlohmann::json status = wait_for_status(show.socket);
    EXPECT_EQ(status["path"], show.pictures + "/a.png");
    EXPECT_EQ(status["second_path"], show.pictures + "/c.png");
    Bytes frame = show.frames()[0];
    EXPECT_EQ(top_of(frame), packed(a));
    EXPECT_EQ(bottom_of(frame), packed(c));

    ControlConnection control(show.socket);
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"next", "b.png"}, {"next", "a.png"}, {"previous", "b.png"}, {"previous", "a.png"}};
    for (std::size_t k = 0; k < steps.size(); ++k) {
        EXPECT_EQ(control.ask({steps[k].first})["error"], "success");
        ASSERT_TRUE(show.shows(k + 2)) << show.said();
        status = control.ask({"status"})["data"];
        EXPECT_EQ(status["path"], show.pictures + "/" + steps[k].second) << k;
        const bool pair = steps[k].second == "a.png";
        EXPECT_EQ(status["second_path"], pair ? nlohmann::json(show.pictures + "/c.png")
                                              : nlohmann::json())
            << k;
        frame = show.frames()[k + 1];
        EXPECT_EQ(frame, pair ? show.frames()[0] : packed(b)) << k;
    }
    EXPECT_EQ(show.stop().status, 0);
    EXPECT_EQ(show.said(), "");
}

// On the panel on its side two portraits stand side by side: the viewer's left one is the
// panel's top half once turned; a landscape picture fills the frame alone.
TEST(PairShow, PortraitsSideBySideOnItsSide)
{
    LiveRun show("pair-on-side");
    const Bytes left = grainy_photo(160, 240, 4);
    const Bytes right = grainy_photo(160, 240, 5);
    const Bytes wide = grainy_photo(320, 240, 6);
    show.put("1.png", png_of(left, 160, 240));
    show.put("2.png", png_of(right, 160, 240));
    show.put("3.png", png_of(wide, 320, 240));
    show.start_slideshow({"--pair", "--rotate", "90", "--interval", "0.2"});
    ASSERT_TRUE(show.shows(3)) << show.said();
    const std::vector<Bytes> frames = show.frames();
    EXPECT_EQ(top_of(frames[0]), packed(turned_clockwise(left, 160, 240)));
    EXPECT_EQ(bottom_of(frames[0]), packed(turned_clockwise(right, 160, 240)));
    EXPECT_EQ(frames[1], packed(turned_clockwise(wide, 320, 240)));
    EXPECT_EQ(frames[2], frames[0]);
    EXPECT_EQ(show.stop().status, 0);
}

// Each half's caption is its own picture's, as the frame made here writes it.
TEST(PairShow, EachHalfHasItsCaption)
{
    LiveRun show("pair-captions");
    const Bytes a = grainy_photo(240, 160, 7);
    const Bytes b = grainy_photo(240, 160, 8);
    show.put("a.png", png_of(a, 240, 160));
    show.put("b.png", png_of(b, 240, 160));
    show.start_slideshow({"--pair", "--caption", "{index}/{count} {name}", "--interval", "1h"});
    ASSERT_TRUE(show.shows(1)) << show.said();
    PictureSettings settings;
    std::string error;
    ASSERT_TRUE(parse_caption_template("{index}/{count} {name}", settings.caption.lines, error));
    const std::vector<std::string> first = {"1/2 a.png"};
    const std::vector<std::string> second = {"2/2 b.png"};
    EXPECT_EQ(show.frames()[0], make_pair_frame(picture_of(a, 240, 160), first,
                                                picture_of(b, 240, 160), second, settings));
    EXPECT_EQ(show.stop().status, 0);
}
