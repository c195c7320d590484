#pragma once
// PNG files written by our own code through libpng, for tests and fuzz seeds.

#include <cstdint>
#include <string>
#include <vector>

#include "support/files.h"

struct PngFixture {
    int width = 1;
    int height = 1;
    int colour_type = 2;  // PNG_COLOR_TYPE_*
    int bit_depth = 8;
    bool interlaced = false;
    // Samples in the file's own layout: rows from the top, bit_depth 16 as big-endian pairs,
    // bit depths below 8 one sample a byte (packed by the writer).
    Bytes samples;
    std::vector<unsigned char> palette;  // RGB triples, for palette files
    std::vector<unsigned char> trns;     // palette alphas, for palette files
    double gamma = 0;                    // > 0: a gAMA chunk with this file gamma
    bool srgb = false;                   // an sRGB chunk
    Bytes icc_profile;                   // an iCCP chunk when not empty
    std::vector<double> chrm;            // a cHRM chunk: white, red, green, blue (x, y)
};

Bytes encode_png(const PngFixture& fixture);
void write_png(const std::string& path, const PngFixture& fixture);

// The file with its IHDR claiming another size (and a CRC to match); the data stays as it was.
Bytes with_png_size(Bytes file, std::uint32_t width, std::uint32_t height);

// 8-bit RGB through the simplified writer.
void write_rgb_png(const std::string& path, int width, int height, const Bytes& rgb);
