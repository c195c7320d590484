#pragma once
// The caption's code (metadata through exiv2, text through libraqm, FreeType and fontconfig) is
// a module of its own, loaded on the first caption: linking those libraries would cost every
// run milliseconds of start-up, a run of a small picture half its time. A dashboard's text and
// shapes (Cairo) are drawn by the same module.

#include <span>
#include <string>

#include "frame/caption.h"
#include "frame/caption_settings.h"
#include "frame/shapes.h"
#include "frame/panel_frame.h"
#include "loaders/picture_metadata.h"

struct CaptionFunctions {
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

// The module's functions, loaded on the first call (beside the program, or in its library
// folder); null when it cannot be loaded, said once on standard error.
const CaptionFunctions* caption_functions();

// What the module exports; a program linked with the caption code itself (the tests) has it.
extern "C" const CaptionFunctions* panelshow_caption_functions();
