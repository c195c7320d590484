/*
 * Blends rows of RGBA onto a solid background through two lookup tables, built once and shared by
 * both entry points. One table takes an sRGB byte to a 16-bit linear value, the other takes such a
 * value back to a byte. compose_row blends a whole row itself, while composed_pixel hands the
 * table pointers to a functor that blends one pixel per call.
 */
#include "loaders/alpha_compose.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// The 8-bit sRGB curve and its inverse, for composing alpha in linear light as libpng's
// simplified reader does for PNG: a half-covered white on black is 188, not 128.
constexpr int linear_steps = 65535;

struct SrgbTables {
    std::array<std::uint16_t, 256> to_linear{};
    std::vector<unsigned char> from_linear = std::vector<unsigned char>(linear_steps + 1);
};

double srgb_to_linear(double value)
{
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

double linear_to_srgb(double value)
{
    return value <= 0.0031308 ? value * 12.92 : 1.055 * std::pow(value, 1 / 2.4) - 0.055;
}

const SrgbTables& srgb_tables()
{
    // Built on the first call and kept until the program exits, so the pointers composed_pixel
    // gives out stay valid.
    static const SrgbTables tables = [] {
        SrgbTables made;
        for (int i = 0; i < 256; ++i) {
            made.to_linear[i] =
                static_cast<std::uint16_t>(std::lround(srgb_to_linear(i / 255.0) * linear_steps));
        }
        for (int i = 0; i <= linear_steps; ++i) {
            made.from_linear[i] = static_cast<unsigned char>(
                std::lround(linear_to_srgb(double(i) / linear_steps) * 255));
        }
        return made;
    }();
    return tables;
}

}  // namespace

void compose_row(const unsigned char* rgba, unsigned char* rgb, int width, bool premultiplied,
                 Rgb background)
{
    const SrgbTables& tables = srgb_tables();
    const unsigned char under[3] = {background.r, background.g, background.b};
    for (int x = 0; x < width; ++x, rgba += 4, rgb += 3) {
        const unsigned alpha = rgba[3];
        for (int c = 0; c < 3; ++c) {
            unsigned value = rgba[c];
            if (alpha == 255) {
                rgb[c] = static_cast<unsigned char>(value);
                continue;
            }
            if (alpha == 0) {
                rgb[c] = under[c];
                continue;
            }
            // Undoes the premultiplication, rounded: 64 at alpha 128 gives (16320 + 64) / 128 =
            // 128. A colour larger than its alpha would pass 255 and index beyond the table, hence
            // the cap.
            if (premultiplied) {
                value = std::min(255u, (value * 255 + alpha / 2) / alpha);
            }
            // The weights add up to 255, so the result never exceeds 65535, the last index of
            // from_linear. White at alpha 128 on black gives 32896, which maps to 188.
            const std::uint32_t linear =
                (std::uint32_t{tables.to_linear[value]} * alpha +
                 std::uint32_t{tables.to_linear[under[c]]} * (255 - alpha) + 127) /
                255;
            rgb[c] = tables.from_linear[linear];
        }
    }
}


ComposedPixel composed_pixel(Rgb background, bool blue_first)
{
    const SrgbTables& tables = srgb_tables();
    return {tables.to_linear.data(), tables.from_linear.data(),
            {background.r, background.g, background.b}, blue_first ? 2 : 0,
            blue_first ? 0 : 2};
}
