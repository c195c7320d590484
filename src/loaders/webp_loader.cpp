// WebP through libwebp: lossy, lossless and alpha pictures by WebPDecode, an animation's first
// frame found by the demuxer and placed on its canvas here, and the EXIF chunk's orientation
// read with libexif. Alpha is composed onto the background, as for PNG.
//
// libwebp decodes only from memory: a file is read whole first (at most 1 GiB, as every
// picture read into memory). A picture cut short is refused by libwebp itself, never shown in
// part, so the live modes' refuse_incomplete needs nothing more here.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include <webp/decode.h>
#include <webp/demux.h>

#include "loaders/alpha_compose.h"
#include "loaders/exif_orientation.h"
#include "loaders/loader.h"
#include "loaders/read_to_end.h"

namespace {

const char* status_name(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_OK:
        return "VP8_STATUS_OK";
    case VP8_STATUS_OUT_OF_MEMORY:
        return "out of memory (VP8_STATUS_OUT_OF_MEMORY)";
    case VP8_STATUS_INVALID_PARAM:
        return "invalid parameter (VP8_STATUS_INVALID_PARAM)";
    case VP8_STATUS_BITSTREAM_ERROR:
        return "bitstream error (VP8_STATUS_BITSTREAM_ERROR)";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        return "unsupported feature (VP8_STATUS_UNSUPPORTED_FEATURE)";
    case VP8_STATUS_SUSPENDED:
        return "decoding stopped short (VP8_STATUS_SUSPENDED)";
    case VP8_STATUS_USER_ABORT:
        return "user abort (VP8_STATUS_USER_ABORT)";
    case VP8_STATUS_NOT_ENOUGH_DATA:
        return "not enough data (VP8_STATUS_NOT_ENOUGH_DATA)";
    }
    return "unknown status";
}

void report(std::string& said, const char* reason)
{
    say(said, "webpdecode: error: %s", reason);
}

void report_too_large(std::string& said, std::uint64_t width, std::uint64_t height)
{
    say(said, "webpdecode: error: image too large (%llu x %llu)",
        static_cast<unsigned long long>(width), static_cast<unsigned long long>(height));
}

struct DemuxDeleter {
    void operator()(WebPDemuxer* demuxer) const noexcept { WebPDemuxDelete(demuxer); }
};
using Demuxer = std::unique_ptr<WebPDemuxer, DemuxDeleter>;

// The whole file parsed into its chunks, or null; `why` says what the demuxer refused.
Demuxer demux(const WebPData& data, const char*& why)
{
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    Demuxer demuxer(WebPDemuxPartial(&data, &state));
    if (demuxer && state == WEBP_DEMUX_DONE) {
        return demuxer;
    }
    why = state == WEBP_DEMUX_PARSE_ERROR ? "the demuxer cannot parse the file's chunks"
                                          : "the demuxer found the file cut short";
    return nullptr;
}

constexpr unsigned char exif_header[] = {'E', 'x', 'i', 'f', 0, 0};

// The EXIF chunk's orientation; 1 without one. The chunk holds the TIFF block itself, which
// libexif reads only after the "Exif\0\0" that a JPEG segment has (some writers keep it).
int webp_orientation(const WebPDemuxer* demuxer)
{
    WebPChunkIterator chunk;
    if (!WebPDemuxGetChunk(demuxer, "EXIF", 1, &chunk)) {
        return 1;
    }
    const std::span<const unsigned char> found(chunk.chunk.bytes, chunk.chunk.size);
    int orientation = 1;
    if (found.size() >= sizeof exif_header &&
        std::memcmp(found.data(), exif_header, sizeof exif_header) == 0) {
        orientation = exif_orientation_of(found);
    } else {
        std::vector<unsigned char> block(std::begin(exif_header), std::end(exif_header));
        block.insert(block.end(), found.begin(), found.end());
        orientation = exif_orientation_of(block);
    }
    WebPDemuxReleaseChunkIterator(&chunk);
    return orientation;
}

// The ICCP chunk's profile; nothing without one.
ColourDescription webp_colour(const WebPDemuxer* demuxer)
{
    ColourDescription colour;
    WebPChunkIterator chunk;
    if (!WebPDemuxGetChunk(demuxer, "ICCP", 1, &chunk)) {
        return colour;
    }
    if (chunk.chunk.size > max_colour_profile_bytes) {
        colour.unreadable = "an ICCP chunk larger than the 4 MiB a profile may have";
    } else if (chunk.chunk.size == 0) {
        colour.unreadable = "an empty ICCP chunk";
    } else {
        colour.icc.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
    }
    WebPDemuxReleaseChunkIterator(&chunk);
    return colour;
}

// The smallest size, in proportion, that the request still takes; the full size when it takes
// none smaller. The test grows with the size, so a halving search finds the edge.
void choose_scaled_size(const LoadRequest& request, int width, int height, int orientation,
                        int& scaled_width, int& scaled_height)
{
    const auto height_for = [&](int w) {
        const long long h = (static_cast<long long>(height) * w + width / 2) / width;
        return static_cast<int>(h < 1 ? 1 : h);
    };
    scaled_width = width;
    scaled_height = height;
    int low = 1, high = width - 1;
    while (low <= high) {
        const int w = low + (high - low) / 2;
        if (request.size_is_enough(w, height_for(w), width, height, orientation)) {
            scaled_width = w;
            scaled_height = height_for(w);
            high = w - 1;
        } else {
            low = w + 1;
        }
    }
}

// A still picture: straight into a block of three bytes a pixel, or of four when it has alpha,
// composed down to three afterwards.
bool decode_still(const WebPData& data, const WebPBitstreamFeatures& features,
                  const LoadRequest& request, int orientation, DecodedImage& image)
{
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) {
        report(image.said, status_name(VP8_STATUS_INVALID_PARAM));
        return false;
    }
    int width = features.width, height = features.height;
    if (request.size_is_enough) {
        choose_scaled_size(request, features.width, features.height, orientation, width, height);
        if (width != features.width || height != features.height) {
            config.options.use_scaling = 1;
            config.options.scaled_width = width;
            config.options.scaled_height = height;
        }
    }
    const bool alpha = features.has_alpha != 0;
    const int channels = alpha ? 4 : 3;
    std::size_t size = 0;
    PixelBlock block;
    if (pixel_block_size(width, height, channels, size)) {
        block = allocate_pixel_block(size);
    }
    if (!block) {
        report(image.said, status_name(VP8_STATUS_OUT_OF_MEMORY));
        return false;
    }
    config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = block.get();
    config.output.u.RGBA.stride = width * channels;
    config.output.u.RGBA.size = size;
    const VP8StatusCode status = WebPDecode(data.bytes, data.size, &config);
    WebPFreeDecBuffer(&config.output);  // external memory: frees nothing of ours
    if (status != VP8_STATUS_OK) {
        report(image.said, status_name(status));
        return false;
    }
    if (alpha) {
        const std::size_t pixels = size / 4;
        compose_row(block.get(), block.get(), static_cast<int>(pixels), false, request.background);
        // Giving back the last quarter; a block that cannot shrink stays as it is.
        if (void* smaller = std::realloc(block.get(), pixels * 3); smaller != nullptr) {
            block.release();
            block.reset(static_cast<unsigned char*>(smaller));
        }
    }
    image.pixels = std::move(block);
    image.width = width;
    image.height = height;
    image.channels = 3;
    image.orientation = orientation;
    if (width != features.width || height != features.height) {
        image.full_width = features.width;
        image.full_height = features.height;
    }
    return true;
}

struct FrameIterator {
    WebPIterator iterator{};
    bool found = false;
    ~FrameIterator()
    {
        if (found) {
            WebPDemuxReleaseIterator(&iterator);
        }
    }
};

// Where a frame's edge at `at` of `full` canvas pixels falls on a canvas of `reduced` pixels.
int scaled_edge(int at, int full, int reduced)
{
    return static_cast<int>((std::int64_t{at} * reduced + full / 2) / full);
}

// An animation's frame 0 as libwebp's animation decoder makes it (frame 0 is a key frame: the
// frame's own pixels on a clear canvas, nothing blended), then composed onto the background.
// The canvas is one block of three bytes a pixel, of the size the request takes: a reduced
// decode places frame 0, decoded at the reduced scale, on a reduced canvas, so the full canvas
// never exists (90 bytes may declare 16384 x 16384 around a frame of 1 x 1).
bool decode_first_frame(const WebPDemuxer* demuxer, const LoadRequest& request, int orientation,
                        DecodedImage& image)
{
    const int canvas_width = static_cast<int>(WebPDemuxGetI(demuxer, WEBP_FF_CANVAS_WIDTH));
    const int canvas_height = static_cast<int>(WebPDemuxGetI(demuxer, WEBP_FF_CANVAS_HEIGHT));
    FrameIterator frame;
    frame.found = WebPDemuxGetFrame(demuxer, 1, &frame.iterator) != 0;
    const WebPIterator& it = frame.iterator;
    WebPBitstreamFeatures features;
    // The demuxer keeps each frame inside the canvas; the frame's own picture must be the size
    // its ANMF chunk gives it.
    if (!frame.found || !it.complete || canvas_width < 1 || canvas_height < 1 ||
        WebPGetFeatures(it.fragment.bytes, it.fragment.size, &features) != VP8_STATUS_OK ||
        features.width != it.width || features.height != it.height ||
        it.x_offset + it.width > canvas_width || it.y_offset + it.height > canvas_height) {
        report(image.said, "the animation decoder cannot decode frame 0");
        return false;
    }

    int width = canvas_width, height = canvas_height;
    if (request.size_is_enough) {
        choose_scaled_size(request, canvas_width, canvas_height, orientation, width, height);
    }
    // A frame that would shrink to nothing keeps one pixel.
    int left = std::min(scaled_edge(it.x_offset, canvas_width, width), width - 1);
    int top = std::min(scaled_edge(it.y_offset, canvas_height, height), height - 1);
    const int right = std::clamp(scaled_edge(it.x_offset + it.width, canvas_width, width),
                                 left + 1, width);
    const int bottom = std::clamp(scaled_edge(it.y_offset + it.height, canvas_height, height),
                                  top + 1, height);
    const int frame_width = right - left, frame_height = bottom - top;

    std::size_t size = 0, frame_size = 0;
    PixelBlock block, frame_block;
    if (pixel_block_size(width, height, 3, size) &&
        pixel_block_size(frame_width, frame_height, 4, frame_size)) {
        block = allocate_zeroed_pixel_block(size);
        frame_block = allocate_pixel_block(frame_size);
    }
    if (!block || !frame_block) {
        report(image.said, status_name(VP8_STATUS_OUT_OF_MEMORY));
        return false;
    }
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) {
        report(image.said, status_name(VP8_STATUS_INVALID_PARAM));
        return false;
    }
    if (frame_width != it.width || frame_height != it.height) {
        config.options.use_scaling = 1;
        config.options.scaled_width = frame_width;
        config.options.scaled_height = frame_height;
    }
    config.output.colorspace = MODE_RGBA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = frame_block.get();
    config.output.u.RGBA.stride = frame_width * 4;
    config.output.u.RGBA.size = frame_size;
    const VP8StatusCode status = WebPDecode(it.fragment.bytes, it.fragment.size, &config);
    WebPFreeDecBuffer(&config.output);  // external memory: frees nothing of ours
    if (status != VP8_STATUS_OK) {
        report(image.said, "the animation decoder cannot decode frame 0");
        return false;
    }

    // The clear canvas shows the background; calloc's black needs no pass over it.
    if (request.background != Rgb{}) {
        fill_with(block.get(), size, request.background);
    }
    for (int y = 0; y < frame_height; ++y) {
        compose_row(frame_block.get() + std::size_t(y) * frame_width * 4,
                    block.get() + (std::size_t(top + y) * width + std::size_t(left)) * 3,
                    frame_width, false, request.background);
    }
    image.pixels = std::move(block);
    image.width = width;
    image.height = height;
    image.channels = 3;
    image.orientation = orientation;
    if (width != canvas_width || height != canvas_height) {
        image.full_width = canvas_width;
        image.full_height = canvas_height;
    }
    return true;
}

}  // namespace

bool load_webp_image_with(const LoadRequest& request, DecodedImage& image)
{
    StreamBytes read;
    WebPData data{request.bytes.data(), request.bytes.size()};
    if (!request.in_memory) {
        read = read_file_to_end(request.path, max_picture_file_bytes);
        if (read.outcome != StreamBytes::Outcome::whole) {
            const int error = read.outcome == StreamBytes::Outcome::over_limit      ? EFBIG
                              : read.outcome == StreamBytes::Outcome::out_of_memory ? ENOMEM
                              : read.outcome == StreamBytes::Outcome::interrupted   ? EINTR
                                                                                    : read.error;
            report(image.said, std::strerror(error));
            return false;
        }
        data = {read.bytes.get(), read.size};
    }

    // libwebp takes a null pointer, as an empty block has, for a wrong call.
    static constexpr std::uint8_t nothing = 0;
    if (data.size == 0) {
        data.bytes = &nothing;
    }
    WebPBitstreamFeatures features;
    if (const VP8StatusCode status = WebPGetFeatures(data.bytes, data.size, &features);
        status != VP8_STATUS_OK) {
        report(image.said, status_name(status));
        return false;
    }
    // The canvas of an extended file may declare up to 2^24 pixels a side.
    if (picture_too_large(static_cast<std::uint64_t>(features.width),
                          static_cast<std::uint64_t>(features.height))) {
        report_too_large(image.said, static_cast<std::uint64_t>(features.width),
                         static_cast<std::uint64_t>(features.height));
        return false;
    }

    // An animation is decoded through the demuxer, whose refusal ends the load; a still
    // picture is libwebp's to judge, and without readable chunks it has no orientation.
    int orientation = 1;
    ColourDescription colour;
    Demuxer demuxer;
    if (features.has_animation || request.read_orientation || request.read_colour) {
        const char* why = nullptr;
        demuxer = demux(data, why);
        if (!demuxer && features.has_animation) {
            report(image.said, why);
            return false;
        }
        if (demuxer && request.read_orientation) {
            orientation = webp_orientation(demuxer.get());
        }
        if (demuxer && request.read_colour) {
            colour = webp_colour(demuxer.get());
        }
    }
    const bool decoded = features.has_animation
                             ? decode_first_frame(demuxer.get(), request, orientation, image)
                             : decode_still(data, features, request, orientation, image);
    if (decoded) {
        image.colour = std::move(colour);
    }
    return decoded;
}

bool load_webp_image(const char* path, PixelBlock& pixels, int& width, int& height, int& channels,
                     std::string* said)
{
    return load_in_loader_form(load_webp_image_with, path, pixels, width, height, channels, said);
}
