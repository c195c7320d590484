#include <cstdio>

#include "loaders/loader.h"

bool load_gif_image(const char*, PixelBlock&, int&, int&, int&)
{
    std::fputs("panelshow: GIF pictures are not supported by this build yet\n", stderr);
    return false;
}
