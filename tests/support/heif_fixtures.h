#pragma once
// HEIF and AVIF files written by our own code through libheif's encoders (x265, aom), for
// tests, fuzz seeds and benchmarks, and libheif's own decode to check the loader against.

#include <string>

#include "support/files.h"

enum class HeifCodec { hevc, av1 };

struct HeifFixture {
    int width = 64;
    int height = 48;
    HeifCodec codec = HeifCodec::hevc;
    // Rows from the top, 3 bytes a pixel, or 4 with alpha. With bit_depth 10 each 8-bit sample
    // is stored as its 10-bit equal (v * 1023 / 255).
    Bytes samples;
    bool alpha = false;
    int bit_depth = 8;
    int quality = 90;
    // EXIF-style 1 to 8: libheif writes the irot and imir boxes that make this turn.
    int orientation = 1;
    // An Exif block with this orientation tag (1 to 8), as cameras write the turn irot and
    // imir already make; 0 for none.
    int exif_orientation = 0;
    // An Exif block of its own ("Exif\0\0" and the TIFF structure), when not empty.
    Bytes exif;
    // Longest side of a thumbnail encoded with the picture; 0 for none.
    int thumbnail = 0;
    // A size the codec cannot code exactly is cut to size by a 1 x 1 grid (libheif's default,
    // as Apple's decoder needs) or, with this unset, by a clap box.
    bool crop_with_grid = true;
    // A colr box: nclx with these primaries and transfer (codes of ITU-T H.273), when not 0...
    int nclx_primaries = 0;
    int nclx_transfer = 0;
    // ...or an ICC profile, when not empty.
    Bytes icc_profile;
};

// Throws std::runtime_error with libheif's message when the encoder refuses.
Bytes encode_heif(const HeifFixture& fixture);
void write_heif(const std::string& path, const HeifFixture& fixture);

// What libheif's default decode of the primary image (or of its thumbnail number
// `thumbnail`, from 0) gives, as 8-bit interleaved RGB, or RGBA when the image has alpha: rows
// packed one after another. Throws std::runtime_error with libheif's message.
struct HeifReference {
    int width = 0;
    int height = 0;
    int channels = 0;
    Bytes pixels;
};
HeifReference decode_heif_reference(const Bytes& file, int thumbnail = -1);

// Test samples of width x height x channels bytes: a gradient per channel, and an opaque ramp
// of alpha from 0 (left) to 255 (right) as the fourth channel.
Bytes heif_gradient_samples(int width, int height, int channels);
