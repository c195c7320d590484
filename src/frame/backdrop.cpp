#include "frame/backdrop.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

// The backdrop is worked out at half the panel's resolution: under a blur this strong the
// difference cannot be seen, and it is a quarter of the work.
constexpr int step = 2;
// Three box blurs of width 2r + 1 are close to a Gaussian of sigma sqrt(3 ((2r + 1)^2 - 1) / 12):
// r = 6 at half resolution is sigma 6.5, 13 panel pixels: about the 12 photo frames use.
constexpr int blur_radius = 6;
constexpr int blur_passes = 3;
// Darkened by 40 %, so the picture stands out from its own backdrop.
constexpr int keep_of_256 = 154;

using Plane = std::vector<std::array<int, 3>>;

// One box blur along rows (`along` 1) or columns (`along` small_width), the edges repeated.
void box_blur(Plane& plane, int lines, int length, int line_step, int along)
{
    std::vector<std::array<int, 3>> line(length);
    const int window = 2 * blur_radius + 1;
    for (int l = 0; l < lines; ++l) {
        const int base = l * line_step;
        for (int i = 0; i < length; ++i) {
            line[i] = plane[base + i * along];
        }
        std::array<int, 3> sum{};
        for (int i = -blur_radius; i <= blur_radius; ++i) {
            for (int c = 0; c < 3; ++c) {
                sum[c] += line[std::clamp(i, 0, length - 1)][c];
            }
        }
        for (int i = 0; i < length; ++i) {
            for (int c = 0; c < 3; ++c) {
                plane[base + i * along][c] = (sum[c] + window / 2) / window;
                sum[c] += line[std::min(i + blur_radius + 1, length - 1)][c] -
                          line[std::max(i - blur_radius, 0)][c];
            }
        }
    }
}

}  // namespace

void fill_blurred_backdrop(ScaledFrame& scaled, const Layout& layout, PanelArea area)
{
    const AxisLayout& across = layout.across;
    const AxisLayout& down = layout.down;
    if (scaled.size() < scaled_frame_size || across.box_length <= 0 || down.box_length <= 0 ||
        (across.box_length >= area.width && down.box_length >= area.height)) {
        return;
    }
    const int small_width = area.width / step;
    const int small_height = area.height / step;
    // The box scaled up to cover the area, centred, sampled at the middle of each small pixel.
    const double cover = std::max(double(area.width) / across.box_length,
                                  double(area.height) / down.box_length);
    Plane plane(std::size_t(small_width) * small_height);
    for (int y = 0; y < small_height; ++y) {
        const double panel_y = (y + 0.5) * step - area.height / 2.0;
        const int row = std::clamp(int(std::floor(panel_y / cover + down.box_length / 2.0)), 0,
                                   down.box_length - 1) + down.box_start;
        for (int x = 0; x < small_width; ++x) {
            const double panel_x = (x + 0.5) * step - area.width / 2.0;
            const int column =
                std::clamp(int(std::floor(panel_x / cover + across.box_length / 2.0)), 0,
                           across.box_length - 1) + across.box_start;
            const unsigned char* p = scaled.data() + (std::size_t(row) * panel_width + column) * 3;
            plane[std::size_t(y) * small_width + x] = {p[0], p[1], p[2]};
        }
    }
    for (int pass = 0; pass < blur_passes; ++pass) {
        box_blur(plane, small_height, small_width, small_width, 1);
        box_blur(plane, small_width, small_height, 1, small_width);
    }
    // Back to full size, bilinear, outside the box only.
    for (int r = area.y; r < area.y + area.height; ++r) {
        const bool row_in_box = r >= down.box_start && r < down.box_start + down.box_length;
        const double sy = std::clamp((r - area.y + 0.5) / step - 0.5, 0.0, small_height - 1.0);
        const int y0 = int(sy), y1 = std::min(y0 + 1, small_height - 1);
        const double fy = sy - y0;
        for (int c = area.x; c < area.x + area.width; ++c) {
            if (row_in_box && c >= across.box_start && c < across.box_start + across.box_length) {
                continue;
            }
            const double sx = std::clamp((c - area.x + 0.5) / step - 0.5, 0.0, small_width - 1.0);
            const int x0 = int(sx), x1 = std::min(x0 + 1, small_width - 1);
            const double fx = sx - x0;
            unsigned char* p = scaled.data() + (std::size_t(r) * panel_width + c) * 3;
            for (int k = 0; k < 3; ++k) {
                const double top = plane[std::size_t(y0) * small_width + x0][k] * (1 - fx) +
                                   plane[std::size_t(y0) * small_width + x1][k] * fx;
                const double bottom = plane[std::size_t(y1) * small_width + x0][k] * (1 - fx) +
                                      plane[std::size_t(y1) * small_width + x1][k] * fx;
                const double value = top * (1 - fy) + bottom * fy;
                p[k] = static_cast<unsigned char>((int(value + 0.5) * keep_of_256) >> 8);
            }
        }
    }
}
