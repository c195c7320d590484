/*
 * Turns a theme's TOML text into a checked Theme, or into one error line that says where the fault
 * is. parse_theme fills a local Theme through a Reading, which the reading functions hand on and
 * which also gathers the value names the widgets show. read_whole sets the order: the dashboard,
 * then the value sources, then the widgets, since a widget is checked against the panel's turned
 * size, the default font and the declared values. The small node readers check type and range, and
 * the first fault is thrown as a ThemeFault, which ends the reading. parse_theme catches it, and
 * the caller's theme is replaced only once the whole text has been accepted.
 */
#include "dashboard/theme.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "frame/panel_frame.h"
#include "live/durations.h"
#include "loaders/picture_metadata.h"

namespace {

// A fault in the theme, and where it is.
struct ThemeFault {
    // A copy, not a reference to the node: the handler in parse_theme runs after the parsed tables
    // are destroyed.
    toml::source_position at;
    std::string what;
};

// Being noreturn lets number_of and kind_of end in a call to it without a return value. What it
// throws is not a std::exception, so a new caller of the readers must catch ThemeFault by name, as
// parse_theme does.
[[noreturn]] void fault(const toml::source_position& at, std::string what)
{
    throw ThemeFault{at, std::move(what)};
}

// Points at where the node's value starts. For an unknown key or a bad source name the callers
// pass the key's own position to the other overload, so the message points at the word that is
// wrong.
[[noreturn]] void fault(const toml::node& node, std::string what)
{
    fault(node.source().begin, std::move(what));
}

// In the order of WidgetKind: kind_of casts an index here to the enum and read_widget casts back
// for its messages, so a kind added or moved in one must be in the other.
constexpr const char* kind_names[] = {"text", "bar", "ring", "graph", "image", "box"};

// The keys each kind takes beyond kind, x and y.
const std::map<WidgetKind, std::set<std::string>>& keys_of_kinds()
{
    // Each kind needs an entry, as read_widget looks it up with at(), which throws
    // std::out_of_range rather than ThemeFault. A key added here also needs its branch in
    // read_widget, or it would be accepted and have no effect.
    static const std::map<WidgetKind, std::set<std::string>> keys = {
        {WidgetKind::text, {"text", "size", "colour", "align", "bold", "font"}},
        {WidgetKind::bar, {"width", "height", "value", "min", "max", "colour", "background"}},
        {WidgetKind::ring,
         {"width", "height", "value", "min", "max", "colour", "background", "thickness"}},
        {WidgetKind::graph,
         {"width", "height", "value", "min", "max", "colour", "background", "history"}},
        {WidgetKind::image, {"width", "height", "path"}},
        {WidgetKind::box, {"width", "height", "colour", "radius"}},
    };
    return keys;
}

constexpr int smallest_text = 6, largest_text = 240;
constexpr std::size_t longest_page_name = 64;
constexpr long long longest_history_ms = 24LL * 3600 * 1000;

const toml::table& table_of(const toml::node& node, const std::string& what)
{
    if (!node.is_table()) {
        fault(node, what + " must be a table");
    }
    return *node.as_table();
}

std::string string_of(const toml::node& node, const std::string& key)
{
    if (!node.is_string()) {
        fault(node, key + " must be a string");
    }
    return node.as_string()->get();
}

// Both bounds are allowed values. TOML keeps integers and floats apart, so 3.0 is refused here
// although it is whole.
long long integer_of(const toml::node& node, const std::string& key, long long low,
                     long long high)
{
    if (!node.is_integer()) {
        fault(node, key + " must be a whole number");
    }
    const long long value = node.as_integer()->get();
    if (value < low || value > high) {
        fault(node, key + " must be from " + std::to_string(low) + " to " + std::to_string(high));
    }
    return value;
}

double number_of(const toml::node& node, const std::string& key)
{
    if (node.is_integer()) {
        return double(node.as_integer()->get());
    }
    // TOML can write inf and nan; refusing them here means that the later comparison of min with
    // max never meets a NaN.
    if (node.is_floating_point() && std::isfinite(node.as_floating_point()->get())) {
        return node.as_floating_point()->get();
    }
    fault(node, key + " must be a number");
}

bool bool_of(const toml::node& node, const std::string& key)
{
    if (!node.is_boolean()) {
        fault(node, key + " must be true or false");
    }
    return node.as_boolean()->get();
}

// Gives -1 for a character that is no hex digit, which colour_of uses to check the whole string
// before it converts any of it.
int hex_digit(char c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// "#rrggbb" or "#rgb".
Rgb colour_of(const toml::node& node, const std::string& key)
{
    const std::string text = string_of(node, key);
    // On an empty string this wraps to the largest size_t, which is defined for an unsigned type;
    // the test of text.empty() comes first below and refuses that string before text[0] is read.
    const std::size_t digits = text.size() - 1;
    if (text.empty() || text[0] != '#' || (digits != 6 && digits != 3) ||
        !std::all_of(text.begin() + 1, text.end(), [](char c) { return hex_digit(c) >= 0; })) {
        fault(node, "bad colour '" + text + "' for " + key + " (expected #rrggbb or #rgb)");
    }
    unsigned char channel[3];
    for (int i = 0; i < 3; ++i) {
        // Two digits make a channel as high * 16 + low: "1a" is 1 * 16 + 10 = 26. A single digit
        // stands for itself doubled, which is a multiplication by 17: "#f80" gives 15 * 17 = 255,
        // 8 * 17 = 136 and 0.
        channel[i] = digits == 6
                         ? static_cast<unsigned char>(hex_digit(text[1 + 2 * i]) * 16 +
                                                      hex_digit(text[2 + 2 * i]))
                         : static_cast<unsigned char>(hex_digit(text[1 + i]) * 17);
    }
    return {channel[0], channel[1], channel[2]};
}

// "2s", "10m", "0.5h" as --interval takes them, or a number of seconds.
long long duration_of(const toml::node& node, const std::string& key)
{
    long long ms = 0;
    if (node.is_string()) {
        if (!parse_interval(node.as_string()->get().c_str(), ms)) {
            fault(node, "bad duration '" + node.as_string()->get() + "' for " + key +
                            " (expected N, Ns, Nm or Nh)");
        }
        return ms;
    }
    const double seconds = number_of(node, key);
    // Written as a negation so that a NaN would fail it too. The upper limit of a million seconds
    // keeps the product below at 1e9 ms, far inside a long long.
    if (!(seconds > 0) || seconds > 1e6) {
        fault(node, key + " must be a positive duration");
    }
    // At least 1 ms, as a short duration could round to nothing: 0.0001 s is 0.1 ms and rounds to
    // 0, and a page's duration of 0 means that it is shown until stopped. 2.5 s gives 2500.
    return std::max(1LL, static_cast<long long>(std::llround(seconds * 1000)));
}

// A file named in the theme: beside the theme when relative.
std::string beside_theme(const std::string& theme_path, const std::string& path)
{
    // An empty path stays empty instead of becoming the theme's directory, so that read_widget can
    // still tell that no path was given.
    if (path.empty() || path[0] == '/') {
        return path;
    }
    const std::size_t slash = theme_path.rfind('/');
    // With the theme "themes/a.toml", "bg.png" becomes "themes/bg.png". A theme path without a
    // slash lies in the working directory, so the name is used as it is.
    return slash == std::string::npos ? path : theme_path.substr(0, slash + 1) + path;
}

// What one reading shares among its functions. It holds references to parse_theme's path and
// unfinished theme, so it must not outlive them. The set keeps each shown name once, however many
// widgets show it.
struct Reading {
    const std::string& path;
    Theme& theme;
    std::set<std::string> names;  // the values the widgets show
};

// Needs the value sources to have been read already: a name declared further down in the file is
// known here only because read_whole reads the sources before the widgets.
void check_value_name(Reading& r, const toml::node& node, const std::string& name)
{
    if (!value_name_exists(r.theme.values, name)) {
        fault(node, "no value named '" + name + "'");
    }
    r.names.insert(name);
}

WidgetKind kind_of(const toml::table& table)
{
    const toml::node* kind = table.get("kind");
    if (kind == nullptr) {
        fault(table.source().begin, "a widget needs a kind (text, bar, ring, graph, image or box)");
    }
    const std::string name = string_of(*kind, "kind");
    for (std::size_t i = 0; i < std::size(kind_names); ++i) {
        if (name == kind_names[i]) {
            return static_cast<WidgetKind>(i);
        }
    }
    fault(*kind, "unknown widget kind '" + name + "' (expected text, bar, ring, graph, image or box)");
}

// Reads in two passes: the loop takes the keys in whatever order the table gives them, and what
// depends on several keys, or on a key's absence, is settled after it.
Widget read_widget(Reading& r, const toml::node& node)
{
    const toml::table& table = table_of(node, "a widget");
    Widget w;
    w.kind = kind_of(table);
    // The theme's font unless the widget's own key replaces it below. This relies on
    // read_dashboard having run first.
    w.font = r.theme.font;
    const std::set<std::string>& allowed = keys_of_kinds().at(w.kind);
    const char* kind_name = kind_names[static_cast<int>(w.kind)];
    const bool sized = w.kind != WidgetKind::text;
    bool has_width = false, has_height = false, has_text = false, has_value = false,
         has_path = false, bold = false;
    const toml::node* text_node = nullptr;
    const int panel_w = theme_width(r.theme), panel_h = theme_height(r.theme);
    for (auto&& [key, value] : table) {
        const std::string k(key.str());
        if (k == "kind") {
            continue;
        }
        if (k != "x" && k != "y" && allowed.count(k) == 0) {
            fault(key.source().begin,
                  "unknown key '" + k + "' for a " + kind_name + " widget");
        }
        // These limits are wide on purpose, as the fit on the panel is checked at the end; they
        // keep the sums there small, at most 100000 + 100000, so that an int cannot overflow.
        if (k == "x") {
            w.x = int(integer_of(value, k, -100000, 100000));
        } else if (k == "y") {
            w.y = int(integer_of(value, k, -100000, 100000));
        } else if (k == "width") {
            w.width = int(integer_of(value, k, 1, 100000));
            has_width = true;
        } else if (k == "height") {
            w.height = int(integer_of(value, k, 1, 100000));
            has_height = true;
        } else if (k == "colour") {
            w.colour = colour_of(value, k);
        } else if (k == "background") {
            w.background = colour_of(value, k);
            w.has_background = true;
        } else if (k == "text") {
            text_node = &value;
            has_text = true;
        } else if (k == "size") {
            w.size = int(integer_of(value, k, smallest_text, largest_text));
        } else if (k == "align") {
            const std::string align = string_of(value, k);
            if (align == "left") {
                w.align = TextAlign::left;
            } else if (align == "centre" || align == "center") {
                w.align = TextAlign::centre;
            } else if (align == "right") {
                w.align = TextAlign::right;
            } else {
                fault(value, "bad align '" + align + "' (expected left, centre or right)");
            }
        } else if (k == "bold") {
            bold = bool_of(value, k);
        } else if (k == "font") {
            w.font = string_of(value, k);
            if (w.font.empty()) {
                fault(value, "font must name a font");
            }
        } else if (k == "value") {
            w.value = string_of(value, k);
            check_value_name(r, value, w.value);
            has_value = true;
        } else if (k == "min") {
            w.min = number_of(value, k);
        } else if (k == "max") {
            w.max = number_of(value, k);
        } else if (k == "thickness") {
            w.thickness = int(integer_of(value, k, 1, 1000));
        } else if (k == "history") {
            w.history_ms = duration_of(value, k);
            if (w.history_ms > longest_history_ms) {
                fault(value, "history must be at most 24h");
            }
        } else if (k == "path") {
            w.path = beside_theme(r.path, string_of(value, k));
            // An empty path counts as none, so it is refused below as a missing one.
            has_path = !w.path.empty();
        } else if (k == "radius") {
            w.radius = int(integer_of(value, k, 0, 1000));
        }
    }
    const auto missing = [&](const char* what) {
        fault(table.source().begin, std::string("a ") + kind_name + " widget needs " + what);
    };
    if (sized && (!has_width || !has_height)) {
        missing("a width and a height");
    }
    if (w.kind == WidgetKind::text && !has_text) {
        missing("a text");
    }
    if ((w.kind == WidgetKind::bar || w.kind == WidgetKind::ring || w.kind == WidgetKind::graph) &&
        !has_value) {
        missing("a value");
    }
    if (w.kind == WidgetKind::image && !has_path) {
        missing("a path");
    }
    // Each end of a graph's scale is fixed or taken from the data on its own: with only max = 50
    // written, min_from_data is true and max_from_data false.
    if (w.kind == WidgetKind::graph) {
        w.min_from_data = table.get("min") == nullptr;
        w.max_from_data = table.get("max") == nullptr;
    }
    // A graph with an end taken from its data is let through, since the default 0 or 100 standing
    // in that field is not what the user asked for. For the others the defaults count: a bar with
    // min = 100 and no max compares 100 with 100 and is refused, at the widget's table because
    // there is no max to point at.
    if (!(w.min < w.max) && !(w.kind == WidgetKind::graph && (w.min_from_data || w.max_from_data))) {
        fault(table.get("max") != nullptr ? table.get("max")->source().begin : table.source().begin,
              "max must be above min");
    }
    // Added after the loop, so that it lands on the final font whichever of bold and font was met
    // first.
    if (bold) {
        w.font += ":bold";
    }
    if (text_node != nullptr) {
        const std::string text = string_of(*text_node, "text");
        std::string error;
        std::size_t column = 1;
        std::optional<TextTemplate> parsed =
            parse_text_template(text, r.theme.values, error, column);
        if (!parsed) {
            // The template's column is counted inside the string and is moved to the file's column
            // here: with the opening quote at column 8, a fault at the template's character 5 is
            // reported at column 13.
            toml::source_position at = text_node->source().begin;
            // After the opening quote; the template counts its characters from 1.
            at.column = static_cast<toml::source_index>(at.column + column);
            fault(at, error);
        }
        w.text = std::move(*parsed);
        // Names inside a text join those of the bars, rings and graphs, so that value_names covers
        // them as well.
        for (const std::string& name : template_value_names(w.text)) {
            r.names.insert(name);
        }
        // Set once size is final, as the check of the bottom edge below uses height for texts too.
        w.height = w.size;
    }
    // The panel's edges: a text is held to its starting point and its height, as its width
    // follows its values.
    const toml::node* x_node = table.get("x");
    const toml::node* y_node = table.get("y");
    // A null node means the key was not written, for instance a text that keeps its default size;
    // the message then points at the widget's table.
    const auto off = [&](const toml::node* at, const char* what) {
        fault(at != nullptr ? at->source().begin : table.source().begin,
              std::string("the widget is off the panel (") + what + "; the panel is " +
                  std::to_string(panel_w) + " x " + std::to_string(panel_h) + ")");
    };
    // A text may start exactly at the right edge, where x equals the panel's width. A sized widget
    // may not, because its width is at least 1.
    if (w.x < 0 || w.x > panel_w || (sized && w.x + w.width > panel_w)) {
        // Points at the key to blame. On a panel 240 wide, x = 200 with width = 60 ends at 260 and
        // x alone is in range, so width is named; with x = 250 it is x.
        off(x_node != nullptr && (w.x < 0 || w.x >= panel_w) ? x_node : table.get("width"),
            "x + width is past its right edge");
    }
    if (w.y < 0 || w.y + w.height > panel_h) {
        off(y_node != nullptr && (w.y < 0 || w.y >= panel_h) ? y_node
            : sized                                          ? table.get("height")
                                                             : table.get("size"),
            sized ? "y + height is past its bottom edge" : "y + size is past its bottom edge");
    }
    return w;
}

std::vector<Widget> read_widgets(Reading& r, const toml::node* node)
{
    std::vector<Widget> widgets;
    // No widget key is no fault: the page is just its background.
    if (node == nullptr) {
        return widgets;
    }
    if (!node->is_array()) {
        fault(*node, "widget must be an array of tables: [[widget]]");
    }
    for (const toml::node& element : *node->as_array()) {
        widgets.push_back(read_widget(r, element));
    }
    return widgets;
}

// NAME in [disk.NAME]: the part of a value's name the user chose.
void check_source_name(const toml::key& key, const std::set<std::string>& taken)
{
    const std::string name(key.str());
    // The dot is refused among others, as a quoted TOML key could contain one. The ranges are
    // spelt out so that the result does not depend on the locale.
    const bool plain =
        !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-';
        });
    if (!plain) {
        fault(key.source().begin,
              "bad name '" + name + "' (letters, digits, '_' and '-' only)");
    }
    if (taken.count(name) != 0) {
        fault(key.source().begin, "'" + name + "' is a value's own name here");
    }
}

void only_keys(const toml::table& table, const std::string& what,
               std::initializer_list<const char*> keys)
{
    for (auto&& [key, value] : table) {
        const std::string k(key.str());
        if (std::none_of(keys.begin(), keys.end(), [&](const char* allowed) { return k == allowed; })) {
            fault(key.source().begin, "unknown key '" + k + "' in " + what);
        }
    }
}

// The reference returned points into the parsed tables, so it holds only while parse_theme's root
// lives.
const toml::node& needed(const toml::table& table, const char* key, const std::string& what)
{
    const toml::node* node = table.get(key);
    if (node == nullptr) {
        fault(table.source().begin, what + " needs " + key);
    }
    return *node;
}

// [disk.NAME], [net.NAME], [sensor.NAME], [command.NAME], [file.NAME], [mqtt.NAME].
void read_sources(Reading& r, const std::string& family, const toml::node& node)
{
    const toml::table& all = table_of(node, family);
    ValueDeclarations& v = r.theme.values;
    // Names within a family need no check for duplicates here: TOML forbids defining the same
    // table twice, so the parser refuses it first.
    for (auto&& [key, value] : all) {
        const std::string name(key.str());
        const std::string what = "[" + family + "." + name + "]";
        const toml::table& table = table_of(value, what);
        if (family == "disk") {
            check_source_name(key, {"percent", "used", "total", "read", "write"});
            only_keys(table, what, {"mount"});
            v.disks.push_back({name, string_of(needed(table, "mount", what), "mount")});
        } else if (family == "net") {
            check_source_name(key, {"rx", "tx"});
            only_keys(table, what, {"interface"});
            v.nets.push_back({name, string_of(needed(table, "interface", what), "interface")});
        } else if (family == "sensor") {
            check_source_name(key, {});
            only_keys(table, what, {"chip", "label"});
            v.sensors.push_back({name, string_of(needed(table, "chip", what), "chip"),
                                 string_of(needed(table, "label", what), "label")});
        } else if (family == "command") {
            check_source_name(key, {});
            only_keys(table, what, {"run", "every", "json", "timeout"});
            CommandDeclaration command;
            command.name = name;
            const toml::node& run = needed(table, "run", what);
            if (!run.is_array() || run.as_array()->empty()) {
                fault(run, "run must be a list of words: [\"program\", \"argument\"]");
            }
            for (const toml::node& word : *run.as_array()) {
                command.argv.push_back(string_of(word, "each word of run"));
            }
            // argv has a first word here, since an empty list was refused above.
            if (command.argv[0].empty()) {
                fault(run, "run must name a program");
            }
            // The optional keys change the declaration only when written; otherwise it keeps its
            // own initial values.
            if (const toml::node* every = table.get("every")) {
                command.every = std::chrono::milliseconds(duration_of(*every, "every"));
            }
            if (const toml::node* timeout = table.get("timeout")) {
                command.timeout = std::chrono::milliseconds(duration_of(*timeout, "timeout"));
            }
            if (const toml::node* json = table.get("json")) {
                command.json = string_of(*json, "json");
            }
            v.commands.push_back(std::move(command));
        } else if (family == "file") {
            check_source_name(key, {});
            only_keys(table, what, {"path"});
            v.files.push_back(
                {name, beside_theme(r.path, string_of(needed(table, "path", what), "path"))});
        } else {
            // What is left is mqtt, as read_whole passes names from its own set of families. A
            // family added to that set needs a branch above, or it would be read as a topic here.
            check_source_name(key, {});
            only_keys(table, what, {"topic"});
            const std::string topic = string_of(needed(table, "topic", what), "topic");
            // In MQTT + and # are wildcards that match many topics, while a value declared here
            // follows one.
            if (topic.empty() || topic.find_first_of("+#") != std::string::npos) {
                fault(*table.get("topic"), "topic must be one topic, without + or #");
            }
            v.mqtts.push_back({name, topic});
        }
    }
}

void read_dashboard(Reading& r, const toml::node& node)
{
    const toml::table& table = table_of(node, "[dashboard]");
    only_keys(table, "[dashboard]", {"background", "font", "interval", "rotate"});
    Theme& t = r.theme;
    if (const toml::node* background = table.get("background")) {
        const std::string text = string_of(*background, "background");
        // A leading '#' decides between colour and picture, so "#12" is reported as a bad colour
        // and not looked for as a file. A picture whose name starts with '#' can be written
        // "./#name".
        if (!text.empty() && text[0] == '#') {
            t.background = colour_of(*background, "background");
        } else if (text.empty()) {
            fault(*background, "background must be a colour or a picture's path");
        } else {
            t.background_picture = beside_theme(r.path, text);
        }
    }
    if (const toml::node* font = table.get("font")) {
        t.font = string_of(*font, "font");
        if (t.font.empty()) {
            fault(*font, "font must name a font");
        }
    }
    if (const toml::node* interval = table.get("interval")) {
        t.interval_ms = duration_of(*interval, "interval");
    }
    if (const toml::node* rotate = table.get("rotate")) {
        // The range and the remainder together leave 0, 90, 180 and 270: 45 passes the first and
        // fails the second.
        t.rotate = int(integer_of(*rotate, "rotate", 0, 270));
        if (t.rotate % 90 != 0) {
            fault(*rotate, "rotate must be 0, 90, 180 or 270");
        }
    }
}

void read_whole(Reading& r, const toml::table& root)
{
    static const std::set<std::string> families = {"disk", "net", "sensor", "command", "file",
                                                   "mqtt"};
    // Unknown names are refused before anything is read, so a misspelt table is reported itself
    // rather than through the widgets that miss its values.
    for (auto&& [key, value] : root) {
        const std::string k(key.str());
        if (k != "dashboard" && k != "widget" && k != "page" && families.count(k) == 0) {
            fault(key.source().begin, "unknown table or key '" + k + "'");
        }
    }
    // The look and the sources first: widgets are checked against them, wherever they stand.
    if (const toml::node* dashboard = root.get("dashboard")) {
        read_dashboard(r, *dashboard);
    }
    // Goes in the set's alphabetical order, not the file's. When two families have faults, the one
    // reported is that of the family read first, so command comes before disk.
    for (const std::string& family : families) {
        if (const toml::node* node = root.get(family)) {
            read_sources(r, family, *node);
        }
    }
    const toml::node* pages = root.get("page");
    const toml::node* widgets = root.get("widget");
    if (pages != nullptr && widgets != nullptr) {
        fault(*widgets, "widgets go in the pages when a theme has pages ([[page.widget]])");
    }
    if (pages == nullptr) {
        // Without pages the top-level widgets form a single page, whose duration of 0 keeps it
        // shown until stopped.
        r.theme.pages.push_back({0, read_widgets(r, widgets)});
        return;
    }
    if (!pages->is_array()) {
        fault(*pages, "page must be an array of tables: [[page]]");
    }
    for (const toml::node& node : *pages->as_array()) {
        const toml::table& table = table_of(node, "a page");
        only_keys(table, "a page", {"duration", "widget", "name"});
        Page page;
        page.duration_ms = default_page_seconds * 1000LL;
        if (const toml::node* duration = table.get("duration")) {
            page.duration_ms = duration_of(*duration, "duration");
        }
        page.widgets = read_widgets(r, table.get("widget"));
        if (const toml::node* name = table.get("name")) {
            // Tested for emptiness after the cleaning, as that is the form in which the name is
            // kept and compared.
            page.name = clean_text(string_of(*name, "name"), longest_page_name);
            if (page.name.empty()) {
                fault(*name, "name must not be empty");
            }
        }
        r.theme.pages.push_back(std::move(page));
        // One label a page, so that a page chosen by its label is the one meant.
        const std::size_t last = r.theme.pages.size() - 1;
        // Comparing each new page with those before it covers all pairs. An unnamed page can clash
        // too, since its label is its number: if page 1 is named "2" and page 2 has no name, the
        // fault is found at page 2 and points at its table.
        for (std::size_t other = 0; other < last; ++other) {
            if (page_label(r.theme, other) == page_label(r.theme, last)) {
                fault(table.get("name") ? *table.get("name") : node,
                      "page " + std::to_string(last + 1) + " has the name of page " +
                          std::to_string(other + 1) + ": '" + page_label(r.theme, last) + "'");
            }
        }
    }
    // A lone page has nothing to change to, so even a duration written for it is dropped.
    if (r.theme.pages.size() == 1) {
        r.theme.pages[0].duration_ms = 0;
    }
}

std::string position_text(const std::string& path, const toml::source_position& at)
{
    return path + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": ";
}

}  // namespace

// The page must be a valid index into theme.pages, as it is not checked. It counts from 0 and the
// label from 1, so index 0 without a name is "1".
std::string page_label(const Theme& theme, std::size_t page)
{
    const std::string& name = theme.pages[page].name;
    return name.empty() ? std::to_string(page + 1) : name;
}

// A quarter turn swaps the panel's sides: 90 and 270 leave a remainder of 90 and give the panel's
// height as width, while 0 and 180 leave it as it is. theme_height must mirror this.
int theme_width(const Theme& theme)
{
    return theme.rotate % 180 == 0 ? panel_width : panel_height;
}

int theme_height(const Theme& theme)
{
    return theme.rotate % 180 == 0 ? panel_height : panel_width;
}

bool parse_theme(const std::string& text, const std::string& path, Theme& theme,
                 std::string& error)
{
    Theme read;
    read.path = path;
    // Ties the reading to the local theme, so that a fault halfway leaves the caller's as it was.
    Reading r{path, read, {}};
    try {
        const toml::table root = toml::parse(text, path);
        read_whole(r, root);
    } catch (const toml::parse_error& e) {
        error = position_text(path, e.source().begin) + std::string(e.description());
        return false;
    } catch (const ThemeFault& e) {
        error = position_text(path, e.at) + e.what;
        return false;
    }
    // Done after read_whole, when the set is complete. Coming from a std::set, the names are
    // sorted and each is there once.
    read.value_names.assign(r.names.begin(), r.names.end());
    // Leaves the theme that r refers to moved from, so r must not be used after this.
    theme = std::move(read);
    return true;
}

bool read_theme(const std::string& path, Theme& theme, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A file that cannot be opened has no line or column to name, so the message is the path
        // and the system's reason.
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    // An empty file puts nothing in, which sets the fail bit of text and leaves its string empty.
    // That string is valid TOML and parses as a theme with one page and no widgets.
    text << in.rdbuf();
    if (in.bad()) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return parse_theme(text.str(), path, theme, error);
}
