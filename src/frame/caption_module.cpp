#include "frame/caption_module.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

// Weak: resolved only in a program linked with the caption code.
extern "C" __attribute__((weak)) const CaptionFunctions* panelshow_caption_functions();

namespace {

constexpr char module_name[] = "panelshow-captions.so";

std::string folder_of(const std::string& path)
{
    return path.substr(0, path.rfind('/') + 1);
}

// Whether `address` lies in the program itself rather than in a shared library (libpanelshow):
// in one of the loaded segments of the first object listed, which is the program.
bool in_the_program(const void* address)
{
    struct Search {
        std::uintptr_t address;
        bool inside = false;
    } search{reinterpret_cast<std::uintptr_t>(address)};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                if (segment.p_type == PT_LOAD && s->address >= start &&
                    s->address < start + segment.p_memsz) {
                    s->inside = true;
                }
            }
            return 1;  // the program only
        },
        &search);
    return search.inside;
}

// Where the module may be, in order: beside the code that loads it (the program, found through
// /proc/self/exe, or libpanelshow, through dladdr: in the build tree both are beside it), in the
// library folder below the same prefix, and in the folder it was installed to.
std::vector<std::string> module_paths()
{
    std::vector<std::string> paths;
    const void* here = reinterpret_cast<const void*>(&caption_functions);
    if (in_the_program(here)) {
        char path[4096];
        const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
        if (length > 0) {
            const std::string folder = folder_of(std::string(path, std::size_t(length)));
            paths.push_back(folder + module_name);
            paths.push_back(folder + PANELSHOW_MODULE_FROM_BIN + "/" + module_name);
        }
    } else if (Dl_info found{}; dladdr(here, &found) != 0 && found.dli_fname != nullptr) {
        const std::string folder = folder_of(found.dli_fname);
        paths.push_back(folder + module_name);
        paths.push_back(folder + PANELSHOW_MODULE_FROM_LIB + "/" + module_name);
    }
    paths.push_back(std::string(PANELSHOW_MODULE_INSTALLED) + "/" + module_name);
    return paths;
}

const CaptionFunctions* load_module()
{
    if (panelshow_caption_functions != nullptr) {
        return panelshow_caption_functions();
    }
    std::string why;
    for (const std::string& path : module_paths()) {
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            why += std::string(why.empty() ? "" : "; ") + dlerror();
            continue;
        }
        using Entry = const CaptionFunctions* (*)();
        const auto entry =
            reinterpret_cast<Entry>(dlsym(module, "panelshow_caption_functions"));
        if (entry != nullptr) {
            return entry();  // kept loaded to the end of the process
        }
        why += (why.empty() ? "" : "; ") + path + ": not panelshow's caption module";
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
