/*
 * Picks a loader by comparing a picture's first bytes with known signatures, tried in turn until
 * one fits. Fixed prefixes go through starts_with; WebP and HEIF are recognised by bytes further
 * in and have checks of their own. Lengths are tested before bytes are read, so short or empty
 * input matches nothing and ends in nullptr.
 */
#include "loaders/content_type.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

template <std::size_t n>
bool starts_with(std::span<const unsigned char> bytes, const std::array<unsigned char, n>& head)
{
    return bytes.size() >= n && std::equal(head.begin(), head.end(), bytes.begin());
}

bool is_webp(std::span<const unsigned char> bytes)
{
    // Bytes 4 to 7 hold the RIFF size, which varies from file to file, so they are not compared.
    return bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
           std::memcmp(bytes.data() + 8, "WEBP", 4) == 0;
}

// Still pictures and sequences, HEVC and AV1, and the structural brands libheif reads.
constexpr const char* heif_brands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx",
                                       "hevm", "hevs", "mif1", "msf1", "avif", "avis"};

bool is_heif_brand(const unsigned char* brand)
{
    // Compares exactly four bytes, since a brand in the file has no terminator; the caller makes
    // sure they are there.
    return std::any_of(std::begin(heif_brands), std::end(heif_brands),
                       [&](const char* b) { return std::memcmp(brand, b, 4) == 0; });
}

}  // namespace

bool has_heif_brand(std::span<const unsigned char> bytes)
{
    // size (4), "ftyp", major brand (4), minor version (4), compatible brands (4 each).
    constexpr std::size_t brands_start = 16;
    if (bytes.size() < brands_start || std::memcmp(bytes.data() + 4, "ftyp", 4) != 0) {
        return false;
    }
    // The size is big-endian: 00 00 00 18 is 24, which leaves room for two compatible brands, at
    // 16 and 20.
    const std::uint32_t box_size = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                   std::uint32_t{bytes[2]} << 8 | bytes[3];
    if (box_size < brands_start && box_size != 0) {
        return false;  // 1 (a 64-bit size) or too small to hold its own fields
    }
    if (is_heif_brand(bytes.data() + 8)) {
        return true;
    }
    // A size of 0 means the box runs to the end of the file. A box larger than the bytes given is
    // searched only as far as they go.
    const std::size_t end = box_size == 0 ? bytes.size() : std::min<std::size_t>(box_size, bytes.size());
    // Starts past the minor version, which is not a brand, and leaves out a last brand that is cut
    // short.
    for (std::size_t at = brands_start; at + 4 <= end; at += 4) {
        if (is_heif_brand(bytes.data() + at)) {
            return true;
        }
    }
    return false;
}

ImageLoader loader_for_bytes(std::span<const unsigned char> bytes)
{
    static constexpr std::array<unsigned char, 3> jpeg = {0xFF, 0xD8, 0xFF};
    static constexpr std::array<unsigned char, 8> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static constexpr std::array<unsigned char, 6> gif87 = {'G', 'I', 'F', '8', '7', 'a'};
    static constexpr std::array<unsigned char, 6> gif89 = {'G', 'I', 'F', '8', '9', 'a'};
    if (starts_with(bytes, jpeg)) {
        return load_jpeg_image_with;
    }
    if (starts_with(bytes, png)) {
        return load_png_image_with;
    }
    if (starts_with(bytes, gif87) || starts_with(bytes, gif89)) {
        return load_gif_image_with;
    }
    if (is_webp(bytes)) {
        return load_webp_image_with;
    }
    if (has_heif_brand(bytes)) {
        return load_heif_image_with;
    }
    return nullptr;
}
