#pragma once
// The command line: options, the picture operand, and what a bad one prints.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "frame/picture_settings.h"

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
// may cross midnight.
struct BlankHours {
    bool set = false;
    int start = 0;
    int end = 0;
};

struct SlideshowSettings {
    std::vector<const char*> paths;  // pictures and folders, as given
    long long interval_ms = 60'000;  // from the start of one picture's frame to the next
    ShowOrder order = ShowOrder::name;
    bool recursive = false;
    std::string resume;  // where the picture on show is kept; empty: nowhere
    BlankHours blank;
};

// The ways in from outside for --slideshow and --watch.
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
    bool type_named = false;  // --type was given: --photo then leaves it as it is
    bool slideshow = false;  // show the pictures of `paths` in turn until stopped
    SlideshowSettings show;
    RemoteSettings remote;
    std::vector<std::string> send;  // --send PATH COMMAND [ARG...]: the socket's path and words
    std::string device;  // a hidraw path (starts with "/") or a serial number; empty: the first
    PictureSettings picture;
};

// The status a run ends with when its options are wrong; nothing else has happened then.
inline constexpr int usage_status = 2;

// Reads argv. A bad option, value or operand count prints one line naming it and the pointer
// to --help on standard error, and gives nothing: the run ends with usage_status.
std::optional<CommandLine> parse_command_line(int argc, char** argv);

// N, Ns, Nm or Nh, N a positive decimal such as 0.5: in whole milliseconds, at least one.
bool parse_interval(const char* text, long long& ms);

// The usage text of --help.
void print_help(std::FILE* out);
