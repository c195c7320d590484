#pragma once
// The command line: options, the picture operand, and what a bad one prints.

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame/picture_settings.h"
#include "live/immich/immich_source.h"

// How the picture's loader is chosen (--type).
enum class PictureType {
    by_name,     // by the extension, exactly as written: the run without --type
    by_content,  // auto: by the first bytes
    jpeg,
    png,
    gif,
    webp,
    heif,        // HEIC, HEIF and AVIF
};

enum class ShowOrder { name, date, shuffle };

// Local time of day, in minutes from midnight: the display is dark from `start` to `end`, which
// may cross midnight, on the days in `days` (bit 0 Sunday to bit 6 Saturday, as tm_wday counts):
// a night that crosses midnight belongs to the day it begins on.
struct BlankPeriod {
    int start = 0;
    int end = 0;
    unsigned char days = 0x7f;
};

constexpr unsigned char every_day = 0x7f;

struct BlankHours {
    bool set = false;
    std::vector<BlankPeriod> periods;  // one a --blank
};

struct SlideshowSettings {
    std::vector<const char*> paths;  // pictures and folders, as given
    long long interval_ms = 60'000;  // from the start of one picture's frame to the next
    ShowOrder order = ShowOrder::name;
    bool recursive = false;
    bool pair = false;  // two pictures of the panel's other orientation a frame
    std::string resume;  // where the picture on show is kept; empty: nowhere
    BlankHours blank;
    ImmichSettings immich;  // immich: sources among the PATHs, and how to reach the server
};

// The ways in from outside for --slideshow, --watch and --dashboard.
struct RemoteSettings {
    std::string control;             // --control: the socket's path
    std::string mqtt;                // --mqtt URL
    std::string mqtt_password_file;  // --mqtt-password-file
    std::string mqtt_name;           // --mqtt-name
};

struct CommandLine {
    // No option at all: the run as it always was, whose operand count is checked only after
    // the display has been greeted (so `panelshow` alone still greets it and prints usage).
    bool plain = true;
    const char* file = nullptr;  // the picture; "-" for standard input
    bool help = false;
    bool version = false;
    bool list = false;
    bool no_pause = false;
    bool watch = false;  // keep the file on the display until stopped (never standard input)
    PictureType type = PictureType::by_name;
    bool slideshow = false;  // show the pictures of `paths` in turn until stopped
    std::string dashboard;   // --dashboard: the theme drawn until stopped; empty: none
    SlideshowSettings show;
    RemoteSettings remote;
    std::vector<std::string> send;  // --send PATH COMMAND [ARG...]: the socket's path and words
    long long send_timeout_ms = 10'000;  // --send-timeout: how long --send waits for its reply
    std::string device;  // a hidraw path (starts with "/") or a serial number; empty: the first
    PictureSettings picture;
};

// The status a run ends with when its options are wrong; nothing else has happened then.
inline constexpr int usage_status = 2;

// Reads argv. A bad option, value or operand count prints one line naming it and the pointer
// to --help on standard error, and gives nothing: the run ends with usage_status.
std::optional<CommandLine> parse_command_line(int argc, char** argv);

// The longest interval a show takes: far beyond any photo frame's wish, and far inside a
// timespec.
inline constexpr long long longest_interval_ms = 1000LL * 3600 * 1000;

// N, Ns, Nm or Nh, N a positive decimal such as 0.5: in whole milliseconds, at least one.
bool parse_interval(const char* text, long long& ms);

// N, NK, NM or NG (powers of 1024), N a whole number: a size in bytes, at least one.
bool parse_size(const char* text, long long& bytes);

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
