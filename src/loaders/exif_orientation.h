#pragma once
// The orientation tag of an EXIF block, read with libexif: the JPEG and WebP loaders share it.

#include <span>

// `exif` starts with "Exif\0\0" and then the TIFF header, as a JPEG's APP1 segment holds it.
// Missing, unreadable or out of range: 1, as stored. The tag belongs to IFD 0; IFD 1 describes
// the thumbnail.
int exif_orientation_of(std::span<const unsigned char> exif);

// Whether the interoperability index says "R03": Adobe RGB (1998), in DCF, the way cameras
// mark an Adobe RGB picture that carries no profile.
bool exif_says_adobe_rgb(std::span<const unsigned char> exif);
