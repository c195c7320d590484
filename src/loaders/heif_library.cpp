#include "loaders/heif_library.h"

#include <cstdlib>

#include <dlfcn.h>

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
    void* const handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        library.failure = std::string("cannot load ") + name + ": " +
                          (why != nullptr ? why : "no reason given");
        return library;
    }
#define PANELSHOW_HEIF_LOOK_UP(function)                                                          \
    library.function = reinterpret_cast<decltype(library.function)>(dlsym(handle, #function));   \
    if (library.function == nullptr && library.failure.empty()) {                                 \
        library.failure = std::string(name) + " has no " #function;                               \
    }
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
