#include "frame/dither.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

// The levels that a pixel of one value is sent as, by its wanted value x (the value and the
// error owed to it): level[0] below rise[0], level[1] from there, level[2] from rise[1] on, as
// long as low <= x < high. The error owed is at most half a step between levels (4.5 for 5
// bits, 2.5 for 6), so x stays within a few units of the value, where the level changes at
// most twice; outside [low, high) the pixel is worked out the long way. Comparisons instead of
// a rounding and a table look-up: the error chain from pixel to pixel is what the dithering
// waits on.
struct Reach {
    float rise[2] = {};
    float level[3] = {};
    float low = 0, high = 0;
};

// The float just below a positive one.
float below(float x)
{
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) - 1);
}

// The least float x whose x + 0.5f, truncated, is at least n (n >= 1).
float least_rounding_to(int n)
{
    float x = float(n) - 0.5f;
    while (below(x) + 0.5f >= float(n)) {
        x = below(x);
    }
    return x;
}

// For one channel width (5 or 6 bits): each 8-bit value's code just below or at it, and
// whether the panel shows that code as exactly the value.
struct ChannelLevels {
    int top = 0;                       // the largest code
    std::array<int, 256> shown{};      // code -> 8-bit level (only [0, top] used)
    std::array<int, 256> below{};      // value -> largest code whose level <= value
    std::array<int, 256> nearest{};    // value -> code whose level is nearest
    std::array<int, 256> exact{};      // value -> its code if shown exactly, else -1
    std::array<float, 256> nearest_level{};  // value -> the level of its nearest code
    std::array<Reach, 256> reach{};    // value -> the levels its wanted values come to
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
        const std::size_t v = std::size_t(value);
        levels.below[v] = code;
        const bool up = code < levels.top && levels.shown[std::size_t(code + 1)] - value <
                                                 value - levels.shown[std::size_t(code)];
        levels.nearest[v] = code + (up ? 1 : 0);
        levels.exact[v] = levels.shown[std::size_t(code)] == value ? code : -1;
        levels.nearest_level[v] = float(levels.shown[std::size_t(levels.nearest[v])]);
    }
    const float infinity = std::numeric_limits<float>::infinity();
    const int reach = bits == 5 ? 5 : 3;  // rounded wanted values: the value +- the most owed
    for (int value = 0; value < 256; ++value) {
        Reach& r = levels.reach[std::size_t(value)];
        if (levels.exact[std::size_t(value)] >= 0) {
            // Sent as it is; a wanted value outside [0, 255] is clamped, the long way.
            r = {{infinity, infinity}, {float(value), float(value), float(value)},
                 value == 0 ? -infinity : 0.0f,
                 value == 255 ? infinity : std::nextafter(255.0f, infinity)};
            continue;
        }
        const int first = std::max(0, value - reach), last = std::min(255, value + reach);
        r.low = first == 0 ? -infinity : least_rounding_to(first);
        r.high = last == 255 ? infinity : least_rounding_to(last + 1);
        int rises = 0;
        r.level[0] = levels.nearest_level[std::size_t(first)];
        r.rise[0] = r.rise[1] = infinity;
        for (int n = first + 1; n <= last; ++n) {
            const float level = levels.nearest_level[std::size_t(n)];
            if (level == levels.nearest_level[std::size_t(n - 1)]) {
                continue;
            }
            if (rises == 2) {  // a third change: the window ends before it
                r.high = least_rounding_to(n);
                break;
            }
            r.rise[rises] = least_rounding_to(n);
            r.level[++rises] = level;
        }
        for (int k = rises + 1; k < 3; ++k) {
            r.level[k] = r.level[rises];
        }
    }
    return levels;
}

// Red, green and blue: 5, 6 and 5 bits. Made once; the loops take the three at their start,
// not through a guarded static for every channel of every pixel.
using RgbLevels = std::array<const ChannelLevels*, 3>;

RgbLevels rgb_levels()
{
    static const ChannelLevels five = channel_levels(5), six = channel_levels(6);
    return {&five, &six, &five};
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
    const RgbLevels levels = rgb_levels();
    for (int y = down.box_start; y < down.box_start + down.box_length; ++y) {
        for (int x = across.box_start; x < across.box_start + across.box_length; ++x) {
            const std::size_t i = std::size_t(y) * panel_width + std::size_t(x);
            const int threshold = bayer[std::size_t(y % 8)][std::size_t(x % 8)];
            int codes[3];
            for (int c = 0; c < 3; ++c) {
                codes[c] = ordered_code(scaled[3 * i + std::size_t(c)], threshold, *levels[c]);
            }
            put_rgb565(&frame[2 * i], codes[0], codes[1], codes[2]);
        }
    }
}

// Red, green and blue side by side (the fourth lane unused), so that the error chain of the
// three runs as one; comparisons give masks, and a mask picks between two values without a
// branch that the data would make hard to predict.
using Lanes = float __attribute__((vector_size(16)));
using Masks = std::int32_t __attribute__((vector_size(16)));

Lanes pick(Masks mask, Lanes yes, Lanes no)
{
    return Lanes((mask & Masks(yes)) | (~mask & Masks(no)));
}

// Floyd-Steinberg, serpentine: even rows left to right, odd rows back. A value shown exactly
// is sent as it is and passes on the error it was given, so the error is neither lost nor put
// onto it.
//
// The error carried to the next pixel and the two slots of the row below that the pixel still
// adds to stay in registers; one array holds what the row below is owed. A pixel reads its own
// slot first and then writes the finished slot behind it, which this row has already read. The
// sums are made in the same order as adding each share into the slot where it lands.
void dither_diffusion(const ScaledFrame& scaled, const Layout& layout, PanelFrame& frame)
{
    const AxisLayout &across = layout.across, &down = layout.down;
    const int width = across.box_length;
    const RgbLevels levels = rgb_levels();
    // A pixel's three in one Lanes, with a pixel of margin on each side for the shares that
    // fall off the row.
    std::vector<Lanes> owed(std::size_t(width + 2), Lanes{0, 0, 0, 0});
    const Lanes zero = {0, 0, 0, 0}, top = {255, 255, 255, 255};
    for (int j = 0; j < down.box_length; ++j) {
        const bool forward = j % 2 == 0;
        const std::ptrdiff_t step = forward ? 1 : -1;
        const std::ptrdiff_t first = forward ? 0 : width - 1;
        const std::size_t row_start =
            std::size_t(down.box_start + j) * panel_width + std::size_t(across.box_start);
        const unsigned char* in = scaled.data() + 3 * (std::ptrdiff_t(row_start) + first);
        unsigned char* out = frame.data() + 2 * (std::ptrdiff_t(row_start) + first);
        Lanes* slot = owed.data() + first + 1;
        Lanes carried = zero;  // 7/16 of the last pixel's error
        Lanes behind = zero;   // the row below, one pixel back
        Lanes under = zero;    // the row below, under this pixel
        for (int k = 0; k < width; ++k, in += 3 * step, out += 2 * step, slot += step) {
            const Reach& r = levels[0]->reach[in[0]];
            const Reach& g = levels[1]->reach[in[1]];
            const Reach& b = levels[2]->reach[in[2]];
            const Lanes value = {float(in[0]), float(in[1]), float(in[2]), 0};
            const Lanes x = value + (*slot + carried);
            const Masks inside = (x >= Lanes{r.low, g.low, b.low, 0}) &
                                 (x < Lanes{r.high, g.high, b.high, 1});
            Lanes error, level;
            if ((inside[0] & inside[1] & inside[2]) != 0) [[likely]] {
                level = pick(x >= Lanes{r.rise[0], g.rise[0], b.rise[0], 1},
                             Lanes{r.level[1], g.level[1], b.level[1], 0},
                             Lanes{r.level[0], g.level[0], b.level[0], 0});
                level = pick(x >= Lanes{r.rise[1], g.rise[1], b.rise[1], 1},
                             Lanes{r.level[2], g.level[2], b.level[2], 0}, level);
                // Clamped to 0 or 255, the wanted value is its own level.
                error = pick((x >= zero) & (x <= top), x - level, zero);
            } else {
                for (int c = 0; c < 3; ++c) {
                    const ChannelLevels& channel = *levels[std::size_t(c)];
                    const int v = in[c];
                    const float wanted = std::clamp(x[c], 0.0f, 255.0f);
                    const int exact = channel.exact[std::size_t(v)];
                    const std::size_t rounded = std::size_t(wanted + 0.5f);
                    level[c] = float(channel.shown[std::size_t(
                        exact >= 0 ? exact : channel.nearest[rounded])]);
                    error[c] = wanted - (exact >= 0 ? float(v) : channel.nearest_level[rounded]);
                }
                level[3] = error[3] = 0;
            }
            carried = error * (7.0f / 16);
            slot[-step] = behind + error * (3.0f / 16);
            behind = under + error * (5.0f / 16);
            under = error * (1.0f / 16);
            // A level's code is its top 5 or 6 bits.
            put_rgb565(out, int(level[0]) >> 3, int(level[1]) >> 2, int(level[2]) >> 3);
        }
        slot[-step] = behind;
    }
}

}  // namespace

PanelFrame pack_rgb565_dithered(const ScaledFrame& scaled, const Layout& layout, Dither dither)
{
    if (dither == Dither::none) {
        return pack_rgb565(scaled);
    }
    // Only what lies outside the box is packed plainly: the dithering writes the box.
    PanelFrame frame(panel_frame_size);
    const AxisLayout &across = layout.across, &down = layout.down;
    const int box_end = across.box_start + across.box_length;
    for (int y = 0; y < panel_height; ++y) {
        const std::size_t row = std::size_t(y) * panel_width;
        const unsigned char* in = scaled.data() + 3 * row;
        unsigned char* out = frame.data() + 2 * row;
        if (y < down.box_start || y >= down.box_start + down.box_length) {
            pack_rgb565_pixels(in, panel_width, out);
            continue;
        }
        pack_rgb565_pixels(in, across.box_start, out);
        pack_rgb565_pixels(in + 3 * box_end, panel_width - box_end, out + 2 * box_end);
    }
    if (dither == Dither::ordered) {
        dither_ordered(scaled, layout, frame);
    } else {
        dither_diffusion(scaled, layout, frame);
    }
    return frame;
}
