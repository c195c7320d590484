#pragma once
// --background blur: the margins around a contain box filled with the picture itself, scaled
// to cover the frame, blurred strongly and darkened, as photo frames do.

#include "frame/picture.h"

// Fills what lies outside the layout's box in `area` of `scaled` from the box's own pixels
// (already in the panel's colours). The box is unchanged. Nothing to do when the box fills the
// area.
void fill_blurred_backdrop(ScaledFrame& scaled, const Layout& layout,
                           PanelArea area = whole_panel);
