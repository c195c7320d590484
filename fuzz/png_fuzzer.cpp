// The PNG loader on any bytes.

#include <cstdint>
#include <cstring>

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
    return 0;
}
