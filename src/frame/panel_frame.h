#pragma once
// Turning any decoded picture into the one frame the panel takes: 240 x 320, RGB565, high byte
// first. The picture is stretched to fill the frame; the aspect ratio is not kept.

#include <cstddef>
#include <vector>

#include "loaders/loader.h"

inline constexpr int panel_width = 240;
inline constexpr int panel_height = 320;
inline constexpr int panel_pixels = panel_width * panel_height;
inline constexpr std::size_t scaled_frame_size = std::size_t{panel_pixels} * 3;  // RGB888
inline constexpr std::size_t panel_frame_size = std::size_t{panel_pixels} * 2;   // RGB565

// A rectangle of the panel: columns [x, x + width), rows [y, y + height). A frame of two
// pictures gives each one of its halves.
struct PanelArea {
    int x = 0;
    int y = 0;
    int width = panel_width;
    int height = panel_height;
    friend bool operator==(const PanelArea&, const PanelArea&) = default;
};
inline constexpr PanelArea whole_panel{};

// 320 rows of 240 pixels, red, green, blue.
using ScaledFrame = std::vector<unsigned char>;
// 320 rows of 240 pixels, two bytes each, high byte first.
using PanelFrame = std::vector<unsigned char>;

// How a stored pixel shows, by the picture's channel count; every way of scaling takes these.
// Adobe CMYK JPEGs store inverted samples, so a stored 255 means no ink; this is the conversion
// browsers and Pillow use on the stored values.
inline unsigned char cmyk_channel(unsigned ink, unsigned black)
{
    return static_cast<unsigned char>((ink * black + 127) / 255);
}
struct GreyPixel {  // one byte grey, or two: grey and alpha, the alpha ignored
    Rgb operator()(const unsigned char* p) const { return {p[0], p[0], p[0]}; }
};
struct CmykPixel {  // four bytes
    Rgb operator()(const unsigned char* p) const
    {
        return {cmyk_channel(p[0], p[3]), cmyk_channel(p[1], p[3]), cmyk_channel(p[2], p[3])};
    }
};
struct RgbPixel {  // three bytes, or the first three of more than four
    Rgb operator()(const unsigned char* p) const { return {p[0], p[1], p[2]}; }
};

// use(rule) with the rule for this channel count, chosen once, outside the caller's loops.
template <typename Use>
void with_colour_rule(int channels, Use use)
{
    switch (channels) {
    case 1:
    case 2:
        use(GreyPixel{});
        break;
    case 4:
        use(CmykPixel{});
        break;
    default:
        use(RgbPixel{});
    }
}

// Nearest sample. One byte a pixel is grey, two bytes grey and alpha (alpha ignored), three
// RGB, four CMYK as libjpeg delivers it (Adobe's inverted samples), more than four: the first
// three bytes as RGB. The image must hold width * height * channels bytes, all at least 1.
ScaledFrame scale_to_panel(const DecodedImage& image);

PanelFrame pack_rgb565(const ScaledFrame& scaled);
// The same for `count` pixels from `rgb` into `out`.
void pack_rgb565_pixels(const unsigned char* rgb, int count, unsigned char* out);
