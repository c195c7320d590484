// A caption module of another build: its interface's version or size is this build's plus
// VERSION_STEP or SIZE_STEP. Nothing past the first two fields may be read.
#include <cstdint>

#include "frame/caption_module.h"

extern "C" __attribute__((visibility("default"))) const CaptionFunctions*
panelshow_caption_functions()
{
    static const CaptionFunctions functions = {
        std::uint32_t(caption_module_version + VERSION_STEP),
        std::uint32_t(sizeof(CaptionFunctions) + SIZE_STEP),
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &functions;
}
