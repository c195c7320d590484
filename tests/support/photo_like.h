#pragma once
// Grainy photo-like pictures made from a seed, and the yardstick a downscale is judged by: a
// Lanczos-3 downscale in double precision, and the PSNR between two pictures.

#include <vector>

#include "support/files.h"

// width x height RGB, 3 bytes a pixel: a lit gradient, soft-edged shapes with hard edges, texture
// a few pixels across and per-pixel grain, as a camera's picture has at any size.
Bytes grainy_photo(int width, int height, unsigned seed);

// Lanczos with 3 lobes, separable, the kernel widened by the reduction (as Pillow's LANCZOS
// filter does), on the stored values; RGB, 3 values a pixel, not rounded.
std::vector<double> lanczos_downscale(const Bytes& rgb, int width, int height, int out_width,
                                      int out_height);

// 10 log10(255^2 / mean squared error) over every value; 99 when they are equal.
double psnr(const std::vector<double>& reference, const Bytes& values);
