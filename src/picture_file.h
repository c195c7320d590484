#pragma once
// From a picture file to the panel's frame, for runs that load more than once.

#include <string>

#include "caption_text.h"
#include "frame/panel_frame.h"
#include "loaders/loader.h"
#include "live/live_settings.h"
#include "render.h"

// For a name that names none of the types: the type message, and a hint when its extension is
// one of ours in another case (photo.JPG), on standard error.
void report_unsupported_name(const char* path);

// What a run of the command line says when a picture could not be rendered, on standard error
// (nothing for an interrupted one: the signal says it).
void report_render_problem(const Rendered& rendered, const char* path);

enum class PictureLoad {
    shown,    // the frame holds the picture
    missing,  // there is no such file (nothing printed)
    failed,   // it could not be read or decoded; the reason is printed
};

// Reads command.file whole in one go and decodes it from memory: a failed read is reported
// like any failed load, never by ending the process, and the loader sees one version of it. A
// picture its decoder could finish only by filling in what was missing (a file cut short, as
// one still being written) fails, with the decoder's warning as the message.
PictureLoad load_picture_frame(const LiveSettings& command, PanelFrame& frame);

enum class ContentLoad {
    shown,          // the frame holds the picture
    not_a_picture,  // its first bytes are no picture's (nothing printed)
    failed,         // `why` says why: it could not be read, or the loader's lines
};

// A slideshow's file: its type told by its content, as standard input's is. A picture still
// being written (cut short) is refused rather than shown in part.
// `place` is where the picture stands in the show, for the caption's {index} and {count}.
ContentLoad load_frame_by_content(const char* path, const PictureSettings& settings,
                                  PanelFrame& frame, std::string& why, CaptionPlace place = {});

// A picture file told by its content, decoded as `settings` ask of the loader (a picture still
// being written is refused). On failed or not_a_picture `why` says why.
ContentLoad decode_by_content(const char* path, const PictureSettings& settings,
                              DecodedImage& image, std::string& why);
