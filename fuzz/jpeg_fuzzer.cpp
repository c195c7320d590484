// The JPEG loader on any bytes.

#include <algorithm>
#include <cstdint>

#include "frame/picture.h"
#include "fuzz_support.h"

namespace {

// The largest width * height any frame header in the data declares. Looked for everywhere, not
// only where libjpeg would find it: skipping a few extra inputs costs nothing.
std::uint64_t declared_pixels(const std::uint8_t* data, std::size_t size)
{
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i + 9 <= size; ++i) {
        const std::uint8_t marker = data[i + 1];
        const bool frame_header = data[i] == 0xFF && marker >= 0xC0 && marker <= 0xCF &&
                                  marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame_header) {
            const std::uint64_t height = std::uint64_t{data[i + 5]} << 8 | data[i + 6];
            const std::uint64_t width = std::uint64_t{data[i + 7]} << 8 | data[i + 8];
            largest = std::max(largest, width * height);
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
    // libjpeg delivers up to 10 components unconverted.
    load_and_check(load_jpeg_image, {data, size}, 10);

    // As the picture options read it: the EXIF orientation through libexif, the ICC profile
    // from the APP2 segments (or Exif's Adobe RGB), a reduced DCT scale, then every stage of the
    // picture pipeline, the profile through littleCMS. The last byte picks the fit and the
    // dithering.
    unsigned pick = 0;
    PictureSettings settings = photo_settings_picked_by({data, size}, pick);
    const LoadRequest request = request_from_memory("fuzz.jpg", {data, size}, settings);
    DecodedImage image;
    if (load_jpeg_image_with(request, image)) {
        FUZZ_CHECK(image.pixels && image.width >= 1 && image.height >= 1);
        FUZZ_CHECK(image.orientation >= 1 && image.orientation <= 8);
        FUZZ_CHECK(image.colour.icc.size() <= max_colour_profile_bytes);
        FUZZ_CHECK(make_panel_frame(image, settings).size() == panel_frame_size);
    }
    return 0;
}
