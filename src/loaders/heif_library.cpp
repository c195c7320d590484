#include "loaders/heif_library.h"

#include <cstdlib>

#include "shared_library.h"

namespace {

HeifLibrary open_heif_library()
{
    HeifLibrary library;
    const char* name = heif_library_name;
#ifdef PANELSHOW_TEST_HOOKS
    // Built with the tests only: PANELSHOW_TEST_HEIF_LIBRARY=NAME opens NAME instead, so that a
    // test can see the run without libheif.
    if (const char* other = std::getenv("PANELSHOW_TEST_HEIF_LIBRARY"); other != nullptr) {
        name = other;
    }
#endif
    // Never closed: the codecs it loads keep threads and caches of their own.
    void* const handle = open_for_good(name, library.failure);
    if (handle == nullptr) {
        return library;
    }
#define PANELSHOW_HEIF_LOOK_UP(function)                                                          \
    library.function = reinterpret_cast<decltype(library.function)>(                              \
        look_up(handle, name, #function, library.failure));
    PANELSHOW_HEIF_FUNCTIONS(PANELSHOW_HEIF_LOOK_UP)
#undef PANELSHOW_HEIF_LOOK_UP
    return library;
}

}  // namespace

const HeifLibrary& heif_library()
{
    static const HeifLibrary library = open_heif_library();
    return library;
}
