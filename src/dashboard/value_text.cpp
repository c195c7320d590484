/*
 * Turns a theme's template text into pieces once and then fills those pieces with sampled values
 * at each drawing. parse_text_template cuts the text into literals followed by a value, checks
 * names and formats, and settles the format of each piece, so that drawing does no parsing of its
 * own. expand_text walks the pieces in order, asks the sampler for each named value and hands both
 * to the formatter, which picks a text, a number, a size, a rate, a duration or a clock. A value
 * that cannot be read becomes a dash, so a drawing goes on when a reading fails. The number
 * formats share one scaling helper and keep no state between calls.
 */
#include "dashboard/value_text.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace {

constexpr char not_readable[] = "\u2013";  // –
constexpr char default_clock[] = "%H:%M";
// A format that makes a number wider than this is refused: a theme's "{x:>99999999}" would take
// a gigabyte at every drawing.
constexpr std::size_t widest_formatted = 256;

// Characters (UTF-8 code points) in `text` before byte `at`, from 1.
std::size_t column_of(std::string_view text, std::size_t at)
{
    // Continuation bytes of UTF-8 have the form 10xxxxxx and are not counted, so an accented
    // letter of two bytes moves the column by one. For "é{" the brace is at byte 2 and the result
    // is column 2. An `at` beyond the end stops at the end.
    std::size_t column = 1;
    for (std::size_t i = 0; i < at && i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return column;
}

// "3.2 GiB", "15 MB/s": one decimal below ten, none above, as ls -h does.
std::string scaled(double number, double step, const char* const* units, std::size_t count)
{
    // The sign is set aside so that the unit is chosen by size alone: -1536 bytes becomes 1.5 with
    // the unit KiB, and then "-1.5 KiB".
    const bool negative = number < 0;
    double magnitude = std::fabs(number);
    std::size_t unit = 0;
    // Stops at the last unit of the table, so a number too large for it stays in that unit with
    // more digits instead of reading past the array.
    while (magnitude >= step && unit + 1 < count) {
        magnitude /= step;
        ++unit;
    }
    // Tests the number as it will be rounded, not as it is: 9.96 would print as "10.0" with one
    // decimal, so it goes to the branch below and prints as "10". The smallest unit takes no
    // decimal either, as part of a byte means nothing.
    if (unit > 0 && std::round(magnitude * 10) / 10 < 10) {
        return fmt::format("{}{:.1f} {}", negative ? "-" : "", magnitude, units[unit]);
    }
    return fmt::format("{}{:.0f} {}", negative ? "-" : "", magnitude, units[unit]);
}

// Whole numbers lose their decimal and others keep one: 42.0 gives "42" and 41.56 gives "41.6". A
// NaN is not equal to itself and an infinity is over the limit, so both take the second path.
std::string plain_number(double number)
{
    if (std::nearbyint(number) == number && std::fabs(number) < 1e15) {
        return fmt::format("{:.0f}", number);
    }
    return fmt::format("{:.1f}", number);
}

std::string clock_text(double seconds, const std::string& pattern)
{
    // Rounds down rather than towards zero, so that a moment before 1970 falls in the second it
    // belongs to: -0.5 becomes -1, where the cast alone would give 0.
    const std::time_t time = static_cast<std::time_t>(std::floor(seconds));
    std::tm local{};
    if (localtime_r(&time, &local) == nullptr) {
        return not_readable;
    }
    char text[512];
    // strftime returns 0 when the result does not fit the buffer, and the contents are then
    // undefined. Building the string from the length gives an empty text in that case and reads
    // none of them.
    const std::size_t length = std::strftime(text, sizeof text, pattern.c_str(), &local);
    return std::string(text, length);
}

// Whether the value is readable is settled first, then whether it has a number, and only then the
// format counts. A text without a number therefore passes through size, rate and duration
// unchanged, and takes an fmt pattern only if that pattern suits strings, such as ">10".
std::string formatted(const TemplatePiece& piece, const Value& value)
{
    if (!value.readable) {
        return not_readable;
    }
    if (!value.number) {
        if (piece.format == ValueFormat::pattern) {
            try {
                return fmt::format(fmt::runtime("{:" + piece.pattern + "}"), value.text);
            } catch (const fmt::format_error&) {
                // a number's format (".1f") on a text: the text as it is
            }
        }
        return value.text;
    }
    const double number = *value.number;
    switch (piece.format) {
    case ValueFormat::plain:
        // Values read from files or messages keep their text beside the number, and that text wins
        // here: "21.50" stays "21.50" instead of becoming "21.5". Numbers the sampler worked out
        // itself have no text and are written by plain_number.
        return value.text.empty() ? plain_number(number) : value.text;
    case ValueFormat::pattern:
        try {
            return fmt::format(fmt::runtime("{:" + piece.pattern + "}"), number);
        } catch (const fmt::format_error&) {
            return not_readable;  // checked when the template was read; cannot happen
        }
    case ValueFormat::size:
        return format_size(number);
    case ValueFormat::rate:
        return format_rate(number);
    case ValueFormat::duration:
        return format_duration(number);
    case ValueFormat::clock:
        return clock_text(number, piece.pattern);
    }
    return not_readable;
}

}  // namespace

std::string format_size(double bytes)
{
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    return scaled(bytes, 1024, units, std::size(units));
}

std::string format_rate(double bytes_a_second)
{
    static constexpr const char* units[] = {"B/s", "kB/s", "MB/s", "GB/s", "TB/s"};
    return scaled(bytes_a_second, 1000, units, std::size(units));
}

std::string format_duration(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0) {
        return not_readable;
    }
    // The cap keeps the cast within the range of the integer, as converting a larger double would
    // be undefined. The fraction is cut, not rounded: 119.9 seconds gives "1 min 59 s".
    const auto whole = static_cast<unsigned long long>(std::min(seconds, 1e15));
    // Each part is what remains after the larger unit is taken out. For 273600 seconds: 273600 /
    // 86400 is 3 days, and 273600 / 3600 is 76, of which 76 % 24 leaves 4 hours, so "3 d 4 h".
    const unsigned long long days = whole / 86400, hours = whole / 3600 % 24,
                             minutes = whole / 60 % 60, rest = whole % 60;
    if (days > 0) {
        return fmt::format("{} d {} h", days, hours);
    }
    if (hours > 0) {
        return fmt::format("{} h {} min", hours, minutes);
    }
    if (minutes > 0) {
        return fmt::format("{} min {} s", minutes, rest);
    }
    return fmt::format("{} s", rest);
}

// Collects literal text in `piece` until a value closes it, then stores the piece and starts
// another. The first mistake ends the parse, and the error outputs are written only then, so the
// caller should read them only when nothing is returned.
std::optional<TextTemplate> parse_text_template(std::string_view text,
                                                const ValueDeclarations& declarations,
                                                std::string& error, std::size_t& error_column)
{
    TextTemplate parsed;
    TemplatePiece piece;
    const auto fail = [&](std::string why, std::size_t at) {
        error = std::move(why);
        error_column = column_of(text, at);
        return std::nullopt;
    };
    // The step is left out of the loop head because every branch moves `at` by its own amount: 2
    // for a doubled brace, 1 for a plain byte, and past the closing brace for a value.
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        // Doubled braces must be tested before single ones, or "{{" would be taken as the start of
        // a value.
        if ((c == '{' || c == '}') && at + 1 < text.size() && text[at + 1] == c) {
            piece.literal += c;
            at += 2;
            continue;
        }
        if (c == '}') {
            return fail("a } with no { before it (write }} for a brace)", at);
        }
        if (c != '{') {
            piece.literal += c;
            ++at;
            continue;
        }
        // The first closing brace ends the value, so a pattern cannot contain one, not even
        // doubled.
        const std::size_t end = text.find('}', at);
        if (end == std::string_view::npos) {
            return fail("a { with no } after it (write {{ for a brace)", at);
        }
        const std::string_view inside = text.substr(at + 1, end - at - 1);
        // Only the first colon separates name and pattern, which leaves the colon in "time:%H:%M"
        // to the strftime pattern.
        const std::size_t colon = inside.find(':');
        piece.name = std::string(inside.substr(0, colon));
        if (piece.name.empty()) {
            return fail("a value's name is missing between { and }", at + 1);
        }
        if (!value_name_exists(declarations, piece.name)) {
            return fail("no value is called " + piece.name, at + 1);
        }
        piece.pattern = colon == std::string_view::npos ? "" : std::string(inside.substr(colon + 1));
        // Byte where the pattern starts, for error columns. In "{time:%H}" `at` is 0 and the colon
        // is at 4 within `inside`, so the result is 6, the place of the percent sign.
        const std::size_t pattern_at = at + 2 + (colon == std::string_view::npos ? inside.size() : colon);
        // Tested before the named formats: whatever follows the colon of `time` is a strftime
        // pattern, even a word like "size".
        if (piece.name == "time") {
            piece.format = ValueFormat::clock;
            if (colon == std::string_view::npos) {
                piece.pattern = default_clock;
            }
        } else if (colon == std::string_view::npos) {
            piece.format = ValueFormat::plain;
        } else if (piece.pattern == "size") {
            piece.format = ValueFormat::size;
        } else if (piece.pattern == "rate") {
            piece.format = ValueFormat::rate;
        } else if (piece.pattern == "duration") {
            piece.format = ValueFormat::duration;
        } else {
            piece.format = ValueFormat::pattern;
            try {
                // Formatting a zero serves as the check: fmt throws on a bad pattern, and
                // formatted_size counts the characters without building the text. A long precision
                // is caught as well as a wide field, since ".300f" makes 302 characters of a zero.
                if (fmt::formatted_size(fmt::runtime("{:" + piece.pattern + "}"), 0.0) > widest_formatted) {
                    return fail("the format " + piece.pattern + " makes a number wider than " +
                                    std::to_string(widest_formatted) + " characters",
                                pattern_at);
                }
            } catch (const fmt::format_error& bad) {
                return fail("bad format " + piece.pattern + ": " + bad.what(), pattern_at);
            }
        }
        parsed.pieces.push_back(std::move(piece));
        // The strings of a moved-from piece are left in an unspecified state, so the next piece
        // must start from a fresh one.
        piece = TemplatePiece{};
        at = end + 1;
    }
    // The text after the last value, with an empty name. It is added even when there is no such
    // text, so a parsed template has at least one piece.
    parsed.pieces.push_back(std::move(piece));
    return parsed;
}

std::vector<std::string> template_value_names(const TextTemplate& text_template)
{
    std::vector<std::string> names;
    for (const TemplatePiece& piece : text_template.pieces) {
        // Skips the closing literal, which has no name. The names come out in the order in which
        // they first appear.
        if (!piece.name.empty() &&
            std::find(names.begin(), names.end(), piece.name) == names.end()) {
            names.push_back(piece.name);
        }
    }
    return names;
}

std::string expand_text(const TextTemplate& text_template, const ValueSampler& sampler)
{
    std::string text;
    for (const TemplatePiece& piece : text_template.pieces) {
        text += piece.literal;
        if (!piece.name.empty()) {
            // value_of gives an unreadable value for a name the sampler has nothing for yet, so
            // such a piece ends up as the dash.
            text += formatted(piece, value_of(sampler, piece.name));
        }
    }
    return text;
}
