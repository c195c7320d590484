#pragma once
// From a decoded picture to the panel's frame, as the picture settings ask.

#include "frame/panel_frame.h"
#include "frame/picture_settings.h"

// With the default settings this is exactly pack_rgb565(scale_to_panel(image)).
PanelFrame make_panel_frame(const DecodedImage& image, const PictureSettings& settings);
