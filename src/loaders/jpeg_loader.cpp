// JPEG through libjpeg's classic decompression interface, with the library's default
// parameters: full size, in the colour space the library picks from the file (1 grey, 3 RGB,
// 4 CMYK), one row at a time. A request may add a reduced DCT scale and the EXIF orientation.
//
// libjpeg reports a fatal error by calling error_exit, which must not return; ours jumps back
// to the recovery point in load_jpeg_image_with. The jump crosses only libjpeg's C frames and
// jpeg_loader_error_exit, and load_jpeg_image_with holds no object with a destructor, so nothing is
// skipped. Whatever the recovery path needs is set before setjmp and left alone (the file),
// or lives in the error record or the decompressor, whose addresses the library holds.

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <jpeglib.h>
#include <jerror.h>

#include "loaders/exif_orientation.h"
#include "loaders/loader.h"

namespace {

struct JpegErrorManager {
    jpeg_error_mgr manager;  // first, so the library's pointer to it is a pointer to the record
    std::jmp_buf recovery;
    unsigned char* pixels;   // the pixel block while rows are read; the recovery path frees it
    JOCTET* icc;             // the ICC profile, likewise
    void (*library_emit_message)(j_common_ptr, int);  // the library's own, for what we pass on
    bool refuse_incomplete;
    std::string* said;       // the image's: the library's messages go there, not to stderr
};

// The library's own wording, as its default output_message would print it.
void keep_message(j_common_ptr decompressor)
{
    char text[JMSG_LENGTH_MAX];
    (*decompressor->err->format_message)(decompressor, text);
    say(*reinterpret_cast<JpegErrorManager*>(decompressor->err)->said, "%s", text);
}

[[noreturn]] void jpeg_loader_error_exit(j_common_ptr decompressor)
{
    (*decompressor->err->output_message)(decompressor);
    auto* record = reinterpret_cast<JpegErrorManager*>(decompressor->err);
    std::longjmp(record->recovery, 1);
}

// Warnings after which the library makes up what it could not read: the file ended early, or
// its coded data broke off. What it then finishes is not the file's picture.
bool fills_in(int message_code)
{
    switch (message_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
        return true;
    }
    return false;
}

// Installed for a request that refuses a picture finished so, or reads the colour profile.
// A warning after which the library fills in is said, whether or not one came before it, and
// the decoding stops there, as after an error. libjpeg's word on broken ICC segments is left
// out: the colour conversion says in its own line that the profile is not used, and the
// library's first warning stays free for the picture's data. Every other message goes to the
// library's own handling.
void sift_message(j_common_ptr decompressor, int level)
{
    auto* record = reinterpret_cast<JpegErrorManager*>(decompressor->err);
    if (level < 0 && decompressor->err->msg_code == JWRN_BOGUS_ICC) {
        return;
    }
    if (level < 0 && record->refuse_incomplete && fills_in(decompressor->err->msg_code)) {
        jpeg_loader_error_exit(decompressor);
    }
    (*record->library_emit_message)(decompressor, level);
}

// Every scan of a progressive file is a pass over the whole picture, and a scan can be a dozen
// bytes: 80 KB of repeated scans kept the decoder busy for two minutes. Real files have a few
// dozen scans at most; 500 is the limit libjpeg-turbo's own tools and TurboJPEG use.
constexpr int most_scans = 500;

// libjpeg keeps every coefficient of a progressive (or otherwise multi-scan) file at once, two
// bytes a sample, cleared before use: a few hundred bytes that declare a colour picture within
// the pixel cap, 16384 x 16384, would have it clear 1.5 GB. Its working memory is capped with
// the library's own limit (past it, "Backing store not supported"); the coefficients, which
// are nearly all of it, are checked first so that such a file gets a line that says what is
// wrong.
constexpr long decoder_memory_limit = 1L << 30;  // about 170 megapixels at full colour

void limit_scans(j_common_ptr common)
{
    auto* decompressor = reinterpret_cast<j_decompress_ptr>(common);
    if (decompressor->input_scan_number > most_scans) {
        auto* record = reinterpret_cast<JpegErrorManager*>(common->err);
        say(*record->said, "jpegdecode: error: more than %d scans", most_scans);
        std::longjmp(record->recovery, 1);
    }
}

std::uint64_t coefficient_bytes(j_decompress_ptr decompressor)
{
    if (!jpeg_has_multiple_scans(decompressor)) {
        return 0;  // decoded a few rows at a time
    }
    std::uint64_t total = 0;
    for (int c = 0; c < decompressor->num_components; ++c) {
        const jpeg_component_info& component = decompressor->comp_info[c];
        total += std::uint64_t(component.width_in_blocks) * component.height_in_blocks *
                 sizeof(JBLOCK);
    }
    return total;
}

// The product cannot wrap: the library keeps each side at most 65500 and the components at
// most 10.
void report_too_large(std::string& said, JDIMENSION width, JDIMENSION height, int components)
{
    const std::uint64_t bytes = std::uint64_t(width) * height * std::uint64_t(components);
    say(said, "jpegdecode: error: image too large (%u x %u x %d = %llu bytes)",
        static_cast<unsigned>(width), static_cast<unsigned>(height), components,
        static_cast<unsigned long long>(bytes));
}

constexpr unsigned char exif_header[] = {'E', 'x', 'i', 'f', 0, 0};

// What the first Exif APP1 segment (saved by jpeg_save_markers) says.
struct ExifFacts {
    int orientation = 1;     // missing, unreadable or out of range: 1, as stored
    bool adobe_rgb = false;  // the interoperability index "R03": Adobe RGB (1998), in DCF
};

// The Adobe RGB mark is looked for only when `colour` is asked.
ExifFacts read_exif(j_decompress_ptr decompressor, bool colour)
{
    ExifFacts facts;
    for (jpeg_saved_marker_ptr marker = decompressor->marker_list; marker != nullptr;
         marker = marker->next) {
        if (marker->marker != JPEG_APP0 + 1 || marker->data_length < sizeof exif_header ||
            std::memcmp(marker->data, exif_header, sizeof exif_header) != 0) {
            continue;
        }
        const std::span<const unsigned char> segment(marker->data, marker->data_length);
        facts.orientation = exif_orientation_of(segment);
        facts.adobe_rgb = colour && exif_says_adobe_rgb(segment);
        return facts;
    }
    return facts;
}

constexpr unsigned char icc_header[] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
constexpr std::size_t icc_segment_head = sizeof icc_header + 2;  // then its number and count

// The embedded ICC profile, joined from its APP2 segments (saved by jpeg_save_markers) into a
// block of malloc's, or null. A profile past max_colour_profile_bytes is not joined. `unreadable`
// says why segments that are there gave no profile.
JOCTET* read_icc_profile(j_decompress_ptr decompressor, unsigned& length, const char*& unreadable)
{
    std::size_t profile_bytes = 0;
    bool segments = false;
    for (jpeg_saved_marker_ptr marker = decompressor->marker_list; marker != nullptr;
         marker = marker->next) {
        if (marker->marker == JPEG_APP0 + 2 && marker->data_length >= sizeof icc_header &&
            std::memcmp(marker->data, icc_header, sizeof icc_header) == 0) {
            segments = true;
            if (marker->data_length > icc_segment_head) {
                profile_bytes += marker->data_length - icc_segment_head;
            }
        }
    }
    JOCTET* data = nullptr;
    if (segments && profile_bytes == 0) {
        unreadable = "ICC_PROFILE APP2 segments that hold no profile";
    } else if (profile_bytes > max_colour_profile_bytes) {
        unreadable = "APP2 segments holding more than the 4 MiB a profile may have";
    } else if (profile_bytes > 0 && !jpeg_read_icc_profile(decompressor, &data, &length)) {
        std::free(data);
        data = nullptr;
        unreadable = "APP2 segments that do not join into one profile";
    }
    return data;
}

// A file source as libjpeg's stdio one (jdatasrc.c: the same messages for an empty file and
// one cut short), over a larger buffer. libjpeg-turbo takes its fast Huffman path only while
// 512 bytes for each block of the MCU are buffered (3 KB for 4:2:0), which stdio's 4 KB holds a
// quarter of the time; a reduced decode is nearly all entropy decoding, and on a 6000 x 4000
// photo at 1/8 this buffer saves 11 % of its instructions. Used for reduced decodes only: the
// fast path says nothing of a bad Huffman code, so a damaged file's warnings would move.
constexpr std::size_t file_buffer_bytes = 64 * 1024;

struct FileSource {
    jpeg_source_mgr manager;  // first, so the library's pointer to it is a pointer to the record
    std::FILE* file;
    JOCTET* buffer;
    bool start_of_file;
};

void start_file(j_decompress_ptr decompressor)
{
    reinterpret_cast<FileSource*>(decompressor->src)->start_of_file = true;
}

boolean fill_from_file(j_decompress_ptr decompressor)
{
    auto* source = reinterpret_cast<FileSource*>(decompressor->src);
    std::size_t count = std::fread(source->buffer, 1, file_buffer_bytes, source->file);
    if (count == 0) {
        if (source->start_of_file) {
            ERREXIT(decompressor, JERR_INPUT_EMPTY);
        }
        WARNMS(decompressor, JWRN_JPEG_EOF);
        source->buffer[0] = 0xFF;  // a made-up end of image
        source->buffer[1] = JPEG_EOI;
        count = 2;
    }
    source->manager.next_input_byte = source->buffer;
    source->manager.bytes_in_buffer = count;
    source->start_of_file = false;
    return TRUE;
}

void skip_in_file(j_decompress_ptr decompressor, long count)
{
    jpeg_source_mgr& manager = *decompressor->src;
    if (count <= 0) {
        return;
    }
    while (count > static_cast<long>(manager.bytes_in_buffer)) {
        count -= static_cast<long>(manager.bytes_in_buffer);
        fill_from_file(decompressor);
    }
    manager.next_input_byte += count;
    manager.bytes_in_buffer -= static_cast<std::size_t>(count);
}

void end_file(j_decompress_ptr) {}

// In the decompressor's permanent pool, released by jpeg_destroy_decompress on every path.
void read_file_through_large_buffer(j_decompress_ptr decompressor, std::FILE* file)
{
    auto* source = static_cast<FileSource*>((*decompressor->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(decompressor), JPOOL_PERMANENT, sizeof(FileSource)));
    source->buffer = static_cast<JOCTET*>((*decompressor->mem->alloc_large)(
        reinterpret_cast<j_common_ptr>(decompressor), JPOOL_PERMANENT, file_buffer_bytes));
    source->file = file;
    source->start_of_file = true;
    source->manager.init_source = start_file;
    source->manager.fill_input_buffer = fill_from_file;
    source->manager.skip_input_data = skip_in_file;
    source->manager.resync_to_restart = jpeg_resync_to_restart;
    source->manager.term_source = end_file;
    source->manager.next_input_byte = nullptr;
    source->manager.bytes_in_buffer = 0;
    decompressor->src = &source->manager;
}

// The reduced DCT scale M / 8 the request accepts with the smallest M; 8 / 8 (full size) when
// it accepts none.
void choose_scale(j_decompress_ptr decompressor, const LoadRequest& request, int orientation)
{
    constexpr unsigned eighths = 8;
    decompressor->scale_denom = eighths;
    for (unsigned m = 1; m < eighths; ++m) {
        decompressor->scale_num = m;
        jpeg_calc_output_dimensions(decompressor);
        if (request.size_is_enough(static_cast<int>(decompressor->output_width),
                                   static_cast<int>(decompressor->output_height),
                                   static_cast<int>(decompressor->image_width),
                                   static_cast<int>(decompressor->image_height), orientation)) {
            return;
        }
    }
    decompressor->scale_num = eighths;
}

}  // namespace

bool load_jpeg_image_with(const LoadRequest& request, DecodedImage& image)
{
    std::FILE* const file = request.in_memory ? nullptr : std::fopen(request.path, "rb");
    if (file == nullptr && !request.in_memory) {
        say(image.said, "can't open %s", request.path);
        return false;
    }
    const auto close_file = [file]() {
        if (file != nullptr) {
            std::fclose(file);
        }
    };

    JpegErrorManager error_record;
    jpeg_decompress_struct decompressor;
    jpeg_progress_mgr progress{};
    progress.progress_monitor = limit_scans;
    decompressor.err = jpeg_std_error(&error_record.manager);
    error_record.manager.error_exit = jpeg_loader_error_exit;
    error_record.manager.output_message = keep_message;
    error_record.said = &image.said;
    error_record.pixels = nullptr;
    error_record.icc = nullptr;
    error_record.library_emit_message = error_record.manager.emit_message;
    error_record.refuse_incomplete = request.refuse_incomplete;
    if (request.refuse_incomplete || request.read_colour) {
        error_record.manager.emit_message = sift_message;
    }

    if (setjmp(error_record.recovery) != 0) {
        // Safe even when creation did not finish: it finds nothing to release.
        jpeg_destroy_decompress(&decompressor);
        close_file();
        std::free(error_record.pixels);
        std::free(error_record.icc);
        return false;
    }

    jpeg_create_decompress(&decompressor);
    decompressor.progress = &progress;
    decompressor.mem->max_memory_to_use = decoder_memory_limit;
    if (request.in_memory) {
        // libjpeg-turbo takes the size as unsigned long and never writes to the bytes.
        jpeg_mem_src(&decompressor, request.bytes.data(), request.bytes.size());
    } else if (request.size_is_enough) {
        read_file_through_large_buffer(&decompressor, file);
    } else {
        jpeg_stdio_src(&decompressor, file);
    }
    if (request.read_orientation || request.read_colour) {
        jpeg_save_markers(&decompressor, JPEG_APP0 + 1, 0xFFFF);
    }
    if (request.read_colour) {
        jpeg_save_markers(&decompressor, JPEG_APP0 + 2, 0xFFFF);
    }
    jpeg_read_header(&decompressor, TRUE);
    const ExifFacts exif =
        request.read_orientation || request.read_colour ? read_exif(&decompressor, request.read_colour)
                                                          : ExifFacts{};
    const int orientation = request.read_orientation ? exif.orientation : 1;
    if (request.size_is_enough) {
        choose_scale(&decompressor, request, orientation);
    }

    jpeg_calc_output_dimensions(&decompressor);  // for output_components
    if (picture_too_large(decompressor.image_width, decompressor.image_height)) {
        report_too_large(image.said, decompressor.image_width, decompressor.image_height,
                         decompressor.output_components);
        jpeg_destroy_decompress(&decompressor);
        close_file();
        return false;
    }
    if (const std::uint64_t needed = coefficient_bytes(&decompressor);
        needed > std::uint64_t{decoder_memory_limit}) {
        say(image.said,
            "jpegdecode: error: image too large to decode (%u x %u in several scans: "
            "%llu bytes of coefficients, more than %ld)",
            static_cast<unsigned>(decompressor.image_width),
            static_cast<unsigned>(decompressor.image_height),
            static_cast<unsigned long long>(needed), decoder_memory_limit);
        jpeg_destroy_decompress(&decompressor);
        close_file();
        return false;
    }
    unsigned icc_length = 0;
    const char* unreadable = nullptr;  // static text
    if (request.read_colour) {
        error_record.icc = read_icc_profile(&decompressor, icc_length, unreadable);
    }
    jpeg_start_decompress(&decompressor);

    const std::size_t row_length =
        std::size_t(decompressor.output_width) * std::size_t(decompressor.output_components);
    std::size_t size = 0;
    if (pixel_block_size(decompressor.output_width, decompressor.output_height,
                         static_cast<std::uint64_t>(decompressor.output_components), size)) {
        error_record.pixels = static_cast<unsigned char*>(std::malloc(size));
    }
    if (error_record.pixels == nullptr) {
        report_too_large(image.said, decompressor.output_width, decompressor.output_height,
                         decompressor.output_components);
        jpeg_destroy_decompress(&decompressor);
        close_file();
        std::free(error_record.icc);
        return false;
    }

    // Each row is decoded straight into its place in the block: going through a row buffer
    // cost a copy of the whole picture (72 MB for 24 megapixels). The destination follows
    // output_scanline, so it stays inside the block whatever jpeg_read_scanlines answers.
    while (decompressor.output_scanline < decompressor.output_height) {
        JSAMPROW destination =
            error_record.pixels + std::size_t(decompressor.output_scanline) * row_length;
        jpeg_read_scanlines(&decompressor, &destination, 1);
    }

    jpeg_finish_decompress(&decompressor);
    jpeg_destroy_decompress(&decompressor);

    image.pixels = PixelBlock(error_record.pixels);
    image.width = static_cast<int>(decompressor.output_width);
    image.height = static_cast<int>(decompressor.output_height);
    image.channels = decompressor.output_components;
    image.orientation = orientation;
    image.colour = {};
    if (error_record.icc != nullptr) {
        image.colour.icc.assign(error_record.icc, error_record.icc + icc_length);
        std::free(error_record.icc);
    } else if (unreadable != nullptr) {
        image.colour.unreadable = unreadable;
    } else if (request.read_colour && exif.adobe_rgb) {
        image.colour.primaries = adobe_rgb_primaries;
    }
    if (decompressor.output_width != decompressor.image_width ||
        decompressor.output_height != decompressor.image_height) {
        image.full_width = static_cast<int>(decompressor.image_width);
        image.full_height = static_cast<int>(decompressor.image_height);
        image.scale_eighths = static_cast<int>(decompressor.scale_num);
    }
    close_file();
    return true;
}

bool load_jpeg_image(const char* path, PixelBlock& pixels, int& width, int& height, int& channels,
                     std::string* said)
{
    return load_in_loader_form(load_jpeg_image_with, path, pixels, width, height, channels, said);
}
