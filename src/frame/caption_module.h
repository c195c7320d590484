#pragma once
// The caption's code (metadata through exiv2, text through libraqm, FreeType and fontconfig) is
// a module of its own, loaded on the first caption: linking those libraries would cost every
// run milliseconds of start-up, a run of a small picture half its time. A dashboard's text and
// shapes (Cairo) are drawn by the same module.

#include <cstdint>
#include <span>
#include <string>

#include "frame/caption.h"
#include "frame/caption_settings.h"
#include "frame/shapes.h"
#include "frame/panel_frame.h"
#include "loaders/picture_metadata.h"

// The module's interface: raised with every change to CaptionFunctions or to a record it passes,
// so that a module of another build is refused instead of called.
inline constexpr std::uint32_t caption_module_version = 1;

struct CaptionFunctions {
    // First, and kept first in every version: what the loader checks before anything else.
    std::uint32_t version;  // caption_module_version of the module's build
    std::uint32_t size;     // sizeof(CaptionFunctions) there
    PictureMetadata (*read_metadata)(std::span<const unsigned char> file);
    PictureMetadata (*read_metadata_file)(const char* path);
    void (*draw)(ScaledFrame& scaled, std::span<const std::string> lines,
                 const CaptionSettings& settings, int quarter_turns);
    TextMask (*text_mask)(const std::string& text, const std::string& font, int size);
    Coverage (*cover_shape)(const Shape& shape, int canvas_width, int canvas_height);
    void (*scale_rgb)(const unsigned char* rgb, int width, int height, unsigned char* out,
                      int out_width, int out_height);
    void (*draw_within)(ScaledFrame& scaled, std::span<const std::string> lines,
                        const CaptionSettings& settings, int quarter_turns, PanelArea area);
};

// The one symbol the module exports.
inline constexpr char caption_module_entry[] = "panelshow_caption_functions";

struct CaptionModule {
    const CaptionFunctions* functions = nullptr;  // null when it cannot be used
    std::string failure;  // then why, naming every path tried
};

// The module, loaded on the first call: beside the program or libpanelshow, whichever holds
// this code, below it in its library folder, or in the folder it was installed to. Says
// nothing.
const CaptionModule& caption_module();

// The module's functions; null when it cannot be used, said once on standard error by the
// program (never by libpanelshow, which prints nothing).
const CaptionFunctions* caption_functions();

// What the module exports; a program linked with the caption code itself (the tests) has it.
extern "C" const CaptionFunctions* panelshow_caption_functions();
