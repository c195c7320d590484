#include "frame/panel_frame.h"

#include <array>
#include <cstdint>

namespace {

struct Rgb {
    unsigned char r, g, b;
};

// Adobe CMYK JPEGs store inverted samples, so a stored 255 means no ink; this is the
// conversion browsers and Pillow use on the stored values.
unsigned char cmyk_channel(unsigned ink, unsigned black)
{
    return static_cast<unsigned char>((ink * black + 127) / 255);
}

Rgb pixel_colour(const unsigned char* p, int channels)
{
    switch (channels) {
    case 1:
    case 2:
        return {p[0], p[0], p[0]};
    case 4:
        return {cmyk_channel(p[0], p[3]), cmyk_channel(p[1], p[3]), cmyk_channel(p[2], p[3])};
    default:
        return {p[0], p[1], p[2]};
    }
}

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

}  // namespace

ScaledFrame scale_to_panel(const DecodedImage& image)
{
    const auto rows = source_positions<panel_height>(image.height);
    const auto columns = source_positions<panel_width>(image.width);
    const std::size_t stride = std::size_t(image.width) * std::size_t(image.channels);

    ScaledFrame scaled(scaled_frame_size);
    unsigned char* out = scaled.data();
    for (int r = 0; r < panel_height; ++r) {
        const unsigned char* row = image.pixels.get() + std::size_t(rows[r]) * stride;
        for (int c = 0; c < panel_width; ++c) {
            const Rgb colour =
                pixel_colour(row + std::size_t(columns[c]) * std::size_t(image.channels),
                             image.channels);
            *out++ = colour.r;
            *out++ = colour.g;
            *out++ = colour.b;
        }
    }
    return scaled;
}

PanelFrame pack_rgb565(const ScaledFrame& scaled)
{
    PanelFrame frame(panel_frame_size);
    for (std::size_t i = 0; i < std::size_t{panel_pixels}; ++i) {
        const unsigned r = scaled[3 * i], g = scaled[3 * i + 1], b = scaled[3 * i + 2];
        const std::uint16_t value =
            static_cast<std::uint16_t>(((r & 0xF8u) << 8) | ((g & 0xFCu) << 3) | (b >> 3));
        frame[2 * i] = static_cast<unsigned char>(value >> 8);
        frame[2 * i + 1] = static_cast<unsigned char>(value & 0xFF);
    }
    return frame;
}
