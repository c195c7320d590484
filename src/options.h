#pragma once
// The command line: options, the picture operand, and what a bad one prints.

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame/picture_settings.h"
#include "live/durations.h"
#include "live/live_settings.h"
#include "loaders/picture_type.h"

// The live modes' settings (file, type, device, picture, show, remote, dashboard) are its
// base: what main hands a live mode.
struct CommandLine : LiveSettings {
    // No option at all: the run as it always was, whose operand count is checked only after
    // the display has been greeted (so `panelshow` alone still greets it and prints usage).
    bool plain = true;
    bool help = false;
    bool version = false;
    bool list = false;
    bool no_pause = false;
    bool watch = false;  // keep the file on the display until stopped (never standard input)
    std::vector<std::string> send;  // --send PATH COMMAND [ARG...]: the socket's path and words
    long long send_timeout_ms = 10'000;  // --send-timeout: how long --send waits for its reply
};

// Reads argv. A bad option, value or operand count prints one line naming it and the pointer
// to --help on standard error, and gives nothing: the run ends with usage_status.
std::optional<CommandLine> parse_command_line(int argc, char** argv);

// The usage text of --help.
void print_help(std::FILE* out);

// Sets one picture option by its long name as `--NAME VALUE` would on the command line (value
// nullptr for an option that takes none): "photo", "fit", "rotate", "exif", "icc", "resample",
// "dither", "background", "type", and the caption's: "caption", "caption-date",
// "caption-date-fallback", "caption-size", "caption-position", "font". A bad name or value gives false, leaves both settings as they
// were, and puts in `message` the line the command line prints for it, without the
// "panelshow: " start and the --help pointer.
bool set_picture_option(PictureSettings& picture, PictureType& type, const char* name,
                        const char* value, std::string& message);

// The runs an option means something to.
enum OptionModes : unsigned {
    mode_single = 1,     // one picture: FILE
    mode_watch = 2,      // --watch FILE
    mode_slideshow = 4,  // --slideshow PATH...
    mode_list = 8,       // --list
    mode_dashboard = 16, // --dashboard THEME
    mode_send = 32,      // --send, whose own options come before it
    mode_live = mode_watch | mode_slideshow,
    mode_any_show = mode_single | mode_watch | mode_slideshow,
    mode_every = mode_any_show | mode_list,
};

// Sets a picture option: false when the value is bad (nothing is set then).
using PictureSetter = bool (*)(const char* value, PictureSettings& picture, PictureType& type);
// Sets any other option, likewise.
using CommandSetter = bool (*)(const char* value, CommandLine& command);

// Everything about one option, in the order --help shows them.
struct OptionSpec {
    const char* name;
    char short_name;           // 0: none
    const char* value_name;    // in --help; null: the option takes no value
    const char* const* values; // the values it takes by name, null-ended; null: any text
    const char* expected;      // what a bad value should have been, for one that takes any text
    const char* help;          // --help's description, one line
    unsigned modes;
    PictureSetter set_picture; // one of these two
    CommandSetter set;
};

// Every option, in the order --help shows them: what getopt, --help, set_picture_option and the
// completion's test read.
std::span<const OptionSpec> option_table();
