// The WebP loader on any bytes: stills, alpha, animations and the extended format's chunks.

#include <cstdint>

#include <webp/decode.h>

#include "frame/picture.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The canvas size the file declares, as the loader reads it first.
    int width = 0, height = 0;
    if (WebPGetInfo(data, size, &width, &height) &&
        std::uint64_t(width) * std::uint64_t(height) > declared_pixel_cap) {
        return 0;
    }
    load_and_check(load_webp_image, {data, size}, 3);

    // As the picture options read it: the EXIF chunk's orientation through libexif, libwebp's
    // scaled decode, then every stage of the picture pipeline. The last byte picks the fit,
    // the dithering, the background and --rotate auto.
    unsigned pick = 0;
    PictureSettings settings = photo_settings_picked_by({data, size}, pick);
    settings.background = {static_cast<unsigned char>(pick), 0x80, 0xFF};
    LoadRequest request = request_from_memory("fuzz.webp", {data, size}, settings);
    request.refuse_incomplete = pick / 18 % 2 == 1;
    DecodedImage image;
    if (load_webp_image_with(request, image)) {
        FUZZ_CHECK(image.pixels && image.width >= 1 && image.height >= 1 && image.channels == 3);
        FUZZ_CHECK(image.orientation >= 1 && image.orientation <= 8);
        FUZZ_CHECK(make_panel_frame(image, settings).size() == panel_frame_size);
    }
    return 0;
}
