// A caption module of another build: its interface's version or size is this build's plus
// VERSION_STEP or SIZE_STEP. Nothing past the first two fields may be read.
#include <cstdint>

#include "frame/caption_module.h"

namespace {

CaptionFunctions other_functions()
{
    CaptionFunctions functions{};  // every function null
    functions.version = std::uint32_t(caption_module_version + VERSION_STEP);
    functions.size = std::uint32_t(sizeof(CaptionFunctions) + SIZE_STEP);
    return functions;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const CaptionFunctions*
panelshow_caption_functions()
{
    static const CaptionFunctions functions = other_functions();
    return &functions;
}
