// The picture options end to end: the built panelshow on the virtual panel, with options.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <png.h>

#include "display/report_protocol.h"
#include "frame/picture.h"
#include "support/jpeg_fixtures.h"
#include "support/panel_run.h"
#include "support/png_fixtures.h"

namespace {

const std::string prompt = "Press any key to continue . . . \n";

bool near(Rgb a, Rgb b, int tolerance)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

std::string describe(Rgb c)
{
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

// The run greeted the display before anything else and ended as a plain run does.
void expect_ordinary_run(const PanelRun& run)
{
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "\n" + prompt);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.errors().empty());
    ASSERT_GE(run.calls.size(), 3u);
    EXPECT_EQ(run.calls[0].call, "init");
    EXPECT_EQ(run.calls[1].call, "open");
    ASSERT_EQ(run.calls[2].call, "write");
    EXPECT_EQ(run.calls[2].bytes[1], command_hello);
    EXPECT_EQ(run.writes().size(), reports_per_run);
}

}  // namespace

// Each option reaches the pipeline: the frame sent is the one the pipeline makes from what
// the loader delivers for the settings the options stand for (the pipeline's own tests pin
// what that frame is).
TEST(PictureOptionsRun, EachOptionShapesTheFrameSent)
{
    const std::string dir = scratch_dir("picture-options");
    // A landscape PNG whose left third is clear, so that the background shows through it.
    const std::string png = dir + "/landscape.png";
    PngFixture rgba{90, 60, PNG_COLOR_TYPE_RGBA, 8, false, {}, {}, {}};
    for (int y = 0; y < 60; ++y) {
        for (int x = 0; x < 90; ++x) {
            rgba.samples.insert(rgba.samples.end(),
                                {static_cast<unsigned char>(x * 2), static_cast<unsigned char>(y * 4),
                                 static_cast<unsigned char>(x + y),
                                 static_cast<unsigned char>(x < 30 ? 0 : 255)});
        }
    }
    write_png(png, rgba);
    // A JPEG large enough for a reduced decode, turned by its EXIF orientation.
    const std::string jpeg = dir + "/photo.jpg";
    write_file(jpeg, with_segment(encode_jpeg({800, 600, JpegColour::ycc,
                                               gradient_samples(800, 600, 3)}),
                                  exif_segment({6})));

    const auto settings = [](auto change) {
        PictureSettings s;
        change(s);
        return s;
    };
    struct Case {
        std::vector<std::string> options;
        std::string file;
        PictureSettings picture;
    };
    const PictureSettings photo = settings([](PictureSettings& s) {
        s.exif = true;
        s.icc = true;
        s.fit = Fit::contain;
        s.resample = Resample::area;
        s.dither = Dither::diffusion;
    });
    const Case cases[] = {
        {{"--fit", "contain"}, png, settings([](PictureSettings& s) { s.fit = Fit::contain; })},
        {{"--fit", "cover"}, png, settings([](PictureSettings& s) { s.fit = Fit::cover; })},
        {{"--fit", "stretch"}, png, PictureSettings{}},
        {{"--rotate", "90"}, png, settings([](PictureSettings& s) { s.rotation = 90; })},
        {{"--rotate", "270"}, png, settings([](PictureSettings& s) { s.rotation = 270; })},
        {{"--rotate", "auto"}, png, settings([](PictureSettings& s) { s.rotate_auto = true; })},
        {{"--resample", "area"}, png, settings([](PictureSettings& s) { s.resample = Resample::area; })},
        {{"--dither", "ordered"}, png, settings([](PictureSettings& s) { s.dither = Dither::ordered; })},
        {{"--dither", "diffusion"}, png,
         settings([](PictureSettings& s) { s.dither = Dither::diffusion; })},
        {{"--background", "ff8000"}, png,
         settings([](PictureSettings& s) { s.background = {255, 128, 0}; })},
        {{"--fit", "contain", "--background", "#0080FF"}, png, settings([](PictureSettings& s) {
             s.fit = Fit::contain;
             s.background = {0, 128, 255};
         })},
        {{"--exif"}, jpeg, settings([](PictureSettings& s) { s.exif = true; })},
        {{"--photo"}, jpeg, photo},
        {{"--photo"}, png, photo},
        {{"--photo", "--fit", "cover", "--dither", "none"}, jpeg, settings([&](PictureSettings& s) {
             s = photo;
             s.fit = Fit::cover;
             s.dither = Dither::none;
         })},
        {{"--fit", "cover", "--photo"}, jpeg, photo},
        {{"--resample", "area", "--fit", "contain"}, jpeg, settings([](PictureSettings& s) {
             s.resample = Resample::area;
             s.fit = Fit::contain;
         })},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const auto& o : c.options) {
            name += o + " ";
        }
        SCOPED_TRACE(name + c.file);
        std::vector<std::string> args = c.options;
        args.push_back(c.file);
        const PanelRun run = run_on_panel(args);
        expect_ordinary_run(run);

        LoadRequest request;
        request.path = c.file.c_str();
        ask_loader_for(c.picture, request);
        DecodedImage image;
        const bool png_file = c.file == png;
        ASSERT_TRUE(png_file ? load_png_image_with(request, image)
                             : load_jpeg_image_with(request, image));
        EXPECT_EQ(frame_from_writes(run.writes()), make_panel_frame(image, c.picture));
    }

    // And the background shows where it should: through the clear third of the picture...
    const PanelRun through = run_on_panel({"--background", "ff8000", png});
    EXPECT_EQ(shown_on_panel(frame_from_writes(through.writes()), 10, 160), (Rgb{255, 130, 0}));
    // ...and around a contain box, which for 90 x 60 is 240 x 160 from row 80.
    const PanelRun around = run_on_panel({"--fit", "contain", "--background", "0080ff", png});
    const Bytes frame = frame_from_writes(around.writes());
    for (const int y : {0, 79, 240, 319}) {
        for (int x = 0; x < panel_width; x += 7) {
            ASSERT_EQ(shown_on_panel(frame, x, y), (Rgb{0, 130, 255})) << x << "," << y;
        }
    }
    EXPECT_EQ(shown_on_panel(frame, 200, 80), shown_on_panel(frame, 200, 81));
    EXPECT_NE(shown_on_panel(frame, 200, 80), (Rgb{0, 130, 255}));
}

// Where the turns and the crop put the picture, read off the panel itself: a landscape picture
// of four coloured quadrants between two yellow stripes (its outer quarters).
TEST(PictureOptionsRun, TurnsAndCoverPutTheQuadrantsWhereTheyBelong)
{
    constexpr int width = 60, height = 40;
    const Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255},
        yellow{255, 255, 0};
    Bytes rgb;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb p = x < 15 || x >= 45 ? yellow
                          : y < 20          ? (x < 30 ? red : green)
                                            : (x < 30 ? blue : white);
            rgb.insert(rgb.end(), {p.r, p.g, p.b});
        }
    }
    const std::string file = scratch_dir("picture-turns") + "/quadrants.png";
    write_rgb_png(file, width, height, rgb);

    struct Case {
        std::vector<std::string> options;
        Rgb top_left, top_right, bottom_left, bottom_right;
    };
    const Case cases[] = {
        {{"--rotate", "0"}, red, green, blue, white},
        {{"--rotate", "90"}, blue, red, white, green},
        {{"--rotate", "180"}, white, blue, green, red},
        {{"--rotate", "270"}, green, white, red, blue},
        {{"--rotate", "auto"}, blue, red, white, green},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[1]);
        std::vector<std::string> args = c.options;
        args.push_back(file);
        const PanelRun run = run_on_panel(args);
        expect_ordinary_run(run);
        const Bytes frame = frame_from_writes(run.writes());
        // Stretched over the panel, the quadrants' middles are 30 panel pixels inside the
        // stripes: across them when the picture stands as it is, down it when it is turned.
        const bool turned = c.options[1] != "0" && c.options[1] != "180";
        const int left = turned ? 60 : 90, right = turned ? 180 : 150;
        const int top = turned ? 120 : 80, bottom = turned ? 200 : 240;
        EXPECT_EQ(shown_on_panel(frame, left, top), c.top_left);
        EXPECT_EQ(shown_on_panel(frame, right, top), c.top_right);
        EXPECT_EQ(shown_on_panel(frame, left, bottom), c.bottom_left);
        EXPECT_EQ(shown_on_panel(frame, right, bottom), c.bottom_right);
        EXPECT_EQ(shown_on_panel(frame, turned ? 120 : 0, turned ? 0 : 160), yellow);
    }

    // Cover fills the panel's height and crops the width to its middle 30 columns: the yellow
    // stripes are cut away, and the quadrants reach the panel's edges.
    const PanelRun cover = run_on_panel({"--fit", "cover", file});
    expect_ordinary_run(cover);
    const Bytes frame = frame_from_writes(cover.writes());
    EXPECT_EQ(shown_on_panel(frame, 0, 0), red);
    EXPECT_EQ(shown_on_panel(frame, 239, 0), green);
    EXPECT_EQ(shown_on_panel(frame, 0, 319), blue);
    EXPECT_EQ(shown_on_panel(frame, 239, 319), white);
    EXPECT_EQ(shown_on_panel(frame, 119, 100), red);
    EXPECT_EQ(shown_on_panel(frame, 120, 100), green);
}

// A JPEG decoded at a reduced scale for area resampling keeps the contain box of its full
// size: 1000 x 1542 is a 208 x 320 box from column 16, though the 6/8 decode is 750 x 1157,
// whose own box would be 207 wide.
TEST(PictureOptionsRun, AReducedDecodeKeepsTheFullPicturesContainBox)
{
    const std::string file = scratch_dir("picture-reduced-box") + "/tall.jpg";
    Bytes samples;
    for (int i = 0; i < 1000 * 1542; ++i) {
        samples.insert(samples.end(), {40, 160, 80});
    }
    write_file(file, encode_jpeg({1000, 1542, JpegColour::ycc, samples}));
    const Rgb magenta{255, 0, 255};
    for (const char* resample : {"nearest", "area"}) {
        SCOPED_TRACE(resample);
        const PanelRun run = run_on_panel(
            {"--fit", "contain", "--resample", resample, "--background", "ff00ff", file});
        expect_ordinary_run(run);
        const Bytes frame = frame_from_writes(run.writes());
        for (const int y : {0, 160, 319}) {
            EXPECT_EQ(shown_on_panel(frame, 15, y), magenta) << y;
            EXPECT_TRUE(near(shown_on_panel(frame, 16, y), {40, 160, 80}, 12)) << y;
            EXPECT_TRUE(near(shown_on_panel(frame, 223, y), {40, 160, 80}, 12)) << y;
            EXPECT_EQ(shown_on_panel(frame, 224, y), magenta) << y;
        }
    }
}

// Eight JPEGs of the same upright picture, stored as a camera held each way stores it and
// tagged with the orientation that says so: with --exif every one shows upright.
TEST(PictureOptionsRun, EveryExifOrientationShowsUpright)
{
    // Upright: 48 x 32, red top left, green top right, blue bottom left, white bottom right.
    constexpr int width = 48, height = 32;
    const Rgb colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    const auto upright = [&](int x, int y) {
        return colours[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
    };
    // Which upright pixel stored row r, column c holds, as the EXIF standard defines each
    // value by what the stored 0th row and 0th column are.
    const auto stored_pixel = [&](int orientation, int r, int c) {
        switch (orientation) {
        case 2: return upright(width - 1 - c, r);               // top, right
        case 3: return upright(width - 1 - c, height - 1 - r);  // bottom, right
        case 4: return upright(c, height - 1 - r);              // bottom, left
        case 5: return upright(r, c);                           // left, top
        case 6: return upright(width - 1 - r, c);               // right, top
        case 7: return upright(width - 1 - r, height - 1 - c);  // right, bottom
        case 8: return upright(r, height - 1 - c);              // left, bottom
        default: return upright(c, r);                          // top, left
        }
    };
    const std::string dir = scratch_dir("picture-exif");
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        const bool sideways = orientation >= 5;
        const int stored_width = sideways ? height : width;
        const int stored_height = sideways ? width : height;
        Bytes samples;
        for (int r = 0; r < stored_height; ++r) {
            for (int c = 0; c < stored_width; ++c) {
                const Rgb p = stored_pixel(orientation, r, c);
                samples.insert(samples.end(), {p.r, p.g, p.b});
            }
        }
        const std::string path = dir + "/orientation-" + std::to_string(orientation) + ".jpg";
        write_file(path, with_segment(encode_jpeg({stored_width, stored_height, JpegColour::ycc,
                                                   samples, 95}),
                                      exif_segment({orientation, orientation % 2 == 0})));

        const PanelRun run = run_on_panel({"--exif", "--fit", "contain", path});
        expect_ordinary_run(run);
        const Bytes frame = frame_from_writes(run.writes());
        // Upright, 48 x 32 is a 240 x 160 box from row 80, each quadrant 120 x 80.
        for (int q = 0; q < 4; ++q) {
            const int x = q % 2 == 0 ? 60 : 180, y = q < 2 ? 120 : 200;
            EXPECT_TRUE(near(shown_on_panel(frame, x, y), colours[q], 40))
                << "quadrant " << q << ": " << describe(shown_on_panel(frame, x, y));
        }
        EXPECT_EQ(shown_on_panel(frame, 120, 79), (Rgb{0, 0, 0}));
        EXPECT_EQ(shown_on_panel(frame, 120, 240), (Rgb{0, 0, 0}));

        // Without --exif the stored picture shows as it is: sideways ones in a tall box.
        const PanelRun plain = run_on_panel({"--fit", "contain", path});
        const Bytes stored = frame_from_writes(plain.writes());
        EXPECT_EQ(shown_on_panel(stored, 120, 79) == (Rgb{0, 0, 0}), !sideways);
        // Its first stored pixel's quadrant: 240 x 160 from row 80, or 213 x 320 from column 13.
        const Rgb corner = shown_on_panel(stored, sideways ? 73 : 60, sideways ? 110 : 120);
        EXPECT_TRUE(near(corner, stored_pixel(orientation, 0, 0), 40)) << describe(corner);
    }
}

// A bad option or value: one line naming it, the pointer to --help, status 2, and the display
// never touched (the virtual panel logs not even hid_init).
TEST(PictureOptionsRun, BadValuesEndBeforeTheDisplayIsTouched)
{
    const std::string file = scratch_dir("picture-bad") + "/photo.png";
    write_rgb_png(file, 2, 2, Bytes(12, 100));
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"--fit", "fill", file}, "invalid value 'fill' for --fit (expected stretch, contain or cover)"},
        {{"--fit=", file}, "invalid value '' for --fit (expected stretch, contain or cover)"},
        {{"--rotate", "45", file}, "invalid value '45' for --rotate (expected 0, 90, 180, 270 or auto)"},
        {{"--rotate", "-90", file}, "invalid value '-90' for --rotate (expected 0, 90, 180, 270 or auto)"},
        {{"--resample", "lanczos", file}, "invalid value 'lanczos' for --resample (expected nearest or area)"},
        {{"--dither", "yes", file}, "invalid value 'yes' for --dither (expected none, ordered or diffusion)"},
        {{"--background", "fff", file}, "invalid value 'fff' for --background (expected RRGGBB in hex)"},
        {{"--background", "12345g", file}, "invalid value '12345g' for --background (expected RRGGBB in hex)"},
        {{"--background", "1234567", file}, "invalid value '1234567' for --background (expected RRGGBB in hex)"},
        {{"--photo", "--dither", "Ordered", file}, "invalid value 'Ordered' for --dither (expected none, ordered or diffusion)"},
        {{file, "--fit"}, "option '--fit' requires an argument"},
        {{"--exif=yes", file}, "option '--exif' doesn't allow an argument"},
        {{"--photos", file}, "unrecognized option '--photos'"},
        {{"--fit", "cover"}, "missing FILE"},
        {{"--photo", file, file}, "extra operand '" + file + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const PanelRun run = run_on_panel(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "panelshow: " + c.line +
                               "\nTry 'panelshow --help' for more information.\n");
        EXPECT_TRUE(run.calls.empty()) << run.calls.front().call;
    }
}

// The README's side-by-side picture is what our own photo and the built panelshow give.
TEST(PictureOptionsRun, TheCommittedPhotoSheetIsTheOneOurCodeDraws)
{
    const std::string drawn = scratch_dir("photo-sheet") + "/sheet.png";
    ASSERT_EQ(std::system((std::string(MAKE_PHOTO_SHEET) + " " + BUILD_DIR + " " + drawn).c_str()),
              0);
    DecodedImage committed, fresh;
    ASSERT_TRUE(load_png_image(PHOTO_SHEET_PNG, committed.pixels, committed.width,
                               committed.height, committed.channels));
    ASSERT_TRUE(load_png_image(drawn.c_str(), fresh.pixels, fresh.width, fresh.height,
                               fresh.channels));
    ASSERT_EQ(committed.width, fresh.width);
    ASSERT_EQ(committed.height, fresh.height);
    const std::size_t size = std::size_t(fresh.width) * fresh.height * 3;
    EXPECT_TRUE(std::equal(committed.pixels.get(), committed.pixels.get() + size,
                           fresh.pixels.get()));
}

// The README's example photo is what our tool draws, and carries what the examples show: a
// landscape stored on its side with EXIF orientation 6, small enough to keep in the repository.
TEST(PictureOptionsRun, TheCommittedExamplePhotoIsTheOneOurToolDraws)
{
    const std::string drawn = scratch_dir("example-photo") + "/photo.jpg";
    ASSERT_EQ(std::system((std::string(MAKE_EXAMPLE_PHOTO) + " " + drawn).c_str()), 0);
    const Bytes committed = read_file(EXAMPLE_PHOTO_JPG);
    EXPECT_EQ(committed, read_file(drawn));
    EXPECT_LT(committed.size(), 60u * 1024);
    LoadRequest request;
    request.path = EXAMPLE_PHOTO_JPG;
    request.read_orientation = true;
    DecodedImage image;
    ASSERT_TRUE(load_jpeg_image_with(request, image));
    EXPECT_EQ(image.orientation, 6);
    EXPECT_LT(image.width, image.height);
}
