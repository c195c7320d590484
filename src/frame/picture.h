#pragma once
// From a decoded picture to the panel's frame, as the picture settings ask: turned, fitted into
// a box on the panel, resampled, dithered. With the default settings it is exactly
// pack_rgb565(scale_to_panel(image)).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "frame/panel_frame.h"
#include "frame/picture_settings.h"

// A walk over a picture's pixels: pixel (x, y) of the walk starts at byte
// origin + x * column_step + y * row_step of `pixels`. A mirror or a turn changes only the
// walk, never the pixels.
struct PictureView {
    const unsigned char* pixels = nullptr;
    std::ptrdiff_t origin = 0;
    std::ptrdiff_t column_step = 0;
    std::ptrdiff_t row_step = 0;
    int width = 0;
    int height = 0;
    int channels = 0;
};

PictureView view_of(const DecodedImage& image);

// A mirror (left to right) first, then clockwise quarter turns.
struct Orientation {
    bool mirror = false;
    int quarter_turns = 0;  // 0 to 3
};

// What a viewer does for each EXIF orientation 1 to 8; anything else is taken as 1.
Orientation exif_turn(int exif_orientation);

// EXIF (when asked) then --rotate, or --rotate auto: a quarter turn when the picture is then
// still wider than tall. width and height are the picture's as stored.
Orientation orientation_for(const PictureSettings& settings, int exif_orientation, int width,
                            int height);

PictureView oriented(PictureView view, Orientation orientation);

// Where the picture goes along one axis of the panel: panel pixels [box_start,
// box_start + box_length) show the source window [window_start, window_start + window_length).
// The window's edges also as exact fractions for area resampling: box pixel i covers
// [(edge + i * span) / unit, (edge + (i + 1) * span) / unit) in source pixels.
struct AxisLayout {
    int box_start = 0;
    int box_length = 0;
    double window_start = 0;
    double window_length = 0;
    std::int64_t edge = 0;
    std::int64_t span = 0;
    std::int64_t unit = 1;
};

struct Layout {
    AxisLayout across;  // panel columns, picture width
    AxisLayout down;    // panel rows, picture height
};

// For a picture of width x height after orientation, in `area` of the panel.
Layout lay_out(int width, int height, Fit fit, PanelArea area = whole_panel);
// The same for a smaller version of a picture (a thumbnail) whose full size, after orientation,
// is full_width x full_height: a contain box is the full picture's, as the smaller size is
// rounded and would move the box's edges by a pixel.
Layout lay_out(int width, int height, Fit fit, int full_width, int full_height,
               PanelArea area = whole_panel);
// The same for a picture decoded at the reduced scale eighths / 8, whose full size (after
// orientation) is full_width x full_height: the full picture's layout, its windows in the
// reduced picture's pixels. The reduced size is rounded up, so the whole reduced picture would
// move the box's edges by a pixel and stretch the picture by up to one reduced pixel.
Layout lay_out_reduced(int full_width, int full_height, Fit fit, int eighths,
                       PanelArea area = whole_panel);

// Asks the loader for what the settings need besides the path: the background, and for a JPEG
// the EXIF orientation and, for area resampling, a reduced decode that is still at least 3.1
// times the box in both directions. With the default settings the request stays the default one.
void ask_loader_for(const PictureSettings& settings, LoadRequest& request);

// The picture turned, fitted and resampled into the frame, before any colour conversion and
// dithering; the layout says where its box is. Outside `area` the frame is the background.
struct ScaledPicture {
    ScaledFrame scaled;
    Layout layout;
};
ScaledPicture scale_picture(const DecodedImage& image, const PictureSettings& settings,
                            PanelArea area = whole_panel);

// How many clockwise quarter turns --rotate gives the picture beyond turning it upright: the
// display is mounted turned the other way, and a caption turns with the picture.
int caption_turns(const PictureSettings& settings, const DecodedImage& image);

// The picture as make_panel_frame lays it out, before it is dithered: sRGB, with the box to
// dither (the whole area once a backdrop or a caption is drawn around the picture). In `area`
// of the panel: the backdrop and the caption stay within it too.
ScaledPicture make_scaled_picture(const DecodedImage& image, const PictureSettings& settings,
                                  const char* name = "picture",
                                  std::span<const std::string> caption = {},
                                  PanelArea area = whole_panel);

// `name` is the picture's, for a warning about its colour profile on standard error; null: no
// warning is said. `caption` is the text written on it (caption_lines), none by default.
PanelFrame make_panel_frame(const DecodedImage& image, const PictureSettings& settings,
                            const char* name = "picture",
                            std::span<const std::string> caption = {});

// Pixels a program hands over, read where they lie, rows `stride` bytes apart; alpha is straight
// and composed onto the background.
enum class HandedFormat { rgb, rgba, bgra, grey };
struct HandedPixels {
    const unsigned char* data = nullptr;
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
    HandedFormat format = HandedFormat::rgb;
};
// `caption` as for a picture file's.
PanelFrame make_panel_frame(const HandedPixels& pixels, const PictureSettings& settings,
                            std::span<const std::string> caption = {});
