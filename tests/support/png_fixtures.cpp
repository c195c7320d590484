/*
 * Builds PNG bytes in memory through libpng, and can save them or patch the size in a finished
 * file. encode_png puts the chunks the fixture asks for on the info struct, writes them, then
 * hands over the rows, while libpng passes its output piece by piece to append, which grows the
 * returned buffer. with_png_size edits finished bytes and recomputes the checksum with zlib.
 * write_rgb_png goes straight to a file through libpng's simplified API.
 */
#include "support/png_fixtures.h"

#include <cstring>
#include <stdexcept>

#include <png.h>
#include <zlib.h>

namespace {

void append(png_structp png, png_bytep data, png_size_t length)
{
    // The io pointer is the Bytes that encode_png registered with png_set_write_fn, so it must
    // outlive the writing.
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

int samples_per_pixel(int colour_type)
{
    switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
        return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    case PNG_COLOR_TYPE_RGB:
        return 3;
    default:
        return 4;
    }
}

}  // namespace

Bytes encode_png(const PngFixture& f)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // A libpng error in the calls below jumps back here with a non-zero value, which becomes an
    // exception.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng could not write the fixture");
    }
    png_set_write_fn(png, &out, append, nullptr);
    png_set_IHDR(png, info, f.width, f.height, f.bit_depth, f.colour_type,
                 f.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!f.palette.empty()) {
        // Three bytes make one entry, so a trailing partial triple is dropped: 7 bytes give 2
        // colours.
        std::vector<png_color> colours(f.palette.size() / 3);
        for (std::size_t i = 0; i < colours.size(); ++i) {
            colours[i] = {f.palette[3 * i], f.palette[3 * i + 1], f.palette[3 * i + 2]};
        }
        png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
    }
    if (!f.trns.empty()) {
        png_set_tRNS(png, info, f.trns.data(), static_cast<int>(f.trns.size()), nullptr);
    }
    if (f.gamma > 0) {
        png_set_gAMA(png, info, f.gamma);
    }
    if (f.srgb) {
        png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    }
    if (!f.icc_profile.empty()) {
        png_set_iCCP(png, info, "profile", PNG_COMPRESSION_TYPE_BASE, f.icc_profile.data(),
                     static_cast<png_uint_32>(f.icc_profile.size()));
    }
    if (f.chrm.size() == 8) {
        png_set_cHRM(png, info, f.chrm[0], f.chrm[1], f.chrm[2], f.chrm[3], f.chrm[4], f.chrm[5],
                     f.chrm[6], f.chrm[7]);
    }
    // This writes the chunks that precede the image data, so they must all be set by now.
    png_write_info(png, info);
    if (f.bit_depth < 8) {
        png_set_packing(png);
    }
    const std::size_t bytes_per_sample = f.bit_depth == 16 ? 2 : 1;
    // Counts bytes as given to libpng, before packing: 3 pixels of 16-bit RGB take 3 * 3 * 2 = 18,
    // and 10 one-bit grey pixels take 10. samples must hold height times this.
    const std::size_t row_bytes =
        std::size_t(f.width) * samples_per_pixel(f.colour_type) * bytes_per_sample;
    // libpng reads the rows it is given; it does not write to them.
    Bytes rows = f.samples;
    std::vector<png_bytep> row_pointers(f.height);
    for (int y = 0; y < f.height; ++y) {
        row_pointers[y] = rows.data() + y * row_bytes;
    }
    // Takes full-size rows even for Adam7; libpng makes the passes itself.
    png_write_image(png, row_pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

void write_png(const std::string& path, const PngFixture& fixture)
{
    write_file(path, encode_png(fixture));
}

Bytes with_png_size(Bytes file, std::uint32_t width, std::uint32_t height)
{
    // The signature, then IHDR: length, type, width, height, ..., CRC over type and data.
    constexpr std::size_t type_at = 12, width_at = 16, crc_at = 29;
    if (file.size() < crc_at + 4 || std::memcmp(file.data() + type_at, "IHDR", 4) != 0) {
        throw std::invalid_argument("not a PNG starting with IHDR");
    }
    // Big-endian, as PNG stores integers: 300 becomes 00 00 01 2c.
    const auto put_32 = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            file[at + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
        }
    };
    put_32(width_at, width);
    put_32(width_at + 4, height);
    // Must follow both size writes, because the sum covers them: 4 type bytes and 13 data bytes,
    // 17 in all.
    put_32(crc_at, static_cast<std::uint32_t>(
                       crc32(0, file.data() + type_at, static_cast<uInt>(crc_at - type_at))));
    return file;
}

void write_rgb_png(const std::string& path, int width, int height, const Bytes& rgb)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    // A row stride of 0 means tightly packed rows, width * 3 bytes each.
    if (png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) == 0) {
        throw std::runtime_error(std::string("cannot write ") + path + ": " + image.message);
    }
}
