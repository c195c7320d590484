#pragma once
// A dashboard's theme: a TOML file of widgets on pages, the look of the whole, and the value
// sources it declares. Read once (and again when it changes); every fault is one line
// "THEME:LINE:COLUMN: what is wrong", found before anything is drawn.

#include <string>
#include <vector>

#include "dashboard/value_text.h"
#include "dashboard/values.h"
#include "loaders/loader.h"

enum class WidgetKind { text, bar, ring, graph, image, box };
enum class TextAlign { left, centre, right };

struct Widget {
    WidgetKind kind = WidgetKind::box;
    int x = 0;
    int y = 0;
    int width = 0;   // text: none
    int height = 0;  // text: its size
    Rgb colour{255, 255, 255};
    bool has_background = false;  // bar, ring, graph, box: a colour behind
    Rgb background{};
    // text
    TextTemplate text;
    int size = 16;
    TextAlign align = TextAlign::left;
    std::string font;  // the theme's font, ":bold" added when bold
    // bar, ring, graph
    std::string value;
    double min = 0;
    double max = 100;
    bool min_from_data = false;  // graph without min
    bool max_from_data = false;  // graph without max
    int thickness = 0;           // ring; 0: a tenth of its size
    long long history_ms = 60'000;  // graph
    // image
    std::string path;
    // box
    int radius = 0;
};

struct Page {
    long long duration_ms = 0;  // 0: the only page, shown until stopped
    std::vector<Widget> widgets;
    std::string name;  // optional: what Home Assistant's select offers in place of its number
};

struct Theme {
    std::string path;
    Rgb background{};
    std::string background_picture;  // a picture fitted as --photo fits, under everything
    std::string font = "sans-serif";
    long long interval_ms = 2'000;
    int rotate = 0;  // degrees: 0, 90, 180, 270
    std::vector<Page> pages;
    ValueDeclarations values;
    std::vector<std::string> value_names;  // every value a widget shows, each once
};

inline constexpr int default_page_seconds = 10;

// Reads the theme at `path`. On false `error` is the one line "PATH:LINE:COLUMN: what", and
// `theme` is left as it was.
bool read_theme(const std::string& path, Theme& theme, std::string& error);

// The same from text, `path` naming it in the messages.
bool parse_theme(const std::string& text, const std::string& path, Theme& theme,
                 std::string& error);

// What a page is called where one is chosen (Home Assistant's select): its name, else its
// number from 1. Each page's is its own.
std::string page_label(const Theme& theme, std::size_t page);

// The viewer's picture's size for a theme's rotation: 240 x 320, or 320 x 240 turned.
int theme_width(const Theme& theme);
int theme_height(const Theme& theme);
