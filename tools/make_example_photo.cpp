// Draws examples/photo.jpg, a photo to try panelshow's photo options on: a landscape at dusk
// (hills, a lake, a sun low in the sky, a red boat), 720 x 480 as seen, stored as a camera held
// upright on its side stores it (480 x 720, EXIF orientation 6: turn a quarter clockwise to
// view) with the date it was taken (EXIF DateTimeOriginal), as a camera writes both.
//   make-example-photo OUT.jpg

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "colour_mix.h"

namespace {

constexpr int seen_width = 720;
constexpr int seen_height = 480;
constexpr char date_taken[] = "2024:06:21 21:14:07";

double hash(int x, int y)
{
    unsigned v = unsigned(x) * 2246822519u + unsigned(y) * 3266489917u;
    v = (v ^ (v >> 15)) * 668265263u;
    return double((v ^ (v >> 13)) & 0xFFFF) / 65535.0;
}

Colour sky(double y)
{
    return mix({52, 70, 140}, {250, 180, 120}, std::pow(std::fmin(1, y / (0.58 * seen_height)), 1.4));
}

// The landscape as seen, at (x, y) from its top left.
Colour seen(int x, int y)
{
    const double h = seen_height;
    const double shore = 0.70 * h;
    const double far_hills = 0.50 * h + 22 * std::sin(x * 0.011) + 9 * std::sin(x * 0.037 + 2);
    const double near_hills = 0.60 * h - 30 * std::sin(x * 0.006 + 1) + 6 * std::sin(x * 0.05);
    const double sun_x = 0.30 * seen_width, sun_y = 0.42 * h, sun_r = 0.06 * h;
    // A red boat with a white sail on the lake.
    const double boat_x = 0.68 * seen_width, boat_y = 0.80 * h;
    if (y >= boat_y - 6 && y < boat_y && std::fabs(x - boat_x) < 26 - (y - boat_y + 6) * 2) {
        return {190, 30, 35};
    }
    if (y >= boat_y - 40 && y < boat_y - 6 && x >= boat_x && x < boat_x + (y - boat_y + 40) * 0.6) {
        return {245, 242, 232};
    }
    if (y >= shore) {
        // The lake mirrors the sky, with ripples and the sun's path on the water.
        const double ripple = 0.5 + 0.5 * std::sin(y * 1.3 + 2 * std::sin(x * 0.03));
        Colour c = mix(sky(2 * shore - y), {24, 44, 80}, 0.5);
        const double glitter = std::exp(-std::pow((x - sun_x) / 30.0, 2)) * ripple;
        return mix(mix(c, {210, 200, 190}, 0.2 * ripple), {255, 220, 160}, 0.6 * glitter);
    }
    if (y >= near_hills) {
        const double grain = 0.2 * hash(x, y) + 0.1 * std::sin(x * 0.7) * std::sin(y * 0.5);
        return mix({34, 70, 40}, {90, 110, 52}, grain + 0.4 * (y - near_hills) / (shore - near_hills));
    }
    if (y >= far_hills) {
        return mix({88, 92, 130}, sky(y), 0.3);
    }
    const double d = std::hypot(x - sun_x, y - sun_y);
    if (d < sun_r + 1.5) {
        return mix({255, 238, 200}, sky(y), std::fmax(0.0, d - sun_r + 0.5) / 2);
    }
    return mix(sky(y), {255, 210, 150}, 0.35 * std::exp(-d / 60));
}

unsigned char byte(double v)
{
    return static_cast<unsigned char>(std::lround(std::fmin(255, std::fmax(0, v))));
}

void put_16(std::vector<unsigned char>& out, unsigned v)
{
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v & 0xFF));
}

void put_32(std::vector<unsigned char>& out, unsigned v)
{
    put_16(out, v >> 16);
    put_16(out, v & 0xFFFF);
}

// The APP1 segment's data: "Exif\0\0", then a big-endian TIFF block whose IFD 0 holds the
// orientation and a pointer to the Exif IFD, which holds DateTimeOriginal.
std::vector<unsigned char> exif_block()
{
    std::vector<unsigned char> out = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42};
    const unsigned ifd0 = 8, exif_ifd = ifd0 + 2 + 2 * 12 + 4, date = exif_ifd + 2 + 12 + 4;
    put_32(out, ifd0);
    put_16(out, 2);
    put_16(out, 0x0112);  // Orientation, SHORT, 1: 6
    put_16(out, 3);
    put_32(out, 1);
    put_16(out, 6);
    put_16(out, 0);
    put_16(out, 0x8769);  // the Exif IFD, LONG, 1
    put_16(out, 4);
    put_32(out, 1);
    put_32(out, exif_ifd);
    put_32(out, 0);
    put_16(out, 1);
    put_16(out, 0x9003);  // DateTimeOriginal, ASCII, 20 with its 0
    put_16(out, 2);
    put_32(out, sizeof date_taken);
    put_32(out, date);
    put_32(out, 0);
    out.insert(out.end(), date_taken, date_taken + sizeof date_taken);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-example-photo OUT.jpg\n");
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, out);
    // Stored turned a quarter anticlockwise: stored pixel (x, y) is seen at
    // (seen_width - 1 - y, x) once turned a quarter clockwise.
    info.image_width = seen_height;
    info.image_height = seen_width;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 80, TRUE);
    jpeg_start_compress(&info, TRUE);
    const std::vector<unsigned char> exif = exif_block();
    jpeg_write_marker(&info, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
    std::vector<unsigned char> row(std::size_t(seen_height) * 3);
    for (int y = 0; y < seen_width; ++y) {
        for (int x = 0; x < seen_height; ++x) {
            const Colour c = seen(seen_width - 1 - y, x);
            row[std::size_t(x) * 3] = byte(c.r);
            row[std::size_t(x) * 3 + 1] = byte(c.g);
            row[std::size_t(x) * 3 + 2] = byte(c.b);
        }
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::fclose(out) == 0 ? 0 : 1;
}
