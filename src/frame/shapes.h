#pragma once
// Shapes as coverage, drawn by Cairo with antialiased edges: what a dashboard lays over its
// canvas in the colour it chooses. Cairo is linked by the drawing module (caption_module.h),
// not by the program: its libraries would cost every run milliseconds of start-up.

#include <vector>

struct Shape {
    enum class Kind {
        rectangle,  // x, y, width, height, radius (rounded corners)
        arc,        // centre (x, y), radius, thickness, from and to in degrees clockwise from
                    // the top
        line,       // points (x, y pairs), thickness
        area,       // points, closed down to `floor` (a y)
    };
    Kind kind = Kind::rectangle;
    double x = 0, y = 0, width = 0, height = 0;
    double radius = 0;
    double thickness = 0;
    double from = 0, to = 0;
    double floor = 0;
    std::vector<double> points;
};

// What a shape covers (0 to 255) within [left, left + width) x [top, top + height) of a
// canvas of canvas_width x canvas_height; `width` bytes a row. Empty (width 0) when it covers
// nothing there.
struct Coverage {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    std::vector<unsigned char> mask;
};

Coverage cover_shape(const Shape& shape, int canvas_width, int canvas_height);

// An RGB picture (three bytes a pixel, `width` x `height`) scaled smoothly to `out_width` x
// `out_height` into `out` (three bytes a pixel).
void scale_rgb(const unsigned char* rgb, int width, int height, unsigned char* out,
               int out_width, int out_height);
