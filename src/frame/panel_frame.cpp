#include "frame/panel_frame.h"

#include <array>
#include <cstdint>

namespace {

// The source index for each output position. The quotient is taken in double precision and
// truncated, exactly so: for 58 rows, output row 160 must take source row 28, which the
// integer form 160 * 58 / 320 would make 29.
template <int N>
std::array<int, N> source_positions(int source_size)
{
    std::array<int, N> positions{};
    const double step = static_cast<double>(N) / source_size;
    for (int i = 0; i < N; ++i) {
        positions[i] = static_cast<int>(i / step);
    }
    return positions;
}

// One pass over the 320 x 240 sample points; the colour conversion is chosen once, outside it.
template <typename Colour>
void sample(const DecodedImage& image, unsigned char* out, Colour colour)
{
    const auto rows = source_positions<panel_height>(image.height);
    const auto columns = source_positions<panel_width>(image.width);
    const std::size_t channels = std::size_t(image.channels);
    const std::size_t stride = std::size_t(image.width) * channels;
    std::array<std::size_t, panel_width> offsets{};
    for (int c = 0; c < panel_width; ++c) {
        offsets[c] = std::size_t(columns[c]) * channels;
    }
    for (int r = 0; r < panel_height; ++r) {
        const unsigned char* row = image.pixels.get() + std::size_t(rows[r]) * stride;
        for (const std::size_t offset : offsets) {
            const Rgb rgb = colour(row + offset);
            out[0] = rgb.r;
            out[1] = rgb.g;
            out[2] = rgb.b;
            out += 3;
        }
    }
}

}  // namespace

ScaledFrame scale_to_panel(const DecodedImage& image)
{
    ScaledFrame scaled(scaled_frame_size);
    with_colour_rule(image.channels, [&](auto colour) { sample(image, scaled.data(), colour); });
    return scaled;
}

// Through plain pointers: stores through vector<unsigned char>::operator[] may alias anything,
// which made the compiler reload both vectors' data pointers for every byte.
void pack_rgb565_pixels(const unsigned char* in, int count, unsigned char* out)
{
    for (int i = 0; i < count; ++i, in += 3, out += 2) {
        const unsigned r = in[0], g = in[1], b = in[2];
        const std::uint16_t value =
            static_cast<std::uint16_t>(((r & 0xF8u) << 8) | ((g & 0xFCu) << 3) | (b >> 3));
        out[0] = static_cast<unsigned char>(value >> 8);
        out[1] = static_cast<unsigned char>(value & 0xFF);
    }
}

PanelFrame pack_rgb565(const ScaledFrame& scaled)
{
    PanelFrame frame(panel_frame_size);
    pack_rgb565_pixels(scaled.data(), panel_pixels, frame.data());
    return frame;
}
