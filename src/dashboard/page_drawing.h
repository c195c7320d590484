#pragma once
// A theme's page drawn with the values of the last sample: what the widgets show, composed on
// the canvas and made the panel's frame. Drawing keeps what it needs between frames: each
// graph's history, the pictures of image widgets and the background (read again when their
// files change).

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>

#include <sys/stat.h>

#include "dashboard/theme.h"
#include "dashboard/values.h"
#include "frame/panel_frame.h"

struct HistoryPoint {
    std::chrono::steady_clock::time_point at;
    double value = 0;
};

// A picture file as last read: read again when the file is no longer the one read.
struct PictureFile {
    bool tried = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool readable = false;
    DecodedImage image;         // image widgets: the decoded picture (RGB)
    ScaledFrame panel;          // the background: fitted to the panel, sRGB
    bool told = false;          // a picture that cannot be read is said once
};

struct PageDrawing {
    std::map<std::string, std::deque<HistoryPoint>> histories;  // by value name
    std::map<std::string, PictureFile> pictures;                 // by path
    // The last canvas and its frame: a page drawn the same as before is not turned and
    // dithered again (most samples of steady values).
    std::vector<float> last_light;
    int last_turns = -1;
    PanelFrame last_frame;
};

// Adds the values the theme's graphs show, on any page, to their histories, and drops what is
// older than the longest history asked for.
void record_history(PageDrawing& drawing, const Theme& theme, const ValueSampler& sampler,
                    std::chrono::steady_clock::time_point now);

// The page `page` of `theme` as the panel's frame.
PanelFrame draw_page(const Theme& theme, std::size_t page, const ValueSampler& sampler,
                     PageDrawing& drawing, std::chrono::steady_clock::time_point now);
