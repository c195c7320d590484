#pragma once
// Two pictures a frame (--pair): on the panel held upright two landscape pictures stacked, each
// in a half of 240 x 160; on the panel on its side (--rotate 90 or 270) two portrait pictures
// side by side, each in a half of the viewer's 320 x 240, which is again 240 x 160 of the
// panel. Each half is laid out, captioned and dithered as a whole frame is.

#include <span>
#include <string>

#include "frame/panel_frame.h"
#include "frame/picture_settings.h"

// Whether the picture is of the orientation the halves take: wider than tall on the upright
// panel, taller than wide on the panel on its side, as it is shown (after its EXIF turn when
// the settings take it, before --rotate). A square picture is not; neither is one of the
// panel's own orientation, which fills the frame alone.
bool fits_a_half(const DecodedImage& image, const PictureSettings& settings);

// The half of the panel the first picture (the top one, or the left one as the viewer sees it)
// takes, or the second.
PanelArea half_of_panel(const PictureSettings& settings, bool second);

// The frame of two pictures, each with its own caption within its half.
PanelFrame make_pair_frame(const DecodedImage& first, std::span<const std::string> first_caption,
                           const DecodedImage& second,
                           std::span<const std::string> second_caption,
                           const PictureSettings& settings);
