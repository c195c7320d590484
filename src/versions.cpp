#include "versions.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <libheif/heif_version.h>
#include <png.h>
#include <webp/decode.h>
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
    const int webp = WebPGetDecoderVersion();  // 0xMMmmrr
    std::fprintf(out, "libwebp %d.%d.%d\n", webp >> 16, webp >> 8 & 0xFF, webp & 0xFF);
    // libexif has no version call either: the version of the package built against.
    std::fprintf(out, "libexif %s\n", LIBEXIF_PACKAGE_VERSION);
    // libheif is loaded only for a HEIF or AVIF picture (heif_library.h): the version built
    // against, as the soname names its major version.
    std::fprintf(out, "libheif %s\n", LIBHEIF_VERSION);
    const int lcms = cmsGetEncodedCMMversion();  // 2140 for 2.14
    std::fprintf(out, "lcms2 %d.%d\n", lcms / 1000, lcms / 10 % 100);
}
