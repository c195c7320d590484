/*
 * Encodes a picture given as 8-bit samples into a HEIF file in memory through libheif, and decodes
 * such a file back into tightly packed 8-bit rows. For encoding, image_of builds the pixel image,
 * encode_heif attaches the colour profiles, encodes it, adds metadata and a thumbnail, and has the
 * context written out through append_to. libheif's objects sit in smart pointers, so they are
 * released when a failed check throws.
 */
#include "support/heif_fixtures.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <libheif/heif.h>

#include "support/jpeg_fixtures.h"

namespace {

// This and the deleters below give each libheif object its matching release function for use in a
// unique_ptr.
struct ContextFree {
    void operator()(heif_context* context) const noexcept { heif_context_free(context); }
};
struct EncoderRelease {
    void operator()(heif_encoder* encoder) const noexcept { heif_encoder_release(encoder); }
};
struct ImageRelease {
    void operator()(heif_image* image) const noexcept { heif_image_release(image); }
};
struct HandleRelease {
    void operator()(heif_image_handle* handle) const noexcept { heif_image_handle_release(handle); }
};
struct EncodingOptionsFree {
    void operator()(heif_encoding_options* options) const noexcept
    {
        heif_encoding_options_free(options);
    }
};

// Turns libheif's returned error into an exception that carries a copy of its message.
void check(const heif_error& error)
{
    if (error.code != heif_error_Ok) {
        throw std::runtime_error(error.message);
    }
}

// libheif's write callback: userdata is the vector given to heif_context_write, and a call adds
// its bytes at the end.
heif_error append_to(heif_context*, const void* data, std::size_t size, void* userdata)
{
    auto* out = static_cast<Bytes*>(userdata);
    const auto* bytes = static_cast<const unsigned char*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

// Copies the fixture's interleaved samples into a new libheif image. The input has one byte a
// sample at any bit depth, so its size is checked first against width, height and 3 or 4 channels.
std::unique_ptr<heif_image, ImageRelease> image_of(const HeifFixture& f)
{
    const int channels = f.alpha ? 4 : 3;
    if (f.samples.size() != std::size_t(f.width) * std::size_t(f.height) * std::size_t(channels)) {
        throw std::runtime_error("heif fixture: samples do not match the size");
    }
    // Above 8 bits libheif's interleaved layouts use two bytes a sample, here in little-endian
    // order.
    const bool deep = f.bit_depth > 8;
    const heif_chroma chroma =
        deep ? (f.alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
             : (f.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_image* made = nullptr;
    check(heif_image_create(f.width, f.height, heif_colorspace_RGB, chroma, &made));
    std::unique_ptr<heif_image, ImageRelease> image(made);
    check(heif_image_add_plane(image.get(), heif_channel_interleaved, f.width, f.height,
                               f.bit_depth));
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    const std::size_t row_samples = std::size_t(f.width) * std::size_t(channels);
    const int most = (1 << f.bit_depth) - 1;
    for (int y = 0; y < f.height; ++y) {
        // The stride may be larger than the row's own bytes, so rows are found by stride in the
        // plane but lie back to back in the samples.
        std::uint8_t* row = plane + std::size_t(y) * std::size_t(stride);
        const unsigned char* from = f.samples.data() + std::size_t(y) * row_samples;
        for (std::size_t i = 0; i < row_samples; ++i) {
            if (deep) {
                // Scales 0..255 to the full range of the depth, rounded to nearest. At 10 bits,
                // 128 becomes 514, stored as 0x02 0x02, and 255 becomes 1023, stored as 0xff 0x03.
                const unsigned value = (from[i] * unsigned(most) + 127) / 255;
                row[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
                row[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
            } else {
                row[i] = from[i];
            }
        }
    }
    return image;
}

}  // namespace

Bytes encode_heif(const HeifFixture& f)
{
    // Declared first and so freed last, after the encoder and the handles obtained from it.
    const std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
    heif_encoder* made_encoder = nullptr;
    // Throws when the libheif in use has no encoder for the chosen codec.
    check(heif_context_get_encoder_for_format(
        context.get(), f.codec == HeifCodec::hevc ? heif_compression_HEVC : heif_compression_AV1,
        &made_encoder));
    const std::unique_ptr<heif_encoder, EncoderRelease> encoder(made_encoder);
    check(heif_encoder_set_lossy_quality(encoder.get(), f.quality));
    heif_encoder_set_logging_level(encoder.get(), 0);

    const auto image = image_of(f);
    const std::unique_ptr<heif_encoding_options, EncodingOptionsFree> options(
        heif_encoding_options_alloc());
    options->image_orientation = static_cast<heif_orientation>(f.orientation);
    options->macOS_compatibility_workaround = f.crop_with_grid ? 1 : 0;
    // Null when the fixture names no primaries; a unique_ptr does not call its deleter on null, so
    // both cases share this declaration.
    const std::unique_ptr<heif_color_profile_nclx, decltype(&heif_nclx_color_profile_free)> nclx(
        f.nclx_primaries != 0 ? heif_nclx_color_profile_alloc() : nullptr,
        heif_nclx_color_profile_free);
    if (nclx) {
        check(heif_nclx_color_profile_set_color_primaries(
            nclx.get(), static_cast<std::uint16_t>(f.nclx_primaries)));
        check(heif_nclx_color_profile_set_transfer_characteristics(
            nclx.get(), static_cast<std::uint16_t>(f.nclx_transfer)));
        check(heif_nclx_color_profile_set_matrix_coefficients(nclx.get(), 6));
        nclx->full_range_flag = 1;
        // The options hold just the pointer, so nclx must stay alive until the encode calls below
        // are done.
        options->output_nclx_profile = nclx.get();
        check(heif_image_set_nclx_color_profile(image.get(), nclx.get()));
        // By default libheif leaves nclx out, for Apple's decoders.
        options->macOS_compatibility_workaround_no_nclx_profile = 0;
    }
    // "prof" marks an unrestricted ICC profile. Like nclx, it is set on the image before encoding,
    // which carries it into the file.
    if (!f.icc_profile.empty()) {
        check(heif_image_set_raw_color_profile(image.get(), "prof", f.icc_profile.data(),
                                               f.icc_profile.size()));
    }
    heif_image_handle* made_handle = nullptr;
    // The handle stands for the encoded picture in the context; the Exif data and the thumbnail
    // are attached to it, so they have to come after this call.
    check(heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(),
                                    &made_handle));
    const std::unique_ptr<heif_image_handle, HandleRelease> handle(made_handle);
    if (f.exif_orientation > 0) {
        // The APP1 segment less its marker and length: "Exif\0\0" and the TIFF structure.
        const Bytes segment = exif_segment({f.exif_orientation});
        check(heif_context_add_exif_metadata(context.get(), handle.get(), segment.data() + 4,
                                             static_cast<int>(segment.size() - 4)));
    }
    // Independent of the orientation above: a fixture that sets both gets two Exif items, this one
    // with the bytes as given.
    if (!f.exif.empty()) {
        check(heif_context_add_exif_metadata(context.get(), handle.get(), f.exif.data(),
                                             static_cast<int>(f.exif.size())));
    }
    if (f.thumbnail > 0) {
        heif_image_handle* thumbnail = nullptr;
        check(heif_context_encode_thumbnail(context.get(), image.get(), handle.get(),
                                            encoder.get(), options.get(), f.thumbnail,
                                            &thumbnail));
        // libheif reports success with a null handle when the picture already fits the thumbnail's
        // box, so check() alone would let a file without a thumbnail through.
        if (thumbnail == nullptr) {
            throw std::runtime_error("heif fixture: the picture is no larger than its thumbnail");
        }
        // Gives up the handle alone; the thumbnail stays in the context and is written with it.
        heif_image_handle_release(thumbnail);
    }
    Bytes out;
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = append_to;
    // Up to here the file exists only inside the context; whatever belongs in it must be added
    // before this call.
    check(heif_context_write(context.get(), &writer, &out));
    return out;
}

void write_heif(const std::string& path, const HeifFixture& fixture)
{
    write_file(path, encode_heif(fixture));
}

// Decodes the primary picture, or with thumbnail at 0 or more its thumbnail of that index, into
// RGB, or RGBA when it has alpha.
HeifReference decode_heif_reference(const Bytes& file, int thumbnail)
{
    const std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
    // The context reads straight from file, which must stay unchanged until the context is freed
    // on return; the result holds its own copy of the pixels.
    check(heif_context_read_from_memory_without_copy(context.get(), file.data(), file.size(),
                                                     nullptr));
    heif_image_handle* made = nullptr;
    check(heif_context_get_primary_image_handle(context.get(), &made));
    std::unique_ptr<heif_image_handle, HandleRelease> handle(made);
    if (thumbnail >= 0) {
        std::vector<heif_item_id> ids(16);
        const int count = heif_image_handle_get_list_of_thumbnail_IDs(handle.get(), ids.data(),
                                                                      int(ids.size()));
        // count is the number of IDs filled in, at most 16, so this test also keeps the index
        // inside ids.
        if (thumbnail >= count) {
            throw std::runtime_error("heif reference: no such thumbnail");
        }
        heif_image_handle* thumb = nullptr;
        check(heif_image_handle_get_thumbnail(handle.get(), ids[std::size_t(thumbnail)], &thumb));
        // Releases the primary picture's handle, which was needed until now to fetch the
        // thumbnail; the alpha test and the decoding below then apply to the thumbnail.
        handle.reset(thumb);
    }
    const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    heif_image* decoded = nullptr;
    check(heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB,
                            alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                            nullptr));
    const std::unique_ptr<heif_image, ImageRelease> image(decoded);
    HeifReference reference;
    // Taken from the decoded image because default decoding applies the file's rotation, mirroring
    // and cropping, which can change the size.
    reference.width = heif_image_get_width(image.get(), heif_channel_interleaved);
    reference.height = heif_image_get_height(image.get(), heif_channel_interleaved);
    reference.channels = alpha ? 4 : 3;
    // The copy below counts one byte a sample, so another depth would give wrong rows.
    if (heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) != 8) {
        throw std::runtime_error("heif reference: not decoded as 8-bit");
    }
    int stride = 0;
    const std::uint8_t* plane =
        heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const std::size_t row = std::size_t(reference.width) * std::size_t(reference.channels);
    for (int y = 0; y < reference.height; ++y) {
        const std::uint8_t* from = plane + std::size_t(y) * std::size_t(stride);
        // Copies the row's own bytes and leaves out any padding up to the stride.
        reference.pixels.insert(reference.pixels.end(), from, from + row);
    }
    return reference;
}

// Makes a gradient in which red grows to the right, green grows downwards and blue falls as their
// mean rises, so a turned or mirrored picture can be told from the original. Alpha, if asked for,
// equals red.
Bytes heif_gradient_samples(int width, int height, int channels)
{
    Bytes samples;
    samples.reserve(std::size_t(width) * std::size_t(height) * std::size_t(channels));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The last column reaches exactly 255: a width of 5 gives 0, 63, 127, 191, 255. A
            // width of 1 would divide by zero and gets 255 instead.
            const int across = width > 1 ? x * 255 / (width - 1) : 255;
            const int down = height > 1 ? y * 255 / (height - 1) : 255;
            samples.push_back(static_cast<unsigned char>(across));
            samples.push_back(static_cast<unsigned char>(down));
            // In the middle of a 5 by 5 picture both are 127, so blue is 128; the mean is at most
            // 255, so the result stays in range.
            samples.push_back(static_cast<unsigned char>(255 - (across + down) / 2));
            if (channels == 4) {
                samples.push_back(static_cast<unsigned char>(across));
            }
        }
    }
    return samples;
}
