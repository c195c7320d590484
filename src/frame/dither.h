#pragma once
// RGB888 to RGB565 inside the picture's box, with dithering; outside it, and with
// Dither::none, pack_rgb565's plain truncation.
//
// Errors are measured against the levels the panel shows: a 5-bit value v shows as
// v << 3 | v >> 2, a 6-bit one as v << 2 | v >> 4. A channel value the panel shows exactly
// is sent exactly, so flat areas of such a colour gain no noise.

#include "frame/picture.h"

PanelFrame pack_rgb565_dithered(const ScaledFrame& scaled, const Layout& layout, Dither dither);
