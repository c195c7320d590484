/*
 * Turns what a key, socket or MQTT client asks for into a checked Command, and turns the show's
 * state back into JSON. Plain text goes through command_words to become a JSON array;
 * parse_command then matches its first word against command_table, checks the argument count and
 * converts the argument. The same table answers --watch and --help, so a command has its wording
 * in one row. In the other direction status_data describes one ShowStatus, while events_between
 * compares two and event_message words each difference. Nothing here keeps state between calls.
 */
#include "live/commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "live/durations.h"

using nlohmann::json;

namespace {

// The command table: a name, the least and the most arguments it takes, whether --watch takes
// it, and for --help its arguments and a note.
struct CommandEntry {
    const char* word;
    CommandName name;
    // Both bounds leave out the command word itself. parse_command reads words[1] on the strength
    // of them, so a row whose argument is required needs a least of 1.
    int least_arguments;
    int most_arguments;
    bool in_watch;
    const char* arguments;
    const char* note;
};
// A new row is enough for a command without arguments. One that takes an argument also needs its
// branch in parse_command, or the argument is accepted by count and then dropped.
constexpr CommandEntry command_table[] = {
    {"next", CommandName::next, 0, 0, false, nullptr, nullptr},
    {"previous", CommandName::previous, 0, 0, false, nullptr, nullptr},
    {"pause", CommandName::pause, 0, 0, false, nullptr, nullptr},
    {"resume", CommandName::resume, 0, 0, false, nullptr, nullptr},
    {"pause-toggle", CommandName::pause_toggle, 0, 0, false, nullptr, nullptr},
    {"show", CommandName::show, 1, 1, false, "PATH", nullptr},
    {"status", CommandName::status, 0, 0, true, nullptr, nullptr},
    {"set-interval", CommandName::set_interval, 1, 1, false, "DURATION", nullptr},
    {"rescan", CommandName::rescan, 0, 0, false, nullptr, nullptr},
    {"quit", CommandName::quit, 0, 0, true, nullptr, nullptr},
    {"subscribe", CommandName::subscribe, 0, 0, true, nullptr, nullptr},
    {"wake", CommandName::wake, 0, 1, false, "[DURATION]",
     "lights the frame in the dark hours, 10 minutes by default"},
    {"page", CommandName::page, 1, 1, false, "N", "a dashboard's page, from 1"},
};

// A word that is not a string passes here, as a number is a valid argument for some commands; the
// command's own check judges its type.
bool holds_a_null(const json& word)
{
    return word.is_string() &&
           word.get_ref<const std::string&>().find('\0') != std::string::npos;
}

// A number of seconds, as Home Assistant's number entity sends it ("30" or "2.5"), or a
// DURATION as --interval takes it.
bool interval_argument(const json& value, long long& ms)
{
    if (value.is_number()) {
        const double seconds = value.get<double>();
        // The finite test stands apart because a NaN compares false with both bounds and would
        // slip through them.
        if (!std::isfinite(seconds) || seconds <= 0 || seconds > longest_interval_ms / 1000.0) {
            return false;
        }
        char text[64];
        // Three fixed decimals keep milliseconds and avoid an exponent: 2.5 becomes "2.500". The
        // number then passes through the same parser as a written duration, so both forms obey the
        // same limits.
        std::snprintf(text, sizeof text, "%.3f", seconds);
        return parse_interval(text, ms);
    }
    return value.is_string() && parse_interval(value.get_ref<const std::string&>().c_str(), ms);
}

// A page's number, from 1: a whole number, or its digits as a word ("2", as MQTT gives it).
bool page_argument(const json& value, long& page)
{
    // Holds for signed and unsigned whole numbers alike. A fraction such as 2.0 is neither this
    // nor a string, so it is refused below.
    if (value.is_number_integer()) {
        page = value.get<long>();
    } else if (!value.is_string() || value.get_ref<const std::string&>().empty() ||
               value.get_ref<const std::string&>().size() > 9 ||
               value.get_ref<const std::string&>().find_first_not_of("0123456789") !=
                   std::string::npos) {
        return false;
    } else {
        // At most nine digits reach this, 999999999 at the largest, which fits even a 32-bit long,
        // so stol cannot throw. Leading zeros are harmless: "007" is page 7, while "0" fails the
        // last test.
        page = std::stol(value.get<std::string>());
    }
    return page >= 1;
}

// A command is a flat array of words; the parser is spared anything much deeper.
constexpr int deepest_command = 8;


}  // namespace

// Whether JSON `text` nests arrays and objects no deeper than `deepest`: looked at before it is
// parsed, as each level costs the parser memory.
bool json_nested_within(std::string_view text, int deepest)
{
    // Counts opening brackets not yet closed, without matching their kinds; whether the text is
    // valid JSON is left to the parser. With `deepest` 2, [["a["]] passes: the bracket inside the
    // string is not counted.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // The escaped character is stepped over, so that \" does not end the string and
                // expose the brackets after it.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// Checks run from the general to the particular: the array's shape, NULs, the word, the argument
// count, then the value. The first failure decides `error`, which is left untouched on success. A
// discarded value from command_words is not an array, so it stops at the first check.
std::optional<Command> parse_command(const json& words, std::string& error)
{
    if (!words.is_array() || words.empty() || !words[0].is_string()) {
        error = invalid_arguments;
        return std::nullopt;
    }
    // The command word is covered too, so a NUL in it is reported as such and not as an unknown
    // command.
    if (std::any_of(words.begin(), words.end(), holds_a_null)) {
        error = embedded_null;
        return std::nullopt;
    }
    const std::string& word = words[0].get_ref<const std::string&>();
    for (const CommandEntry& entry : command_table) {
        if (word != entry.word) {
            continue;
        }
        // The word is not counted: ["wake"] has 0 arguments and ["wake", "5m"] has 1.
        const int arguments = static_cast<int>(words.size()) - 1;
        if (arguments < entry.least_arguments || arguments > entry.most_arguments) {
            error = invalid_arguments;
            return std::nullopt;
        }
        Command command;
        command.name = entry.name;
        // The converters in the branch below write straight into `command`; when one fails the
        // whole command is thrown away. A wake without an argument skips its converter and keeps
        // default_wake_ms.
        if (entry.name == CommandName::show) {
            if (!words[1].is_string() || words[1].get_ref<const std::string&>().empty()) {
                error = invalid_arguments;
                return std::nullopt;
            }
            command.path = words[1].get<std::string>();
        } else if ((entry.name == CommandName::set_interval &&
                    !interval_argument(words[1], command.interval_ms)) ||
                   (entry.name == CommandName::wake && arguments == 1 &&
                    !interval_argument(words[1], command.wake_ms)) ||
                   (entry.name == CommandName::page && !page_argument(words[1], command.page))) {
            error = invalid_arguments;
            return std::nullopt;
        }
        return command;
    }
    // Reached when no row has this word; a known word with bad arguments has already returned from
    // the loop.
    error = unknown_command;
    return std::nullopt;
}

bool taken_by_watch(CommandName name)
{
    for (const CommandEntry& entry : command_table) {
        if (entry.name == name) {
            return entry.in_watch;
        }
    }
    return false;
}

const char* command_word(CommandName name)
{
    for (const CommandEntry& entry : command_table) {
        if (entry.name == name) {
            return entry.word;
        }
    }
    return "";
}

std::vector<std::string> command_usages()
{
    std::vector<std::string> usages;
    for (const CommandEntry& entry : command_table) {
        // The row for wake, for instance, gives "wake [DURATION] (lights the frame in the dark
        // hours, 10 minutes by default)".
        std::string usage = entry.word;
        if (entry.arguments != nullptr) {
            usage = usage + ' ' + entry.arguments;
        }
        if (entry.note != nullptr) {
            usage = usage + " (" + entry.note + ')';
        }
        usages.push_back(std::move(usage));
    }
    return usages;
}

json command_words(const std::string& text)
{
    // The bracket must be the very first character; text with a space before it is split as plain
    // words.
    if (!text.empty() && text.front() == '[') {
        if (!json_nested_within(text, deepest_command)) {
            return json(json::value_t::discarded);
        }
        return json::parse(text, nullptr, false);  // discarded: refused as invalid arguments
    }
    json words = json::array();
    // Splitting stops at the first space so that a path may hold spaces: "show /a/my cat.jpg"
    // gives "show" and "/a/my cat.jpg". Empty text gives one empty word, which no row matches.
    const std::size_t space = text.find(' ');
    words.push_back(text.substr(0, space));
    if (space != std::string::npos) {
        words.push_back(text.substr(space + 1));
    }
    return words;
}

json status_data(const ShowStatus& status)
{
    // An unknown value becomes null instead of being left out, so that a reader finds the same
    // keys in every status.
    const auto or_null = [](bool known, auto value) { return known ? json(value) : json(); };
    const bool slideshow = status.mode == "slideshow";
    json data = {
        {"mode", status.mode},
        {"path", or_null(!status.path.empty(), status.path)},
        {"index", or_null(status.index >= 0, status.index)},
        {"count", status.count},
        {"paused", status.paused},
        {"dark", status.dark},
        {"display", status.display_attached ? "attached" : "lost"},
        {"interval", or_null(slideshow, status.interval_ms / 1000.0)},
        {"seconds_to_next", or_null(status.ms_to_next >= 0, status.ms_to_next / 1000.0)},
        {"last_problem", or_null(!status.last_problem.empty(), status.last_problem)},
    };
    // This key is the exception: it is absent without pair mode, and null in pair mode when the
    // picture stands alone.
    if (status.pair) {
        data["second_path"] = or_null(!status.second_path.empty(), status.second_path);
    }
    return data;
}

std::vector<ShowEvent> events_between(const ShowStatus& before, const ShowStatus& after)
{
    using Kind = ShowEvent::Kind;
    std::vector<ShowEvent> events;
    // Path, index and count keep their defaults; event_message reads them for `shown` alone.
    const auto only = [](Kind kind) {
        ShowEvent event;
        event.kind = kind;
        return event;
    };
    if (after.display_attached != before.display_attached) {
        events.push_back(only(after.display_attached ? Kind::display_attached : Kind::display_lost));
    }
    if (after.dark != before.dark) {
        events.push_back(only(after.dark ? Kind::dark : Kind::light));
    }
    // The counter is compared and not the path, so a picture shown again is told as well. Several
    // pictures between two statuses give one event, for the latest.
    if (after.shown != before.shown && !after.path.empty()) {
        events.push_back({Kind::shown, after.path, after.index, after.count});
    }
    if (after.paused != before.paused) {
        events.push_back(only(after.paused ? Kind::paused : Kind::resumed));
    }
    return events;
}

json event_message(const ShowEvent& event)
{
    using Kind = ShowEvent::Kind;
    switch (event.kind) {
    case Kind::shown:
        // The json library makes an object of a braced list when each element is a pair starting
        // with a string, hence the doubled braces even around a single pair.
        return {{"event", "shown"},
                {"path", event.path},
                {"index", event.index >= 0 ? json(event.index) : json()},
                {"count", event.count}};
    case Kind::display_lost:
        return {{"event", "display"}, {"state", "lost"}};
    case Kind::display_attached:
        return {{"event", "display"}, {"state", "attached"}};
    case Kind::paused:
        return {{"event", "paused"}};
    case Kind::resumed:
        return {{"event", "resumed"}};
    case Kind::dark:
        return {{"event", "dark"}};
    case Kind::light:
        return {{"event", "light"}};
    }
    return {};
}
