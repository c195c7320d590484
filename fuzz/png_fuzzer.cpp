// The PNG loader on any bytes.

#include <cstdint>
#include <cstring>

#include "frame/picture.h"
#include "fuzz_support.h"

namespace {

std::uint32_t big_endian_32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Width * height from the header chunk, which libpng insists comes first.
std::uint64_t declared_pixels(const std::uint8_t* data, std::size_t size)
{
    if (size < 24 || std::memcmp(data + 12, "IHDR", 4) != 0) {
        return 0;
    }
    return std::uint64_t{big_endian_32(data + 16)} * big_endian_32(data + 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (declared_pixels(data, size) > declared_pixel_cap) {
        return 0;
    }
    load_and_check(load_png_image, {data, size}, 3);

    // With --icc: the iCCP, sRGB and cHRM chunks read from the bytes, the profile inflated and
    // then parsed by littleCMS on its way to the frame.
    PictureSettings settings;
    settings.icc = true;
    settings.fit = Fit::contain;
    settings.resample = Resample::area;
    const LoadRequest request = request_from_memory("fuzz.png", {data, size}, settings);
    DecodedImage image;
    if (load_png_image_with(request, image)) {
        FUZZ_CHECK(image.colour.icc.size() <= max_colour_profile_bytes);
        FUZZ_CHECK(make_panel_frame(image, settings).size() == panel_frame_size);
    }
    return 0;
}
