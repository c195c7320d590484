#pragma once
// The form every image loader shares: a path in, a decoded picture out.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

struct FreeDeleter {
    void operator()(unsigned char* block) const noexcept { std::free(block); }
};

// One block of width * height * channels bytes, rows from the top, nothing between rows.
// Loaders allocate it with malloc or calloc; whoever holds the PixelBlock releases it.
using PixelBlock = std::unique_ptr<unsigned char[], FreeDeleter>;

// width * height * channels, formed without wrap-around; false when it does not fit in size_t.
inline bool pixel_block_size(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                             std::size_t& size)
{
    std::size_t pixels_in_block = 0;
    return !__builtin_mul_overflow(width, height, &pixels_in_block) &&
           !__builtin_mul_overflow(pixels_in_block, channels, &size);
}

// The most pixels a picture may have, 16384 x 16384, in every loader. A few hundred bytes can
// declare 65500 x 65500 pixels, and a panel of 240 x 320 gains nothing from more than this; a
// picture past it is refused from its declared size, before anything is allocated or decoded.
inline constexpr std::uint64_t max_picture_pixels = std::uint64_t{1} << 28;

inline bool picture_too_large(std::uint64_t width, std::uint64_t height)
{
    std::uint64_t pixels = 0;
    return __builtin_mul_overflow(width, height, &pixels) || pixels > max_picture_pixels;
}

// For loaders that write every byte themselves. Empty when the block cannot be had.
inline PixelBlock allocate_pixel_block(std::size_t size)
{
    return PixelBlock(static_cast<unsigned char*>(std::malloc(size)));
}

// Every byte 0 (black); calloc hands out fresh pages without touching them again.
inline PixelBlock allocate_zeroed_pixel_block(std::size_t size)
{
    return PixelBlock(static_cast<unsigned char*>(std::calloc(size, 1)));
}

struct DecodedImage {
    PixelBlock pixels;
    int width = 0;     // pixels, at least 1
    int height = 0;    // pixels, at least 1
    int channels = 0;  // bytes a pixel: 3 RGB; JPEG may give 1 grey, 4 CMYK, or its own count
};

// On true the four out-parameters hold the picture; on false none of them was written
// and the loader has printed its own message on standard error.
using LoaderFunction = bool (*)(const char* path, PixelBlock& pixels, int& width, int& height,
                                int& channels);

bool load_gif_image(const char* path, PixelBlock& pixels, int& width, int& height, int& channels);
bool load_jpeg_image(const char* path, PixelBlock& pixels, int& width, int& height, int& channels);
bool load_png_image(const char* path, PixelBlock& pixels, int& width, int& height, int& channels);
