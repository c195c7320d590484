/*
 * Makes WebP test files with libwebp and decodes them again as a reference. Still pictures go
 * through the one-call encoders and animations through the animation encoder, while the metadata
 * functions share with_webp_chunk, which rebuilds an encoded file around an added chunk. Buffers
 * that libwebp allocates are copied into Bytes and released with libwebp's own functions. Failures
 * reported by the encoding, muxing and decoding calls are thrown as std::runtime_error.
 */
#include "support/webp_fixtures.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

namespace {

// Takes ownership of a buffer from the one-call encoders: the bytes are copied, then the original
// is freed, so the caller must not use it again.
Bytes take(std::uint8_t* bytes, std::size_t size)
{
    Bytes file(bytes, bytes + size);
    WebPFree(bytes);
    return file;
}

}  // namespace

Bytes encode_webp(const WebpFixture& f)
{
    std::uint8_t* out = nullptr;
    std::size_t size = 0;
    // Rows are tightly packed: 10 pixels take 40 bytes with alpha, 30 without.
    const int stride = f.width * (f.alpha ? 4 : 3);
    if (f.lossless) {
        // The one-call lossless encoder may change the colour of fully transparent pixels, so only
        // visible pixels are sure to come back exactly.
        size = f.alpha ? WebPEncodeLosslessRGBA(f.pixels.data(), f.width, f.height, stride, &out)
                       : WebPEncodeLosslessRGB(f.pixels.data(), f.width, f.height, stride, &out);
    } else {
        const float q = static_cast<float>(f.quality);
        size = f.alpha ? WebPEncodeRGBA(f.pixels.data(), f.width, f.height, stride, q, &out)
                       : WebPEncodeRGB(f.pixels.data(), f.width, f.height, stride, q, &out);
    }
    // These encoders return the output size, and 0 means failure.
    if (size == 0) {
        throw std::runtime_error("libwebp could not encode the fixture");
    }
    return take(out, size);
}

Bytes encode_webp_animation(int width, int height, const std::vector<Bytes>& frames,
                            bool lossless)
{
    WebPAnimEncoderOptions options;
    WebPConfig config;
    // Both initialisers fail when the headers and the linked library have incompatible ABI
    // versions.
    if (!WebPAnimEncoderOptionsInit(&options) || !WebPConfigInit(&config)) {
        throw std::runtime_error("libwebp version mismatch");
    }
    config.lossless = lossless ? 1 : 0;
    const std::unique_ptr<WebPAnimEncoder, void (*)(WebPAnimEncoder*)> encoder(
        WebPAnimEncoderNew(width, height, &options), WebPAnimEncoderDelete);
    int timestamp = 0;
    for (const Bytes& pixels : frames) {
        WebPPicture picture;
        WebPPictureInit(&picture);
        picture.width = width;
        picture.height = height;
        // Chosen before the import, which then stores ARGB rather than YUV, so lossless frames
        // lose no colour in a conversion.
        picture.use_argb = 1;
        const bool imported = WebPPictureImportRGBA(&picture, pixels.data(), width * 4) != 0;
        const bool added = imported && WebPAnimEncoderAdd(encoder.get(), &picture, timestamp, &config);
        // Freed before the check, so a failed import or add releases the picture too.
        WebPPictureFree(&picture);
        if (!added) {
            throw std::runtime_error("libwebp could not add an animation frame");
        }
        timestamp += 100;
    }
    // A null frame marks the end and gives the last frame its duration: three frames start at 0,
    // 100 and 200, and this call passes 300.
    WebPAnimEncoderAdd(encoder.get(), nullptr, timestamp, nullptr);
    WebPData data;
    WebPDataInit(&data);
    if (!WebPAnimEncoderAssemble(encoder.get(), &data)) {
        throw std::runtime_error("libwebp could not assemble the animation");
    }
    Bytes file(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    return file;
}

namespace {

Bytes with_webp_chunk(const Bytes& webp, const char* fourcc, const Bytes& data)
{
    const WebPData input{webp.data(), webp.size()};
    // The 1 asks for a copy of the input, so the mux does not depend on the caller's buffer. The
    // result is null when the bytes cannot be parsed as WebP.
    const std::unique_ptr<WebPMux, void (*)(WebPMux*)> mux(WebPMuxCreate(&input, 1), WebPMuxDelete);
    const WebPData chunk{data.data(), data.size()};
    WebPData output;
    WebPDataInit(&output);
    // Setting a chunk replaces those already stored under the same id, so adding twice keeps the
    // last one.
    if (!mux || WebPMuxSetChunk(mux.get(), fourcc, &chunk, 1) != WEBP_MUX_OK ||
        WebPMuxAssemble(mux.get(), &output) != WEBP_MUX_OK) {
        throw std::runtime_error(std::string("libwebpmux could not add the ") + fourcc +
                                 " chunk");
    }
    Bytes file(output.bytes, output.bytes + output.size);
    WebPDataClear(&output);
    return file;
}

}  // namespace

Bytes with_webp_exif(const Bytes& webp, const Bytes& tiff)
{
    return with_webp_chunk(webp, "EXIF", tiff);
}

Bytes with_webp_xmp(const Bytes& webp, const std::string& packet)
{
    // Chunk ids are exactly four characters, hence the trailing space.
    return with_webp_chunk(webp, "XMP ", Bytes(packet.begin(), packet.end()));
}

Bytes with_webp_iccp(const Bytes& webp, const Bytes& profile)
{
    return with_webp_chunk(webp, "ICCP", profile);
}

DecodedImage decode_webp_reference(const Bytes& file)
{
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(file.data(), file.size(), &features) != VP8_STATUS_OK) {
        throw std::runtime_error("libwebp refuses the file");
    }
    // For an animation these are the canvas dimensions, so one size fits both branches: 160 x 120
    // gives 76800 bytes.
    const std::size_t size = std::size_t(features.width) * std::size_t(features.height) * 4;
    Bytes pixels(size);
    if (features.has_animation) {
        const WebPData data{file.data(), file.size()};
        WebPAnimDecoderOptions options;
        WebPAnimDecoderOptionsInit(&options);
        options.color_mode = MODE_RGBA;
        const std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(
            WebPAnimDecoderNew(&data, &options), WebPAnimDecoderDelete);
        std::uint8_t* canvas = nullptr;
        int timestamp = 0;
        if (!decoder || !WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp)) {
            throw std::runtime_error("libwebp refuses the animation");
        }
        // The canvas belongs to the decoder, which is destroyed at the end of this branch, so the
        // pixels are copied out first.
        std::memcpy(pixels.data(), canvas, size);
    } else if (WebPDecodeRGBAInto(file.data(), file.size(), pixels.data(), size,
                                  features.width * 4) == nullptr) {
        throw std::runtime_error("libwebp cannot decode the file");
    }
    DecodedImage image;
    image.pixels = allocate_pixel_block(size);
    std::memcpy(image.pixels.get(), pixels.data(), size);
    image.width = features.width;
    image.height = features.height;
    // Both branches produce RGBA, even for a file without alpha.
    image.channels = 4;
    return image;
}
