/*
 * Turns dlopen and dlsym failures into a line of text for the caller.
 */
#include "shared_library.h"

#include <dlfcn.h>

void* open_for_good(const char* name, std::string& failure)
{
    // RTLD_NOW makes unresolved functions fail here, not at their first call.
    void* const handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // Kept in a variable because dlerror clears its message once read.
        const char* why = dlerror();
        failure = std::string("cannot load ") + name + ": " +
                  (why != nullptr ? why : "no reason given");
    }
    return handle;
}

void* look_up(void* handle, const char* name, const char* function, std::string& failure)
{
    void* const found = dlsym(handle, function);
    // Over several lookups sharing `failure`, the first missing function stays named.
    if (found == nullptr && failure.empty()) {
        failure = std::string(name) + " has no " + function;
    }
    return found;
}
