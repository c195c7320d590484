#include "live/immich/curl_library.h"

#include <dlfcn.h>

namespace {

CurlLibrary open_curl_library()
{
    CurlLibrary library;
    const char* const name = curl_library_name;
    // Never closed: curl_global_init is never undone, and OpenSSL keeps state of its own.
    void* const handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        library.failure = std::string("cannot load ") + name + ": " +
                          (why != nullptr ? why : "no reason given");
        return library;
    }
#define PANELSHOW_CURL_LOOK_UP(function)                                                          \
    library.function = reinterpret_cast<decltype(library.function)>(dlsym(handle, #function));   \
    if (library.function == nullptr && library.failure.empty()) {                                 \
        library.failure = std::string(name) + " has no " #function;                               \
    }
    PANELSHOW_CURL_FUNCTIONS(PANELSHOW_CURL_LOOK_UP)
#undef PANELSHOW_CURL_LOOK_UP
    return library;
}

}  // namespace

const CurlLibrary& curl_library()
{
    static const CurlLibrary library = open_curl_library();
    return library;
}
