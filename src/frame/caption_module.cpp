#include "frame/caption_module.h"

#include <cstdio>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

// Weak: resolved only in a program linked with the caption code.
extern "C" __attribute__((weak)) const CaptionFunctions* panelshow_caption_functions();

namespace {

constexpr char module_name[] = "panelshow-captions.so";

std::string program_folder()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return {};
    }
    std::string folder(path, static_cast<std::size_t>(length));
    return folder.substr(0, folder.rfind('/') + 1);
}

const CaptionFunctions* load_module()
{
    if (panelshow_caption_functions != nullptr) {
        return panelshow_caption_functions();
    }
    // Beside the program in the build tree; installed, in the library folder below the same
    // prefix as the program.
    const std::string folder = program_folder();
    std::string why;
    for (const std::string& path : {folder + module_name,
                                    folder + PANELSHOW_MODULE_FROM_BIN + "/" + module_name}) {
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            why = dlerror();
            continue;
        }
        using Entry = const CaptionFunctions* (*)();
        const auto entry =
            reinterpret_cast<Entry>(dlsym(module, "panelshow_caption_functions"));
        if (entry != nullptr) {
            return entry();  // kept loaded to the end of the process
        }
        why = path + ": not panelshow's caption module";
        dlclose(module);
    }
    std::fprintf(stderr, "panelshow: captions cannot be written: %s\n", why.c_str());
    return nullptr;
}

}  // namespace

const CaptionFunctions* caption_functions()
{
    static const CaptionFunctions* const functions = load_module();
    return functions;
}
