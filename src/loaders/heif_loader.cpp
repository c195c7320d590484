// HEIF and AVIF through libheif: the primary image (a grid assembled by libheif), its own
// transformations (irot, imir, clap) applied, as 8-bit RGB. Alpha is composed onto the
// background. A regular file is read by libheif where it needs to; anything else (a FIFO, a
// pipe) is read whole first. Either way within the same cap as every picture read whole.
//
// The EXIF orientation a HEIF file may carry describes the turn its irot and imir boxes already
// make, so the orientation is left 1 whatever the request asks.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor.h"
#include "loaders/alpha_compose.h"
#include "loaders/heif_library.h"
#include "loaders/loader.h"
#include "loaders/read_to_end.h"

namespace {

// Every call goes through the library loaded on first use (heif_library.h).
const HeifLibrary& heif()
{
    return heif_library();
}

struct ContextFree {
    void operator()(heif_context* context) const noexcept { heif().heif_context_free(context); }
};
struct HandleRelease {
    void operator()(heif_image_handle* handle) const noexcept
    {
        heif().heif_image_handle_release(handle);
    }
};
struct ImageRelease {
    void operator()(heif_image* image) const noexcept { heif().heif_image_release(image); }
};
struct OptionsFree {
    void operator()(heif_decoding_options* options) const noexcept
    {
        heif().heif_decoding_options_free(options);
    }
};
using HeifContext = std::unique_ptr<heif_context, ContextFree>;
using HeifHandle = std::unique_ptr<heif_image_handle, HandleRelease>;
using HeifImage = std::unique_ptr<heif_image, ImageRelease>;
using HeifOptions = std::unique_ptr<heif_decoding_options, OptionsFree>;

// libheif takes the longest side it accepts; 16384 on each side is the pixel cap.
constexpr int longest_side = 16384;
static_assert(std::uint64_t{longest_side} * longest_side == max_picture_pixels);

// Tiles of a grid decode in parallel on this many threads: the machines this runs on have two
// cores or so, and a single picture gains nothing from more.
constexpr int decoding_threads = 2;

// libheif copies out the coded data it decodes, so a file read whole first would be held twice
// (8 MB more for a 12-megapixel photo); it reads a regular file through this instead.
struct FileReader {
    int fd = -1;
    std::int64_t size = 0;
    std::int64_t position = 0;
};

std::int64_t reader_position(void* reader)
{
    return static_cast<FileReader*>(reader)->position;
}

int reader_read(void* into, std::size_t size, void* user)
{
    auto* reader = static_cast<FileReader*>(user);
    auto* bytes = static_cast<unsigned char*>(into);
    while (size > 0) {
        const ssize_t got = pread(reader->fd, bytes, size, static_cast<off_t>(reader->position));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return 1;  // a file cut short while it was read
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
        reader->position += got;
    }
    return 0;
}

int reader_seek(std::int64_t position, void* user)
{
    auto* reader = static_cast<FileReader*>(user);
    if (position < 0 || position > reader->size) {
        return 1;
    }
    reader->position = position;
    return 0;
}

heif_reader_grow_status reader_wait_for_size(std::int64_t size, void* user)
{
    return size > static_cast<FileReader*>(user)->size ? heif_reader_grow_status_size_beyond_eof
                                                       : heif_reader_grow_status_size_reached;
}

constexpr heif_reader file_reader_functions = {1, reader_position, reader_read, reader_seek,
                                               reader_wait_for_size};

// libheif ends some of its messages with a newline of its own: the line is ours to end.
void report(std::string& said, const char* message)
{
    std::size_t length = std::strlen(message);
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == ' ')) {
        --length;
    }
    say(said, "heifdecode: error: %.*s", static_cast<int>(length), message);
}

bool failed(std::string& said, const heif_error& error)
{
    if (error.code == heif_error_Ok) {
        return false;
    }
    report(said, error.message);
    return true;
}

// The smallest thumbnail of `primary` whose size the request takes as enough; none when it
// takes none of them, or none can be read.
HeifHandle thumbnail_enough(const heif_image_handle* primary, const LoadRequest& request)
{
    const int count = heif().heif_image_handle_get_number_of_thumbnails(primary);
    if (count <= 0) {
        return nullptr;
    }
    std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
    const int listed =
        heif().heif_image_handle_get_list_of_thumbnail_IDs(primary, ids.data(), count);
    const int full_width = heif().heif_image_handle_get_width(primary);
    const int full_height = heif().heif_image_handle_get_height(primary);
    HeifHandle chosen;
    std::uint64_t chosen_pixels = 0;
    for (int i = 0; i < listed; ++i) {
        heif_image_handle* thumbnail = nullptr;
        if (heif().heif_image_handle_get_thumbnail(primary, ids[i], &thumbnail).code !=
            heif_error_Ok) {
            continue;
        }
        HeifHandle held(thumbnail);
        const int width = heif().heif_image_handle_get_width(thumbnail);
        const int height = heif().heif_image_handle_get_height(thumbnail);
        if (width <= 0 || height <= 0 || width > full_width || height > full_height) {
            continue;
        }
        const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
        if ((!chosen || pixels < chosen_pixels) &&
            request.size_is_enough(width, height, full_width, full_height, 1)) {
            chosen = std::move(held);
            chosen_pixels = pixels;
        }
    }
    return chosen;
}

struct NclxFree {
    void operator()(heif_color_profile_nclx* nclx) const noexcept
    {
        heif().heif_nclx_color_profile_free(nclx);
    }
};

// The transfer an nclx code names, in littleCMS's parametric form; false for those a still
// picture's 8 bits cannot be converted from here (PQ, HLG, logarithmic).
bool transfer_of(heif_transfer_characteristics code, TransferCurve& curve)
{
    switch (code) {
    case heif_transfer_characteristic_ITU_R_BT_709_5:
    case heif_transfer_characteristic_ITU_R_BT_601_6:
    case heif_transfer_characteristic_ITU_R_BT_2020_2_10bit:
    case heif_transfer_characteristic_ITU_R_BT_2020_2_12bit:
        curve = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
        return true;
    case heif_transfer_characteristic_IEC_61966_2_1:
    case heif_transfer_characteristic_unspecified:
        curve = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
        return true;
    case heif_transfer_characteristic_ITU_R_BT_470_6_System_M:
        curve = {2.2};
        return true;
    case heif_transfer_characteristic_ITU_R_BT_470_6_System_B_G:
        curve = {2.8};
        return true;
    case heif_transfer_characteristic_linear:
        curve = {1.0};
        return true;
    default:
        return false;
    }
}

// The colr box of the picture decoded (or, for a thumbnail without one, of the primary): an
// ICC profile's bytes, or nclx primaries and transfer. BT.709 primaries with the sRGB or BT.709
// transfer are what the panel shows, and need nothing.
ColourDescription colour_of(const heif_image_handle* handle)
{
    ColourDescription colour;
    switch (heif().heif_image_handle_get_color_profile_type(handle)) {
    case heif_color_profile_type_prof:
    case heif_color_profile_type_rICC: {
        const std::size_t size = heif().heif_image_handle_get_raw_color_profile_size(handle);
        if (size > max_colour_profile_bytes) {
            colour.unreadable = "a colr profile larger than the 4 MiB a profile may have";
        } else if (size == 0) {
            colour.unreadable = "an empty colr profile";
        } else {
            colour.icc.resize(size);
            if (heif().heif_image_handle_get_raw_color_profile(handle, colour.icc.data()).code !=
                heif_error_Ok) {
                colour.icc.clear();
                colour.unreadable = "the colr profile cannot be read";
            }
        }
        break;
    }
    case heif_color_profile_type_nclx: {
        heif_color_profile_nclx* read = nullptr;
        const heif_error error = heif().heif_image_handle_get_nclx_color_profile(handle, &read);
        // libheif hands over the profile it made even when it refuses its primaries.
        const std::unique_ptr<heif_color_profile_nclx, NclxFree> nclx(read);
        // libheif refuses the codes H.273 keeps reserved (primaries 0, 3, 13 to 21, 23 and
        // up; transfer 0, 3, 19 and up), putting "unspecified" in their place: such a file
        // names no colours, and is said to.
        if (error.code != heif_error_Ok) {
            colour.unreadable = std::string("an nclx colr box that libheif refuses (") +
                                (error.message != nullptr ? error.message : "") + ")";
            break;
        }
        if (!nclx) {
            break;
        }
        const bool bt709 = nclx->color_primaries == heif_color_primaries_ITU_R_BT_709_5 ||
                           nclx->color_primaries == heif_color_primaries_unspecified;
        const heif_transfer_characteristics transfer = nclx->transfer_characteristics;
        if (bt709 && (transfer == heif_transfer_characteristic_IEC_61966_2_1 ||
                      transfer == heif_transfer_characteristic_ITU_R_BT_709_5 ||
                      transfer == heif_transfer_characteristic_unspecified)) {
            break;
        }
        Primaries primaries{{nclx->color_primary_white_x, nclx->color_primary_white_y},
                            {nclx->color_primary_red_x, nclx->color_primary_red_y},
                            {nclx->color_primary_green_x, nclx->color_primary_green_y},
                            {nclx->color_primary_blue_x, nclx->color_primary_blue_y},
                            {}};
        if (transfer_of(transfer, primaries.transfer)) {
            colour.primaries = primaries;
        } else {
            colour.unreadable = "an nclx transfer (" + std::to_string(int(transfer)) +
                                ") that is not converted";
        }
        break;
    }
    default:
        break;
    }
    return colour;
}

}  // namespace

bool load_heif_image_with(const LoadRequest& request, DecodedImage& decoded)
{
    if (const std::string& failure = heif().failure; !failure.empty()) {
        report(decoded.said, failure.c_str());
        return false;
    }
    // The file and the bytes are declared before the context, so they outlive it.
    const Descriptor opened(request.in_memory ? -1
                                                  : open(request.path, O_RDONLY | O_CLOEXEC));
    if (!request.in_memory && opened.fd < 0) {
        report(decoded.said, std::strerror(errno));
        return false;
    }
    struct stat status;
    const bool regular_file =
        !request.in_memory && fstat(opened.fd, &status) == 0 && S_ISREG(status.st_mode);
    if (regular_file && static_cast<std::uint64_t>(status.st_size) > max_picture_file_bytes) {
        report(decoded.said, std::strerror(EFBIG));
        return false;
    }
    FileReader reader{opened.fd, regular_file ? std::int64_t{status.st_size} : 0, 0};

    StreamBytes read;
    std::span<const unsigned char> file = request.bytes;
    if (!request.in_memory && !regular_file) {
        read = read_to_end(opened.fd, max_picture_file_bytes);
        switch (read.outcome) {
        case StreamBytes::Outcome::whole:
            break;
        case StreamBytes::Outcome::out_of_memory:
            report(decoded.said, std::strerror(ENOMEM));
            return false;
        case StreamBytes::Outcome::over_limit:
            report(decoded.said, std::strerror(EFBIG));
            return false;
        case StreamBytes::Outcome::read_failed:
        case StreamBytes::Outcome::interrupted:
            report(decoded.said, std::strerror(read.error));
            return false;
        }
        file = {read.bytes.get(), read.size};
    }

    const HeifContext context(heif().heif_context_alloc());
    if (!context) {
        report(decoded.said, std::strerror(ENOMEM));
        return false;
    }
    heif().heif_context_set_maximum_image_size_limit(context.get(), longest_side);
    heif().heif_context_set_max_decoding_threads(context.get(), decoding_threads);
    const heif_error opened_by_libheif =
        regular_file ? heif().heif_context_read_from_reader(context.get(), &file_reader_functions,
                                                     &reader, nullptr)
                     : heif().heif_context_read_from_memory_without_copy(context.get(), file.data(),
                                                                  file.size(), nullptr);
    if (failed(decoded.said, opened_by_libheif)) {
        return false;
    }
    heif_image_handle* primary_handle = nullptr;
    if (failed(decoded.said,
               heif().heif_context_get_primary_image_handle(context.get(), &primary_handle))) {
        return false;
    }
    const HeifHandle primary(primary_handle);
    const int full_width = heif().heif_image_handle_get_width(primary.get());
    const int full_height = heif().heif_image_handle_get_height(primary.get());
    if (full_width <= 0 || full_height <= 0) {
        report(decoded.said, "the image has no size");
        return false;
    }
    if (picture_too_large(full_width, full_height)) {
        say(decoded.said, "heifdecode: error: image too large (%d x %d)", full_width, full_height);
        return false;
    }

    HeifHandle thumbnail = request.size_is_enough ? thumbnail_enough(primary.get(), request)
                                                  : nullptr;
    const heif_image_handle* handle = thumbnail ? thumbnail.get() : primary.get();
    const bool has_alpha = heif().heif_image_handle_has_alpha_channel(handle) != 0;

    const HeifOptions options(heif().heif_decoding_options_alloc());
    if (!options) {
        report(decoded.said, std::strerror(ENOMEM));
        return false;
    }
    options->convert_hdr_to_8bit = 1;
    heif_image* decoded_image = nullptr;
    if (failed(decoded.said, heif().heif_decode_image(handle, &decoded_image, heif_colorspace_RGB,
                                 has_alpha ? heif_chroma_interleaved_RGBA
                                           : heif_chroma_interleaved_RGB,
                                 options.get()))) {
        return false;
    }
    // refuse_incomplete asks nothing more here: libheif refuses a file cut anywhere before
    // the end of its coded data (its iloc extents run past the end), and its decoding
    // warnings are about colour metadata only, with the picture whole.
    const HeifImage image(decoded_image);

    const int width = heif().heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif().heif_image_get_height(image.get(), heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* plane =
        heif().heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int channels = has_alpha ? 4 : 3;
    if (plane == nullptr || width <= 0 || height <= 0 ||
        heif().heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) != 8 ||
        stride < width * channels || picture_too_large(width, height)) {
        report(decoded.said, "the decoded image is not 8-bit interleaved RGB");
        return false;
    }

    std::size_t size = 0;
    PixelBlock block;
    if (pixel_block_size(width, height, 3, size)) {
        block = allocate_pixel_block(size);
    }
    if (!block) {
        report(decoded.said, std::strerror(ENOMEM));
        return false;
    }
    const std::size_t row_length = std::size_t(width) * 3;
    if (has_alpha) {
        const bool premultiplied = heif().heif_image_is_premultiplied_alpha(image.get()) != 0;
        for (int y = 0; y < height; ++y) {
            compose_row(plane + std::size_t(y) * std::size_t(stride),
                        block.get() + std::size_t(y) * row_length, width, premultiplied,
                        request.background);
        }
    } else {
        for (int y = 0; y < height; ++y) {
            std::memcpy(block.get() + std::size_t(y) * row_length,
                        plane + std::size_t(y) * std::size_t(stride), row_length);
        }
    }

    ColourDescription colour;
    if (request.read_colour) {
        colour = colour_of(handle);
        if (colour.empty() && thumbnail &&
            heif().heif_image_handle_get_color_profile_type(handle) ==
                heif_color_profile_type_not_present) {
            colour = colour_of(primary.get());
        }
    }
    decoded.pixels = std::move(block);
    decoded.width = width;
    decoded.height = height;
    decoded.channels = 3;
    decoded.orientation = 1;
    if (thumbnail) {
        decoded.full_width = full_width;
        decoded.full_height = full_height;
    }
    decoded.colour = std::move(colour);
    return true;
}

bool load_heif_image(const char* path, PixelBlock& pixels, int& width, int& height, int& channels,
                     std::string* said)
{
    return load_in_loader_form(load_heif_image_with, path, pixels, width, height, channels, said);
}
