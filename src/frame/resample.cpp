/*
 * Fills a panel-sized frame with the background colour, then writes the layout's box over it from
 * the source picture. The samplers first work out, once for each axis, which source pixels the box
 * pixels need, and then walk the box row by row. Source bytes become colours through a callable
 * handed in, so the loops know nothing of the pixel format: the plain functions pick it by channel
 * count, the composed ones mix each pixel onto the background.
 */
#include "frame/resample.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "loaders/alpha_compose.h"

namespace {

ScaledFrame background_frame(Rgb background)
{
    ScaledFrame scaled(scaled_frame_size);
    fill_with(scaled.data(), scaled.size(), background);
    return scaled;
}

unsigned char* box_pixel(ScaledFrame& scaled, const Layout& layout, int i, int j)
{
    return scaled.data() + (std::size_t(layout.down.box_start + j) * panel_width +
                            std::size_t(layout.across.box_start + i)) * 3;
}

// The source position each box pixel takes along one axis, as a byte offset.
std::vector<std::ptrdiff_t> nearest_offsets(const AxisLayout& axis, int source_length,
                                            std::ptrdiff_t step)
{
    std::vector<std::ptrdiff_t> offsets(std::size_t(axis.box_length));
    // Divided by below rather than turned into a step, to keep the rounding the header promises. A
    // 480 pixel window on a 240 pixel box gives 0.5, so box pixel 3 takes source pixel 6.
    const double scale = axis.box_length / axis.window_length;
    for (int i = 0; i < axis.box_length; ++i) {
        const auto position = static_cast<int>(axis.window_start + i / scale);
        // Rounding at the window's ends may give a position just outside the picture, so it is
        // clamped before it becomes an offset.
        offsets[std::size_t(i)] = std::clamp(position, 0, source_length - 1) * step;
    }
    return offsets;
}

template <typename Colour>
void sample_nearest(const PictureView& view, const Layout& layout, ScaledFrame& scaled,
                    Colour colour)
{
    const auto columns = nearest_offsets(layout.across, view.width, view.column_step);
    const auto rows = nearest_offsets(layout.down, view.height, view.row_step);
    for (int j = 0; j < layout.down.box_length; ++j) {
        const unsigned char* row = view.pixels + view.origin + rows[std::size_t(j)];
        unsigned char* out = box_pixel(scaled, layout, 0, j);
        for (const std::ptrdiff_t column : columns) {
            const Rgb rgb = colour(row + column);
            out[0] = rgb.r;
            out[1] = rgb.g;
            out[2] = rgb.b;
            out += 3;
        }
    }
}

// The source pixels one box pixel covers along an axis, and how much of the first and the last
// (in the axis' units; a pixel between them counts whole, `unit`).
struct Footprint {
    // Both ends are inclusive. When they are equal, each weight holds the whole span and just one
    // of them may be counted.
    int first = 0;
    int last = 0;
    std::uint64_t first_weight = 0;
    std::uint64_t last_weight = 0;
};

// Edges are integers in which a source pixel is `unit` long and a box pixel `span`. With edge 0,
// unit 2 and span 3, box pixel 0 covers 0 to 3: source pixel 0 with weight 2 and pixel 1 with
// weight 1. Box pixel 1 covers 3 to 6: pixel 1 with weight 1 and pixel 2 with weight 2.
std::vector<Footprint> footprints(const AxisLayout& axis, int source_length)
{
    std::vector<Footprint> found(std::size_t(axis.box_length));
    const std::int64_t last_source = source_length - 1;
    for (int i = 0; i < axis.box_length; ++i) {
        const std::int64_t low = axis.edge + i * axis.span, high = low + axis.span;
        Footprint& f = found[std::size_t(i)];
        f.first = static_cast<int>(std::min(low / axis.unit, last_source));
        // `high` is exclusive, hence the 1 taken off: with unit 2 and high 4 the last pixel is 1,
        // not the untouched pixel 2.
        f.last = static_cast<int>(std::min((high - 1) / axis.unit, last_source));
        if (f.first == f.last) {
            f.first_weight = f.last_weight = static_cast<std::uint64_t>(axis.span);
        } else {
            // First weight, last weight and `unit` for each pixel between add up to `span`;
            // sample_area divides by that total.
            f.first_weight = static_cast<std::uint64_t>((f.first + 1) * axis.unit - low);
            f.last_weight = static_cast<std::uint64_t>(high - f.last * axis.unit);
        }
    }
    return found;
}

// One source row through the column footprints: three weighted sums a box pixel.
template <typename Colour>
void sum_across(const unsigned char* row, std::ptrdiff_t step,
                const std::vector<Footprint>& columns, std::uint64_t unit,
                std::vector<std::uint64_t>& sums, Colour colour)
{
    std::uint64_t* out = sums.data();
    for (const Footprint& f : columns) {
        const Rgb first = colour(row + f.first * step);
        if (f.first == f.last) {
            out[0] = first.r * f.first_weight;
            out[1] = first.g * f.first_weight;
            out[2] = first.b * f.first_weight;
        } else {
            std::uint64_t r = 0, g = 0, b = 0;
            for (int x = f.first + 1; x < f.last; ++x) {
                const Rgb c = colour(row + x * step);
                r += c.r;
                g += c.g;
                b += c.b;
            }
            const Rgb last = colour(row + f.last * step);
            out[0] = first.r * f.first_weight + r * unit + last.r * f.last_weight;
            out[1] = first.g * f.first_weight + g * unit + last.g * f.last_weight;
            out[2] = first.b * f.first_weight + b * unit + last.b * f.last_weight;
        }
        out += 3;
    }
}

template <typename Colour>
void sample_area(const PictureView& view, const Layout& layout, ScaledFrame& scaled,
                 Colour colour)
{
    const auto columns = footprints(layout.across, view.width);
    const auto rows = footprints(layout.down, view.height);
    const std::size_t values = std::size_t(layout.across.box_length) * 3;
    std::vector<std::uint64_t> across(values), down(values);
    int summed_row = -1;  // the source row `across` holds; box rows share at most one
    const auto add_row = [&](int y, std::uint64_t weight) {
        // Rows are asked for in ascending order, so keeping the latest is enough. Enlarging reuses
        // it: 160 source rows on 320 box rows are each summed once, not twice.
        if (y != summed_row) {
            sum_across(view.pixels + view.origin + y * view.row_step, view.column_step, columns,
                       static_cast<std::uint64_t>(layout.across.unit), across, colour);
            summed_row = y;
        }
        for (std::size_t k = 0; k < values; ++k) {
            down[k] += across[k] * weight;
        }
    };
    // The total weight behind one box pixel, as the weights along each axis add up to that axis'
    // span.
    const std::uint64_t area =
        static_cast<std::uint64_t>(layout.across.span) * static_cast<std::uint64_t>(layout.down.span);
    const std::uint64_t whole_row = static_cast<std::uint64_t>(layout.down.unit);
    for (int j = 0; j < layout.down.box_length; ++j) {
        const Footprint& f = rows[std::size_t(j)];
        std::fill(down.begin(), down.end(), 0);
        add_row(f.first, f.first_weight);
        if (f.last != f.first) {
            for (int y = f.first + 1; y < f.last; ++y) {
                add_row(y, whole_row);
            }
            add_row(f.last, f.last_weight);
        }
        unsigned char* out = box_pixel(scaled, layout, 0, j);
        for (std::size_t k = 0; k < values; ++k) {
            // Half the divisor turns truncation into rounding: 1150 over an area of 9 gives (1150
            // + 4) / 9 = 128. A weighted mean of bytes stays within 255, so the cast loses
            // nothing.
            out[k] = static_cast<unsigned char>((down[k] + area / 2) / area);
        }
    }
}

}  // namespace

ScaledFrame resample_nearest(const PictureView& view, const Layout& layout, Rgb background)
{
    ScaledFrame scaled = background_frame(background);
    with_colour_rule(view.channels,
                     [&](auto colour) { sample_nearest(view, layout, scaled, colour); });
    return scaled;
}

ScaledFrame resample_area(const PictureView& view, const Layout& layout, Rgb background)
{
    ScaledFrame scaled = background_frame(background);
    with_colour_rule(view.channels,
                     [&](auto colour) { sample_area(view, layout, scaled, colour); });
    return scaled;
}

ScaledFrame resample_nearest_composed(const PictureView& view, const Layout& layout,
                                      Rgb background, bool blue_first)
{
    ScaledFrame scaled = background_frame(background);
    sample_nearest(view, layout, scaled, composed_pixel(background, blue_first));
    return scaled;
}

// Pixels are composed before they are averaged, so a transparent one adds the background in
// proportion to its share and its hidden colour does not bleed into the mean.
ScaledFrame resample_area_composed(const PictureView& view, const Layout& layout, Rgb background,
                                   bool blue_first)
{
    ScaledFrame scaled = background_frame(background);
    sample_area(view, layout, scaled, composed_pixel(background, blue_first));
    return scaled;
}
