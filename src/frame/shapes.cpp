/*
 * Has Cairo draw into memory owned here and hands back tightly packed bytes. A shape is checked,
 * measured, clipped to the canvas and drawn as an alpha mask the size of that clipped rectangle,
 * which is then copied out without Cairo's row padding. A picture is packed into 32-bit pixels,
 * painted through a scaled context and unpacked again. Cairo's surfaces borrow the vectors'
 * memory, so they are destroyed while the vectors still live.
 */
#include "frame/shapes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include <cairo.h>

namespace {

constexpr double pi = 3.14159265358979323846;

struct SurfaceDone {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDone {
    void operator()(cairo_t* cairo) const { cairo_destroy(cairo); }
};

// Cairo counts angles clockwise on a canvas whose y grows downwards, starting at three o'clock, so
// a quarter turn is taken off: 0 becomes -pi/2, the top, and 90 becomes 0, the right.
double radians(double degrees_from_top)
{
    return (degrees_from_top - 90) * pi / 180;
}

// Reads the first point unchecked: cover_shape turns away lists of fewer than two points.
void trace(cairo_t* cairo, const std::vector<double>& points)
{
    cairo_move_to(cairo, points[0], points[1]);
    for (std::size_t i = 2; i + 1 < points.size(); i += 2) {
        cairo_line_to(cairo, points[i], points[i + 1]);
    }
}

// The shape's bounds: x0, y0, x1, y1.
void bounds_of(const Shape& shape, double& x0, double& y0, double& x1, double& y1)
{
    switch (shape.kind) {
    case Shape::Kind::rectangle:
        x0 = shape.x, y0 = shape.y, x1 = shape.x + shape.width, y1 = shape.y + shape.height;
        return;
    case Shape::Kind::arc: {
        // A stroke is centred on its path, so half the thickness lies outside: radius 50 and
        // thickness 10 reach 55. The whole circle is measured whatever the angles.
        const double outer = shape.radius + shape.thickness / 2;
        x0 = shape.x - outer, y0 = shape.y - outer, x1 = shape.x + outer, y1 = shape.y + outer;
        return;
    }
    case Shape::Kind::line:
    case Shape::Kind::area:
        // Seeded from the first point; starting from zero would stretch the bounds to the canvas'
        // origin.
        x0 = x1 = shape.points[0];
        y0 = y1 = shape.points[1];
        for (std::size_t i = 0; i + 1 < shape.points.size(); i += 2) {
            x0 = std::min(x0, shape.points[i]);
            x1 = std::max(x1, shape.points[i]);
            y0 = std::min(y0, shape.points[i + 1]);
            y1 = std::max(y1, shape.points[i + 1]);
        }
        if (shape.kind == Shape::Kind::area) {
            y0 = std::min(y0, shape.floor);
            y1 = std::max(y1, shape.floor);
        } else {
            const double half = shape.thickness / 2;
            x0 -= half, y0 -= half, x1 += half, y1 += half;
        }
        return;
    }
}

void draw(cairo_t* cairo, const Shape& shape)
{
    switch (shape.kind) {
    case Shape::Kind::rectangle: {
        // Larger radii would make the corner arcs overlap: a 100 x 20 rectangle asked for radius
        // 50 gets 10, and so half-round ends.
        const double r = std::clamp(shape.radius, 0.0, std::min(shape.width, shape.height) / 2);
        const double x = shape.x, y = shape.y, w = shape.width, h = shape.height;
        if (r <= 0) {
            cairo_rectangle(cairo, x, y, w, h);
        } else {
            // Cairo joins each arc to the path's current point by a straight line, which draws the
            // sides; the new sub-path keeps a line from leading into the first arc.
            cairo_new_sub_path(cairo);
            cairo_arc(cairo, x + w - r, y + r, r, -pi / 2, 0);
            cairo_arc(cairo, x + w - r, y + h - r, r, 0, pi / 2);
            cairo_arc(cairo, x + r, y + h - r, r, pi / 2, pi);
            cairo_arc(cairo, x + r, y + r, r, pi, 3 * pi / 2);
            cairo_close_path(cairo);
        }
        cairo_fill(cairo);
        return;
    }
    case Shape::Kind::arc:
        cairo_set_line_width(cairo, shape.thickness);
        cairo_arc(cairo, shape.x, shape.y, shape.radius, radians(shape.from), radians(shape.to));
        cairo_stroke(cairo);
        return;
    case Shape::Kind::line:
        cairo_set_line_width(cairo, shape.thickness);
        // Round joins reach no farther than half the thickness, the margin bounds_of adds; a
        // mitred corner could stick out of the mask and be cut.
        cairo_set_line_join(cairo, CAIRO_LINE_JOIN_ROUND);
        trace(cairo, shape.points);
        cairo_stroke(cairo);
        return;
    case Shape::Kind::area:
        trace(cairo, shape.points);
        cairo_line_to(cairo, shape.points[shape.points.size() - 2], shape.floor);
        cairo_line_to(cairo, shape.points[0], shape.floor);
        cairo_close_path(cairo);
        cairo_fill(cairo);
        return;
    }
}

}  // namespace

Coverage cover_shape(const Shape& shape, int canvas_width, int canvas_height)
{
    Coverage coverage;
    const bool drawn_along = shape.kind == Shape::Kind::line || shape.kind == Shape::Kind::area;
    if ((drawn_along && shape.points.size() < 4) ||
        (shape.kind == Shape::Kind::rectangle && (shape.width <= 0 || shape.height <= 0)) ||
        (shape.kind == Shape::Kind::arc &&
         (shape.to <= shape.from || shape.radius <= 0 || shape.thickness <= 0))) {
        return coverage;
    }
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bounds_of(shape, x0, y0, x1, y1);
    // Casting a non-finite value to int is undefined, so such bounds end here.
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) {
        return coverage;
    }
    // A pixel is added on each side for the antialiased edge: bounds of 10.3 to 20.2 give 9 to 22.
    // The inner limits bring a far negative start and a far distant end into int's range before
    // the cast.
    const int left = std::max(0, int(std::floor(std::max(x0, -1.0))) - 1);
    const int top = std::max(0, int(std::floor(std::max(y0, -1.0))) - 1);
    const int right = std::min(canvas_width, int(std::ceil(std::min(x1, 1e6))) + 1);
    const int bottom = std::min(canvas_height, int(std::ceil(std::min(y1, 1e6))) + 1);
    if (right <= left || bottom <= top) {
        return coverage;
    }
    const int width = right - left, height = bottom - top;
    // Cairo wants rows of a multiple of four bytes: a width of 13 takes 16.
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, width);
    std::vector<unsigned char> mask(std::size_t(stride) * height, 0);
    {
        std::unique_ptr<cairo_surface_t, SurfaceDone> surface(cairo_image_surface_create_for_data(
            mask.data(), CAIRO_FORMAT_A8, width, height, stride));
        std::unique_ptr<cairo_t, ContextDone> cairo(cairo_create(surface.get()));
        // cairo_create returns a context in an error state rather than null, and takes over a
        // failed surface's error, so this one test covers both.
        if (cairo_status(cairo.get()) != CAIRO_STATUS_SUCCESS) {
            return coverage;
        }
        // The shape keeps its canvas coordinates; the shift puts canvas pixel (left, top) at the
        // mask's first byte.
        cairo_translate(cairo.get(), -left, -top);
        cairo_set_source_rgba(cairo.get(), 0, 0, 0, 1);
        draw(cairo.get(), shape);
        cairo_surface_flush(surface.get());
    }
    coverage.left = left;
    coverage.top = top;
    coverage.width = width;
    coverage.height = height;
    coverage.mask.resize(std::size_t(width) * height);
    for (int row = 0; row < height; ++row) {
        std::copy_n(mask.begin() + std::ptrdiff_t(row) * stride, width,
                    coverage.mask.begin() + std::ptrdiff_t(row) * width);
    }
    return coverage;
}

// `width` and `height` are divisors below, so they must not be zero.
void scale_rgb(const unsigned char* rgb, int width, int height, unsigned char* out,
               int out_width, int out_height)
{
    // As Cairo holds a picture: 32 bits a pixel, the top byte unused.
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width);
    std::vector<unsigned char> source(std::size_t(stride) * height);
    for (int row = 0; row < height; ++row) {
        const unsigned char* in = rgb + std::size_t(row) * width * 3;
        auto* pixels = reinterpret_cast<std::uint32_t*>(source.data() + std::size_t(row) * stride);
        for (int column = 0; column < width; ++column, in += 3) {
            // Cairo reads each pixel as one native 32-bit number, so shifts place red in bits 16
            // to 23 on either byte order: 255, 128, 0 becomes 0xFF8000.
            pixels[column] = std::uint32_t(in[0]) << 16 | std::uint32_t(in[1]) << 8 | in[2];
        }
    }
    const int out_stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, out_width);
    std::vector<unsigned char> scaled(std::size_t(out_stride) * out_height, 0);
    {
        std::unique_ptr<cairo_surface_t, SurfaceDone> in(cairo_image_surface_create_for_data(
            source.data(), CAIRO_FORMAT_RGB24, width, height, stride));
        std::unique_ptr<cairo_surface_t, SurfaceDone> to(cairo_image_surface_create_for_data(
            scaled.data(), CAIRO_FORMAT_RGB24, out_width, out_height, out_stride));
        std::unique_ptr<cairo_t, ContextDone> cairo(cairo_create(to.get()));
        // The scale must come before the source is set: Cairo fixes a pattern to the coordinates
        // in force at that call.
        cairo_scale(cairo.get(), double(out_width) / width, double(out_height) / height);
        cairo_set_source_surface(cairo.get(), in.get(), 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cairo.get()), CAIRO_FILTER_GOOD);
        // Smoothing reads past the picture's border; repeating the edge pixels there keeps the
        // border from fading to black.
        cairo_pattern_set_extend(cairo_get_source(cairo.get()), CAIRO_EXTEND_PAD);
        cairo_paint(cairo.get());
        cairo_surface_flush(to.get());
    }
    for (int row = 0; row < out_height; ++row) {
        const auto* pixels =
            reinterpret_cast<const std::uint32_t*>(scaled.data() + std::size_t(row) * out_stride);
        unsigned char* o = out + std::size_t(row) * out_width * 3;
        for (int column = 0; column < out_width; ++column) {
            o[column * 3] = static_cast<unsigned char>(pixels[column] >> 16);
            o[column * 3 + 1] = static_cast<unsigned char>(pixels[column] >> 8);
            o[column * 3 + 2] = static_cast<unsigned char>(pixels[column]);
        }
    }
}
