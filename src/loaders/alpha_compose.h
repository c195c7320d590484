#pragma once
// Alpha composed onto the background in linear light, as libpng's simplified reader composes a
// PNG's: the HEIF and WebP loaders share it.

#include "loaders/loader.h"

// `width` pixels of RGBA (premultiplied or not) onto the background, into RGB. Opaque and clear
// pixels are taken whole. `rgb` may be `rgba` itself: each pixel's three bytes land at or before
// its four, after they are read.
void compose_row(const unsigned char* rgba, unsigned char* rgb, int width, bool premultiplied,
                 Rgb background);
