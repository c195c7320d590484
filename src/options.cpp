#include "options.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <getopt.h>

namespace {

// Long options without a short form.
enum : int {
    option_fit = 256,
    option_rotate,
    option_exif,
    option_resample,
    option_dither,
    option_background,
    option_photo,
    option_icc,
    option_slideshow,
    option_interval,
    option_order,
    option_resume,
    option_blank,
    option_control,
    option_mqtt,
    option_mqtt_password_file,
    option_mqtt_name,
};

// Leading ":" so that a missing value is told apart from an unknown option.
constexpr char short_options[] = ":hVnld:wrt:";
const option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"no-pause", no_argument, nullptr, 'n'},
    {"list", no_argument, nullptr, 'l'},
    {"device", required_argument, nullptr, 'd'},
    {"watch", no_argument, nullptr, 'w'},
    {"type", required_argument, nullptr, 't'},
    {"fit", required_argument, nullptr, option_fit},
    {"rotate", required_argument, nullptr, option_rotate},
    {"exif", no_argument, nullptr, option_exif},
    {"resample", required_argument, nullptr, option_resample},
    {"dither", required_argument, nullptr, option_dither},
    {"background", required_argument, nullptr, option_background},
    {"photo", no_argument, nullptr, option_photo},
    {"icc", no_argument, nullptr, option_icc},
    {"slideshow", no_argument, nullptr, option_slideshow},
    {"interval", required_argument, nullptr, option_interval},
    {"order", required_argument, nullptr, option_order},
    {"recursive", no_argument, nullptr, 'r'},
    {"resume", required_argument, nullptr, option_resume},
    {"blank", required_argument, nullptr, option_blank},
    {"control", required_argument, nullptr, option_control},
    {"mqtt", required_argument, nullptr, option_mqtt},
    {"mqtt-password-file", required_argument, nullptr, option_mqtt_password_file},
    {"mqtt-name", required_argument, nullptr, option_mqtt_name},
    {nullptr, 0, nullptr, 0},
};

constexpr char try_help[] = "Try 'panelshow --help' for more information.\n";

// One line naming what is wrong, then the pointer to --help.
void usage_error(const char* format, const char* detail)
{
    std::fputs("panelshow: ", stderr);
    std::fprintf(stderr, format, detail);
    std::fputs("\n", stderr);
    std::fputs(try_help, stderr);
}

// Matches `value` against names[0..count), answering its index or -1.
template <std::size_t count>
int choice(const char* value, const char* const (&names)[count])
{
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(value, names[i]) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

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
    if (std::strlen(text) != 6) {
        return false;
    }
    unsigned char bytes[3];
    for (int i = 0; i < 3; ++i) {
        const int high = hex_digit(text[2 * i]), low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    colour = Rgb{bytes[0], bytes[1], bytes[2]};
    return true;
}

// The most an interval may be: far beyond any photo frame's wish, and far inside a timespec.
constexpr long long longest_interval_ms = 1000LL * 3600 * 1000;

}  // namespace

bool parse_interval(const char* text, long long& ms)
{
    long long whole = 0, thousandths = 0;
    int digits = 0, fraction_digits = 0;
    bool in_fraction = false;
    const char* p = text;
    for (; *p != '\0'; ++p) {
        if (*p == '.' && !in_fraction) {
            in_fraction = true;
        } else if (*p >= '0' && *p <= '9') {
            ++digits;
            if (!in_fraction) {
                whole = whole * 10 + (*p - '0');
                if (whole > longest_interval_ms) {
                    return false;
                }
            } else if (++fraction_digits <= 3) {
                thousandths = thousandths * 10 + (*p - '0');
            }
        } else {
            break;
        }
    }
    for (int i = fraction_digits; i < 3; ++i) {
        thousandths *= 10;
    }
    long long unit_ms = 1000;
    if (*p != '\0') {
        const char unit = *p++;
        unit_ms = unit == 's' ? 1000 : unit == 'm' ? 60'000 : unit == 'h' ? 3'600'000 : 0;
        if (unit_ms == 0 || *p != '\0') {
            return false;
        }
    }
    if (digits == 0 || whole > longest_interval_ms / unit_ms) {
        return false;
    }
    ms = whole * unit_ms + thousandths * unit_ms / 1000;
    return ms > 0 && ms <= longest_interval_ms;
}

namespace {

// HH:MM, 00:00 to 23:59 (one digit for the hour will do), as minutes from midnight.
bool parse_time_of_day(const char* text, std::size_t length, int& minutes)
{
    const char* colon = static_cast<const char*>(std::memchr(text, ':', length));
    if (colon == nullptr) {
        return false;
    }
    const std::size_t hour_digits = colon - text, minute_digits = length - hour_digits - 1;
    if (hour_digits < 1 || hour_digits > 2 || minute_digits != 2) {
        return false;
    }
    int hour = 0, minute = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text + i == colon) {
            continue;
        }
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        int& field = text + i < colon ? hour : minute;
        field = field * 10 + (text[i] - '0');
    }
    minutes = hour * 60 + minute;
    return hour < 24 && minute < 60;
}

// HH:MM-HH:MM, two different times of day.
bool parse_blank_hours(const char* text, BlankHours& blank)
{
    const char* dash = std::strchr(text, '-');
    if (dash == nullptr) {
        return false;
    }
    blank.set = parse_time_of_day(text, dash - text, blank.start) &&
                parse_time_of_day(dash + 1, std::strlen(dash + 1), blank.end) &&
                blank.start != blank.end;
    return blank.set;
}

// The options that mean something only to a slideshow.
bool slideshow_only(int code)
{
    return code == option_interval || code == option_order || code == 'r' ||
           code == option_resume || code == option_blank;
}

// The options that mean something only to the live modes (--slideshow, --watch).
bool live_only(int code)
{
    return code == option_control || code == option_mqtt || code == option_mqtt_password_file ||
           code == option_mqtt_name;
}

// One option with its value, if it takes one. False when the value is bad.
bool apply_option(int code, const char* value, CommandLine& command)
{
    PictureSettings& picture = command.picture;
    switch (code) {
    case 'h':
        command.help = true;
        return true;
    case 'V':
        command.version = true;
        return true;
    case 'n':
        command.no_pause = true;
        return true;
    case 'w':
        command.watch = true;
        return true;
    case 'l':
        command.list = true;
        return true;
    case 'd':
        command.device = value;
        return !command.device.empty();
    case 't': {
        static const char* const names[] = {"auto", "jpeg", "png", "gif", "webp", "heif"};
        static constexpr PictureType types[] = {PictureType::by_content, PictureType::jpeg,
                                                PictureType::png,        PictureType::gif,
                                                PictureType::webp,       PictureType::heif};
        const int i = choice(value, names);
        command.type = i >= 0 ? types[i] : PictureType::by_name;
        command.type_named = true;
        return i >= 0;
    }
    case option_fit: {
        static const char* const names[] = {"stretch", "contain", "cover"};
        const int i = choice(value, names);
        picture.fit = static_cast<Fit>(i);
        return i >= 0;
    }
    case option_rotate: {
        static const char* const names[] = {"0", "90", "180", "270", "auto"};
        const int i = choice(value, names);
        picture.rotate_auto = i == 4;
        picture.rotation = i >= 0 && i < 4 ? 90 * i : 0;
        return i >= 0;
    }
    case option_exif:
        picture.exif = true;
        return true;
    case option_resample: {
        static const char* const names[] = {"nearest", "area"};
        const int i = choice(value, names);
        picture.resample = static_cast<Resample>(i);
        return i >= 0;
    }
    case option_dither: {
        static const char* const names[] = {"none", "ordered", "diffusion"};
        const int i = choice(value, names);
        picture.dither = static_cast<Dither>(i);
        return i >= 0;
    }
    case option_background:
        return parse_colour(value, picture.background);
    case option_icc:
        picture.icc = true;
        return true;
    case option_slideshow:
        command.slideshow = true;
        return true;
    case option_interval:
        return parse_interval(value, command.show.interval_ms);
    case option_order: {
        static const char* const names[] = {"name", "date", "shuffle"};
        const int i = choice(value, names);
        command.show.order = static_cast<ShowOrder>(i);
        return i >= 0;
    }
    case 'r':
        command.show.recursive = true;
        return true;
    case option_resume:
        command.show.resume = value;
        return !command.show.resume.empty();
    case option_blank:
        return parse_blank_hours(value, command.show.blank);
    case option_control:
        command.remote.control = value;
        return !command.remote.control.empty();
    case option_mqtt:
        command.remote.mqtt = value;
        return !command.remote.mqtt.empty();
    case option_mqtt_password_file:
        command.remote.mqtt_password_file = value;
        return !command.remote.mqtt_password_file.empty();
    case option_mqtt_name:
        command.remote.mqtt_name = value;
        return !command.remote.mqtt_name.empty();
    case option_photo:
        picture.exif = true;
        picture.icc = true;
        picture.fit = Fit::contain;
        picture.resample = Resample::area;
        picture.dither = Dither::diffusion;
        // Cameras name their files .JPG and phones .HEIC.
        if (!command.type_named) {
            command.type = PictureType::by_content;
        }
        return true;
    }
    return false;
}

// What a bad value should have been, for the message.
const char* expected_values(int code)
{
    switch (code) {
    case 'd':
        return "a hidraw path or a serial number";
    case 't':
        return "auto, jpeg, png, gif, webp or heif";
    case option_fit:
        return "stretch, contain or cover";
    case option_rotate:
        return "0, 90, 180, 270 or auto";
    case option_resample:
        return "nearest or area";
    case option_dither:
        return "none, ordered or diffusion";
    case option_background:
        return "RRGGBB in hex";
    case option_interval:
        return "N, Ns, Nm or Nh, N a positive number such as 0.5";
    case option_order:
        return "name, date or shuffle";
    case option_resume:
        return "a file";
    case option_blank:
        return "HH:MM-HH:MM, two different times of day";
    case option_control:
        return "a socket's path";
    case option_mqtt:
        return "mqtt://[USER@]HOST[:PORT] or mqtts://...";
    case option_mqtt_password_file:
        return "a file";
    case option_mqtt_name:
        return "a name";
    }
    return "";
}

const char* long_name(int code)
{
    for (const option& o : long_options) {
        if (o.val == code) {
            return o.name;
        }
    }
    return "";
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
    const std::size_t length = std::strcspn(name, "=");
    std::string possibilities;
    int count = 0;
    for (const option& o : long_options) {
        if (o.name != nullptr && std::strncmp(o.name, name, length) == 0) {
            possibilities += std::string(" '--") + o.name + "'";
            ++count;
        }
    }
    if (length == 0 || count < 2) {
        return false;
    }
    std::fprintf(stderr, "panelshow: option '%s' is ambiguous; possibilities:%s\n", word,
                 possibilities.c_str());
    std::fputs(try_help, stderr);
    return true;
}

// What --list does is the same whatever else is asked: only --help and --version go with it.
bool means_something_to_list(int code)
{
    return code == 'l' || code == 'h' || code == 'V';
}

}  // namespace

std::optional<CommandLine> parse_command_line(int argc, char** argv)
{
    CommandLine command;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            command.plain = false;
        }
    }
    if (command.plain) {
        command.file = argc == 2 ? argv[1] : nullptr;
        return command;
    }
    // The client of --control takes the rest as they are: an argument may begin with "-".
    if (std::strcmp(argv[1], "--send") == 0) {
        if (argc < 4) {
            usage_error("--send needs a socket's PATH and a COMMAND%s", "");
            return std::nullopt;
        }
        command.send.assign(argv + 2, argv + argc);
        return command;
    }

    opterr = 0;  // the messages are ours, named "panelshow" whatever argv[0] is
    optind = 1;
    int slideshow_option = 0;  // the first option given that only a slideshow takes
    int live_option = 0;       // the first option given that only the live modes take
    const char* not_for_list = nullptr;  // the first option given that --list has no use for
    for (;;) {
        int index = -1;
        const int code = getopt_long(argc, argv, short_options, long_options, &index);
        if (code == -1) {
            break;
        }
        const char* word = argv[optind - 1];
        if (code == '?') {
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
            if (std::strncmp(word, "--", 2) == 0) {
                usage_error("option '%s' requires an argument", word);
            } else {
                const char letter[2] = {static_cast<char>(optopt), '\0'};
                usage_error("option requires an argument -- '%s'", letter);
            }
            return std::nullopt;
        }
        if (!means_something_to_list(code) && not_for_list == nullptr) {
            not_for_list = long_name(code);
        }
        if (!apply_option(code, optarg, command)) {
            std::fprintf(stderr, "panelshow: invalid value '%s' for --%s (expected %s)\n", optarg,
                         long_name(code), expected_values(code));
            std::fputs(try_help, stderr);
            return std::nullopt;
        }
        if (slideshow_only(code) && slideshow_option == 0) {
            slideshow_option = code;
        }
        if (live_only(code) && live_option == 0) {
            live_option = code;
        }
    }
    if (command.help || command.version) {
        return command;
    }
    if (slideshow_option != 0 && !command.slideshow) {
        usage_error("--%s needs --slideshow", long_name(slideshow_option));
        return std::nullopt;
    }
    if (live_option != 0 && !command.slideshow && !command.watch) {
        usage_error("--%s needs --slideshow or --watch", long_name(live_option));
        return std::nullopt;
    }
    if (command.slideshow && command.watch) {
        usage_error("--slideshow and --watch cannot go together%s", "");
        return std::nullopt;
    }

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
            if (std::strcmp(argv[i], "-") == 0) {
                usage_error("--slideshow needs pictures or folders, not standard input%s", "");
                return std::nullopt;
            }
            command.show.paths.push_back(argv[i]);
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
    command.file = argv[optind];
    if (command.watch && std::strcmp(command.file, "-") == 0) {
        usage_error("--watch needs a file, not standard input%s", "");
        return std::nullopt;
    }
    return command;
}

void print_help(std::FILE* out)
{
    std::fputs(
        "Usage: panelshow [OPTION]... FILE\n"
        "  or:  panelshow --slideshow [OPTION]... PATH...\n"
        "  or:  panelshow --list\n"
        "  or:  panelshow --send SOCKET COMMAND [ARG]...\n"
        "Show a JPEG, GIF, PNG, WebP, HEIC or AVIF picture on the 240x320 USB panel\n"
        "display (1fc9:100b). Its type is told by the extension in lower case (.jpg, not\n"
        ".JPG), or by the content with --type auto.\n"
        "With FILE -, the picture is read from standard input.\n"
        "\n"
        "  -d, --device PATH|SERIAL  show on this display (a path or serial from --list)\n"
        "  -l, --list                list the attached displays and exit\n"
        "  -n, --no-pause            do not wait for a key after the picture\n"
        "  -w, --watch               keep running: show FILE again whenever it changes\n"
        "  -t, --type TYPE           auto (by the content), jpeg, png, gif, webp, heif\n"
        "      --fit MODE            stretch (default), contain (letterbox) or cover\n"
        "      --rotate ANGLE        0 (default), 90, 180, 270 clockwise, or auto\n"
        "      --exif                turn a JPEG or WebP upright as its EXIF says\n"
        "      --icc                 convert from the picture's colour profile to sRGB\n"
        "      --resample MODE       nearest (default) or area (smooth)\n"
        "      --dither MODE         none (default), ordered or diffusion\n"
        "      --background RRGGBB   margin and transparency colour (default 000000)\n"
        "      --photo               EXIF, ICC, contain, area, diffusion, --type auto\n"
        "  -h, --help                show this help and exit\n"
        "  -V, --version             show the versions of panelshow and its libraries\n"
        "\n"
        "A slideshow shows the pictures of each PATH (picture or folder) in turn:\n"
        "      --slideshow           show them in turn, picking up changes\n"
        "      --interval DURATION   N, Ns, Nm or Nh between pictures (default 60s)\n"
        "      --order ORDER         name (default: IMG_2 before IMG_10), date, shuffle\n"
        "  -r, --recursive           take the pictures of sub-folders too\n"
        "      --resume FILE         keep the picture on show in FILE, begin there\n"
        "      --blank HH:MM-HH:MM   a dark display between these times of day\n"
        "  Keys on a terminal: n, space or Right next, p or Left previous, q quit,\n"
        "  s pause and resume.\n"
        "  SIGUSR1 shows the next picture, SIGUSR2 the previous one, SIGHUP rescans.\n"
        "\n"
        "Remote control, with --slideshow or --watch:\n"
        "      --control PATH        commands on a Unix socket at PATH, JSON a line\n"
        "      --mqtt URL            Home Assistant at mqtt[s]://[USER@]HOST[:PORT]\n"
        "      --mqtt-password-file FILE  its password (else PANELSHOW_MQTT_PASSWORD)\n"
        "      --mqtt-name NAME      the frame's name there (default: the host name)\n"
        "  --send SOCKET COMMAND [ARG]... sends one: next, previous, pause, resume,\n"
        "  show PATH, status, set-interval DURATION, rescan, quit, subscribe.\n"
        "\n"
        "Runs on the same display take turns; a run that has to wait says so.\n"
        "\n"
        "Exit status:\n"
        "  0    the picture was shown (--list: displays were listed; --watch and\n"
        "       --slideshow: stopped)\n"
        "  1    no display, a file not read or decoded, or reports not written\n"
        "  2    a bad option\n"
        "  129  ended by SIGHUP (its terminal closed), after the frame under way\n"
        "  130  ended by SIGINT, 143 by SIGTERM (as a shell shows it), after the frame\n"
        "  255  the HID library could not be initialised\n",
        out);
}
