/*
 * Loads libmosquitto at run time into one table of function pointers, built on first use and
 * shared by every caller.
 */
#include "live/mosquitto_library.h"

#include "shared_library.h"

namespace {

MosquittoLibrary open_mosquitto_library()
{
    MosquittoLibrary library;
    const char* const name = mosquitto_library_name;
    // Never closed: OpenSSL keeps state of its own until the process ends.
    void* const handle = open_for_good(name, library.failure);
    if (handle == nullptr) {
        return library;
    }
// One list entry gives both the symbol's name, as text, and the member whose type the cast takes.
#define PANELSHOW_MOSQUITTO_LOOK_UP(function)                                                          \
    library.function = reinterpret_cast<decltype(library.function)>(                              \
        look_up(handle, name, #function, library.failure));
    PANELSHOW_MOSQUITTO_FUNCTIONS(PANELSHOW_MOSQUITTO_LOOK_UP)
#undef PANELSHOW_MOSQUITTO_LOOK_UP
    return library;
}

}  // namespace

const MosquittoLibrary& mosquitto_library()
{
    // Threads racing here wait for a single initialisation; a failed load is kept too, never
    // retried.
    static const MosquittoLibrary library = open_mosquitto_library();
    return library;
}
