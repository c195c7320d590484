// Draws a synthetic landscape photo and shows it on the virtual panel under five option sets,
// side by side, for the README: docs/photo-options-on-panel.png.
//   make-photo-sheet BUILD_DIR OUT.png
// BUILD_DIR holds panelshow and the virtual-panel launcher. The photo (1200 x 800, a JPEG
// written through libjpeg) has what goes wrong on the panel without options: a round sun that
// stretching squeezes, a smooth sky that bands in RGB565, and fine ripples and fence posts that
// nearest sampling aliases.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "colour_mix.h"

namespace {

// Computes a landscape pixel by pixel, writes it as a temporary JPEG, runs panelshow on it once
// per option set and pastes the resulting panel pictures into one PNG. Colours stay doubles until
// they are rounded to bytes for the JPEG. The runs go one after another through the shell and
// share one snapshot path, so each picture has to be read and copied before the next run starts. A
// run that fails or leaves no picture of panel size ends the program before the sheet is written.
constexpr int photo_width = 1200;
constexpr int photo_height = 800;
constexpr int panel_width = 240;
constexpr int panel_height = 320;
constexpr int gap = 16;

// Repeatable noise from 0 to 1 inclusive: unsigned products wrap, and the low 16 bits are scaled,
// so a pixel gets the same grain in every run.
double hash(int x, int y)
{
    unsigned v = unsigned(x) * 374761393u + unsigned(y) * 668265263u;
    v = (v ^ (v >> 13)) * 1274126177u;
    return double((v ^ (v >> 16)) & 0xFFFF) / 65535.0;
}

// Blends from blue at row 0 to a warm tone at row 448. Below that the blend runs past its end
// colour, as t is not clamped. y must not be negative, since a fractional power of it would be
// NaN.
Colour sky(double y)
{
    return mix({38, 86, 168}, {236, 204, 172}, std::pow(y / (0.56 * photo_height), 1.6));
}

// Tests run from the foreground back, and the first match wins. The waves keep far_ridge within
// rows 334 to 418 and near_ridge within 431 to 529, so both stay above the shore at 592 and the
// division by shore - near_ridge never meets zero.
Colour pixel(int x, int y)
{
    const double shore = 0.74 * photo_height;
    const double far_ridge = 0.47 * photo_height + 28 * std::sin(x * 0.007) + 14 * std::sin(x * 0.023 + 1);
    const double near_ridge = 0.60 * photo_height - 40 * std::sin(x * 0.004 + 2) + 9 * std::sin(x * 0.05);
    const double sun_x = 0.70 * photo_width, sun_y = 0.27 * photo_height, sun_r = 0.075 * photo_height;

    if (y >= shore) {
        // The lake mirrors the sky, broken by ripples two to three pixels apart.
        const double ripple = 0.5 + 0.5 * std::sin(y * 2.6 + 3 * std::sin(x * 0.02));
        // Lower rows show higher sky: row 592 takes sky(288) and row 799 takes sky(81), so the
        // argument stays positive.
        Colour c = mix(sky(photo_height - y + 0.1 * photo_height), {20, 50, 90}, 0.45);
        c = mix(c, {230, 235, 240}, 0.35 * ripple);
        // Fence posts along the shore: one pixel wide, every 13 pixels.
        if (y < shore + 90 && x % 13 == 0) {
            c = {55, 38, 28};
        }
        return c;
    }
    if (y >= near_ridge) {
        const double grain = hash(x, y) * 0.25 + 0.1 * std::sin(x * 0.9) * std::sin(y * 0.7);
        return mix({40, 92, 48}, {96, 130, 60}, grain + 0.3 * (y - near_ridge) / (shore - near_ridge));
    }
    if (y >= far_ridge) {
        return mix({98, 116, 150}, sky(y), 0.35);
    }
    const double d = std::hypot(x - sun_x, y - sun_y);
    if (d < sun_r + 1.5) {
        // Softens the sun's rim over two pixels: with a radius of 60, d = 59.5 is all sun, 60.5
        // half sky and 61.5 all sky.
        return mix({255, 244, 214}, sky(y), std::max(0.0, d - sun_r + 0.5) / 2);
    }
    return sky(y);
}

// Clamps before the cast, as a value outside 0 to 255 would wrap to an unrelated shade.
unsigned char byte(double v)
{
    return static_cast<unsigned char>(std::lround(std::fmin(255, std::fmax(0, v))));
}

// False means the file could not be opened or closed; on its own errors libjpeg's standard handler
// exits the process.
bool write_jpeg(const std::string& path)
{
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, out);
    info.image_width = photo_width;
    info.image_height = photo_height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first; they also reset the quality,
    // which therefore follows.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 92, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(std::size_t(photo_width) * 3);
    for (int y = 0; y < photo_height; ++y) {
        for (int x = 0; x < photo_width; ++x) {
            const Colour c = pixel(x, y);
            row[std::size_t(x) * 3] = byte(c.r);
            row[std::size_t(x) * 3 + 1] = byte(c.g);
            row[std::size_t(x) * 3 + 2] = byte(c.b);
        }
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::fclose(out) == 0;
}

// Accepts only a picture of exactly panel size, because the caller copies rows by fixed offsets.
bool read_png(const std::string& path, std::vector<unsigned char>& rgb)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return false;
    }
    image.format = PNG_FORMAT_RGB;
    if (image.width != panel_width || image.height != panel_height) {
        // Releases what the begin call allocated; on the other path the finish call does so.
        png_image_free(&image);
        return false;
    }
    // The size depends on the format, so this follows setting it: 240 x 320 x 3 = 230400 bytes.
    rgb.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) != 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BUILD_DIR OUT.png\n", argv[0]);
        return 2;
    }
    const std::string build = argv[1], out = argv[2];
    const std::string photo = out + ".landscape.jpg";
    if (!write_jpeg(photo)) {
        std::fprintf(stderr, "cannot write %s\n", photo.c_str());
        return 1;
    }

    // Pasted into the command unquoted, so the shell splits them into arguments. The caption's
    // backslash and n reach panelshow as two characters.
    const char* const option_sets[] = {
        "", "--fit contain", "--photo", "--photo --rotate auto",
        "--photo --background blur --caption 'Evening at the bay\\n14 July 2021'"};
    // Must equal the number of option sets. The sheet is then 5 x 240 + 4 x 16 = 1264 pixels wide.
    constexpr int count = 5;
    const int sheet_width = count * panel_width + (count - 1) * gap;
    // Starts all white, which is what remains visible in the gaps.
    std::vector<unsigned char> sheet(std::size_t(sheet_width) * panel_height * 3, 255);
    for (int k = 0; k < count; ++k) {
        const std::string snapshot = out + ".panel.png";
        // Removes any leftover first, so an old picture cannot pass for this run's.
        std::remove(snapshot.c_str());
        const std::string command = "VIRTUAL_PANEL_SNAPSHOT='" + snapshot + "' '" + build +
                                    "/virtual-panel' '" + build + "/panelshow' " +
                                    option_sets[k] + " '" + photo + "' </dev/null >/dev/null";
        std::vector<unsigned char> shown;
        if (std::system(command.c_str()) != 0 || !read_png(snapshot, shown)) {
            std::fprintf(stderr, "no panel picture from: %s\n", command.c_str());
            return 1;
        }
        std::remove(snapshot.c_str());
        for (int y = 0; y < panel_height; ++y) {
            // Copies one panel row to column k * 256 of the sheet, so k = 2 starts at pixel 512.
            std::copy(shown.begin() + std::ptrdiff_t(y) * panel_width * 3,
                      shown.begin() + std::ptrdiff_t(y + 1) * panel_width * 3,
                      sheet.begin() + (std::ptrdiff_t(y) * sheet_width + k * (panel_width + gap)) * 3);
        }
    }
    // Every run reads the photo, so it goes only after the last one.
    std::remove(photo.c_str());

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(sheet_width);
    image.height = panel_height;
    image.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&image, out.c_str(), 0, sheet.data(), 0, nullptr)) {
        std::fprintf(stderr, "cannot write %s: %s\n", out.c_str(), image.message);
        return 1;
    }
    return 0;
}
