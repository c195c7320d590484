#pragma once
// Telling a picture's type by its first bytes, whatever its name: standard input, --type auto
// and the watched file all go through here.

#include <cstddef>
#include <span>

#include "loaders/loader.h"

// The formats told apart, for the messages of a file that is none of them.
inline constexpr char content_types_text[] = "JPEG, GIF, PNG, WebP, HEIF or AVIF";

// How many of the first bytes are looked at: a HEIF file's brands are in its first box, which
// real files keep to a few dozen bytes.
inline constexpr std::size_t content_head_bytes = 4096;

// JPEG FF D8 FF, PNG's 8-byte signature, GIF87a or GIF89a, RIFF....WEBP, or an ftyp box with
// a HEIF or AVIF brand (has_heif_brand); nullptr for anything else.
ImageLoader loader_for_bytes(std::span<const unsigned char> bytes);

// An ISO base media file ("ftyp" box first) whose major or compatible brands name a HEIF or
// AVIF picture.
bool has_heif_brand(std::span<const unsigned char> bytes);
