#pragma once
// From a picture file to the panel's frame, for runs that load more than once.

#include <string>

#include "caption_text.h"
#include "frame/panel_frame.h"
#include "loaders/loader.h"
#include "loaders/read_to_end.h"
#include "frame/picture_settings.h"
#include "loaders/picture_type.h"

struct CommandLine;  // options.h

// The loader for a file name, chosen by the text from its last "." exactly as written;
// null for a name with no "." or another extension.
ImageLoader loader_for(const char* path);

// The loader --type names; null for by_name and by_content, which need the name or the bytes.
ImageLoader loader_of_type(PictureType type);

// For a name loader_for refuses: the type message, and a hint when its extension is one of
// ours in another case (photo.JPG), on standard error.
void report_unsupported_name(const char* path);

// The loader --type auto finds for the file at `path` by its first bytes. A regular file is
// only looked at and decoded by its loader as usual; anything else (a FIFO, a device) can be
// read only once, so it is read whole into `whole`, and the loader is to decode those bytes.
// On null a line saying why is on standard error, unless a signal interrupted the open or the
// reading (interrupting_signal() tells).
ImageLoader loader_by_content(const char* path, StreamBytes& whole);

// The loader for command.file as --type asks, by its name, its content or the type named, and
// `request` set to read it: from `whole` when the file had to be read to be told. On null a
// line saying why is on standard error, unless a signal came.
ImageLoader loader_for_command(const CommandLine& command, LoadRequest& request,
                               StreamBytes& whole);

// The message for a file that holds none of the formats told by content.
void report_unknown_content(const char* path);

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
