#pragma once
// From a picture file to the panel's frame, for runs that load more than once.

#include "frame/panel_frame.h"
#include "loaders/loader.h"
#include "options.h"

// The loader for a file name, chosen by the text from its last "." exactly as written;
// null for a name with no "." or another extension.
ImageLoader loader_for(const char* path);

enum class PictureLoad {
    shown,    // the frame holds the picture
    missing,  // there is no such file (nothing printed)
    failed,   // it could not be read or decoded; the reason is printed
};

// Reads command.file whole in one go and decodes it from memory: a failed read is reported
// like any failed load, never by ending the process, and the loader sees one version of it. A
// picture its decoder could finish only by filling in what was missing (a file cut short, as
// one still being written) fails, with the decoder's warning as the message.
PictureLoad load_picture_frame(const CommandLine& command, PanelFrame& frame);
