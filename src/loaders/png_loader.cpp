// PNG through libpng's simplified API: every colour type, bit depth and interlacing comes out
// as 8-bit RGB.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <memory>

#include <png.h>
#include <sys/stat.h>

#include "loaders/loader.h"

namespace {

// What libpng says of a file that ends before its data does.
constexpr char ends_early_text[] = "Read Error";

using FileHandle = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

std::uint32_t big_endian_32(const unsigned char* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// libpng allocates and clears a whole tEXt, zTXt, iTXt, sPLT, pCAL or sCAL chunk before it
// reads a byte of it: 60 bytes that declare a 1.7 GB text chunk cost 1.7 GB of memory and
// seconds of clearing, and only then does the read fail. A chunk that runs past the end of the
// file can never be read, so such a file is found here, from the chunk heads alone. Only the
// chunks before the image data matter: from the first IDAT on, the simplified reader streams
// IDAT and stops when the picture is complete.
bool chunk_before_image_runs_past_end(const char* path)
{
    const FileHandle file(std::fopen(path, "rb"), std::fclose);
    struct stat status;
    if (!file || fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;  // libpng says why
    }
    const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
    unsigned char head[8];
    if (std::fread(head, 1, sizeof head, file.get()) != sizeof head ||
        png_sig_cmp(head, 0, sizeof head) != 0) {
        return false;  // not a PNG: libpng's message says so
    }
    constexpr std::uint32_t longest_chunk = 0x7FFFFFFF;  // longer is libpng's own error
    for (std::uint64_t at = sizeof head; at + sizeof head <= size;) {
        if (std::fseek(file.get(), static_cast<long>(at), SEEK_SET) != 0 ||
            std::fread(head, 1, sizeof head, file.get()) != sizeof head) {
            return false;
        }
        const std::uint32_t length = big_endian_32(head);
        if (length > longest_chunk || std::memcmp(head + 4, "IDAT", 4) == 0 ||
            std::memcmp(head + 4, "IEND", 4) == 0) {
            return false;
        }
        const std::uint64_t chunk_end = at + sizeof head + length + 4;  // data, then the CRC
        if (chunk_end > size) {
            return true;
        }
        at = chunk_end;
    }
    return false;
}

void report_too_large(const png_image& image)
{
    std::fprintf(stderr, "pngdecode: error: image too large (%u x %u)\n",
                 static_cast<unsigned>(image.width), static_cast<unsigned>(image.height));
}

}  // namespace

bool load_png_image(const char* path, PixelBlock& pixels, int& width, int& height, int& channels)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;

    if (chunk_before_image_runs_past_end(path)) {
        std::fprintf(stderr, "pngdecode: error: %s\n", ends_early_text);
        return false;
    }
    if (png_image_begin_read_from_file(&image, path) == 0) {
        std::fprintf(stderr, "pngdecode: error: %s\n", image.message);
        return false;
    }
    image.format = PNG_FORMAT_RGB;
    // Without this libpng takes 16-bit samples of a file that names no colour space as linear
    // light, and 0x8080 shows as 186 where every viewer shows 128. A gAMA or sRGB chunk still
    // decides for the files that carry one.
    image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;

    if (picture_too_large(image.width, image.height)) {
        report_too_large(image);
        png_image_free(&image);
        return false;
    }

    // libpng's own PNG_IMAGE_SIZE is 32-bit and wraps, so the size is formed here.
    // Zeroed: pixels that are not fully opaque are composed onto what the block holds, black.
    std::size_t size = 0;
    PixelBlock block;
    if (pixel_block_size(image.width, image.height, 3, size)) {
        block = allocate_zeroed_pixel_block(size);
    }
    if (!block) {
        if (image.message[0] != '\0') {
            std::fprintf(stderr, "pngdecode: error: %s\n", image.message);
        } else {
            report_too_large(image);
        }
        png_image_free(&image);
        return false;
    }

    if (png_image_finish_read(&image, nullptr, block.get(), 0, nullptr) == 0) {
        std::fprintf(stderr, "pngdecode: error: %s\n", image.message);
        return false;
    }

    pixels = std::move(block);
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    channels = 3;
    return true;
}
