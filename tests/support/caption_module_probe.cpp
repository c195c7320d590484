// The caption module's loader in a shared library, as libpanelshow holds it, and a program that
// loads that library from a path given: what a library copied into a folder of its own finds.
//   caption-module-probe LIBRARY  prints the failure ("" when the module was found)
#include <cstdio>

#include <dlfcn.h>

#ifdef CAPTION_MODULE_PROBE_LIBRARY

#include "frame/caption_module.h"

extern "C" __attribute__((visibility("default"))) const char* probe_caption_module()
{
    // As every caller in the library does; it must say nothing.
    return caption_functions() != nullptr ? "" : caption_module().failure.c_str();
}

#else

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: caption-module-probe LIBRARY\n");
        return 2;
    }
    void* const library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    const auto probe = library == nullptr ? nullptr
                                          : reinterpret_cast<const char* (*)()>(
                                                dlsym(library, "probe_caption_module"));
    if (probe == nullptr) {
        std::fprintf(stderr, "caption-module-probe: %s\n", dlerror());
        return 1;
    }
    std::printf("%s\n", probe());
    return 0;
}

#endif
