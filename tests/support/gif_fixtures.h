#pragma once
// GIF files written by our own code through giflib's encoder, for tests, fuzz seeds and
// benchmarks. Broken files are made from these by cutting or patching the bytes.

#include <cstddef>
#include <string>
#include <vector>

#include "support/files.h"

struct GifFrame {
    int left = 0;
    int top = 0;
    int width = 1;
    int height = 1;
    bool interlaced = false;
    Bytes palette;         // local colour table, RGB triples, 2 to 256 of them, a power of two
    int transparent = -1;  // >= 0: a graphics control extension before the frame names it
    Bytes indices;         // width * height colour indices, rows from the top
    // When not empty, the image data blocks carry these bytes as they are instead of the coded
    // indices (see lzw_codes). Zero-size frames get a clear code and an end code by themselves.
    Bytes lzw;
};

struct GifFixture {
    int width = 1;  // logical screen
    int height = 1;
    Bytes palette;  // global colour table, as GifFrame::palette; empty: none
    // giflib codes image data only with a colour table in force: the file is written with
    // `palette`, then the global table is taken out of it.
    bool drop_global_table = false;
    std::vector<GifFrame> frames;
};

// Where a frame lies in the file, for cutting and patching.
struct GifFrameSpan {
    std::size_t control = 0;     // its graphics control extension, or `descriptor` if none
    std::size_t descriptor = 0;  // the ',' that starts its image descriptor
    std::size_t data = 0;        // the LZW code size byte that starts its image data
    std::size_t end = 0;         // just past the empty block that ends its image data
};

struct EncodedGif {
    Bytes bytes;  // ends with the trailer
    std::vector<GifFrameSpan> frames;
};

EncodedGif encode_gif(const GifFixture& fixture);
void write_gif(const std::string& path, const GifFixture& fixture);

// Packs LZW codes of code_size + 1 bits each, least significant bit first. The decoder widens
// its codes as its table grows, so this suits short runs such as a clear code, one literal and
// the end code, or a clear code before every literal.
Bytes lzw_codes(int code_size, const std::vector<int>& codes);
