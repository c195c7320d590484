// PNG through libpng's simplified API: every colour type, bit depth and interlacing comes out
// as 8-bit RGB.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <png.h>

#include "loaders/loader.h"

bool load_png_image(const char* path, PixelBlock& pixels, int& width, int& height, int& channels)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;

    if (png_image_begin_read_from_file(&image, path) == 0) {
        std::fprintf(stderr, "pngdecode: error: %s\n", image.message);
        return false;
    }
    image.format = PNG_FORMAT_RGB;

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
            std::fprintf(stderr, "pngdecode: error: image too large (%u x %u)\n",
                         static_cast<unsigned>(image.width), static_cast<unsigned>(image.height));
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
