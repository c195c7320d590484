#include "live/mosquitto_library.h"

#include <dlfcn.h>

namespace {

MosquittoLibrary open_mosquitto_library()
{
    MosquittoLibrary library;
    const char* const name = mosquitto_library_name;
    // Never closed: OpenSSL keeps state of its own until the process ends.
    void* const handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        library.failure = std::string("cannot load ") + name + ": " +
                          (why != nullptr ? why : "no reason given");
        return library;
    }
#define PANELSHOW_MOSQUITTO_LOOK_UP(function)                                                     \
    library.function = reinterpret_cast<decltype(library.function)>(dlsym(handle, #function));   \
    if (library.function == nullptr && library.failure.empty()) {                                 \
        library.failure = std::string(name) + " has no " #function;                               \
    }
    PANELSHOW_MOSQUITTO_FUNCTIONS(PANELSHOW_MOSQUITTO_LOOK_UP)
#undef PANELSHOW_MOSQUITTO_LOOK_UP
    return library;
}

}  // namespace

const MosquittoLibrary& mosquitto_library()
{
    static const MosquittoLibrary library = open_mosquitto_library();
    return library;
}
