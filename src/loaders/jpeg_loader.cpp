#include <cstdio>

#include "loaders/loader.h"

bool load_jpeg_image(const char*, PixelBlock&, int&, int&, int&)
{
    std::fputs("panelshow: JPEG pictures are not supported by this build yet\n", stderr);
    return false;
}
