#pragma once
// JPEG files written by our own code through libjpeg, for tests, fuzz seeds and benchmarks,
// and a plain libjpeg decode to check loaders against.

#include <cstdint>
#include <string>

#include "loaders/loader.h"
#include "support/files.h"

// How the samples are stored in the file.
enum class JpegColour {
    ycc,   // RGB samples in, stored as YCbCr
    grey,  // grey samples in
    cmyk,  // CMYK samples in, stored as they are (with an Adobe marker)
    ycck,  // CMYK samples in, stored as YCCK (with an Adobe marker)
};

struct JpegFixture {
    int width = 1;
    int height = 1;
    JpegColour colour = JpegColour::ycc;
    Bytes samples;  // rows from the top: 3 bytes a pixel (ycc), 1 (grey) or 4 (cmyk, ycck)
    int quality = 90;
    bool progressive = false;
    bool arithmetic = false;    // arithmetic coding instead of Huffman
    int restart_interval = 0;   // MCUs between restart markers; 0 for none
};

Bytes encode_jpeg(const JpegFixture& fixture);
void write_jpeg(const std::string& path, const JpegFixture& fixture);

// The frame header rewritten to claim another size; the scan data stays as it was.
Bytes with_jpeg_size(Bytes file, std::uint16_t width, std::uint16_t height);

// A datastream holding only the quantisation and Huffman tables, no image.
Bytes encode_jpeg_tables_only();

// Smooth test samples (gradients, one per channel) of width x height x channels bytes.
Bytes gradient_samples(int width, int height, int channels);

// The picture as libjpeg's default decompression gives it, read whole: what every JPEG
// loader should deliver. Warnings are kept quiet; a fatal error throws with the library's text.
DecodedImage decode_jpeg_reference(const Bytes& file);
