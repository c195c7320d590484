#include "frame/dither.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace {

// For one channel width (5 or 6 bits): each 8-bit value's code just below or at it, and
// whether the panel shows that code as exactly the value.
struct ChannelLevels {
    int top = 0;                       // the largest code
    std::array<int, 256> shown{};      // code -> 8-bit level (only [0, top] used)
    std::array<int, 256> below{};      // value -> largest code whose level <= value
    std::array<int, 256> nearest{};    // value -> code whose level is nearest
};

ChannelLevels channel_levels(int bits)
{
    ChannelLevels levels;
    levels.top = (1 << bits) - 1;
    for (int code = 0; code <= levels.top; ++code) {
        levels.shown[std::size_t(code)] = code << (8 - bits) | code >> (2 * bits - 8);
    }
    int code = 0;
    for (int value = 0; value < 256; ++value) {
        while (code < levels.top && levels.shown[std::size_t(code + 1)] <= value) {
            ++code;
        }
        levels.below[std::size_t(value)] = code;
        const bool up = code < levels.top && levels.shown[std::size_t(code + 1)] - value <
                                                 value - levels.shown[std::size_t(code)];
        levels.nearest[std::size_t(value)] = code + (up ? 1 : 0);
    }
    return levels;
}

const ChannelLevels& levels_for(int channel)
{
    static const ChannelLevels five = channel_levels(5), six = channel_levels(6);
    return channel == 1 ? six : five;
}

void put_rgb565(unsigned char* out, int r5, int g6, int b5)
{
    const unsigned value = unsigned(r5) << 11 | unsigned(g6) << 5 | unsigned(b5);
    out[0] = static_cast<unsigned char>(value >> 8);
    out[1] = static_cast<unsigned char>(value & 0xFF);
}

// The classic 8 x 8 Bayer matrix: thresholds 0 to 63 spread as evenly as they can be.
constexpr std::array<std::array<int, 8>, 8> bayer = {{
    {0, 32, 8, 40, 2, 34, 10, 42},
    {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},
    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},
    {63, 31, 55, 23, 61, 29, 53, 21},
}};

// The level above where the value lies past the threshold (threshold + 0.5) / 64 of the way
// there; a value shown exactly is never past it.
int ordered_code(int value, int threshold, const ChannelLevels& levels)
{
    const int code = levels.below[std::size_t(value)];
    const int low = levels.shown[std::size_t(code)];
    if (low == value) {
        return code;
    }
    const int high = levels.shown[std::size_t(code + 1)];
    return (value - low) * 128 > (2 * threshold + 1) * (high - low) ? code + 1 : code;
}

void dither_ordered(const ScaledFrame& scaled, const Layout& layout, PanelFrame& frame)
{
    const AxisLayout &across = layout.across, &down = layout.down;
    for (int y = down.box_start; y < down.box_start + down.box_length; ++y) {
        for (int x = across.box_start; x < across.box_start + across.box_length; ++x) {
            const std::size_t i = std::size_t(y) * panel_width + std::size_t(x);
            const int threshold = bayer[std::size_t(y % 8)][std::size_t(x % 8)];
            int codes[3];
            for (int c = 0; c < 3; ++c) {
                codes[c] = ordered_code(scaled[3 * i + std::size_t(c)], threshold, levels_for(c));
            }
            put_rgb565(&frame[2 * i], codes[0], codes[1], codes[2]);
        }
    }
}

// Floyd-Steinberg, serpentine: even rows left to right, odd rows back. A value shown exactly
// is sent as it is and passes on the error it was given, so the error is neither lost nor put
// onto it.
void dither_diffusion(const ScaledFrame& scaled, const Layout& layout, PanelFrame& frame)
{
    const AxisLayout &across = layout.across, &down = layout.down;
    const int width = across.box_length;
    // Errors owed to this row and the next, 3 a pixel, with a pixel of margin on each side.
    std::vector<float> owed(std::size_t(width + 2) * 3), next(owed.size());
    for (int j = 0; j < down.box_length; ++j) {
        const bool forward = j % 2 == 0;
        const int direction = forward ? 1 : -1;
        std::fill(next.begin(), next.end(), 0.0f);
        for (int k = 0; k < width; ++k) {
            const int i = forward ? k : width - 1 - k;
            const std::size_t at =
                std::size_t(down.box_start + j) * panel_width + std::size_t(across.box_start + i);
            int codes[3];
            for (int c = 0; c < 3; ++c) {
                const ChannelLevels& levels = levels_for(c);
                const int value = scaled[3 * at + std::size_t(c)];
                const std::ptrdiff_t e = std::ptrdiff_t(i + 1) * 3 + c;
                const float wanted = std::clamp(value + owed[e], 0.0f, 255.0f);
                const int below = levels.below[std::size_t(value)];
                codes[c] = levels.shown[std::size_t(below)] == value
                               ? below
                               : levels.nearest[std::size_t(wanted + 0.5f)];
                const float error = wanted - float(levels.shown[std::size_t(codes[c])]);
                const std::ptrdiff_t ahead = e + 3 * direction, behind = e - 3 * direction;
                owed[ahead] += error * (7.0f / 16);
                next[behind] += error * (3.0f / 16);
                next[e] += error * (5.0f / 16);
                next[ahead] += error * (1.0f / 16);
            }
            put_rgb565(&frame[2 * at], codes[0], codes[1], codes[2]);
        }
        std::swap(owed, next);
    }
}

}  // namespace

PanelFrame pack_rgb565_dithered(const ScaledFrame& scaled, const Layout& layout, Dither dither)
{
    PanelFrame frame = pack_rgb565(scaled);
    if (dither == Dither::ordered) {
        dither_ordered(scaled, layout, frame);
    } else if (dither == Dither::diffusion) {
        dither_diffusion(scaled, layout, frame);
    }
    return frame;
}
