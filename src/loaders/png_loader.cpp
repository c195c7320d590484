// PNG through libpng's simplified API: every colour type, bit depth and interlacing comes out
// as 8-bit RGB. It finishes no picture whose image data is cut short or broken ("Read Error",
// "Not enough image data", a CRC error in IDAT), so a request that refuses an incomplete picture
// needs nothing more here: the warnings it passes over (a bad ancillary chunk) leave the pixels
// whole.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <png.h>
#include <sys/stat.h>
#include <zlib.h>

#include "loaders/loader.h"

namespace {

// What libpng says of a file that ends before its data does.
constexpr char ends_early_text[] = "Read Error";

using FileHandle = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

std::uint32_t big_endian_32(const unsigned char* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// libpng allocates and clears a whole tEXt, zTXt, iTXt, sPLT, pCAL or sCAL chunk before it
// reads a byte of it: 60 bytes that declare a 1.7 GB text chunk cost 1.7 GB of memory and
// seconds of clearing, and only then does the read fail. A chunk that runs past the end of the
// file can never be read, so such a file is found here, from the chunk heads alone. Only the
// chunks before the image data matter: from the first IDAT on, the simplified reader streams
// IDAT and stops when the picture is complete.
// read_at(offset, head) reads the 8 bytes at offset, or answers false.
template <typename ReadAt>
bool chunk_runs_past_end(std::uint64_t size, ReadAt read_at)
{
    unsigned char head[8];
    if (!read_at(0, head) || png_sig_cmp(head, 0, sizeof head) != 0) {
        return false;  // not a PNG: libpng's message says so
    }
    constexpr std::uint32_t longest_chunk = 0x7FFFFFFF;  // longer is libpng's own error
    for (std::uint64_t at = sizeof head; at + sizeof head <= size;) {
        if (!read_at(at, head)) {
            return false;
        }
        const std::uint32_t length = big_endian_32(head);
        if (length > longest_chunk || std::memcmp(head + 4, "IDAT", 4) == 0 ||
            std::memcmp(head + 4, "IEND", 4) == 0) {
            return false;
        }
        const std::uint64_t chunk_end = at + sizeof head + length + 4;  // data, then the CRC
        if (chunk_end > size) {
            return true;
        }
        at = chunk_end;
    }
    return false;
}

bool chunk_before_image_runs_past_end(std::span<const unsigned char> file)
{
    return chunk_runs_past_end(file.size(), [&](std::uint64_t at, unsigned char* head) {
        if (at + 8 > file.size()) {
            return false;
        }
        std::memcpy(head, file.data() + at, 8);
        return true;
    });
}

// Only a regular file can be looked over first: a pipe or FIFO is read once, by libpng. The
// file is left at its start.
bool chunk_before_image_runs_past_end(std::FILE* file)
{
    struct stat status;
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    const bool cut_short = chunk_runs_past_end(
        static_cast<std::uint64_t>(status.st_size), [&](std::uint64_t at, unsigned char* head) {
            return std::fseek(file, static_cast<long>(at), SEEK_SET) == 0 &&
                   std::fread(head, 1, 8, file) == 8;
        });
    std::rewind(file);
    return cut_short;
}

// A zlib stream inflated whole, up to `limit` bytes; empty when it is broken or longer.
std::vector<unsigned char> inflated(const unsigned char* data, std::size_t size, std::size_t limit)
{
    std::vector<unsigned char> out(std::min<std::size_t>(limit, std::max<std::size_t>(size * 4, 4096)));
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return {};
    }
    stream.next_in = const_cast<unsigned char*>(data);
    stream.avail_in = static_cast<uInt>(size);
    int result = Z_OK;
    while (result == Z_OK) {
        if (stream.total_out == out.size()) {
            if (out.size() == limit) {
                break;
            }
            out.resize(std::min(limit, out.size() * 2));
        }
        stream.next_out = out.data() + stream.total_out;
        stream.avail_out = static_cast<uInt>(out.size() - stream.total_out);
        result = inflate(&stream, Z_NO_FLUSH);
    }
    const std::size_t produced = stream.total_out;
    inflateEnd(&stream);
    if (result != Z_STREAM_END) {
        return {};
    }
    out.resize(produced);
    return out;
}

double chromaticity(const unsigned char* p)
{
    return big_endian_32(p) / 100000.0;
}

// What the chunks before the image data say of its colours: an iCCP profile first, then an sRGB
// chunk (nothing to convert), then cHRM's primaries. libpng's simplified reading has already
// brought the samples to its sRGB, a pure power of 2.2, by gAMA. A chunk whose CRC is wrong is
// passed over, as libpng passes it over. read_at(offset, out, count) reads count bytes or
// answers false.
template <typename ReadAt>
ColourDescription colour_chunks(std::uint64_t size, ReadAt read_at)
{
    ColourDescription colour;
    std::optional<Primaries> primaries;
    bool srgb = false;
    unsigned char head[8];
    std::vector<unsigned char> chunk;
    for (std::uint64_t at = sizeof head; at + sizeof head <= size;) {
        if (!read_at(at, head, sizeof head)) {
            break;
        }
        const std::uint32_t length = big_endian_32(head);
        if (std::memcmp(head + 4, "IDAT", 4) == 0 || std::memcmp(head + 4, "IEND", 4) == 0 ||
            at + sizeof head + std::uint64_t{length} + 4 > size) {
            break;
        }
        const bool iccp = std::memcmp(head + 4, "iCCP", 4) == 0;
        const bool chrm = std::memcmp(head + 4, "cHRM", 4) == 0 && length == 32;
        const bool srgb_chunk = std::memcmp(head + 4, "sRGB", 4) == 0;
        if (iccp && length > max_colour_profile_bytes) {
            colour.unreadable = "an iCCP chunk larger than the 4 MiB a profile may have";
        } else if (iccp || chrm || srgb_chunk) {
            chunk.resize(std::size_t{length} + 4);
            if (!read_at(at + sizeof head, chunk.data(), chunk.size())) {
                break;
            }
            uLong crc = crc32(0, head + 4, 4);
            crc = crc32(crc, chunk.data(), length);
            if (crc == big_endian_32(chunk.data() + length)) {
                if (iccp && colour.icc.empty()) {
                    // name (1 to 79 bytes), 0, compression method 0, then the zlib stream
                    const auto* end = static_cast<const unsigned char*>(
                        std::memchr(chunk.data(), 0, std::min<std::size_t>(length, 80)));
                    if (end != nullptr && end + 2 <= chunk.data() + length && end[1] == 0) {
                        colour.icc = inflated(end + 2, std::size_t(chunk.data() + length - (end + 2)),
                                              max_colour_profile_bytes);
                    }
                    colour.unreadable = colour.icc.empty()
                                            ? "the iCCP chunk holds no profile of at most 4 MiB"
                                            : "";
                } else if (chrm) {
                    const unsigned char* p = chunk.data();
                    primaries = Primaries{{chromaticity(p), chromaticity(p + 4)},
                                          {chromaticity(p + 8), chromaticity(p + 12)},
                                          {chromaticity(p + 16), chromaticity(p + 20)},
                                          {chromaticity(p + 24), chromaticity(p + 28)},
                                          {2.2}};
                } else if (srgb_chunk) {
                    srgb = true;
                }
            }
        }
        at += sizeof head + std::uint64_t{length} + 4;
    }
    if (colour.icc.empty() && colour.unreadable.empty() && !srgb) {
        colour.primaries = primaries;
    }
    return colour;
}

ColourDescription colour_chunks(std::span<const unsigned char> file)
{
    return colour_chunks(file.size(), [&](std::uint64_t at, unsigned char* out, std::size_t count) {
        if (at > file.size() || count > file.size() - at) {
            return false;
        }
        std::memcpy(out, file.data() + at, count);
        return true;
    });
}

// Like chunk_before_image_runs_past_end: a regular file only, left at its start.
ColourDescription colour_chunks(std::FILE* file)
{
    struct stat status;
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) {
        return {};
    }
    ColourDescription colour = colour_chunks(
        static_cast<std::uint64_t>(status.st_size),
        [&](std::uint64_t at, unsigned char* out, std::size_t count) {
            return std::fseek(file, static_cast<long>(at), SEEK_SET) == 0 &&
                   std::fread(out, 1, count, file) == count;
        });
    std::rewind(file);
    return colour;
}

// libpng's memory reader words a file that ends early its own way; a picture read from memory
// (standard input, the watched file) gets the words the same bytes give from a file.
const char* as_from_a_file(const char* message)
{
    return std::strcmp(message, "read beyond end of data") == 0 ? ends_early_text : message;
}

void report_too_large(std::string& said, const png_image& image)
{
    say(said, "pngdecode: error: image too large (%u x %u)", static_cast<unsigned>(image.width),
        static_cast<unsigned>(image.height));
}

}  // namespace

bool load_png_image_with(const LoadRequest& request, DecodedImage& decoded)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;

    // A file is opened once: a FIFO opened twice would lose its writer in between. libpng's
    // own open says why it failed in these words.
    const FileHandle file(request.in_memory ? nullptr : std::fopen(request.path, "rb"), std::fclose);
    if (!request.in_memory && !file) {
        say(decoded.said, "pngdecode: error: %s", std::strerror(errno));
        return false;
    }
    const bool cut_short = request.in_memory ? chunk_before_image_runs_past_end(request.bytes)
                                             : chunk_before_image_runs_past_end(file.get());
    if (cut_short || (request.in_memory && request.bytes.empty())) {
        say(decoded.said, "pngdecode: error: %s", ends_early_text);
        return false;
    }
    ColourDescription colour;
    if (request.read_colour) {
        colour = request.in_memory ? colour_chunks(request.bytes) : colour_chunks(file.get());
    }
    const int begun =
        request.in_memory
            ? png_image_begin_read_from_memory(&image, request.bytes.data(), request.bytes.size())
            : png_image_begin_read_from_stdio(&image, file.get());
    if (begun == 0) {
        say(decoded.said, "pngdecode: error: %s", as_from_a_file(image.message));
        return false;
    }
    colour.grey_pixels = (image.format & PNG_FORMAT_FLAG_COLOR) == 0;
    image.format = PNG_FORMAT_RGB;
    // Without this libpng takes 16-bit samples of a file that names no colour space as linear
    // light, and 0x8080 shows as 186 where every viewer shows 128. A gAMA or sRGB chunk still
    // decides for the files that carry one.
    image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;

    if (picture_too_large(image.width, image.height)) {
        report_too_large(decoded.said, image);
        png_image_free(&image);
        return false;
    }

    // libpng's own PNG_IMAGE_SIZE is 32-bit and wraps, so the size is formed here.
    // Pixels that are not fully opaque are composed onto what the block holds: the
    // background, black unless asked otherwise.
    std::size_t size = 0;
    PixelBlock block;
    if (pixel_block_size(image.width, image.height, 3, size)) {
        block = allocate_zeroed_pixel_block(size);
    }
    if (block && request.background != Rgb{}) {
        fill_with(block.get(), size, request.background);
    }
    if (!block) {
        if (image.message[0] != '\0') {
            say(decoded.said, "pngdecode: error: %s", as_from_a_file(image.message));
        } else {
            report_too_large(decoded.said, image);
        }
        png_image_free(&image);
        return false;
    }

    if (png_image_finish_read(&image, nullptr, block.get(), 0, nullptr) == 0) {
        say(decoded.said, "pngdecode: error: %s", as_from_a_file(image.message));
        return false;
    }

    decoded.pixels = std::move(block);
    decoded.width = static_cast<int>(image.width);
    decoded.height = static_cast<int>(image.height);
    decoded.channels = 3;
    decoded.colour = std::move(colour);
    return true;
}

bool load_png_image(const char* path, PixelBlock& pixels, int& width, int& height, int& channels,
                     std::string* said)
{
    return load_in_loader_form(load_png_image_with, path, pixels, width, height, channels, said);
}
