#pragma once
// From a picture to the panel's frame: the one way every run takes, the one-shot run, the live
// modes' decode workers and the library. Where the picture comes from, how it is read and what
// is said of it are the caller's; choosing the loader, decoding, the caption and the frame are
// done here alike for all.

#include <span>
#include <string>

#include "caption_text.h"
#include "frame/panel_frame.h"
#include "frame/picture_settings.h"
#include "loaders/loader.h"
#include "loaders/read_to_end.h"
#include "loaders/picture_type.h"

// What the panel says of a name whose extension is none of its types.
inline constexpr char unsupported_type_text[] =
    "Must be of file type .jpeg .jpg .gif .png .webp .heic .heif or .avif";

// Where the picture is.
struct PictureSource {
    const char* path = nullptr;  // the file, and the name messages and the caption use
    // The picture already in memory (standard input, a program's bytes): used when in_memory.
    // `held`, when given, owns them and is let go once the caption has been read from them.
    bool in_memory = false;
    std::span<const unsigned char> bytes{};
    StreamBytes* held = nullptr;
    ImageLoader loader = nullptr;  // already told (standard input's); null: as the type says
};

// How a file is read.
enum class Reading {
    // The one-shot run: the loader opens the file itself. Only a file whose type is told by its
    // content and that is no regular file (a FIFO) is read whole first; a signal ends that read.
    by_the_loader,
    // The live modes: only a regular file, read whole at once, so that the loader sees one
    // version of it; a picture its decoder could finish only by filling in what was missing (a
    // file still being written) is refused. Told by content, a file whose first bytes are no
    // picture's is not read whole.
    regular_whole,
    // The library: any file, read whole first.
    whole,
};

struct RenderSettings {
    const PictureSettings& picture;
    PictureType type = PictureType::by_name;
    Reading reading = Reading::by_the_loader;
    // The decoder's lines go to standard error as they come, and a colour profile that cannot be
    // used is warned about there, naming the picture (the command line's runs). Otherwise
    // nothing is printed: the lines are kept in Rendered::said.
    bool say_at_once = false;
    // A signal the run caught (interrupting_signal()) stops it before the frame is made.
    bool heed_signals = false;
    CaptionPlace place{};  // where the picture stands in a slideshow, for the caption
};

enum class RenderOutcome {
    rendered,
    unsupported_name,  // the extension names none of the types (told by name)
    missing,           // there is no such file
    not_regular,       // Reading::regular_whole: a FIFO, a device, a folder
    not_a_picture,     // told by content: its first bytes are none of the formats
    unreadable,        // it could not be read: `error`
    failed,            // the loader refused it: `said` says why
    interrupted,       // a signal came (heed_signals)
};

struct Rendered {
    RenderOutcome outcome = RenderOutcome::failed;
    PanelFrame frame;         // with `rendered`
    std::string said;         // the loader's lines, whole, unless they were said at once
    int error = 0;            // with `unreadable`: an errno (EFBIG past the size limit)
};

Rendered render(const PictureSource& source, const RenderSettings& settings);

// The same road up to the decoded picture, for a caller that lays it out its own way (a
// dashboard's picture): `rendered.frame` stays empty.
bool decode_picture(const PictureSource& source, const RenderSettings& settings,
                    DecodedImage& image, Rendered& rendered);

// What went wrong, as one line without "panelshow: " and the newline: the command line prints
// it, the library hands it back. Empty for `rendered` and `interrupted`.
std::string render_problem(const Rendered& rendered, const char* path);

// The loader for a name, by the text from its last "." exactly as written; null for a name
// with no "." or another extension.
ImageLoader loader_for(const char* path);

// Whether the extension of `path` is one of the types' in another case (photo.JPG).
bool names_a_type_in_another_case(const char* path);

// The loader a type names; null for by_name and by_content, which need the name or the bytes.
ImageLoader loader_of_type(PictureType type);
