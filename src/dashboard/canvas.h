#pragma once
// Where a dashboard's page is drawn: the viewer's picture (240 x 320, or 320 x 240 for a panel
// turned a quarter) in linear light, three floats a pixel. Shapes come from Cairo as coverage
// (antialiased edges), text from the captions' layout as coverage, and each is laid over the
// canvas in linear light, so that an edge blends as light does. Shapes and text are drawn by the
// drawing module (frame/caption_module.h): without it they are left out, said once. The finished canvas is turned
// to the panel and dithered to RGB565 as --photo's pictures are.

#include <cstddef>
#include <span>
#include <vector>

#include "frame/panel_frame.h"
#include "loaders/loader.h"

struct Canvas {
    int width = panel_width;
    int height = panel_height;
    int quarter_turns = 0;      // clockwise turns from the viewer's picture to the panel
    std::vector<float> light;  // width * height * 3, linear

    explicit Canvas(int turns = 0);
};

// A colour in linear light.
struct Light {
    float r = 0, g = 0, b = 0;
};

Light linear_of(Rgb colour);

// Every pixel `colour`.
void fill_canvas(Canvas& canvas, Rgb colour);

// The canvas from a frame of the panel (sRGB, the panel's way up), as a background.
void fill_canvas_from(Canvas& canvas, const ScaledFrame& panel);

// Coverage (0 to 255, `mask_width` bytes a row) laid over the canvas in `colour`, its top left
// at (x, y); what falls outside the canvas is left out. `opacity` scales the coverage.
void lay_coverage(Canvas& canvas, std::span<const unsigned char> mask, int mask_width, int x,
                  int y, Rgb colour, float opacity = 1.0f);

// Shapes, antialiased. Angles in degrees clockwise from the top.
void draw_rectangle(Canvas& canvas, double x, double y, double width, double height,
                    double radius, Rgb colour);
void draw_arc(Canvas& canvas, double centre_x, double centre_y, double radius, double thickness,
              double from_degrees, double to_degrees, Rgb colour);
// A line through `points` (x, y pairs) and, with `fill_opacity` above 0, the area below it down
// to `floor_y` in the same colour at that opacity.
void draw_polyline(Canvas& canvas, std::span<const double> points, double line_width,
                   double floor_y, Rgb colour, float fill_opacity);

// An RGB picture (three bytes a pixel) scaled to fit the box (x, y, width, height) with its
// aspect kept, centred in it.
void draw_picture(Canvas& canvas, const DecodedImage& picture, int x, int y, int width,
                  int height);

// The canvas turned to the panel, in sRGB.
ScaledFrame panel_picture(const Canvas& canvas);

// The panel's frame: turned, then dithered (error diffusion) to RGB565.
PanelFrame finish_canvas(const Canvas& canvas);
