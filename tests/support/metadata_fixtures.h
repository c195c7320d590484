#pragma once
// EXIF, XMP and IPTC written into our own fixtures through exiv2's writing API, for the
// caption's tests and the fuzz seeds.

#include <string>
#include <utility>
#include <vector>

#include "support/files.h"

// exiv2 keys ("Exif.Photo.DateTimeOriginal", "Xmp.dc.title", "Iptc.Application2.City") and
// their values as text, as exiv2 reads them ("1/250" for a rational).
using MetadataItems = std::vector<std::pair<std::string, std::string>>;

struct MetadataFixture {
    MetadataItems exif;
    MetadataItems xmp;
    MetadataItems iptc;
};

// A JPEG, PNG or WebP file with this metadata added by exiv2 (a PNG's EXIF as exiv2 writes
// it: a "Raw profile type exif" text chunk).
Bytes with_metadata(const Bytes& file, const MetadataFixture& metadata);

// The EXIF as a TIFF structure (the content of a PNG eXIf chunk or a WebP EXIF chunk).
Bytes exif_tiff(const MetadataItems& exif);
// An XMP packet holding the items.
std::string xmp_packet(const MetadataItems& xmp);

// A JPEG APP1 XMP segment (marker included) holding `packet` as it is, valid or not.
Bytes jpeg_xmp_segment(const std::string& packet);

// The PNG with a chunk of this type and data put right after its IHDR.
Bytes with_png_chunk(const Bytes& png, const std::string& type, const Bytes& data);
