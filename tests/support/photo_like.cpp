/*
 * Makes repeatable test pictures by adding up layers of hashed noise, shrinks them with a slow but
 * precise filter, and scores how close another result comes. No random generator or state is kept:
 * lattice hashes coordinates and a salt drawn from the seed, so the same size and seed give the
 * same picture. A test would shrink a grainy_photo with lanczos_downscale and hand that to psnr as
 * the reference.
 */
#include "support/photo_like.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace {

// The SplitMix64 step. Each operation in it can be undone, so two different inputs never give the
// same output, and neighbouring inputs come out unrelated.
std::uint64_t mix(std::uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

double lattice(std::int64_t x, std::int64_t y, std::uint64_t salt)
{
    const std::uint64_t h = mix(static_cast<std::uint64_t>(x) * 0x9e3779b97f4a7c15ULL ^
                                static_cast<std::uint64_t>(y) * 0x2545f4914f6cdd1dULL ^ salt);
    // The top 53 bits fill a double's precision exactly, giving a value from 0 up to but not
    // including 1.
    return double(h >> 11) * 0x1p-53;
}

double value_noise(double x, double y, std::uint64_t salt)
{
    // floor, unlike a cast, also rounds negative coordinates down, so cells stay even across zero.
    const double fx = std::floor(x), fy = std::floor(y);
    const auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy);
    double tx = x - fx, ty = y - fy;
    // Smoothstep: 0.25 becomes 0.15625, while 0 and 1 stay put. Its slope is zero at both ends, so
    // no creases show along the cell borders.
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    const double a = lattice(ix, iy, salt), b = lattice(ix + 1, iy, salt);
    const double c = lattice(ix, iy + 1, salt), d = lattice(ix + 1, iy + 1, salt);
    const double top = a + (b - a) * tx, bottom = c + (d - c) * tx;
    return top + (bottom - top) * ty;
}

double lanczos(double x)
{
    constexpr double lobes = 3;
    // The formula below would be 0 / 0 here; its limit is 1.
    if (x == 0) {
        return 1;
    }
    if (x <= -lobes || x >= lobes) {
        return 0;
    }
    const double px = std::numbers::pi * x;
    return lobes * std::sin(px) * std::sin(px / lobes) / (px * px);
}

// One axis: for each output position, the first input position and its weights.
struct Taps {
    std::vector<int> first;
    std::vector<std::vector<double>> weights;
};

// For 8 inputs to 4 outputs, scale is 2 and support 6. Output 0 has its centre at 1, takes inputs
// 0 to 6 after the cut at the edge, and weighs input 0 by lanczos(-0.25).
Taps taps(int in, int out)
{
    Taps t;
    const double scale = double(in) / out, support = 3 * scale;
    for (int i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * scale;
        const int low = std::max(0, int(centre - support + 0.5));
        const int high = std::min(in, int(centre + support + 0.5));
        std::vector<double> w;
        double sum = 0;
        for (int x = low; x < high; ++x) {
            w.push_back(lanczos((x - centre + 0.5) / scale));
            sum += w.back();
        }
        // Weights that add up to 1 keep a flat colour unchanged, also at the edges, where part of
        // the kernel is cut off.
        for (double& v : w) {
            v /= sum;
        }
        t.first.push_back(low);
        t.weights.push_back(std::move(w));
    }
    return t;
}

}  // namespace

Bytes grainy_photo(int width, int height, unsigned seed)
{
    const std::uint64_t salt = mix(seed);
    Bytes rgb(std::size_t(width) * height * 3);
    const double h = height;
    for (int y = 0; y < height; ++y) {
        const double v = y / h;
        for (int x = 0; x < width; ++x) {
            // Divided by the height like v, so that discs stay round in a picture of any shape.
            const double u = x / h;
            const double light = 0.6 + 0.6 * value_noise(u * 4, v * 4, salt ^ 1);
            // Shapes at the picture's scale with sharp edges: a few discs and bands.
            double shape[3] = {0, 0, 0};
            for (int k = 0; k < 6; ++k) {
                const double cx = lattice(k, 0, salt ^ 7) * 1.5, cy = lattice(k, 1, salt ^ 7);
                const double r = 0.05 + 0.2 * lattice(k, 2, salt ^ 7);
                if ((u - cx) * (u - cx) + (v - cy) * (v - cy) < r * r) {
                    for (int c = 0; c < 3; ++c) {
                        // Assigned, not added: where discs overlap the last one wins, with an
                        // offset from -80 to 80 for each channel.
                        shape[c] = 160 * lattice(k, 3 + c, salt ^ 7) - 80;
                    }
                }
            }
            // Texture at every scale from two pixels to an eighth of the picture, as much in
            // each octave (a photograph's spectrum falls as 1 / frequency).
            double texture = 0;
            // A height of 480 gives cells of 2, 4, 8, 16 and 32 pixels, each adding at most 30
            // either way. Below a height of 32 only the 2-pixel cell is left.
            for (int cell = 2, octave = 0; cell <= std::max(2, height / 8); cell *= 2, ++octave) {
                texture += (value_noise(x / double(cell), y / double(cell),
                                        salt ^ (16 + octave)) - 0.5) * 60;
            }
            const double busy = 0.3 + value_noise(u * 3, v * 3, salt ^ 3);
            for (int c = 0; c < 3; ++c) {
                // From top to bottom red goes from 90 to 100 and blue from 190 to 40.
                const double base = (90 + 50 * c) * (1 - v) + (40 + 30 * (2 - c)) * v;
                // y * 3 + c gives each channel a lattice row of its own, so the grain differs
                // between colours.
                const double grain = lattice(x, y * 3 + c, salt ^ 5) - 0.5;
                const double value = base * light + shape[c] + texture * busy + grain * 32;
                rgb[(std::size_t(y) * width + x) * 3 + c] =
                    static_cast<unsigned char>(std::clamp(std::lround(value), 0L, 255L));
            }
        }
    }
    return rgb;
}

std::vector<double> lanczos_downscale(const Bytes& rgb, int width, int height, int out_width,
                                      int out_height)
{
    const Taps across = taps(width, out_width), down = taps(height, out_height);
    // The first pass narrows the rows and keeps every input row. Its results stay unrounded and
    // may leave 0 to 255, so the second pass loses nothing.
    std::vector<double> rows(std::size_t(out_width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int i = 0; i < out_width; ++i) {
            const auto& w = across.weights[std::size_t(i)];
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (std::size_t k = 0; k < w.size(); ++k) {
                    sum += w[k] * rgb[(std::size_t(y) * width + across.first[std::size_t(i)] +
                                       k) * 3 + c];
                }
                rows[(std::size_t(y) * out_width + i) * 3 + c] = sum;
            }
        }
    }
    std::vector<double> out(std::size_t(out_width) * out_height * 3);
    for (int j = 0; j < out_height; ++j) {
        const auto& w = down.weights[std::size_t(j)];
        for (std::size_t k = 0; k < w.size(); ++k) {
            const double* row = &rows[std::size_t(down.first[std::size_t(j)] + int(k)) *
                                      out_width * 3];
            for (int v = 0; v < out_width * 3; ++v) {
                out[std::size_t(j) * out_width * 3 + v] += w[k] * row[v];
            }
        }
    }
    // The kernel's negative lobes overshoot at sharp edges, so values are brought into range, once
    // both passes are done.
    for (double& v : out) {
        v = std::clamp(v, 0.0, 255.0);
    }
    return out;
}

double psnr(const std::vector<double>& reference, const Bytes& values)
{
    double sum = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const double d = reference[i] - values[i];
        sum += d * d;
    }
    // Without this an exact match would divide by zero.
    if (sum == 0) {
        return 99;
    }
    return 10 * std::log10(255.0 * 255.0 / (sum / double(reference.size())));
}
