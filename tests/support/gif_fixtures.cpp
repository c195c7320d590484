/*
 * Builds GIF files in memory through giflib and records where the parts of each frame lie.
 * encode_gif writes the screen descriptor, then for each frame an optional control extension, the
 * descriptor and the data, with append collecting the bytes as giflib emits them. A frame's data
 * is either coded by giflib from indices or put in as ready-made LZW bytes, which lzw_codes can
 * pack. Failures from giflib become exceptions.
 */
#include "support/gif_fixtures.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <gif_lib.h>

namespace {

struct MapFree {
    void operator()(ColorMapObject* map) const noexcept { GifFreeMapObject(map); }
};
using ColourMap = std::unique_ptr<ColorMapObject, MapFree>;

// Gives null for an empty palette, which giflib takes as no table. The palette's length is in
// bytes, three to a colour.
ColourMap make_map(const Bytes& palette)
{
    if (palette.empty()) {
        return nullptr;
    }
    std::vector<GifColorType> colours(palette.size() / 3);
    for (std::size_t i = 0; i < colours.size(); ++i) {
        colours[i] = {palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]};
    }
    ColourMap map(GifMakeMapObject(static_cast<int>(colours.size()), colours.data()));
    if (!map) {
        throw std::runtime_error("gif fixture: a table needs 2 to 256 colours, a power of two");
    }
    return map;
}

// giflib's write callback: UserData is the vector passed to EGifOpen, and returning less than
// length would count as a write error.
int append(GifFileType* gif, const GifByteType* data, int length)
{
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

struct EncoderClose {
    void operator()(GifFileType* gif) const noexcept { EGifCloseFile(gif, nullptr); }
};

void check(int result, const GifFileType* gif, const char* what)
{
    if (result == GIF_ERROR) {
        const char* reason = GifErrorString(gif->Error);
        throw std::runtime_error(std::string("gif fixture: ") + what + ": " +
                                 (reason != nullptr ? reason : "unknown error"));
    }
}

// The code size giflib's encoder writes for a table of `colours` entries.
int code_size_for(std::size_t colours)
{
    // GIF allows no code size below 2, so a table of 2 colours gives 2, not 1; 256 colours give 8.
    return std::max(2, GifBitSize(static_cast<int>(colours)));
}

// Splits the bytes into GIF sub-blocks, a count byte followed by at most 255 bytes: 600 bytes
// become blocks of 255, 255 and 90. The first goes through EGifPutCode, which also writes the code
// size byte ahead of it.
void put_raw_data(GifFileType* gif, int code_size, const Bytes& lzw)
{
    bool first = true;
    for (std::size_t at = 0; at < lzw.size(); at += 255) {
        const std::size_t count = std::min<std::size_t>(255, lzw.size() - at);
        Bytes block{static_cast<unsigned char>(count)};
        block.insert(block.end(), lzw.begin() + at, lzw.begin() + at + count);
        const int put = first ? EGifPutCode(gif, code_size, block.data())
                              : EGifPutCodeNext(gif, block.data());
        check(put, gif, "image data");
        first = false;
    }
    // A null block writes the empty sub-block that ends the image data.
    check(EGifPutCodeNext(gif, nullptr), gif, "end of image data");
}

void put_frame(GifFileType* gif, const GifFixture& fixture, const GifFrame& frame)
{
    const ColourMap local = make_map(frame.palette);
    check(EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, frame.interlaced,
                           local.get()),
          gif, "image descriptor");
    // A local table takes the place of the global one, so the code size has to follow whichever is
    // in force.
    const std::size_t colours = (local ? frame.palette.size() : fixture.palette.size()) / 3;
    const int code_size = code_size_for(colours);
    if (!frame.lzw.empty()) {
        put_raw_data(gif, code_size, frame.lzw);
        return;
    }
    if (frame.width == 0 || frame.height == 0) {
        // The clear code is the first value after the colour codes and the end code follows it:
        // with code size 2 they are 4 and 5, packed into the single byte 0x2c.
        const int clear = 1 << code_size;
        put_raw_data(gif, code_size, lzw_codes(code_size, {clear, clear + 1}));
        return;
    }
    if (frame.indices.size() != std::size_t(frame.width) * std::size_t(frame.height)) {
        throw std::runtime_error("gif fixture: indices do not match the frame size");
    }
    // giflib takes the rows in file order; interlaced files hold them in four passes.
    std::vector<int> rows;
    if (frame.interlaced) {
        // Start row and step of the four passes. For a height of 10 the order is 0, 8, then 4,
        // then 2, 6, then 1, 3, 5, 7, 9.
        const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass) {
            for (int y = start[pass]; y < frame.height; y += step[pass]) {
                rows.push_back(y);
            }
        }
    } else {
        for (int y = 0; y < frame.height; ++y) {
            rows.push_back(y);
        }
    }
    for (const int y : rows) {
        // EGifPutLine wants a writable row and masks the indices in place, so it gets a copy and
        // the fixture stays unchanged.
        Bytes line(frame.indices.begin() + std::ptrdiff_t(y) * frame.width,
                   frame.indices.begin() + std::ptrdiff_t(y + 1) * frame.width);
        check(EGifPutLine(gif, line.data(), frame.width), gif, "image row");
    }
}

}  // namespace

EncodedGif encode_gif(const GifFixture& fixture)
{
    EncodedGif encoded;
    int error = 0;
    // Declared after encoded, so on an exception the encoder is closed first, while the vector it
    // writes its last bytes to still exists.
    std::unique_ptr<GifFileType, EncoderClose> gif(EGifOpen(&encoded.bytes, append, &error));
    if (!gif) {
        throw std::runtime_error("gif fixture: EGifOpen failed");
    }
    // Graphics control extensions belong to GIF89a. The version has to be set before the screen
    // descriptor, since the header is written along with it.
    EGifSetGifVersion(gif.get(), true);
    const ColourMap global = make_map(fixture.palette);
    check(EGifPutScreenDesc(gif.get(), fixture.width, fixture.height, 8, 0, global.get()),
          gif.get(), "screen descriptor");

    for (const GifFrame& frame : fixture.frames) {
        GifFrameSpan span;
        // append has received what was written so far, so the vector's size is the offset of the
        // next byte in the file.
        span.control = encoded.bytes.size();
        if (frame.transparent >= 0) {
            GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, frame.transparent};
            GifByteType extension[4];
            const std::size_t length = EGifGCBToExtension(&control, extension);
            check(EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length),
                                   extension),
                  gif.get(), "graphics control extension");
        }
        span.descriptor = encoded.bytes.size();
        // ',', left, top, width, height, flags, then the local table.
        span.data = span.descriptor + 10 + frame.palette.size();
        put_frame(gif.get(), fixture, frame);
        // giflib 5.2.1 drops its copy of a local table without freeing it when the next frame
        // has none; the table is not needed once the frame's data is written.
        GifFreeMapObject(gif->Image.ColorMap);
        gif->Image.ColorMap = nullptr;
        span.end = encoded.bytes.size();
        encoded.frames.push_back(span);
    }
    // Closing writes the trailer, so its result matters; release() keeps the deleter from closing
    // a second time.
    if (EGifCloseFile(gif.release(), &error) == GIF_ERROR) {
        throw std::runtime_error("gif fixture: EGifCloseFile failed");
    }

    if (fixture.drop_global_table && !fixture.palette.empty()) {
        const std::size_t table = fixture.palette.size();
        const auto start = encoded.bytes.begin() + 13;  // after the header and screen
        encoded.bytes.erase(start, start + std::ptrdiff_t(table));
        encoded.bytes[10] &= 0x7f;  // no global table
        // The removed table lay ahead of the frames, so their offsets move back by its length:
        // with 4 colours, 12 bytes, a descriptor at 25 moves to 13.
        for (GifFrameSpan& span : encoded.frames) {
            span.control -= table;
            span.descriptor -= table;
            span.data -= table;
            span.end -= table;
        }
    }
    return encoded;
}

void write_gif(const std::string& path, const GifFixture& fixture)
{
    write_file(path, encode_gif(fixture).bytes);
}

// Codes enter above the bits still held, and full bytes leave from the bottom. With code size 2,
// the codes 4, 1, 5 make the 9 bits 0x14c, written as 0x4c and 0x01; the last byte is filled up
// with zero bits.
Bytes lzw_codes(int code_size, const std::vector<int>& codes)
{
    Bytes bytes;
    unsigned long bits = 0;
    int held = 0;
    for (const int code : codes) {
        bits |= static_cast<unsigned long>(code) << held;
        held += code_size + 1;
        while (held >= 8) {
            bytes.push_back(static_cast<unsigned char>(bits & 0xff));
            bits >>= 8;
            held -= 8;
        }
    }
    if (held > 0) {
        bytes.push_back(static_cast<unsigned char>(bits & 0xff));
    }
    return bytes;
}
