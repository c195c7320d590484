/*
 * Turns panelshow's command line into a CommandLine and prints its --help, both from one table of
 * options. An entry of the table holds an option's names, help text, modes and a setter that
 * checks and stores the value; getopt_long's inputs and the error messages are built from it.
 * parse_command_line looks for --send first, then applies the options in turn and afterwards
 * checks which go together. set_picture_option reaches the same picture setters for one named
 * option and hands its message back as a string. The parse works through getopt's globals, so two
 * threads must not run it at once.
 */
#include "options.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <getopt.h>

#include "caption_text.h"
#include "escaped.h"
#include "live/commands.h"
#include "live/control_socket.h"
#include "live/keys.h"
#include "live/mqtt.h"

namespace {

// A value an option takes by name, and what it stands for.
template <typename T>
struct Named {
    const char* name;
    T value;
};

constexpr Named<PictureType> type_names[] = {
    {"auto", PictureType::by_content}, {"jpeg", PictureType::jpeg}, {"png", PictureType::png},
    {"gif", PictureType::gif},         {"webp", PictureType::webp}, {"heif", PictureType::heif},
};
constexpr Named<Fit> fit_names[] = {
    {"stretch", Fit::stretch}, {"contain", Fit::contain}, {"cover", Fit::cover}};
// Outside the angles that can be named, so the --rotate setter can tell "auto" from a real angle
// after one lookup in the table below.
constexpr int rotate_auto = -1;
constexpr Named<int> rotate_names[] = {
    {"0", 0}, {"90", 90}, {"180", 180}, {"270", 270}, {"auto", rotate_auto}};
constexpr Named<Resample> resample_names[] = {
    {"nearest", Resample::nearest}, {"area", Resample::area}};
constexpr Named<Dither> dither_names[] = {
    {"none", Dither::none}, {"ordered", Dither::ordered}, {"diffusion", Dither::diffusion}};
constexpr Named<ShowOrder> order_names[] = {
    {"name", ShowOrder::name}, {"date", ShowOrder::date}, {"shuffle", ShowOrder::shuffle}};
constexpr Named<bool> caption_position_names[] = {{"bottom", false}, {"top", true}};
constexpr Named<DateFallback> date_fallback_names[] = {{"none", DateFallback::none},
                                                       {"file", DateFallback::file_time}};

// The names alone, in their order, ending in a null: what --help, the messages and the
// completion list.
template <const auto& named>
constexpr auto names_of = [] {
    // One element more than the table, and {} makes them all null. The loop fills the others, so
    // the last stays null and ends the list for readers that take a bare pointer.
    std::array<const char*, std::size(named) + 1> names{};
    for (std::size_t i = 0; i < std::size(named); ++i) {
        names[i] = named[i].name;
    }
    return names;
}();

// The value `text` names, into `value`; false (and `value` untouched) when it names none.
template <typename T, std::size_t count>
bool pick(const char* text, const Named<T> (&named)[count], T& value)
{
    // The whole name has to match, in the same case: "PNG" or "pn" names nothing here, unlike an
    // option's own name, which getopt_long lets be shortened.
    for (const Named<T>& n : named) {
        if (std::strcmp(text, n.name) == 0) {
            value = n.value;
            return true;
        }
    }
    return false;
}

// The digit's value, 0 to 15, or -1 for anything else, the terminating null included, so callers
// test for a negative result.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// RRGGBB, as in HTML without the "#" (which is allowed too).
bool parse_colour(const char* text, Rgb& colour)
{
    if (text[0] == '#') {
        ++text;
    }
    // The length is checked before the digits are read, so the loop below can index text[0] to
    // text[5] freely. The short form of three digits is refused.
    if (std::strlen(text) != 6) {
        return false;
    }
    unsigned char bytes[3];
    for (int i = 0; i < 3; ++i) {
        const int high = hex_digit(text[2 * i]), low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // Two digits make a byte: for "ff8000" the pairs give 15 << 4 | 15 = 255, then 8 << 4 | 0
        // = 128, then 0. The shift binds tighter than the "|".
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    // Written once all three bytes are good, so a bad colour leaves the old one in place.
    colour = Rgb{bytes[0], bytes[1], bytes[2]};
    return true;
}

// A device's name in Home Assistant, and far from MQTT's 64 KiB for a topic or a client's id.
constexpr std::size_t longest_mqtt_name = 255;

}  // namespace

namespace {

// HH:MM, 00:00 to 23:59 (one digit for the hour will do), as minutes from midnight.
bool parse_time_of_day(const char* text, std::size_t length, int& minutes)
{
    // The search is bounded by `length` because the start time of a period is followed by "-" and
    // not by a null: in "23:00-07:00" the first call sees the five characters "23:00".
    const char* colon = static_cast<const char*>(std::memchr(text, ':', length));
    if (colon == nullptr) {
        return false;
    }
    // For "7:05" the length is 4 and the colon at 1, so there is 1 hour digit and 4 - 1 - 1 = 2
    // minute digits. "7:5" and "007:05" fail here.
    const std::size_t hour_digits = colon - text, minute_digits = length - hour_digits - 1;
    if (hour_digits < 1 || hour_digits > 2 || minute_digits != 2) {
        return false;
    }
    int hour = 0, minute = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // Skips the first colon alone. A second one, as in "7::5", passes the count of digits
        // above but is refused below as no digit.
        if (text + i == colon) {
            continue;
        }
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        // Digits before the colon build the hour, those after it the minute. With two digits at
        // most in either, neither can overflow.
        int& field = text + i < colon ? hour : minute;
        field = field * 10 + (text[i] - '0');
    }
    // "7:05" gives 7 * 60 + 5 = 425, and the largest valid time, 23:59, gives 1439. The result is
    // stored before the range is checked, so a caller must not use `minutes` when this returns
    // false.
    minutes = hour * 60 + minute;
    return hour < 24 && minute < 60;
}

// Mon, Tue, ... Sun (in any case) as tm_wday counts them; -1 for anything else.
int day_of_week(std::string_view name)
{
    // The order is what gives the result: the index of a name is its tm_wday number, with Sunday
    // as 0.
    static constexpr std::string_view names[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    if (name.size() != 3) {
        return -1;
    }
    std::string lower(name);
    for (char& c : lower) {
        // Lower case for the ASCII letters alone, done by hand so that the locale has no say in
        // what a day is called.
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    for (int day = 0; day < 7; ++day) {
        if (lower == names[day]) {
            return day;
        }
    }
    return -1;
}

// Mon-Fri, Sat,Sun, Fri-Mon (a range may wrap over the week's end), or a mix of these.
bool parse_days(std::string_view text, unsigned char& days)
{
    // One bit a day, bit 0 for Sunday. Cleared first, so whatever the caller had there is replaced
    // by the days that are named.
    days = 0;
    while (true) {
        const std::size_t comma = text.find(',');
        // Without a comma `comma` is npos, and substr then takes all that is left; the same holds
        // for the dash below. An empty item, as after the comma in "Sat,", is no day and fails the
        // whole text.
        const std::string_view item = text.substr(0, comma);
        const std::size_t dash = item.find('-');
        const int first = day_of_week(item.substr(0, dash));
        const int last = dash == std::string_view::npos ? first : day_of_week(item.substr(dash + 1));
        if (first < 0 || last < 0) {
            return false;
        }
        // The end is tested after the bit is set, so a single day (first equal to last) sets its
        // one bit, and a range may pass Saturday. Fri-Mon goes 5, 6, 0, 1 and gives 32 + 64 + 1 +
        // 2 = 99.
        for (int day = first;; day = (day + 1) % 7) {
            days = static_cast<unsigned char>(days | 1u << day);
            if (day == last) {
                break;
            }
        }
        if (comma == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(comma + 1);
    }
}

// [DAYS ]HH:MM-HH:MM, two different times of day; each --blank adds a period.
bool parse_blank_hours(const char* text, BlankHours& blank)
{
    // Filled locally and added at the end, so a text that fails halfway adds no period. Without a
    // DAYS part, `days` keeps the value BlankPeriod starts with.
    BlankPeriod period;
    const char* times = text;
    // The days are cut off at the first space before a dash is looked for, since they may hold one
    // themselves: "Mon-Fri 23:00-07:00" splits into "Mon-Fri" and "23:00-07:00". For the same
    // reason the days cannot have spaces among them.
    if (const char* space = std::strchr(text, ' ')) {
        if (!parse_days(std::string_view(text, space - text), period.days)) {
            return false;
        }
        times = space + 1;
    }
    const char* dash = std::strchr(times, '-');
    // An end earlier than the start is accepted: 23:00-07:00 becomes 1380 to 420, a period that
    // runs over midnight. Equal times are refused, as they could mean no time at all or a whole
    // day.
    if (dash == nullptr || !parse_time_of_day(times, dash - times, period.start) ||
        !parse_time_of_day(dash + 1, std::strlen(dash + 1), period.end) ||
        period.start == period.end) {
        return false;
    }
    blank.periods.push_back(period);
    blank.set = true;
    return true;
}

// The caption's text height: from what still reads on the panel to a third of its width.
constexpr int smallest_caption_size = 6, largest_caption_size = 80;

// A whole number in [low, high].
bool parse_number(const char* text, int low, int high, int& number)
{
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise make a good number look bad.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // In turn: no digits at all, something after the number ("16px"), a number too large for long,
    // and one outside the range. With these passed the value lies between two ints, so the cast
    // below loses nothing.
    if (end == text || *end != '\0' || errno != 0 || value < low || value > high) {
        return false;
    }
    number = static_cast<int>(value);
    return true;
}

// The order of the entries matters. print_help cuts the table into sections at the entries named
// by the first_of_ constants, and code_of makes a code from an entry's place. An entry fills in
// one of the last two fields: set_picture when it changes the picture settings or type, set when
// it changes the rest of the CommandLine. Flags have no value name, and their setters return true
// whatever they are passed.
constexpr OptionSpec options[] = {
    {"device", 'd', "PATH|SERIAL", nullptr, "a hidraw path or a serial number",
     "show on this display (a path or serial from --list)", mode_any_show | mode_dashboard,
     nullptr,
     [](const char* value, CommandLine& c) {
         // Stored first and checked after, as in several setters below. That does no harm on the
         // command line, where a false result ends the parse and the half-filled CommandLine is
         // dropped.
         c.device = value;
         return !c.device.empty();
     }},
    {"list", 'l', nullptr, nullptr, nullptr, "list the attached displays and exit", mode_every,
     nullptr, [](const char*, CommandLine& c) { return c.list = true; }},
    {"no-pause", 'n', nullptr, nullptr, nullptr, "do not wait for a key after the picture",
     mode_any_show, nullptr, [](const char*, CommandLine& c) { return c.no_pause = true; }},
    {"watch", 'w', nullptr, nullptr, nullptr, "keep running: show FILE again whenever it changes",
     mode_watch, nullptr, [](const char*, CommandLine& c) { return c.watch = true; }},
    {"dashboard", 0, "THEME", nullptr, "a theme file (TOML)",
     "draw the widgets of THEME (TOML) until stopped", mode_dashboard, nullptr,
     [](const char* value, CommandLine& c) {
         c.dashboard = value;
         return !c.dashboard.empty();
     }},
    {"type", 't', "TYPE", names_of<type_names>.data(), nullptr,
     "auto (by the content), jpeg, png, gif, webp, heif", mode_any_show,
     [](const char* value, PictureSettings&, PictureType& type) {
         return pick(value, type_names, type);
     },
     nullptr},
    {"fit", 0, "MODE", names_of<fit_names>.data(), nullptr,
     "stretch (default), contain (letterbox) or cover", mode_any_show,
     [](const char* value, PictureSettings& p, PictureType&) {
         return pick(value, fit_names, p.fit);
     },
     nullptr},
    {"rotate", 0, "ANGLE", names_of<rotate_names>.data(), nullptr,
     "0 (default), 90, 180, 270 clockwise, or auto", mode_any_show,
     [](const char* value, PictureSettings& p, PictureType&) {
         int angle = 0;
         if (!pick(value, rotate_names, angle)) {
             return false;
         }
         // "auto" turns into the flag with a rotation of 0, so the -1 does not get into the
         // settings. A plain angle clears the flag, so in "--rotate auto --rotate 90" the later
         // one wins.
         p.rotate_auto = angle == rotate_auto;
         p.rotation = p.rotate_auto ? 0 : angle;
         return true;
     },
     nullptr},
    {"exif", 0, nullptr, nullptr, nullptr, "turn a JPEG or WebP upright as its EXIF says",
     mode_any_show, [](const char*, PictureSettings& p, PictureType&) { return p.exif = true; },
     nullptr},
    {"icc", 0, nullptr, nullptr, nullptr, "convert from the picture's colour profile to sRGB",
     mode_any_show, [](const char*, PictureSettings& p, PictureType&) { return p.icc = true; },
     nullptr},
    {"resample", 0, "MODE", names_of<resample_names>.data(), nullptr,
     "nearest (default) or area (smooth)", mode_any_show,
     [](const char* value, PictureSettings& p, PictureType&) {
         return pick(value, resample_names, p.resample);
     },
     nullptr},
    {"dither", 0, "MODE", names_of<dither_names>.data(), nullptr,
     "none (default), ordered or diffusion", mode_any_show,
     [](const char* value, PictureSettings& p, PictureType&) {
         return pick(value, dither_names, p.dither);
     },
     nullptr},
    {"background", 0, "RRGGBB", nullptr, "RRGGBB in hex, or blur",
     "margin and transparency colour (default 000000)", mode_any_show,
     [](const char* value, PictureSettings& p, PictureType&) {
         // The flag is set either way, so a colour given after "blur" switches the blur off again.
         // "blur" itself leaves the stored colour as it was.
         p.background_blur = std::strcmp(value, "blur") == 0;
         return p.background_blur || parse_colour(value, p.background);
     },
     nullptr},
    {"photo", 0, nullptr, nullptr, nullptr, "EXIF, ICC, contain, area, diffusion, --type auto",
     mode_any_show,
     [](const char*, PictureSettings& p, PictureType& type) {
         // Plain assignments made at the option's place on the command line, so what comes later
         // wins: "--photo --fit cover" ends with cover, "--fit cover --photo" with contain.
         p.exif = true;
         p.icc = true;
         p.fit = Fit::contain;
         p.resample = Resample::area;
         p.dither = Dither::diffusion;
         // Cameras name their files .JPG and phones .HEIC. A type named (no name gives
         // by_name) stays as it is.
         if (type == PictureType::by_name) {
             type = PictureType::by_content;
         }
         return true;
     },
     nullptr},
    {"caption", 0, "TEMPLATE", nullptr, "a template such as '{date}\\n{place}'",
     "write a caption such as '{date}\\n{place}'", mode_any_show,
     [](const char* value, PictureSettings& p, PictureType&) {
         // The reason for a failure is dropped here, as a setter can return no more than false.
         // Both ways of setting a caption call parse_caption_template themselves where they need
         // the message.
         std::string error;
         return parse_caption_template(value, p.caption.lines, error);
     },
     nullptr},
    {"caption-date", 0, "FORMAT", nullptr, "a strftime format",
     "strftime format of {date} (default %e %B %Y)", mode_any_show,
     [](const char* value, PictureSettings& p, PictureType&) {
         // No format is refused here, not even an empty one.
         p.caption.date_format = value;
         return true;
     },
     nullptr},
    {"caption-date-fallback", 0, "WHAT", names_of<date_fallback_names>.data(), nullptr,
     "{date} when undated: none (default) or file", mode_any_show,
     [](const char* value, PictureSettings& p, PictureType&) {
         return pick(value, date_fallback_names, p.caption.date_fallback);
     },
     nullptr},
    {"caption-size", 0, "PX", nullptr, "a text height in pixels, 6 to 80",
     "text height (default 16)", mode_any_show,
     [](const char* value, PictureSettings& p, PictureType&) {
         return parse_number(value, smallest_caption_size, largest_caption_size,
                             p.caption.size);
     },
     nullptr},
    {"caption-position", 0, "P", names_of<caption_position_names>.data(), nullptr,
     "bottom (default) or top", mode_any_show,
     [](const char* value, PictureSettings& p, PictureType&) {
         return pick(value, caption_position_names, p.caption.top);
     },
     nullptr},
    {"font", 0, "PATTERN", nullptr, "a fontconfig pattern such as sans-serif",
     "fontconfig pattern (default sans-serif)", mode_any_show,
     [](const char* value, PictureSettings& p, PictureType&) {
         p.caption.font = value;
         return !p.caption.font.empty();
     },
     nullptr},
    {"help", 'h', nullptr, nullptr, nullptr, "show this help and exit", mode_every, nullptr,
     [](const char*, CommandLine& c) { return c.help = true; }},
    {"version", 'V', nullptr, nullptr, nullptr,
     "show the versions of panelshow and its libraries", mode_every, nullptr,
     [](const char*, CommandLine& c) { return c.version = true; }},
    {"slideshow", 0, nullptr, nullptr, nullptr, "show them in turn, picking up changes",
     mode_slideshow, nullptr, [](const char*, CommandLine& c) { return c.slideshow = true; }},
    {"interval", 0, "DURATION", nullptr, "N, Ns, Nm or Nh, N a positive number such as 0.5",
     "N, Ns, Nm or Nh between pictures (default 60s)", mode_slideshow, nullptr,
     [](const char* value, CommandLine& c) { return parse_interval(value, c.show.interval_ms); }},
    {"order", 0, "ORDER", names_of<order_names>.data(), nullptr,
     "name (default: IMG_2 before IMG_10), date, shuffle", mode_slideshow, nullptr,
     [](const char* value, CommandLine& c) { return pick(value, order_names, c.show.order); }},
    {"recursive", 'r', nullptr, nullptr, nullptr, "take the pictures of sub-folders too",
     mode_slideshow, nullptr, [](const char*, CommandLine& c) { return c.show.recursive = true; }},
    {"pair", 0, nullptr, nullptr, nullptr, "two pictures a frame where two fit",
     mode_slideshow, nullptr, [](const char*, CommandLine& c) { return c.show.pair = true; }},
    {"resume", 0, "FILE", nullptr, "a file", "keep the picture on show in FILE, begin there",
     mode_slideshow, nullptr,
     [](const char* value, CommandLine& c) {
         c.show.resume = value;
         return !c.show.resume.empty();
     }},
    {"blank", 0, "[DAYS ]HH:MM-HH:MM", nullptr,
     "[DAYS ]HH:MM-HH:MM, two different times of day, DAYS such as Mon-Fri or Sat,Sun",
     "dark hours, e.g. 'Mon-Fri 23:00-07:00'", mode_slideshow | mode_dashboard, nullptr,
     [](const char* value, CommandLine& c) { return parse_blank_hours(value, c.show.blank); }},
    {"immich", 0, "URL", nullptr, "http://HOST[:PORT] or https://...",
     "the Immich server for immich: sources", mode_slideshow, nullptr,
     [](const char* value, CommandLine& c) {
         c.show.immich.url = value;
         // Looks at the scheme alone, and in lower case; the host and port are not checked at this
         // point.
         return std::strncmp(value, "http://", 7) == 0 || std::strncmp(value, "https://", 8) == 0;
     }},
    {"immich-key-file", 0, "FILE", nullptr, "a file",
     "its API key (else PANELSHOW_IMMICH_KEY)", mode_slideshow, nullptr,
     [](const char* value, CommandLine& c) {
         c.show.immich.key_file = value;
         return !c.show.immich.key_file.empty();
     }},
    {"immich-refresh", 0, "DURATION", nullptr, "N, Ns, Nm or Nh, N a positive number such as 0.5",
     "list them again this often (default 1h)", mode_slideshow, nullptr,
     [](const char* value, CommandLine& c) {
         return parse_interval(value, c.show.immich.refresh_ms);
     }},
    {"cache-size", 0, "SIZE", nullptr, "N, NK, NM or NG, N a positive whole number",
     "keep at most SIZE of its pictures (default 1G)", mode_slideshow, nullptr,
     [](const char* value, CommandLine& c) { return parse_size(value, c.show.immich.cache_size); }},
    {"control", 0, "PATH", nullptr, socket_path_expected,
     "commands on a Unix socket at PATH, JSON a line", mode_live | mode_dashboard, nullptr,
     [](const char* value, CommandLine& c) {
         c.remote.control = value;
         return socket_path_fits(c.remote.control);
     }},
    {"mqtt", 0, "URL", nullptr, "mqtt://[USER@]HOST[:PORT] or mqtts://...",
     "Home Assistant at mqtt[s]://[USER@]HOST[:PORT]", mode_live | mode_dashboard, nullptr,
     [](const char* value, CommandLine& c) {
         c.remote.mqtt = value;
         return mqtt_url_valid(c.remote.mqtt);
     }},
    {"mqtt-password-file", 0, "FILE", nullptr, "a file",
     "its password (else PANELSHOW_MQTT_PASSWORD)", mode_live | mode_dashboard, nullptr,
     [](const char* value, CommandLine& c) {
         c.remote.mqtt_password_file = value;
         return !c.remote.mqtt_password_file.empty();
     }},
    {"mqtt-name", 0, "NAME", nullptr, "a name of at most 255 bytes",
     "the frame's name there (default: the host name)", mode_live | mode_dashboard, nullptr,
     [](const char* value, CommandLine& c) {
         c.remote.mqtt_name = value;
         // The limit counts bytes and not characters, so a name with accents or other UTF-8
         // sequences reaches it sooner.
         return !c.remote.mqtt_name.empty() && c.remote.mqtt_name.size() <= longest_mqtt_name;
     }},
    // The one option of --send, before it: what follows --send is the command's own words.
    {"send-timeout", 0, "DURATION", nullptr, "N, Ns, Nm or Nh, N a positive number such as 0.5",
     "before --send: wait this long for a reply (10s)", mode_send, nullptr,
     [](const char* value, CommandLine& c) { return parse_interval(value, c.send_timeout_ms); }},
};

// --help's descriptions start in this column.
constexpr std::size_t help_description_column = 28;

// A value of an option that --help gives a line of its own, after the option's.
struct HelpValueLine {
    // Compared with OptionSpec::name, so it is the long name without the dashes.
    const char* option;
    const char* line;
};
constexpr HelpValueLine help_value_lines[] = {
    {"background", "      --background blur     margins: the picture itself, blurred and darkened"}};

// --help shows the options up to this one, then the slideshow's, then remote control's.
constexpr const char* first_of_slideshow = "slideshow";
// These names are looked up in `options`, and print_help walks from one entry to the next. Each
// must stay the name of an entry and the three must keep this order in the table, or the walk
// would miss its end.
constexpr const char* first_of_remote = "control";
constexpr const char* first_of_send = "send-timeout";

// What getopt_long answers for an option: its letter, or a code past every letter.
int code_of(const OptionSpec& o)
{
    // `o` must be the element of `options` itself and not a copy, since the code comes from its
    // address. Letters lie below 256, so the two kinds cannot meet: --device gives 'd', and
    // --dashboard, the fifth entry, gives 256 + 4 = 260.
    return o.short_name != 0 ? o.short_name : 256 + static_cast<int>(&o - options);
}

// The options that mean something only with --caption.
bool caption_only(const OptionSpec& o)
{
    // The eight characters compared include the hyphen, so --caption itself does not count as an
    // option that needs --caption.
    return std::strncmp(o.name, "caption-", 8) == 0 || std::strcmp(o.name, "font") == 0;
}

const OptionSpec* option_of_code(int code)
{
    for (const OptionSpec& o : options) {
        if (code_of(o) == code) {
            return &o;
        }
    }
    return nullptr;
}

const OptionSpec* option_named(const char* name)
{
    // Full names only. Abbreviations are resolved by getopt_long, which works from codes, so they
    // do not get this far.
    for (const OptionSpec& o : options) {
        if (std::strcmp(o.name, name) == 0) {
            return &o;
        }
    }
    return nullptr;
}

// Leading ":" so that a missing value is told apart from an unknown option.
const std::string short_options = [] {
    // The table as it stands gives ":d:lnwt:hVr", a colon after each letter that takes a value.
    std::string letters = ":";
    for (const OptionSpec& o : options) {
        if (o.short_name != 0) {
            letters += o.short_name;
            if (o.value_name != nullptr) {
                letters += ':';
            }
        }
    }
    return letters;
}();

const std::vector<option> long_options = [] {
    std::vector<option> all;
    for (const OptionSpec& o : options) {
        // With a null flag pointer getopt_long returns the last field, so a long option and its
        // letter arrive as the same code and need no separate handling.
        all.push_back({o.name, o.value_name != nullptr ? required_argument : no_argument, nullptr,
                       code_of(o)});
    }
    // getopt_long takes no count; it stops at an entry of zeros.
    all.push_back({nullptr, 0, nullptr, 0});
    return all;
}();

// What a bad value should have been: "a, b or c" for the values taken by name.
std::string expected_values(const OptionSpec& o)
{
    if (o.values == nullptr) {
        return o.expected != nullptr ? o.expected : "";
    }
    std::string text;
    for (const char* const* v = o.values; *v != nullptr; ++v) {
        if (v != o.values) {
            // v[1] can be read even at the last name, as the list ends in a null, and that null is
            // what picks " or ". For --dither the result is "none, ordered or diffusion".
            text += v[1] == nullptr ? " or " : ", ";
        }
        text += *v;
    }
    return text;
}

// `value` must not be null. It is not for an option that takes a value, and a flag's setter does
// not fail, so a flag does not get here.
std::string invalid_value_line(const OptionSpec& o, const char* value)
{
    return std::string("invalid value '") + value + "' for --" + o.name + " (expected " +
           expected_values(o) + ")";
}

constexpr char try_help[] = "Try 'panelshow --help' for more information.\n";

// One line naming what is wrong, then the pointer to --help.
void usage_error(const char* format, const char* detail)
{
    std::fputs("panelshow: ", stderr);
    std::fprintf(stderr, format, detail);
    std::fputs("\n", stderr);
    std::fputs(try_help, stderr);
}

const char* long_name(int code)
{
    const OptionSpec* o = option_of_code(code);
    return o != nullptr ? o->name : "";
}

// The options that mean something only to a slideshow.
bool slideshow_only(const OptionSpec& o)
{
    // The mask drops the bits outside mode_any_show, so --blank and the like count as a
    // slideshow's although a dashboard takes them too. That works because parse_command_line
    // settles --dashboard before it asks for --slideshow.
    return (o.modes & mode_any_show) == mode_slideshow;
}

// The options that mean something only to the live modes (--slideshow, --watch).
bool live_only(const OptionSpec& o)
{
    return (o.modes & mode_any_show) == mode_live;
}

// One option with its value, if it takes one. False when the value is bad.
bool apply_option(const OptionSpec& o, const char* value, CommandLine& command)
{
    // A table entry has one of the two setters, and set_picture is the one tested. `value` is null
    // for a flag, and the flags' setters do not look at it.
    return o.set_picture != nullptr ? o.set_picture(value, command.picture, command.type)
                                    : o.set(value, command);
}

// getopt_long refuses "--d" when it starts more than one long option, but with opterr off it
// says only that it refused: the options it could be are found again here. False when `word`
// is not such an abbreviation.
bool report_ambiguous(const char* word)
{
    if (std::strncmp(word, "--", 2) != 0) {
        return false;
    }
    const char* name = word + 2;
    // Cuts off a joined value, so "--d=x" is looked up as "d".
    const std::size_t length = std::strcspn(name, "=");
    std::string possibilities;
    int count = 0;
    for (const OptionSpec& o : options) {
        // Any option that begins with the word: "--d" finds --device, --dashboard and --dither.
        if (std::strncmp(o.name, name, length) == 0) {
            possibilities += std::string(" '--") + o.name + "'";
            ++count;
        }
    }
    // An empty name would match the whole table. With one match or none the word is not ambiguous,
    // and the caller reports it as unrecognized.
    if (length == 0 || count < 2) {
        return false;
    }
    std::fprintf(stderr, "panelshow: option '%s' is ambiguous; possibilities:%s\n", word,
                 possibilities.c_str());
    std::fputs(try_help, stderr);
    return true;
}

// Where --send is when only its own options come before it (--send-timeout D, or
// --send-timeout=D); 0 when the command line is no --send.
int send_index(int argc, char** argv)
{
    const std::string timeout = std::string("--") + first_of_send;
    int at = 1;
    while (at < argc) {
        if (argv[at] == timeout) {
            // May step past argc when the value is missing. The bound in the loop and in the
            // return both allow for that, and the answer is then 0, which leaves the missing value
            // for getopt_long to report.
            at += 2;
        } else if (std::strncmp(argv[at], (timeout + "=").c_str(), timeout.size() + 1) == 0) {
            at += 1;
        } else {
            // Any other word ends the search, so --send has to come first or straight after its
            // own option: "--send-timeout 5 --send S C" moves from 1 to 3 and returns 3. As the
            // search starts at 1, 0 is free to mean none.
            break;
        }
    }
    return at < argc && std::strcmp(argv[at], "--send") == 0 ? at : 0;
}

}  // namespace

// Changes one picture option by its long name, without the dashes. On failure `message` says why,
// worded as on the command line but without the program's name; on success `message` is not
// touched. A null `value` means that none was given.
bool set_picture_option(PictureSettings& picture, PictureType& type, const char* name,
                        const char* value, std::string& message)
{
    const OptionSpec* o = name != nullptr ? option_named(name) : nullptr;
    // Options that belong to the run, such as --device or --interval, have no set_picture and are
    // reported as if they did not exist.
    if (o == nullptr || o->set_picture == nullptr) {
        message = std::string("unrecognized option '--") + (name != nullptr ? name : "") + "'";
        return false;
    }
    // This check and the next do what getopt_long does on the command line. The setters rely on
    // them: those that take a value read it without testing for null.
    if (o->value_name == nullptr && value != nullptr) {
        message = std::string("option '--") + o->name + "' doesn't allow an argument";
        return false;
    }
    if (o->value_name != nullptr && value == nullptr) {
        message = std::string("option '--") + o->name + "' requires an argument";
        return false;
    }
    // A bad value leaves everything as it was, as the settings of a run that ends would be.
    PictureSettings new_picture = picture;
    // Setters may write before they fail, as --background clears the blur flag before it reads the
    // colour. They work on these copies, which are taken over below only on success.
    PictureType new_type = type;
    if (!o->set_picture(value, new_picture, new_type)) {
        message = invalid_value_line(*o, value);
        // A template that cannot be read is told as what is wrong with it, as the command
        // line tells it.
        if (std::strcmp(o->name, "caption") == 0) {
            // Read a second time for the message alone; the lines go into a vector that is thrown
            // away.
            std::vector<CaptionLineTemplate> lines;
            parse_caption_template(value, lines, message);
        }
        return false;
    }
    picture = new_picture;
    type = new_type;
    return true;
}

// Returns nothing once an error has been written to stderr, so the caller has only to exit. The
// checks run in a fixed order, and the first that fails is the one reported.
std::optional<CommandLine> parse_command_line(int argc, char** argv)
{
    CommandLine command;
    for (int i = 1; i < argc; ++i) {
        // One argument that begins with "-" is enough to leave the plain form, and that includes a
        // lone "-" for standard input.
        if (argv[i][0] == '-') {
            command.plain = false;
        }
    }
    if (command.plain) {
        // Without options nothing is reported here: with no argument or more than one, `file` is
        // null and the caller has to deal with it.
        command.file = argc == 2 ? argv[1] : nullptr;
        return command;
    }
    // The client of --control takes the rest as they are: an argument may begin with "-".
    if (const int send = send_index(argc, argv); send > 0) {
        // Dereferenced without a check, so the entry named by first_of_send must stay in the
        // table.
        const OptionSpec& timeout = *option_named(first_of_send);
        for (int i = 1; i < send;) {
            // The character just after "--send-timeout", 12 letters and two dashes, so index 14:
            // "=" in the joined form and the terminating null in the other. send_index let no
            // other spelling through before --send.
            const bool joined = argv[i][std::strlen(timeout.name) + 2] == '=';
            // In the separate form the next word is there, since send_index stepped over it to
            // reach --send.
            const char* value = joined ? std::strchr(argv[i], '=') + 1 : argv[i + 1];
            if (!apply_option(timeout, value, command)) {
                usage_error("%s", invalid_value_line(timeout, value).c_str());
                return std::nullopt;
            }
            i += joined ? 1 : 2;
        }
        // Counts --send itself, so three words are the least: --send, PATH and COMMAND.
        if (argc - send < 3) {
            usage_error("--send needs a socket's PATH and a COMMAND%s", "");
            return std::nullopt;
        }
        if (!socket_path_fits(argv[send + 1])) {
            // This line becomes the format for usage_error, with the path put in at %s.
            // socket_path_expected is part of that format, so it must not contain a "%".
            const std::string line =
                std::string("invalid value '%s' for --send (expected ") + socket_path_expected + ")";
            usage_error(line.c_str(), argv[send + 1]);
            return std::nullopt;
        }
        // The socket's path comes first, then the command, then its arguments, all taken over
        // unread.
        command.send.assign(argv + send + 1, argv + argc);
        return command;
    }

    opterr = 0;  // the messages are ours, named "panelshow" whatever argv[0] is
    // getopt_long keeps its place in this global; 1 is the first word after the program's name.
    optind = 1;
    const OptionSpec* slideshow_option = nullptr;  // the first given that only a slideshow takes
    const OptionSpec* caption_option = nullptr;    // the first given that only a caption takes
    bool caption_given = false;
    const OptionSpec* live_option = nullptr;  // the first given that only the live modes take
    const char* not_for_list = nullptr;  // the first option given that --list has no use for
    const OptionSpec* not_for_dashboard = nullptr;  // the first given that a dashboard refuses
    for (;;) {
        int index = -1;
        const int code =
            getopt_long(argc, argv, short_options.c_str(), long_options.data(), &index);
        if (code == -1) {
            break;
        }
        // For a long option that is refused, optind has already moved past it, so this is the word
        // as it was typed.
        const char* word = argv[optind - 1];
        if (code == '?') {
            // optopt holds a letter for a short option, the code of a long option that was given a
            // value it refuses, or 0 for a long name that is unknown or ambiguous. The number
            // alone is not enough: "--list=x" gives 'l', which is below 256, so the word's dashes
            // are looked at as well.
            if (optopt != 0 && optopt < 256 && std::strncmp(word, "--", 2) != 0) {
                const char letter[2] = {static_cast<char>(optopt), '\0'};
                usage_error("invalid option -- '%s'", letter);
            } else if (optopt != 0) {  // getopt names the long option given a value it refuses
                usage_error("option '--%s' doesn't allow an argument", long_name(optopt));
            } else if (!report_ambiguous(word)) {
                usage_error("unrecognized option '%s'", word);
            }
            return std::nullopt;
        }
        if (code == ':') {
            // getopt_long answers ":" and not "?" for a missing value because the letter string
            // begins with a colon.
            if (std::strncmp(word, "--", 2) == 0) {
                usage_error("option '%s' requires an argument", word);
            } else {
                const char letter[2] = {static_cast<char>(optopt), '\0'};
                usage_error("option requires an argument -- '%s'", letter);
            }
            return std::nullopt;
        }
        // A code that is neither '?' nor ':' came out of code_of by way of the two inputs above,
        // so the entry is there.
        const OptionSpec& given = *option_of_code(code);
        // A --send in its proper place was dealt with before this loop, so an option of its own
        // found here has no --send to belong to.
        if (given.modes == mode_send) {
            usage_error("--%s needs --send after it", given.name);
            return std::nullopt;
        }
        // Conflicts are noted here and reported after the loop, as the option that decides the
        // mode may still follow. The first offender is kept, so that the message names the one
        // given earliest.
        if ((given.modes & mode_list) == 0 && not_for_list == nullptr) {
            not_for_list = given.name;
        }
        if ((given.modes & mode_dashboard) == 0 && not_for_dashboard == nullptr &&
            std::strcmp(given.name, "dashboard") != 0) {
            not_for_dashboard = &given;
        }
        // Handled apart from apply_option, whose plain false would lose the reason. The notes for
        // --list and --dashboard have been made by now, and the three tests that `continue` skips
        // do not apply to --caption.
        if (std::strcmp(given.name, "caption") == 0) {
            // A template that cannot be read is told as what is wrong with it.
            std::string error;
            if (!parse_caption_template(optarg, command.picture.caption.lines, error)) {
                usage_error("%s", error.c_str());
                return std::nullopt;
            }
            caption_given = true;
            continue;
        }
        if (!apply_option(given, optarg, command)) {
            std::fprintf(stderr, "panelshow: %s\n", invalid_value_line(given, optarg).c_str());
            std::fputs(try_help, stderr);
            return std::nullopt;
        }
        if (slideshow_only(given) && slideshow_option == nullptr) {
            slideshow_option = &given;
        }
        if (caption_only(given) && caption_option == nullptr) {
            caption_option = &given;
        }
        if (live_only(given) && live_option == nullptr) {
            live_option = &given;
        }
    }
    // Comes before the checks of what goes together, so --help answers even next to options that
    // clash. A bad option or value anywhere has ended the parse by now.
    if (command.help || command.version) {
        return command;
    }
    // Its setter refuses an empty name, so an empty string means that the option was not given.
    // This branch returns before the checks below, which would ask --blank or --control for a
    // slideshow.
    if (!command.dashboard.empty()) {
        if (not_for_dashboard != nullptr) {
            usage_error("--%s does not go with --dashboard", not_for_dashboard->name);
            return std::nullopt;
        }
        if (optind < argc) {
            usage_error("--dashboard takes no FILE, but was given '%s'", argv[optind]);
            return std::nullopt;
        }
        return command;
    }
    if (slideshow_option != nullptr && !command.slideshow) {
        usage_error("--%s needs --slideshow", slideshow_option->name);
        return std::nullopt;
    }
    if (caption_option != nullptr && !caption_given) {
        usage_error("--%s needs --caption", caption_option->name);
        return std::nullopt;
    }
    // --control and the MQTT options end up here: they act on a run that goes on, not on a single
    // picture.
    if (live_option != nullptr && !command.slideshow && !command.watch) {
        usage_error("--%s needs --slideshow or --watch", live_option->name);
        return std::nullopt;
    }
    if (command.slideshow && command.watch) {
        usage_error("--slideshow and --watch cannot go together%s", "");
        return std::nullopt;
    }
    // --rotate auto turns each picture on its own; a pair needs the panel's one orientation.
    if (command.show.pair && command.picture.rotate_auto) {
        usage_error("--pair needs the panel's orientation: --rotate 0, 90, 180 or 270, not auto%s",
                    "");
        return std::nullopt;
    }

    // getopt_long has moved the words that are no options to the end, so they are argv[optind] and
    // onwards, in the order given.
    const int operands = argc - optind;
    if (command.list) {
        if (operands > 0) {
            usage_error("--list takes no FILE, but was given '%s'", argv[optind]);
            return std::nullopt;
        }
        if (not_for_list != nullptr) {
            usage_error("--list takes no other option, but was given '--%s'", not_for_list);
            return std::nullopt;
        }
        return command;
    }
    if (command.slideshow) {
        if (operands == 0) {
            usage_error("--slideshow needs a picture or folder to show%s", "");
            return std::nullopt;
        }
        for (int i = optind; i < argc; ++i) {
            // Standard input can be read once, while a slideshow comes back to its pictures.
            if (std::strcmp(argv[i], "-") == 0) {
                usage_error("--slideshow needs pictures or folders, not standard input%s", "");
                return std::nullopt;
            }
            if (!is_immich_source(argv[i])) {
                // Files and folders go into one list and Immich sources into another. Each keeps
                // the order of the command line, but the order between the two kinds is not kept.
                command.show.paths.push_back(argv[i]);
                continue;
            }
            ImmichSource source;
            std::string expected;
            if (!parse_immich_source(argv[i], source, expected)) {
                std::fprintf(stderr, "panelshow: invalid Immich source '%s' (expected %s)\n",
                             printable_name(argv[i]).c_str(), expected.c_str());
                std::fputs(try_help, stderr);
                return std::nullopt;
            }
            command.show.immich.sources.push_back(std::move(source));
        }
        // The address and the sources need each other, and either may come first on the command
        // line, so both checks wait until all the operands are read.
        if (!command.show.immich.sources.empty() && command.show.immich.url.empty()) {
            usage_error("immich: sources need --immich URL%s", "");
            return std::nullopt;
        }
        if (command.show.immich.sources.empty() && !command.show.immich.url.empty()) {
            usage_error("--immich needs an immich: source to show, such as immich:favourites%s",
                        "");
            return std::nullopt;
        }
        return command;
    }
    if (operands == 0) {
        usage_error("missing FILE%s", "");
        return std::nullopt;
    }
    if (operands > 1) {
        usage_error("extra operand '%s'", argv[optind + 1]);
        return std::nullopt;
    }
    // Points into argv and is not a copy, so the CommandLine must not outlive argv's strings.
    command.file = argv[optind];
    if (command.watch && std::strcmp(command.file, "-") == 0) {
        usage_error("--watch needs a file, not standard input%s", "");
        return std::nullopt;
    }
    return command;
}

std::span<const OptionSpec> option_table()
{
    // A view of the constant table, with nothing copied; it stays good for the whole run.
    return options;
}

namespace {

// Stands for a space that print_wrapped does not break a line at.
constexpr char unbroken_space = '\x1f';

// The items one after the other; a short one is kept on one line.
std::string joined(const std::vector<std::string>& items, const char* between)
{
    constexpr std::size_t kept_whole = 24;
    std::string text;
    // A copy of the item, as its spaces may be replaced.
    for (std::string item : items) {
        if (item.size() <= kept_whole) {
            // Items of up to 24 bytes hold together, so a short usage such as a key and its
            // meaning is not split over two lines. A longer one keeps its plain spaces and may be
            // broken.
            std::replace(item.begin(), item.end(), ' ', unbroken_space);
        }
        text += (text.empty() ? "" : between) + item;
    }
    return text;
}

// `text` as lines of --help: indented by two, broken between words to fit a terminal.
void print_wrapped(std::FILE* out, const std::string& text)
{
    constexpr std::size_t widest = 78;
    // One space here and one in front of each word make the indent of two.
    std::string line = " ";
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find(' ', at);
        end = end == std::string::npos ? text.size() : end;
        const std::string word = text.substr(at, end - at);
        // A line with no word on it yet is not broken, so a word longer than the width gets a line
        // to itself, and no blank line comes before it.
        if (line.size() > 1 && line.size() + 1 + word.size() > widest) {
            // The marks become spaces once the line is settled, for putting them back earlier
            // would let the words be parted. The last line needs the same after the loop.
            std::replace(line.begin(), line.end(), unbroken_space, ' ');
            std::fprintf(out, "%s\n", line.c_str());
            line = " ";
        }
        line += ' ' + word;
        // Steps over the space. After the last word this lies past the end of the text and stops
        // the loop.
        at = end + 1;
    }
    std::replace(line.begin(), line.end(), unbroken_space, ' ');
    std::fprintf(out, "%s\n", line.c_str());
}

}  // namespace

void print_help(std::FILE* out)
{
    // Prints the entries from `from` up to but not including `to`, so the sections can share their
    // borders and no option is left out or shown twice.
    const auto print_options = [out](const OptionSpec* from, const OptionSpec* to) {
        for (const OptionSpec* o = from; o != to; ++o) {
            // "  -d, " takes six characters, and an option without a letter gets six spaces, so
            // the long names line up.
            std::string line = o->short_name != 0 ? std::string("  -") + o->short_name + ", "
                                                  : std::string(6, ' ');
            line += std::string("--") + o->name;
            if (o->value_name != nullptr) {
                line += std::string(" ") + o->value_name;
            }
            // At least two spaces follow the option. "  -d, --device PATH|SERIAL" is 26 long and
            // reaches column 28 exactly; --blank with its value is 32 long, so its description
            // starts at 34.
            line.resize(std::max<std::size_t>(line.size() + 2, help_description_column), ' ');
            std::fprintf(out, "%s%s\n", line.c_str(), o->help);
            for (const HelpValueLine& extra : help_value_lines) {
                if (std::strcmp(extra.option, o->name) == 0) {
                    std::fprintf(out, "%s\n", extra.line);
                }
            }
        }
    };
    const OptionSpec* slideshow_options = option_named(first_of_slideshow);
    std::fputs("Usage: panelshow [OPTION]... FILE\n"
               "  or:  panelshow --slideshow [OPTION]... PATH...\n"
               "  or:  panelshow --dashboard THEME [OPTION]...\n"
               "  or:  panelshow --list\n"
               "  or:  panelshow [--send-timeout DURATION] --send SOCKET COMMAND [ARG]...\n"
               "Show a JPEG, GIF, PNG, WebP, HEIC or AVIF picture on the 240x320 USB panel\n"
               "display (1fc9:100b). Its type is told by the extension in lower case (.jpg, not\n"
               ".JPG), or by the content with --type auto.\n"
               "With FILE -, the picture is read from standard input.\n"
               "\n",
               out);
    print_options(std::begin(options), slideshow_options);
    // Stands here because the options just printed end with those for captions. The names come
    // from the caption code, so a field added there shows up without a change here.
    print_wrapped(out, "Caption fields: " + joined(caption_field_names(false), " ") +
                           ", and for Immich's pictures " + joined(caption_field_names(true), " ") +
                           "; \\n starts a new line, {{ and }} are braces.");
    std::fputs("\n"
               "A slideshow shows the pictures of each PATH (picture or folder) in turn; a PATH\n"
               "may also be immich:album/NAME, immich:album-id/UUID, immich:favourites,\n"
               "immich:person/NAME, immich:tag/NAME, immich:memories or immich:all, whose\n"
               "pictures are kept in ~/.cache/panelshow for when the server is away:\n",
               out);
    const OptionSpec* remote_options = option_named(first_of_remote);
    print_options(slideshow_options, remote_options);
    print_wrapped(out, "Keys on a terminal: " + joined(key_usages(), ", ") + ".");
    std::fputs("  SIGUSR1 shows the next picture, SIGUSR2 the previous one, SIGHUP rescans.\n"
               "\n"
               "A dashboard takes -d, --blank and remote control; its keys and signals are the\n"
               "slideshow's, for its pages.\n"
               "\n"
               "Remote control, with --slideshow, --watch or --dashboard:\n",
               out);
    const OptionSpec* send_options = option_named(first_of_send);
    print_options(remote_options, send_options);
    print_wrapped(out, "--send SOCKET COMMAND [ARG]... sends one: " + joined(command_usages(), ", ") +
                           ".");
    // Printed after the list of commands, so that --send-timeout stands next to the --send it
    // belongs to.
    print_options(send_options, std::end(options));
    std::fputs(
        "\n"
        "Runs on the same display take turns; a run that has to wait says so.\n"
        "\n"
        "Exit status:\n"
        "  0    the picture was shown (--list: displays were listed; --watch,\n"
        "       --slideshow and --dashboard: stopped)\n"
        "  1    no display, a file not read or decoded, or reports not written\n"
        "  2    a bad option, or a theme with a fault (THEME:LINE:COLUMN: what)\n"
        "  129  ended by SIGHUP (its terminal closed), after the frame under way\n"
        "  130  ended by SIGINT, 143 by SIGTERM (as a shell shows it), after the frame\n"
        "  255  the HID library could not be initialised\n",
        out);
}
