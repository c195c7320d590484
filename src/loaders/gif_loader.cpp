// GIF through giflib's sequential reader over the whole file in memory. Frame 0 alone is drawn,
// onto a black picture that covers the logical screen and the extent of every frame.
//
// Two passes over the buffer: the first reads every record and passes over the image data
// without decoding it, to size the picture and find broken records; the second decodes frame 0
// straight into the pixel block. No frame gets a buffer of its own.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gif_lib.h>

#include "loaders/gif_loader.h"
#include "loaders/loader.h"
#include "loaders/read_to_end.h"

namespace {

// The header and the logical screen descriptor take 13 bytes; anything shorter is cut off.
constexpr std::size_t smallest_gif = 13;

struct BufferReader {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    std::size_t position = 0;
    bool ran_out = false;  // giflib asked for more than was left: the file ends there
};

// giflib takes any short count as a failed read, which is what the end of the file is.
int read_from_buffer(GifFileType* gif, GifByteType* into, int wanted)
{
    auto* reader = static_cast<BufferReader*>(gif->UserData);
    const std::size_t left = reader->size - reader->position;
    std::size_t count = wanted > 0 ? static_cast<std::size_t>(wanted) : 0;
    if (count > left) {
        count = left;
        reader->ran_out = true;
    }
    if (count > 0) {
        std::memcpy(into, reader->bytes + reader->position, count);
        reader->position += count;
    }
    return static_cast<int>(count);
}

struct GifCloser {
    void operator()(GifFileType* gif) const noexcept { DGifCloseFile(gif, nullptr); }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

// giflib leaves `error` untouched on some failures, so it starts at "no error".
GifHandle open_gif(BufferReader& reader, int& error)
{
    error = D_GIF_SUCCEEDED;
    return GifHandle(DGifOpen(&reader, read_from_buffer, &error));
}

// What giflib's failure means for us: the file ran out, memory ran out, or the bytes are wrong.
// giflib's own codes cannot say which (a cut-off file and a bad LZW code size are both "read
// failed", and some failures leave Error at 0), so the reader's own view decides first.
enum class Failure { ran_out, memory, bad_data };

Failure failure_of(const BufferReader& reader, int error)
{
    if (reader.ran_out) {
        return Failure::ran_out;
    }
    return error == D_GIF_ERR_NOT_ENOUGH_MEM ? Failure::memory : Failure::bad_data;
}

// In sequential reading giflib still appends a record, with a copy of the local colour table,
// for every image descriptor. They are dropped at once so that a file of many frames costs no
// more memory than a file of one.
void forget_saved_images(GifFileType* gif)
{
    GifFreeSavedImages(gif);
    gif->ImageCount = 0;
}

// Reads the rest of an extension or of an image's data blocks.
bool skip_sub_blocks(GifFileType* gif, GifByteType* block, int (*next)(GifFileType*, GifByteType**))
{
    while (block != nullptr) {
        if (next(gif, &block) == GIF_ERROR) {
            return false;
        }
    }
    return true;
}

// When giflib fails on a descriptor it does not say how far it got. The descriptor is whole,
// and the frame is there, once its 9 bytes and its local colour table are in the file: what
// follows, the LZW code size, belongs to the image data.
bool descriptor_in_file(std::span<const unsigned char> file, std::size_t start)
{
    if (file.size() < start + 9) {
        return false;
    }
    const unsigned char flags = file[start + 8];
    const std::size_t table = (flags & 0x80) != 0 ? std::size_t{3} << ((flags & 0x07) + 1) : 0;
    return file.size() >= start + 9 + table;
}

struct FrameZero {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    int transparent = NO_TRANSPARENT_COLOR;
    bool data_cut_short = false;  // the file ends inside its image data
};

struct Scan {
    bool has_frame = false;
    FrameZero frame;
    std::uint64_t width = 0;  // the logical screen and every frame's extent
    std::uint64_t height = 0;
};

// Pass 1. Answers 0, or the status with which initialisation fails.
//
// Where the file ends decides what it means: before frame 0's image descriptor (with its
// local colour table) is whole there is no picture, GIF_INSUFFICIENT_DATA; inside frame 0's
// image data the picture is drawn as far as it goes (pass 2 says GIF_INSUFFICIENT_FRAME_DATA);
// after that the picture is whole and the scan just stops. Bad bytes anywhere, in any frame,
// fail the load, so a broken later record wins over a frame 0 that pass 2 would find corrupt.
int scan_frames(std::span<const unsigned char> file, Scan& scan)
{
    BufferReader reader{file.data(), file.size()};
    int error = D_GIF_SUCCEEDED;
    const GifHandle gif = open_gif(reader, error);
    if (!gif) {
        if (reader.ran_out) {
            return gif_insufficient_data;
        }
        // The screen descriptor fails without running out only when its table cannot be had.
        return error == D_GIF_ERR_NOT_GIF_FILE ? gif_data_error : gif_insufficient_memory;
    }
    scan.width = static_cast<std::uint64_t>(gif->SWidth);
    scan.height = static_cast<std::uint64_t>(gif->SHeight);

    bool in_frame_zero_data = false;
    const auto failed = [&]() {
        switch (failure_of(reader, gif->Error)) {
        case Failure::ran_out:
            if (in_frame_zero_data) {
                scan.frame.data_cut_short = true;
            }
            return scan.has_frame ? 0 : gif_insufficient_data;
        case Failure::memory:
            return gif_insufficient_memory;
        case Failure::bad_data:
            break;
        }
        return gif_data_error;
    };

    int transparent = NO_TRANSPARENT_COLOR;  // a graphics control block is for the next image
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
            return failed();  // an unknown record type is bad data
        }
        if (type == TERMINATE_RECORD_TYPE) {
            return 0;
        }
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) {
                return failed();
            }
            // A control block of the wrong length is passed over, as if it were not there.
            GraphicsControlBlock control;
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && !scan.has_frame &&
                DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
                transparent = control.TransparentColor;
            }
            if (!skip_sub_blocks(gif.get(), block, DGifGetExtensionNext)) {
                return failed();
            }
            continue;
        }

        // giflib answers only image descriptors, extensions and the trailer.
        const std::size_t descriptor_start = reader.position;
        const bool described = DGifGetImageDesc(gif.get()) == GIF_OK;
        if (described || (reader.ran_out && descriptor_in_file(file, descriptor_start))) {
            const GifImageDesc& image = gif->Image;
            // giflib reads these as 16-bit unsigned values.
            scan.width = std::max(scan.width, std::uint64_t(image.Left) + image.Width);
            scan.height = std::max(scan.height, std::uint64_t(image.Top) + image.Height);
            in_frame_zero_data = !scan.has_frame;
            if (!scan.has_frame) {
                scan.has_frame = true;
                scan.frame.left = image.Left;
                scan.frame.top = image.Top;
                scan.frame.width = image.Width;
                scan.frame.height = image.Height;
                scan.frame.transparent = transparent;
            }
        }
        forget_saved_images(gif.get());
        if (!described) {
            return failed();
        }

        int code_size = 0;
        GifByteType* block = nullptr;
        if (DGifGetCode(gif.get(), &code_size, &block) == GIF_ERROR ||
            !skip_sub_blocks(gif.get(), block, DGifGetCodeNext)) {
            return failed();
        }
        in_frame_zero_data = false;
    }
}

// What a failure while drawing frame 0 is reported as.
int decode_status(const BufferReader& reader, int error)
{
    switch (failure_of(reader, error)) {
    case Failure::ran_out:
        return gif_insufficient_frame_data;
    case Failure::memory:
        return gif_insufficient_memory;
    case Failure::bad_data:
        break;
    }
    return gif_frame_data_error;
}

// Turns the colour indices in the first `count` bytes of `row` into `count` RGB pixels in place.
// Working from the right, no index is overwritten before it is read.
void paint_row(unsigned char* row, int count, const ColorMapObject* table, int transparent,
               Rgb background)
{
    for (int x = count - 1; x >= 0; --x) {
        const int index = row[x];
        unsigned char* pixel = row + std::size_t(x) * 3;
        if (index == transparent) {
            pixel[0] = background.r;
            pixel[1] = background.g;
            pixel[2] = background.b;
            continue;
        }
        // No table, or an index past its end: black.
        if (table == nullptr || table->Colors == nullptr || index >= table->ColorCount) {
            pixel[0] = pixel[1] = pixel[2] = 0;
            continue;
        }
        const GifColorType colour = table->Colors[index];
        pixel[0] = colour.Red;
        pixel[1] = colour.Green;
        pixel[2] = colour.Blue;
    }
}

// Pass 2: decodes frame 0 row by row into the zeroed picture, `width` pixels a row, which the
// scan sized to hold it. Answers 0, or the status with which decoding stopped; the rows decoded
// before that stay drawn, the row being decoded and all after it show the background.
int draw_frame_zero(std::span<const unsigned char> file, const FrameZero& frame,
                    unsigned char* picture, std::size_t width, Rgb background)
{
    BufferReader reader{file.data(), file.size()};
    int error = D_GIF_SUCCEEDED;
    const GifHandle gif = open_gif(reader, error);
    if (!gif) {
        return decode_status(reader, error);
    }
    // Up to frame 0's descriptor these are the bytes the scan has already read without fault.
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
            return decode_status(reader, gif->Error);
        }
        if (type == IMAGE_DESC_RECORD_TYPE) {
            break;
        }
        if (type != EXTENSION_RECORD_TYPE) {
            return gif_frame_data_error;
        }
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR ||
            !skip_sub_blocks(gif.get(), block, DGifGetExtensionNext)) {
            return decode_status(reader, gif->Error);
        }
    }
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
        return decode_status(reader, gif->Error);
    }
    const GifImageDesc& image = gif->Image;
    // The same bytes give the same frame; checked all the same, as every write below relies on
    // the frame lying inside the picture.
    if (image.Left != frame.left || image.Top != frame.top || image.Width != frame.width ||
        image.Height != frame.height) {
        return gif_frame_data_error;
    }
    if (frame.width == 0 || frame.height == 0) {
        return frame.data_cut_short ? gif_insufficient_frame_data : 0;
    }
    const ColorMapObject* table = image.ColorMap != nullptr ? image.ColorMap : gif->SColorMap;

    // Interlaced rows come in four passes: every 8th row from row 0, every 8th from 4,
    // every 4th from 2, every 2nd from 1.
    constexpr int pass_start[] = {0, 4, 2, 1};
    constexpr int pass_step[] = {8, 8, 4, 2};
    const int passes = image.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int start = image.Interlace ? pass_start[pass] : 0;
        const int step = image.Interlace ? pass_step[pass] : 1;
        for (int y = start; y < frame.height; y += step) {
            const std::size_t picture_row = std::size_t(frame.top) + std::size_t(y);
            unsigned char* row = picture + (picture_row * width + std::size_t(frame.left)) * 3;
            if (DGifGetLine(gif.get(), row, frame.width) == GIF_ERROR) {
                // How far it got is not known: the row shows the canvas.
                fill_with(row, std::size_t(frame.width) * 3, background);
                return decode_status(reader, gif->Error);
            }
            paint_row(row, frame.width, table, frame.transparent, background);
        }
    }
    return 0;
}

}  // namespace

FileBuffer read_whole_file(const char* path, std::string& said)
{
    StreamBytes read = read_file_to_end(path, max_picture_file_bytes);
    FileBuffer nothing;
    nothing.failed = true;
    switch (read.outcome) {
    case StreamBytes::Outcome::whole:
        break;
    case StreamBytes::Outcome::out_of_memory:
        say(said, "Unable to allocate %lld bytes", static_cast<long long>(read.wanted));
        return nothing;
    case StreamBytes::Outcome::interrupted:  // only the open: reads are tried again
        nothing.interrupted = true;
        say(said, "%s: %s", path, std::strerror(read.error));
        return nothing;
    case StreamBytes::Outcome::read_failed:
        say(said, "%s: %s", path, std::strerror(read.error));
        return nothing;
    case StreamBytes::Outcome::over_limit:
        say(said, "%s: %s", path, std::strerror(EFBIG));
        return nothing;
    }
    return FileBuffer{std::move(read.bytes), read.size};
}

void say_gif_status(std::string& said, const char* context, int status)
{
    switch (status) {
    case gif_insufficient_frame_data:
        say(said, "%s failed: GIF_INSUFFICIENT_FRAME_DATA", context);
        break;
    case gif_frame_data_error:
        say(said, "%s failed: GIF_FRAME_DATA_ERROR", context);
        break;
    case gif_insufficient_data:
        say(said, "%s failed: GIF_INSUFFICIENT_DATA", context);
        break;
    case gif_data_error:
        say(said, "%s failed: GIF_DATA_ERROR", context);
        break;
    case gif_insufficient_memory:
        say(said, "%s failed: GIF_INSUFFICIENT_MEMORY", context);
        break;
    default:
        say(said, "%s failed: unknown code %i", context, status);
        break;
    }
}

bool load_gif_image_with(const LoadRequest& request, DecodedImage& image)
{
    FileBuffer read;
    if (!request.in_memory) {
        read = read_whole_file(request.path, image.said);
        if (read.failed) {
            return false;
        }
    }
    const std::span<const unsigned char> file =
        request.in_memory ? request.bytes : std::span<const unsigned char>(read.bytes.get(), read.size);
    if (file.size() < smallest_gif) {
        say_gif_status(image.said, "gif_initialise", gif_insufficient_data);
        return false;
    }

    Scan scan;
    const int scanned = scan_frames(file, scan);
    if (scanned != 0) {
        say_gif_status(image.said, "gif_initialise", scanned);
        return false;
    }
    if (!scan.has_frame) {
        say(image.said, "%s: the GIF file holds no image", request.path);
        return false;
    }

    // Each side is at most 2 * 65535, so it fits an int; a picture is at least 1 x 1, even when
    // the screen and every frame are empty. A picture past the cap gets the message a block
    // that cannot be had gets.
    const std::uint64_t picture_width = std::max<std::uint64_t>(scan.width, 1);
    const std::uint64_t picture_height = std::max<std::uint64_t>(scan.height, 1);
    std::size_t size = 0;
    PixelBlock block;
    if (!picture_too_large(picture_width, picture_height) &&
        pixel_block_size(picture_width, picture_height, 3, size)) {
        block = allocate_zeroed_pixel_block(size);
    }
    if (!block) {
        say_gif_status(image.said, "gif_initialise", gif_insufficient_memory);
        return false;
    }
    if (request.background != Rgb{}) {
        fill_with(block.get(), size, request.background);
    }

    const int decoded =
        draw_frame_zero(file, scan.frame, block.get(), picture_width, request.background);
    if (decoded != 0) {
        say_gif_status(image.said, "gif_decode_frame", decoded);
        if (request.refuse_incomplete) {
            return false;  // part of frame 0 shows the background instead of the picture
        }
    }

    image.pixels = std::move(block);
    image.width = static_cast<int>(picture_width);
    image.height = static_cast<int>(picture_height);
    image.channels = 3;
    return true;
}

bool load_gif_image(const char* path, PixelBlock& pixels, int& width, int& height, int& channels,
                     std::string* said)
{
    return load_in_loader_form(load_gif_image_with, path, pixels, width, height, channels, said);
}
