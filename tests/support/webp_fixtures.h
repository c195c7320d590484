#pragma once
// WebP files written by our own code through libwebp's encoders, for tests, fuzz seeds and
// benchmarks, and libwebp's own decode to check the loader against.

#include <string>
#include <vector>

#include "loaders/loader.h"
#include "support/files.h"

struct WebpFixture {
    int width = 1;
    int height = 1;
    Bytes pixels;          // rows from the top: 4 bytes a pixel (RGBA) when alpha, else 3
    bool alpha = false;
    bool lossless = false;
    int quality = 90;      // lossy only
};

Bytes encode_webp(const WebpFixture& fixture);

// An animation of full-canvas RGBA frames (each width * height * 4 bytes), 100 ms apart, each
// frame kept whole: the encoder may still store only what changed, over the frame before.
Bytes encode_webp_animation(int width, int height, const std::vector<Bytes>& frames,
                            bool lossless);

// The file with an EXIF chunk holding `tiff` (a TIFF header and its IFDs, as a WebP's EXIF
// chunk holds them).
Bytes with_webp_exif(const Bytes& webp, const Bytes& tiff);
// The file with an XMP chunk holding `packet`.
Bytes with_webp_xmp(const Bytes& webp, const std::string& packet);
// The file with an ICCP chunk holding `profile`.
Bytes with_webp_iccp(const Bytes& webp, const Bytes& profile);

// The picture as libwebp decodes it, 4 bytes a pixel (RGBA); an animation's first frame
// composed on its canvas by libwebp's animation decoder. Throws when libwebp refuses it.
DecodedImage decode_webp_reference(const Bytes& file);
