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
    Bytes icc_profile;          // written in APP2 segments when not empty
};

Bytes encode_jpeg(const JpegFixture& fixture);
void write_jpeg(const std::string& path, const JpegFixture& fixture);

// The frame header rewritten to claim another size; the scan data stays as it was.
Bytes with_jpeg_size(Bytes file, std::uint16_t width, std::uint16_t height);

// A datastream holding only the quantisation and Huffman tables, no image.
Bytes encode_jpeg_tables_only();

// An APP1 Exif segment (marker included) whose IFD 0 holds one entry, the orientation tag,
// written by hand as a camera writes it.
struct ExifOrientation {
    int value = 1;
    bool big_endian = true;  // "MM" or "II"
    int type = 3;            // TIFF field type: 3 SHORT (the right one), 4 LONG
    int count = 1;
};
Bytes exif_segment(const ExifOrientation& exif);

// The file with `segment` put right after its SOI marker.
Bytes with_segment(const Bytes& jpeg, const Bytes& segment);

// Smooth test samples (gradients, one per channel) of width x height x channels bytes.
Bytes gradient_samples(int width, int height, int channels);

// The picture as libjpeg's default decompression gives it, read whole: what every JPEG
// loader should deliver. Warnings are kept quiet; a fatal error throws with the library's text.
// scale_num: libjpeg's reduced DCT scale, in eighths.
DecodedImage decode_jpeg_reference(const Bytes& file, unsigned scale_num = 8);
