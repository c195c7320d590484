#pragma once
// What cameras, phones and photo managers write about a picture (EXIF, XMP, IPTC), read for
// captions. Every text is untrusted: it comes out as valid UTF-8 without control characters,
// at most max_metadata_characters long. A block that cannot be read leaves its fields empty,
// without a message, as does one past the caps on a block's bytes and items. Only the blocks
// are read of a file, not its picture.

#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

inline constexpr std::size_t max_metadata_characters = 1000;

struct PictureMetadata {
    std::optional<std::tm> taken;  // the date and time taken, as the camera's clock said
    std::string title;
    std::string description;
    std::string place;     // city, state, country, the ones there are
    std::string camera;    // make and model
    std::string exposure;  // "1/250 s · f/2.8 · ISO 100 · 50 mm", the parts there are
};

// From a whole file in memory: JPEG, PNG, WebP, HEIF or AVIF.
PictureMetadata read_picture_metadata(std::span<const unsigned char> file);

// From a regular file; nothing from anything else (a FIFO, a device).
PictureMetadata read_picture_metadata_file(const char* path);

// Valid UTF-8 (each bad sequence becomes U+FFFD), tabs and line breaks as spaces, other control
// characters dropped, spaces trimmed, at most `limit` characters.
std::string clean_text(std::string_view raw, std::size_t limit = max_metadata_characters);
