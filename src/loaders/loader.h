#pragma once
// The form every image loader shares: a path in, a decoded picture out.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// A colour as three bytes, red, green, blue.
struct Rgb {
    unsigned char r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Three bytes a pixel, every pixel the same colour.
inline void fill_with(unsigned char* rgb, std::size_t size, Rgb colour)
{
    for (std::size_t i = 0; i + 3 <= size; i += 3) {
        rgb[i] = colour.r;
        rgb[i + 1] = colour.g;
        rgb[i + 2] = colour.b;
    }
}

// A transfer curve in littleCMS's parametric form 4, from the stored value X to light Y, both
// 0 to 1: Y = (aX + b)^g for X >= d, else Y = cX.
struct TransferCurve {
    double g = 1, a = 1, b = 0, c = 0, d = 0;
};

// The colours a picture's RGB numbers stand for, named by chromaticities (x, y) instead of a
// profile.
struct Primaries {
    double white[2], red[2], green[2], blue[2];
    TransferCurve transfer;
};

// Adobe RGB (1998): D65, a pure power of 563/256.
inline constexpr Primaries adobe_rgb_primaries = {
    {0.3127, 0.3290}, {0.64, 0.33}, {0.21, 0.71}, {0.15, 0.06}, {563.0 / 256}};

// The most bytes of an ICC profile a loader hands over: cameras and phones write a few
// kilobytes, the largest printer profiles a few megabytes. A larger one is not read.
inline constexpr std::size_t max_colour_profile_bytes = std::size_t{4} << 20;

// What a picture's numbers mean, as its file says: an embedded ICC profile's bytes, or primaries
// and a transfer when the file names those without a profile. Neither: sRGB, nothing to convert.
struct ColourDescription {
    std::vector<unsigned char> icc;
    std::optional<Primaries> primaries;
    std::string unreadable;  // why a profile the file holds could not be taken out of it
    // The file stores grey pixels, which its loader hands over as RGB (a grey PNG): a grey
    // profile fits them, an RGB one does not.
    bool grey_pixels = false;

    bool empty() const { return icc.empty() && !primaries && unreadable.empty(); }
};

struct DecodedImage {
    PixelBlock pixels;
    int width = 0;     // pixels, at least 1
    int height = 0;    // pixels, at least 1
    int channels = 0;  // bytes a pixel: 3 RGB; JPEG may give 1 grey, 4 CMYK, or its own count
    // How the picture is meant to be turned, as EXIF orientation 1 to 8 (1: as stored). Only a
    // JPEG loader asked to read it sets anything else.
    int orientation = 1;
    // The picture's own size, as stored, when it was decoded at a reduced scale (a JPEG asked
    // with size_is_enough); 0 when width and height are that size.
    int full_width = 0;
    int full_height = 0;
    // The reduced scale, M of libjpeg's M / 8: reduced pixel k holds the full picture's pixels
    // [8k / M, 8(k + 1) / M), so the last one may reach past the full picture's edge.
    int scale_eighths = 8;
    // Filled only for a request with read_colour.
    ColourDescription colour;
    // What the loader has to say, as whole lines for standard error: on failure why, on success
    // the decoder's warnings (mostly nothing). A loader never prints: its caller says these
    // lines where and when it will, or words them its own way.
    std::string said;
};

// One line, printf-style, added to a loader's `said`.
void say(std::string& said, const char* format, ...) __attribute__((format(printf, 2, 3)));

// What a run with options asks of a loader beyond the loader form. A default request, with
// only `path` set, makes each loader behave exactly as its loader form does.
struct LoadRequest {
    const char* path = nullptr;  // what messages name; opened unless `in_memory`
    // The whole file, already read (standard input). Used when in_memory is set.
    std::span<const unsigned char> bytes{};
    bool in_memory = false;
    // Shown under transparent pixels: PNG alpha is composed onto it, and a GIF's transparent
    // index and its canvas outside frame 0 take it.
    Rgb background{};
    // JPEG: read the EXIF orientation into DecodedImage::orientation (1 when there is none,
    // or it cannot be read, or it is out of range).
    bool read_orientation = false;
    // JPEG: when set, decode at libjpeg's reduced DCT scale M / 8 with the smallest M (1 to 8)
    // whose output size this accepts; it is given that size and the full one, as stored, and
    // the orientation found. Unset: full size, as the loader form decodes.
    std::function<bool(int width, int height, int full_width, int full_height, int orientation)>
        size_is_enough;
    // The live modes: a picture its decoder could finish only by filling in what was missing
    // (a file cut short, as one still being written) is refused, with the decoder's warning as
    // the message, so the last good picture stays on show. Unset: shown as far as it goes.
    bool refuse_incomplete = false;
    // JPEG and PNG: hand the picture's colour description over in DecodedImage::colour. A profile
    // larger than max_colour_profile_bytes is left out.
    bool read_colour = false;
};

using ImageLoader = bool (*)(const LoadRequest& request, DecodedImage& image);

// On true `image` holds the picture; on false only `image.said` was written, with the reason.
bool load_gif_image_with(const LoadRequest& request, DecodedImage& image);
bool load_heif_image_with(const LoadRequest& request, DecodedImage& image);
bool load_jpeg_image_with(const LoadRequest& request, DecodedImage& image);
bool load_png_image_with(const LoadRequest& request, DecodedImage& image);
bool load_webp_image_with(const LoadRequest& request, DecodedImage& image);

// The loader form, on a file: a default request for the path.
// On true the four out-parameters hold the picture; on false none of them was written.
// What the loader said is added to `*said` when it is given.
using LoaderFunction = bool (*)(const char* path, PixelBlock& pixels, int& width, int& height,
                                int& channels, std::string* said);

// The loader form over a loader that takes a request.
inline bool load_in_loader_form(ImageLoader load, const char* path, PixelBlock& pixels,
                                int& width, int& height, int& channels, std::string* said)
{
    LoadRequest request;
    request.path = path;
    DecodedImage image;
    const bool loaded = load(request, image);
    if (said != nullptr) {
        *said += image.said;
    }
    if (!loaded) {
        return false;
    }
    pixels = std::move(image.pixels);
    width = image.width;
    height = image.height;
    channels = image.channels;
    return true;
}

bool load_gif_image(const char* path, PixelBlock& pixels, int& width, int& height, int& channels,
                     std::string* said = nullptr);
bool load_heif_image(const char* path, PixelBlock& pixels, int& width, int& height, int& channels,
                     std::string* said = nullptr);
bool load_jpeg_image(const char* path, PixelBlock& pixels, int& width, int& height, int& channels,
                     std::string* said = nullptr);
bool load_png_image(const char* path, PixelBlock& pixels, int& width, int& height, int& channels,
                     std::string* said = nullptr);
bool load_webp_image(const char* path, PixelBlock& pixels, int& width, int& height, int& channels,
                     std::string* said = nullptr);
