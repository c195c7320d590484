/*
 * Colours come in as sRGB bytes, are looked up as linear floats, blended or copied there, and
 * turned back into bytes only when the panel's picture is made. The rectangle, arc and polyline
 * functions fill in a Shape for lay, which asks the caption module for a coverage mask and has
 * lay_coverage blend it; pictures and backgrounds overwrite pixels instead. Everything drawn uses
 * the viewer's coordinates: panel_offset alone applies the turn, both when a panel frame is read
 * as background and when the canvas is written out. Later drawing covers earlier, so a fill has to
 * come first.
 */
#include "dashboard/canvas.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>


#include "frame/caption_module.h"
#include "frame/dither.h"
#include "frame/picture.h"

namespace {

// Fine enough for the steepest part of the curve, near black: one step there is 12.92 * 255 /
// 4095, about 0.8 of a byte level. So a byte made linear and left unblended comes back as itself:
// 3 becomes index 4, whose entry is 3.22 rounded to 3.
constexpr int linear_steps = 4096;

struct LightTables {
    std::array<float, 256> to_linear;
    std::array<unsigned char, linear_steps> to_srgb;
};

const LightTables& light_tables()
{
    // Built on the first call and then shared; initialising a local static is thread-safe, and the
    // reference stays valid until the program exits.
    static const LightTables tables = [] {
        LightTables t;
        for (int i = 0; i < 256; ++i) {
            const double s = i / 255.0;
            t.to_linear[i] =
                float(s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4));
        }
        for (int i = 0; i < linear_steps; ++i) {
            // Divided by the last index, not by the count, so that the last entry stands for
            // exactly 1.0 and gives 255.
            const double l = double(i) / (linear_steps - 1);
            const double s = l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
            t.to_srgb[i] = static_cast<unsigned char>(std::lround(std::clamp(s, 0.0, 1.0) * 255));
        }
        return t;
    }();
    return tables;
}

unsigned char srgb_of(float linear)
{
    // The clamp keeps overshoot from blending inside the table, and the added half makes the cast
    // round to nearest: 0.5 gives index 2048, and 1.0 gives 4095.5, cut to the last index, 4095.
    return light_tables().to_srgb[std::size_t(std::clamp(linear, 0.0f, 1.0f) * (linear_steps - 1) + 0.5f)];
}

// The byte offset in a panel frame (three bytes a pixel) of the viewer's pixel (x, y): the
// viewer's picture is turned clockwise quarter_turns times onto the panel, as --rotate turns a
// picture.
std::size_t panel_offset(const Canvas& canvas, int x, int y)
{
    // With one quarter turn the canvas is 320 x 240, and the viewer's (0, 0) goes to column 239,
    // row 0: the panel's top right corner. With three it goes to column 0, row 319, the bottom
    // left.
    int column = x, row = y;
    switch (canvas.quarter_turns) {
    case 1: column = canvas.height - 1 - y, row = x; break;
    case 2: column = canvas.width - 1 - x, row = canvas.height - 1 - y; break;
    case 3: column = y, row = canvas.width - 1 - x; break;
    default: break;
    }
    return (std::size_t(row) * panel_width + column) * 3;
}

const CaptionFunctions* drawing_functions()
{
    return caption_functions();
}

void lay(Canvas& canvas, const Shape& shape, Rgb colour, float opacity = 1.0f)
{
    const CaptionFunctions* functions = drawing_functions();
    // Without the module the shape is left out and the canvas stays as it was; callers need no
    // check of their own.
    if (functions == nullptr) {
        return;
    }
    const Coverage coverage = functions->cover_shape(shape, canvas.width, canvas.height);
    lay_coverage(canvas, coverage.mask, coverage.width, coverage.left, coverage.top, colour,
                 opacity);
}

}  // namespace

// The remainder of a negative number is negative in C++, hence the second step: -1 gives -1 + 4 =
// 3, one turn anticlockwise.
Canvas::Canvas(int turns) : quarter_turns(((turns % 4) + 4) % 4)
{
    if (quarter_turns % 2 == 1) {
        std::swap(width, height);
    }
    light.assign(std::size_t(width) * height * 3, 0.0f);
}

Light linear_of(Rgb colour)
{
    const LightTables& t = light_tables();
    return {t.to_linear[colour.r], t.to_linear[colour.g], t.to_linear[colour.b]};
}

void fill_canvas(Canvas& canvas, Rgb colour)
{
    const Light l = linear_of(colour);
    for (std::size_t i = 0; i + 3 <= canvas.light.size(); i += 3) {
        canvas.light[i] = l.r;
        canvas.light[i + 1] = l.g;
        canvas.light[i + 2] = l.b;
    }
}

void fill_canvas_from(Canvas& canvas, const ScaledFrame& panel)
{
    // A frame that is too short, or empty, leaves the canvas untouched; the loop below would read
    // past its end.
    if (panel.size() < scaled_frame_size) {
        return;
    }
    const LightTables& t = light_tables();
    for (int y = 0; y < canvas.height; ++y) {
        for (int x = 0; x < canvas.width; ++x) {
            const unsigned char* p = panel.data() + panel_offset(canvas, x, y);
            float* l = canvas.light.data() + (std::size_t(y) * canvas.width + x) * 3;
            l[0] = t.to_linear[p[0]];
            l[1] = t.to_linear[p[1]];
            l[2] = t.to_linear[p[2]];
        }
    }
}

void lay_coverage(Canvas& canvas, std::span<const unsigned char> mask, int mask_width, int x,
                  int y, Rgb colour, float opacity)
{
    // Guards the division that works out the number of rows.
    if (mask_width <= 0) {
        return;
    }
    const Light l = linear_of(colour);
    const int rows = int(mask.size() / std::size_t(mask_width));
    // Clipping is done on the mask's own rows and columns, so the loops need no test for each
    // pixel. A mask 10 wide at x = -3 uses columns 3 to 9; at x = 236 on a canvas 240 wide it uses
    // 0 to 3.
    const int first_row = std::max(0, -y), last_row = std::min(rows, canvas.height - y);
    const int first_column = std::max(0, -x);
    const int last_column = std::min(mask_width, canvas.width - x);
    const float scale = opacity / 255.0f;
    for (int r = first_row; r < last_row; ++r) {
        const unsigned char* cover = mask.data() + std::size_t(r) * mask_width;
        float* row = canvas.light.data() + (std::size_t(y + r) * canvas.width + x) * 3;
        for (int c = first_column; c < last_column; ++c) {
            if (cover[c] == 0) {
                continue;
            }
            // The share of the way each channel moves towards the colour: coverage 255 at opacity
            // 1 replaces the pixel, while 128 at opacity 0.3 moves it by about 0.15.
            const float a = cover[c] * scale;
            float* p = row + std::size_t(c) * 3;
            p[0] += (l.r - p[0]) * a;
            p[1] += (l.g - p[1]) * a;
            p[2] += (l.b - p[2]) * a;
        }
    }
}

void draw_rectangle(Canvas& canvas, double x, double y, double width, double height,
                    double radius, Rgb colour)
{
    Shape shape;
    shape.kind = Shape::Kind::rectangle;
    shape.x = x, shape.y = y, shape.width = width, shape.height = height, shape.radius = radius;
    lay(canvas, shape, colour);
}

void draw_arc(Canvas& canvas, double centre_x, double centre_y, double radius, double thickness,
              double from_degrees, double to_degrees, Rgb colour)
{
    Shape shape;
    shape.kind = Shape::Kind::arc;
    shape.x = centre_x, shape.y = centre_y, shape.radius = radius, shape.thickness = thickness;
    shape.from = from_degrees, shape.to = to_degrees;
    lay(canvas, shape, colour);
}

void draw_polyline(Canvas& canvas, std::span<const double> points, double line_width,
                   double floor_y, Rgb colour, float fill_opacity)
{
    Shape shape;
    shape.points.assign(points.begin(), points.end());
    shape.floor = floor_y;
    // The area is laid before the line, so the line keeps its full colour on top. One Shape serves
    // both, and its points are copied once.
    if (fill_opacity > 0) {
        shape.kind = Shape::Kind::area;
        lay(canvas, shape, colour, fill_opacity);
    }
    shape.kind = Shape::Kind::line;
    shape.thickness = line_width;
    lay(canvas, shape, colour);
}

void draw_picture(Canvas& canvas, const DecodedImage& picture, int x, int y, int width,
                  int height)
{
    const CaptionFunctions* functions = drawing_functions();
    // Only three-channel pictures are drawn; the sizes are checked because they are divided by
    // below.
    if (functions == nullptr || picture.channels != 3 || picture.width <= 0 ||
        picture.height <= 0 || width <= 0 || height <= 0) {
        return;
    }
    // The tighter side decides: 640 x 480 in a 100 x 100 box scales by 0.15625 to 100 x 75, with
    // 12 rows left above it.
    const double scale =
        std::min(double(width) / picture.width, double(height) / picture.height);
    // A very flat picture could round to nothing: 1000 x 2 in a 100 x 100 box would be 0.2 rows
    // high, and is given 1.
    const int shown_width = std::clamp(int(std::lround(picture.width * scale)), 1, width);
    const int shown_height = std::clamp(int(std::lround(picture.height * scale)), 1, height);
    std::vector<unsigned char> scaled(std::size_t(shown_width) * shown_height * 3);
    functions->scale_rgb(picture.pixels.get(), picture.width, picture.height, scaled.data(),
                         shown_width, shown_height);
    const LightTables& t = light_tables();
    const int left = x + (width - shown_width) / 2, top = y + (height - shown_height) / 2;
    for (int row = 0; row < shown_height; ++row) {
        const int cy = top + row;
        // Clipped after scaling, so a box partly off the canvas shows the same picture cut, not a
        // smaller one.
        if (cy < 0 || cy >= canvas.height) {
            continue;
        }
        const unsigned char* in = scaled.data() + std::size_t(row) * shown_width * 3;
        for (int column = 0; column < shown_width; ++column) {
            const int cx = left + column;
            if (cx < 0 || cx >= canvas.width) {
                continue;
            }
            float* p = canvas.light.data() + (std::size_t(cy) * canvas.width + cx) * 3;
            p[0] = t.to_linear[in[column * 3]];
            p[1] = t.to_linear[in[column * 3 + 1]];
            p[2] = t.to_linear[in[column * 3 + 2]];
        }
    }
}

ScaledFrame panel_picture(const Canvas& canvas)
{
    ScaledFrame panel(scaled_frame_size);
    for (int y = 0; y < canvas.height; ++y) {
        for (int x = 0; x < canvas.width; ++x) {
            const float* l = canvas.light.data() + (std::size_t(y) * canvas.width + x) * 3;
            // The same mapping as in fill_canvas_from, with reading and writing swapped, so a
            // background returns to the panel pixels it came from.
            unsigned char* p = panel.data() + panel_offset(canvas, x, y);
            p[0] = srgb_of(l[0]);
            p[1] = srgb_of(l[1]);
            p[2] = srgb_of(l[2]);
        }
    }
    return panel;
}

PanelFrame finish_canvas(const Canvas& canvas)
{
    return pack_rgb565_dithered(panel_picture(canvas),
                                lay_out(panel_width, panel_height, Fit::stretch),
                                Dither::diffusion);
}
