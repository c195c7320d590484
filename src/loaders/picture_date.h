#pragma once
// When a picture was taken: one answer for the slideshow's order by date, MQTT's `taken` and
// the caption's {date}. The EXIF DateTimeOriginal, else XMP's date (as the metadata is read),
// else, where the caller allows it, the file's modification time.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "frame/caption_settings.h"
#include "loaders/picture_metadata.h"

// From metadata already read of the file at `path` (null: no file, as standard input is none).
std::optional<std::tm> picture_date(const PictureMetadata& metadata, const char* path,
                                    DateFallback fallback);

// From the metadata of the file at `path`, read for it (only the metadata, not the picture).
std::optional<std::tm> picture_date(const char* path, DateFallback fallback);

// The date as seconds since the epoch, read as local time; 0 for none.
std::int64_t date_taken(const std::string& path, DateFallback fallback);
