#include "versions.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "display/display_link.h"

#define PANELSHOW_TEXT(x) #x
#define PANELSHOW_VALUE_TEXT(x) PANELSHOW_TEXT(x)

void print_versions(std::FILE* out)
{
    std::fprintf(out, "panelshow %s\n", PANELSHOW_VERSION);
    std::fprintf(out, "hidapi %s\n", hid_library_version().c_str());
    // libjpeg-turbo and giflib have no version call: these are the versions built against.
    std::fprintf(out, "libjpeg-turbo %s\n", PANELSHOW_VALUE_TEXT(LIBJPEG_TURBO_VERSION));
    std::fprintf(out, "libpng %s\n", png_get_libpng_ver(nullptr));
    std::fprintf(out, "zlib %s\n", zlibVersion());
    std::fprintf(out, "giflib %d.%d.%d\n", GIFLIB_MAJOR, GIFLIB_MINOR, GIFLIB_RELEASE);
}
