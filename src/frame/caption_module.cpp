#include "frame/caption_module.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>

// Weak: resolved only in a program linked with the caption code.
extern "C" __attribute__((weak)) const CaptionFunctions* panelshow_caption_functions();

namespace {

constexpr char module_name[] = "panelshow-captions.so";

// The object that holds this code: libpanelshow, or the program.
struct LoadingObject {
    std::string folder;  // ending in '/'; empty when it cannot be told
    bool is_library = false;
};

// dladdr names a library by the path it was loaded from, but the program by its argv[0], which
// need not be a path: the program is then the file the kernel ran (AT_EXECFN). Links are
// resolved, so that a link to the program or the library finds the module beside the file
// itself.
LoadingObject loading_object()
{
    LoadingObject loading;
    Dl_info found{};
    link_map* object = nullptr;
    if (dladdr1(reinterpret_cast<const void*>(&loading_object), &found,
                reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) == 0 ||
        object == nullptr) {
        return loading;
    }
    loading.is_library = object->l_name[0] != '\0';
    const char* name = loading.is_library ? object->l_name
                                          : reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (name == nullptr) {
        return loading;
    }
    const std::unique_ptr<char, decltype(&std::free)> real(realpath(name, nullptr), &std::free);
    if (real) {
        const std::string path = real.get();
        loading.folder = path.substr(0, path.rfind('/') + 1);
    }
    return loading;
}

// Where the module may be, in order, each once: beside the object that loads it (in the build
// tree the program and libpanelshow both are beside it), in the module folder below the same
// prefix, and in the folder it was installed to.
std::vector<std::string> module_paths()
{
    std::vector<std::string> paths;
    const auto add = [&paths](const std::string& path) {
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
            paths.push_back(path);
        }
    };
    if (const LoadingObject loading = loading_object(); !loading.folder.empty()) {
        add(loading.folder + module_name);
        add(loading.folder +
            (loading.is_library ? PANELSHOW_MODULE_FROM_LIB : PANELSHOW_MODULE_FROM_BIN) + "/" +
            module_name);
    }
    add(std::string(PANELSHOW_MODULE_INSTALLED) + "/" + module_name);
    return paths;
}

// dlerror's text without the path it starts with, which the message already names.
std::string reason_for(const std::string& path)
{
    const char* said = dlerror();
    std::string reason = said != nullptr ? said : "no reason given";
    if (reason.starts_with(path + ": ")) {
        reason.erase(0, path.size() + 2);
    }
    return reason;
}

CaptionModule load_module()
{
    CaptionModule module;
    if (panelshow_caption_functions != nullptr) {
        module.functions = panelshow_caption_functions();
        return module;
    }
    std::string tried;
    for (const std::string& path : module_paths()) {
        void* const handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            tried += (tried.empty() ? "" : "; ") + path + " (" + reason_for(path) + ")";
            continue;
        }
        using Entry = const CaptionFunctions* (*)();
        const auto entry = reinterpret_cast<Entry>(dlsym(handle, caption_module_entry));
        const CaptionFunctions* const functions = entry != nullptr ? entry() : nullptr;
        if (functions == nullptr) {
            tried += (tried.empty() ? "" : "; ") + path + " (not panelshow's caption module)";
            dlclose(handle);
            continue;
        }
        // The interface is checked before anything past its first two fields is read. A module
        // found of another build is refused, not passed over for one further down the list:
        // it is the one this install holds.
        if (functions->version != caption_module_version ||
            functions->size != sizeof(CaptionFunctions)) {
            module.failure = path + " is a caption module of interface " +
                             std::to_string(functions->version) + " (" +
                             std::to_string(functions->size) + " bytes), this panelshow needs " +
                             std::to_string(caption_module_version) + " (" +
                             std::to_string(sizeof(CaptionFunctions)) + " bytes)";
            dlclose(handle);
            return module;
        }
        module.functions = functions;  // kept loaded to the end of the process
        return module;
    }
    module.failure = "no caption module: tried " + tried;
    return module;
}

}  // namespace

const CaptionModule& caption_module()
{
    static const CaptionModule module = load_module();
    return module;
}

const CaptionFunctions* caption_functions()
{
    static const CaptionFunctions* const functions = [] {
        const CaptionModule& module = caption_module();
        // libpanelshow prints nothing: its callers have caption_module()'s failure instead.
        if (module.functions == nullptr && !loading_object().is_library) {
            std::fprintf(stderr, "panelshow: captions cannot be written: %s\n",
                         module.failure.c_str());
        }
        return module.functions;
    }();
    return functions;
}
