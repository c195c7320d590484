// The GIF loader on any bytes.

#include <algorithm>
#include <cstdint>

#include "fuzz_support.h"

namespace {

unsigned little_endian_16(const std::uint8_t* p)
{
    return unsigned{p[0]} | unsigned{p[1]} << 8;
}

// The picture the loader would make: the logical screen and the extent of every frame found
// by walking the records as giflib does. Where the walk cannot go on, what it found so far.
std::uint64_t declared_pixels(const std::uint8_t* data, std::size_t size)
{
    if (size < 13) {
        return 0;
    }
    std::uint64_t width = little_endian_16(data + 6), height = little_endian_16(data + 8);
    const auto table_size = [](std::uint8_t flags) {
        return (flags & 0x80) != 0 ? std::size_t{3} << ((flags & 0x07) + 1) : 0;
    };
    const auto skip_blocks = [&](std::size_t at) {
        while (at < size && data[at] != 0) {
            at += 1 + std::size_t{data[at]};
        }
        return at + 1;
    };
    std::size_t at = 13 + table_size(data[10]);
    while (at < size) {
        if (data[at] == 0x21) {  // extension: label, then blocks
            at = skip_blocks(at + 2);
        } else if (data[at] == 0x2C && at + 10 <= size) {  // image: descriptor, table, code size, blocks
            const std::uint8_t* d = data + at + 1;
            width = std::max<std::uint64_t>(width, little_endian_16(d) + little_endian_16(d + 4));
            height = std::max<std::uint64_t>(height, little_endian_16(d + 2) + little_endian_16(d + 6));
            at = skip_blocks(at + 10 + table_size(d[8]) + 1);
        } else {
            break;
        }
    }
    return width * height;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (declared_pixels(data, size) > declared_pixel_cap) {
        return 0;
    }
    load_and_check(load_gif_image, {data, size}, 3);
    return 0;
}
