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

// 320 rows of 240 pixels, red, green, blue.
using ScaledFrame = std::vector<unsigned char>;
// 320 rows of 240 pixels, two bytes each, high byte first.
using PanelFrame = std::vector<unsigned char>;

// Nearest sample. One byte a pixel is grey, two bytes grey and alpha (alpha ignored), three
// RGB, four CMYK as libjpeg delivers it (Adobe's inverted samples), more than four: the first
// three bytes as RGB. The image must hold width * height * channels bytes, all at least 1.
ScaledFrame scale_to_panel(const DecodedImage& image);

PanelFrame pack_rgb565(const ScaledFrame& scaled);
