/*
 * Loads libcurl at run time and fills a table of its functions, shared by the whole process.
 */
#include "live/immich/curl_library.h"

#include "shared_library.h"

namespace {

CurlLibrary open_curl_library()
{
    CurlLibrary library;
    const char* const name = curl_library_name;
    // Never closed: curl_global_init is never undone, and OpenSSL keeps state of its own.
    void* const handle = open_for_good(name, library.failure);
    // The pointers stay null here, so failure has to be checked before any call.
    if (handle == nullptr) {
        return library;
    }
#define PANELSHOW_CURL_LOOK_UP(function)                                                          \
    library.function = reinterpret_cast<decltype(library.function)>(                              \
        look_up(handle, name, #function, library.failure));
    PANELSHOW_CURL_FUNCTIONS(PANELSHOW_CURL_LOOK_UP)
#undef PANELSHOW_CURL_LOOK_UP
    return library;
}

}  // namespace

const CurlLibrary& curl_library()
{
    // Initialised once even when threads race; a failed load is kept too, not tried again.
    static const CurlLibrary library = open_curl_library();
    return library;
}
