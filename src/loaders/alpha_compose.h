#pragma once
// Alpha composed onto the background in linear light, as libpng's simplified reader composes a
// PNG's: the HEIF and WebP loaders share it.

#include <cstdint>

#include "loaders/loader.h"

// `width` pixels of RGBA (premultiplied or not) onto the background, into RGB. Opaque and clear
// pixels are taken whole. `rgb` may be `rgba` itself: each pixel's three bytes land at or before
// its four, after they are read.
void compose_row(const unsigned char* rgba, unsigned char* rgb, int width, bool premultiplied,
                 Rgb background);

// One pixel of straight RGBA (or BGRA) composed onto the background as compose_row composes it,
// for a resampler that reads a program's pixels where they lie.
struct ComposedPixel {
    const std::uint16_t* to_linear;
    const unsigned char* from_linear;
    unsigned char under[3];
    int red;   // 0 for RGBA, 2 for BGRA
    int blue;  // the other end
    Rgb operator()(const unsigned char* p) const
    {
        const unsigned alpha = p[3];
        if (alpha == 255) {
            return {p[red], p[1], p[blue]};
        }
        if (alpha == 0) {
            return {under[0], under[1], under[2]};
        }
        return {mix(p[red], under[0], alpha), mix(p[1], under[1], alpha),
                mix(p[blue], under[2], alpha)};
    }
    unsigned char mix(unsigned value, unsigned under_value, unsigned alpha) const
    {
        const std::uint32_t linear = (std::uint32_t{to_linear[value]} * alpha +
                                      std::uint32_t{to_linear[under_value]} * (255 - alpha) + 127) /
                                     255;
        return from_linear[linear];
    }
};

ComposedPixel composed_pixel(Rgb background, bool blue_first);
