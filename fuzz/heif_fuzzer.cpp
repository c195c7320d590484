// The HEIF and AVIF loader on any bytes.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "frame/picture.h"
#include "fuzz_support.h"

namespace {

std::uint32_t big_endian_32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The largest width * height any ispe box in the data declares, looked for everywhere: the
// primary image, its tiles and its thumbnails each have one.
std::uint64_t declared_pixels(const std::uint8_t* data, std::size_t size)
{
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i + 16 <= size; ++i) {
        if (std::memcmp(data + i, "ispe", 4) == 0) {
            largest = std::max(largest, std::uint64_t{big_endian_32(data + i + 8)} *
                                            big_endian_32(data + i + 12));
        }
    }
    return largest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (declared_pixels(data, size) > declared_pixel_cap) {
        return 0;
    }
    load_and_check(load_heif_image, {data, size}, 3);

    // As the picture options read it, from memory: alpha onto a background, the colr box's
    // profile or nclx, then every stage of the picture pipeline, the colours through littleCMS.
    // The last byte picks the fit, the dithering, the background, and whether a small box lets any thumbnail of 8 x 8 or more stand in for the picture.
    unsigned pick = 0;
    PictureSettings settings = photo_settings_picked_by({data, size}, pick);
    if (pick / 18 % 2 == 1) {
        settings.background = {255, 128, 7};
    }
    LoadRequest request = request_from_memory("fuzz.heic", {data, size}, settings);
    if (pick / 36 % 2 == 1) {
        request.size_is_enough = [](int width, int height, int, int, int) {
            return width >= 8 && height >= 8;
        };
    }
    DecodedImage image;
    if (load_heif_image_with(request, image)) {
        FUZZ_CHECK(image.pixels && image.width >= 1 && image.height >= 1);
        FUZZ_CHECK(image.channels == 3 && image.orientation == 1);
        FUZZ_CHECK(image.colour.icc.size() <= max_colour_profile_bytes);
        FUZZ_CHECK(make_panel_frame(image, settings).size() == panel_frame_size);
    }
    return 0;
}
