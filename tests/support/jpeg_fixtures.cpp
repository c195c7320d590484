/*
 * Builds JPEG test files in memory through libjpeg, edits their marker segments by hand, and
 * decodes files with libjpeg to give a reference picture. Encoding goes through run_compressor,
 * which owns the memory stream, into compress, which makes the libjpeg calls; decoding pairs
 * decode_jpeg_reference with decompress in the same way. The inner functions return false after a
 * fatal error and leave its text in an ErrorRecord, which the outer ones turn into an exception.
 * The segment functions work on finished bytes and need no library call.
 */
#include "support/jpeg_fixtures.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>

#include "support/panel_run.h"

namespace {

// libjpeg's fatal errors come back here by longjmp; the functions that set the jump point
// keep nothing with a destructor, so the message is carried out and thrown by their callers.
struct ErrorRecord {
    // Has to stay the first member: libjpeg hands back a pointer to this manager, and
    // keep_message_and_jump casts it to the whole record.
    jpeg_error_mgr manager;
    std::jmp_buf recovery;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The text is formatted before the jump, because
// the landing code destroys the libjpeg object that holds the message's parameters.
[[noreturn]] void keep_message_and_jump(j_common_ptr info)
{
    auto* record = reinterpret_cast<ErrorRecord*>(info->err);
    (*info->err->format_message)(info, record->message);
    std::longjmp(record->recovery, 1);
}

// Replaces libjpeg's output_message, which by default prints to standard error.
void stay_quiet(j_common_ptr) {}

int components_of(JpegColour colour)
{
    switch (colour) {
    case JpegColour::grey:
        return 1;
    case JpegColour::cmyk:
    case JpegColour::ycck:
        return 4;
    default:
        return 3;
    }
}

bool compress(const JpegFixture& f, bool tables_only, std::FILE* out, ErrorRecord& record)
{
    jpeg_compress_struct info;
    // The error manager goes in before the object is created, so that a failure in creation itself
    // also has a handler and a jump point.
    info.err = jpeg_std_error(&record.manager);
    record.manager.error_exit = keep_message_and_jump;
    if (setjmp(record.recovery) != 0) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, out);
    info.image_width = static_cast<JDIMENSION>(f.width);
    info.image_height = static_cast<JDIMENSION>(f.height);
    info.input_components = components_of(f.colour);
    // jpeg_set_defaults reads the input colour space to choose the stored one, so this comes
    // first. Its choice for CMYK input is CMYK, which is why YCCK has to be asked for afterwards.
    info.in_color_space = f.colour == JpegColour::grey ? JCS_GRAYSCALE
                          : f.colour == JpegColour::ycc ? JCS_RGB
                                                        : JCS_CMYK;
    jpeg_set_defaults(&info);
    if (f.colour == JpegColour::cmyk) {
        jpeg_set_colorspace(&info, JCS_CMYK);
    } else if (f.colour == JpegColour::ycck) {
        jpeg_set_colorspace(&info, JCS_YCCK);
    }
    jpeg_set_quality(&info, f.quality, TRUE);
    if (f.progressive) {
        // The scan script depends on the stored colour space and its component count, so it is
        // made after both are settled.
        jpeg_simple_progression(&info);
    }
    info.arith_code = f.arithmetic ? TRUE : FALSE;
    info.restart_interval = static_cast<unsigned>(f.restart_interval);

    if (tables_only) {
        jpeg_write_tables(&info);
    } else {
        jpeg_start_compress(&info, TRUE);
        if (!f.icc_profile.empty()) {
            // libjpeg takes extra markers only between jpeg_start_compress and the first scanline.
            jpeg_write_icc_profile(&info, f.icc_profile.data(),
                                   static_cast<unsigned>(f.icc_profile.size()));
        }
        const std::size_t row_length = std::size_t(f.width) * std::size_t(info.input_components);
        while (info.next_scanline < info.image_height) {
            // libjpeg only reads the rows it is given.
            JSAMPROW row = const_cast<JSAMPROW>(f.samples.data() + info.next_scanline * row_length);
            jpeg_write_scanlines(&info, &row, 1);
        }
        jpeg_finish_compress(&info);
    }
    jpeg_destroy_compress(&info);
    return true;
}

Bytes run_compressor(const JpegFixture& f, bool tables_only)
{
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    if (out == nullptr) {
        throw std::runtime_error("open_memstream failed");
    }
    ErrorRecord record;
    const bool written = compress(f, tables_only, out, record);
    // The stream's buffer and size are only sure to be current after a flush or close, so it is
    // closed before they are read. The buffer belongs to the caller and is freed on failure too,
    // before the throw.
    std::fclose(out);
    Bytes bytes(buffer, buffer + size);
    std::free(buffer);
    if (!written) {
        throw std::runtime_error(std::string("libjpeg could not write the fixture: ") +
                                 record.message);
    }
    return bytes;
}

// Lives in the caller of decompress, so a longjmp out of libjpeg skips no destructor of these
// vectors. The entries of rows point into pixels, which must not be resized once they are set.
struct ReferenceOutput {
    Bytes pixels;
    std::vector<JSAMPROW> rows;
    int width = 0;
    int height = 0;
    int channels = 0;
};

bool decompress(const Bytes& file, unsigned scale_num, ReferenceOutput& out,
                ErrorRecord& record)
{
    jpeg_decompress_struct info;
    info.err = jpeg_std_error(&record.manager);
    record.manager.error_exit = keep_message_and_jump;
    record.manager.output_message = stay_quiet;
    if (setjmp(record.recovery) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file.data(), file.size());
    jpeg_read_header(&info, TRUE);
    // The scale counts only if set after the header is read and before decompression starts.
    // libjpeg rounds the size up: with scale_num 4, a width of 101 comes out as 51.
    info.scale_num = scale_num;
    info.scale_denom = 8;
    jpeg_start_decompress(&info);
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    out.channels = info.output_components;
    const std::size_t row_length = std::size_t(out.width) * std::size_t(out.channels);
    out.pixels.assign(row_length * std::size_t(out.height), 0);
    out.rows.resize(std::size_t(out.height));
    for (std::size_t y = 0; y < out.rows.size(); ++y) {
        out.rows[y] = out.pixels.data() + y * row_length;
    }
    // One call may deliver fewer rows than it is asked for, so the loop goes on from
    // output_scanline until the last row is in.
    while (info.output_scanline < info.output_height) {
        jpeg_read_scanlines(&info, out.rows.data() + info.output_scanline,
                            info.output_height - info.output_scanline);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace

Bytes encode_jpeg(const JpegFixture& fixture)
{
    // compress steps through the samples by row length without a bounds check, so their size is
    // checked here. A 4 x 2 ycc fixture needs 4 * 2 * 3 = 24 bytes.
    const std::size_t expected =
        std::size_t(fixture.width) * std::size_t(fixture.height) * components_of(fixture.colour);
    if (fixture.samples.size() != expected) {
        throw std::invalid_argument("JPEG fixture samples do not match its size");
    }
    return run_compressor(fixture, false);
}

void write_jpeg(const std::string& path, const JpegFixture& fixture)
{
    write_file(path, encode_jpeg(fixture));
}

Bytes with_jpeg_size(Bytes file, std::uint16_t width, std::uint16_t height)
{
    // Marker segments from after SOI: FF, code, a two-byte length that counts itself. A frame
    // header is any of C0 to CF but C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // conditioning); it holds the precision, then the height and the width.
    std::size_t at = 2;
    // Nine bytes reach from the marker to the end of the width, so each index used below is inside
    // the file. The walk stops at SOS (DA), as entropy-coded data follows it and has no segment
    // lengths to step by.
    while (at + 9 <= file.size() && file[at] == 0xFF && file[at + 1] != 0xDA) {
        const unsigned char code = file[at + 1];
        if ((code & 0xF0) == 0xC0 && code != 0xC4 && code != 0xC8 && code != 0xCC) {
            file[at + 5] = static_cast<unsigned char>(height >> 8);
            file[at + 6] = static_cast<unsigned char>(height);
            file[at + 7] = static_cast<unsigned char>(width >> 8);
            file[at + 8] = static_cast<unsigned char>(width);
            return file;
        }
        // Two bytes of marker plus the stated length: an APP0 segment at 2 with length 16 puts the
        // next marker at 2 + 2 + 16 = 20.
        at += 2 + (std::size_t{file[at + 2]} << 8 | file[at + 3]);
    }
    throw std::invalid_argument("no frame header before the first scan");
}

Bytes encode_jpeg_tables_only()
{
    // Goes past encode_jpeg, whose size check would refuse the default fixture's empty samples; no
    // scanline is read for tables alone.
    return run_compressor(JpegFixture{}, true);
}

// Builds the TIFF part first, then puts the marker and Exif header before it. The TIFF part is 8
// bytes of header, 2 of entry count, 12 of entry and 4 of next-IFD offset, 26 in all; with the 10
// bytes in front the segment is 36 long and its length field says 34.
Bytes exif_segment(const ExifOrientation& exif)
{
    Bytes tiff;
    const auto put16 = [&](unsigned v) {
        const auto high = static_cast<unsigned char>(v >> 8), low = static_cast<unsigned char>(v);
        tiff.push_back(exif.big_endian ? high : low);
        tiff.push_back(exif.big_endian ? low : high);
    };
    const auto put32 = [&](unsigned v) {
        if (exif.big_endian) {
            put16(v >> 16);
            put16(v & 0xFFFF);
        } else {
            put16(v & 0xFFFF);
            put16(v >> 16);
        }
    };
    const unsigned char order = exif.big_endian ? 'M' : 'I';
    tiff.push_back(order);
    tiff.push_back(order);
    put16(42);
    put32(8);       // IFD 0 right after the header
    put16(1);       // one entry
    put16(0x0112);  // orientation
    put16(static_cast<unsigned>(exif.type));
    put32(static_cast<unsigned>(exif.count));
    // The value field is four bytes whatever the type. Orientation 6 in big-endian order is 00 00
    // 00 06 as a LONG but 00 06 00 00 as a SHORT.
    if (exif.type == 4) {
        put32(static_cast<unsigned>(exif.value));
    } else {
        put16(static_cast<unsigned>(exif.value));  // a short sits left-justified in the field
        put16(0);
    }
    put32(0);  // no IFD 1

    const unsigned char header[] = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    Bytes segment(sizeof header + tiff.size());
    std::copy(std::begin(header), std::end(header), segment.begin());
    std::copy(tiff.begin(), tiff.end(), segment.begin() + sizeof header);
    // The length field is big-endian in a JPEG marker segment, even when the TIFF data inside is
    // little-endian.
    const std::size_t length = segment.size() - 2;  // the length counts itself, not the marker
    segment[2] = static_cast<unsigned char>(length >> 8);
    segment[3] = static_cast<unsigned char>(length & 0xFF);
    return segment;
}

// Needs a file of at least the two SOI bytes, which are copied without a check.
Bytes with_segment(const Bytes& jpeg, const Bytes& segment)
{
    Bytes file(jpeg.size() + segment.size());
    const auto after_soi = std::copy(jpeg.begin(), jpeg.begin() + 2, file.begin());
    std::copy(jpeg.begin() + 2, jpeg.end(),
              std::copy(segment.begin(), segment.end(), after_soi));
    return file;
}

Bytes gradient_samples(int width, int height, int channels)
{
    // At least 1, so a picture one pixel wide or high does not divide by zero; its only coordinate
    // is 0 there.
    const int across = std::max(width - 1, 1), down = std::max(height - 1, 1);
    Bytes samples;
    samples.reserve(std::size_t(width) * std::size_t(height) * std::size_t(channels));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                int value = 0;
                switch (c % 4) {
                case 0: value = x * 255 / across; break;
                case 1: value = y * 255 / down; break;
                // The mean of the two other gradients, over a common denominator: 0 at the top
                // left, 255 at the bottom right. The fourth channel falls from 255 at the left to
                // 255 - 127 = 128 at the right.
                case 2: value = (x * down + y * across) * 255 / (2 * across * down); break;
                default: value = 255 - x * 127 / across; break;
                }
                samples.push_back(static_cast<unsigned char>(value));
            }
        }
    }
    return samples;
}

DecodedImage decode_jpeg_reference(const Bytes& file, unsigned scale_num)
{
    ReferenceOutput out;
    ErrorRecord record;
    if (!decompress(file, scale_num, out, record)) {
        throw std::runtime_error(std::string("libjpeg could not decode: ") + record.message);
    }
    return make_image(out.width, out.height, out.channels, out.pixels);
}
