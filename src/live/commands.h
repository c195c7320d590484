#pragma once
// The live modes' commands, whoever gives them: a key, a signal, the control socket or MQTT all
// turn what they hear into a Command, and the loop carries it out in one place. The show's
// status and the events told to listeners are plain records here too, so every way out speaks
// of the same things.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

enum class CommandName {
    next,
    previous,
    pause,
    resume,
    pause_toggle,  // pause, or resume when paused: the key s
    show,          // PATH: a picture of the show; the show goes on from it
    status,
    set_interval,  // DURATION
    rescan,
    quit,          // as SIGTERM
    subscribe,     // events to this connection from now on
    wake,          // [DURATION]: the frame lit within the dark hours
    page,          // N: a dashboard's page, from 1
};

// How long `wake` lights the frame when it names no time.
inline constexpr long long default_wake_ms = 10 * 60'000;

struct Command {
    CommandName name = CommandName::status;
    std::string path;          // show
    long long interval_ms = 0; // set-interval
    long long wake_ms = default_wake_ms;  // wake
    long page = 0;             // page
};

// What a command answers: "success" with its data, or the reason it was refused.
struct Reply {
    std::string error = "success";
    nlohmann::json data;  // null when there is nothing to tell
};

// The reasons a command is refused, worded once.
inline constexpr char unknown_command[] = "unknown command";
inline constexpr char invalid_arguments[] = "invalid arguments";
inline constexpr char not_in_slideshow[] = "not in a slideshow";
inline constexpr char no_such_picture[] = "no such picture in the show";
inline constexpr char not_in_this_mode[] = "not taken in this mode";
// A path or a word with a NUL in it would be cut short at it by every system call.
inline constexpr char embedded_null[] = "embedded null byte";

// ["next"], ["show", "/a/b.jpg"], ["set-interval", "30s"], ["wake", "5m"] (a number is taken as
// seconds), ["page", 2] or ["page", "2"].
// Nothing on failure, `error` saying why.
std::optional<Command> parse_command(const nlohmann::json& words, std::string& error);

// Whether --watch takes the command: status, quit and subscribe only.
bool taken_by_watch(CommandName name);

// The command's word ("set-interval").
const char* command_word(CommandName name);

// Every command as --help lists it, in the table's order: "show PATH", "wake [DURATION] (...)".
std::vector<std::string> command_usages();

// The words of a command as MQTT gives them on its command topic: a JSON array as the socket
// takes, or words separated by one space ("show /a/b.jpg"). JSON nested deeper than a command
// may be is not parsed (it gives words that are refused).
nlohmann::json command_words(const std::string& text);

struct ShowStatus {
    std::string mode;  // "slideshow" or "watch"
    std::string path;  // the picture on show; empty before the first
    long index = -1;   // its place in the show, from 0 (-1: none, or not a slideshow)
    long count = 0;    // pictures in the show
    bool paused = false;
    bool dark = false;
    bool display_attached = false;
    long long interval_ms = 0;  // 0: not a slideshow
    long long ms_to_next = -1;  // -1: nothing due (paused, dark, nothing to show, --watch)
    std::string last_problem;   // the last line said on standard error
    unsigned long long shown = 0;  // pictures put on show so far, one shown again included
    // The date taken of the picture on show when a photo library lists it (seconds read as
    // local time, 0: none); nothing for a file, whose own date is read.
    std::optional<std::int64_t> listed_taken;
    bool pair = false;  // --pair: `second_path` is told
    std::string second_path;  // the picture beside `path`; empty when it is alone
};

// The status as the socket's `status` answers it.
nlohmann::json status_data(const ShowStatus& status);

struct ShowEvent {
    enum class Kind { shown, display_lost, display_attached, paused, resumed, dark, light };
    Kind kind = Kind::shown;
    std::string path;  // shown
    long index = -1;
    long count = 0;
};

// What changed from one status to the next, in the order it is told.
std::vector<ShowEvent> events_between(const ShowStatus& before, const ShowStatus& after);

// {"event": "shown", "path": ..., "index": ..., "count": ...} and the others.
nlohmann::json event_message(const ShowEvent& event);

// Whether JSON `text` nests arrays and objects no deeper than `deepest`: looked at before it is
// parsed, as each level costs the parser memory and stack.
bool json_nested_within(std::string_view text, int deepest);
