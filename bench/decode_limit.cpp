// The limit for a whole panelshow run: decode the file with the same library into one
// full-size RGB block and do nothing else. No scaling, no packing, no display.
//
//   decode_limit FILE.jpg|FILE.png|FILE.gif|FILE.heic|FILE.webp
//   decode_limit --times N FILE      decodes N times in one process and prints the wall time of
//                                    each decode in seconds, one a line: the decode alone,
//                                    without the start-up of a process, which is what a
//                                    running watcher pays when its file changes
//
// Exit status 0 when the picture decoded, 1 otherwise.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <libheif/heif.h>
#include <png.h>
#include <webp/decode.h>

namespace {

bool ends_with(const char* text, const char* tail)
{
    const std::size_t n = std::strlen(text), m = std::strlen(tail);
    return n >= m && std::strcmp(text + n - m, tail) == 0;
}

// libjpeg's own error handling (it exits on error), output as the header chose it, whole
// groups of scanlines straight into the block.
bool decode_jpeg(const char* path)
{
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    const std::size_t stride = std::size_t(cinfo.output_width) * cinfo.output_components;
    auto* block = static_cast<unsigned char*>(std::malloc(stride * cinfo.output_height));
    if (block == nullptr) {
        return false;
    }
    std::vector<JSAMPROW> rows(static_cast<std::size_t>(cinfo.rec_outbuf_height));
    while (cinfo.output_scanline < cinfo.output_height) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::size_t row =
                std::min<std::size_t>(cinfo.output_scanline + i, cinfo.output_height - 1);
            rows[i] = block + row * stride;
        }
        jpeg_read_scanlines(&cinfo, rows.data(), static_cast<JDIMENSION>(rows.size()));
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    std::free(block);
    return true;
}

// The simplified API to 8-bit RGB, onto a zeroed block (transparent pixels compose onto it).
bool decode_png(const char* path)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path) == 0) {
        return false;
    }
    image.format = PNG_FORMAT_RGB;
    auto* block = static_cast<unsigned char*>(
        std::calloc(std::size_t(image.width) * image.height * 3, 1));
    if (block == nullptr || png_image_finish_read(&image, nullptr, block, 0, nullptr) == 0) {
        return false;
    }
    std::free(block);
    return true;
}

// Frame 0 drawn onto a black screen-size block; every later frame passed over undecoded.
bool decode_gif(const char* path)
{
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path, &error);
    if (gif == nullptr) {
        return false;
    }
    const std::size_t width = static_cast<std::size_t>(gif->SWidth);
    const std::size_t height = static_cast<std::size_t>(gif->SHeight);
    auto* block = static_cast<unsigned char*>(std::calloc(width * height * 3, 1));
    if (block == nullptr) {
        return false;
    }
    bool drawn = false;
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    do {
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
            return false;
        }
        if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR) {
                return false;
            }
            const GifImageDesc& d = gif->Image;
            if (!drawn) {
                const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
                std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
                static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
                const int passes = d.Interlace ? 4 : 1;
                for (int pass = 0; pass < passes; ++pass) {
                    const int first = d.Interlace ? start[pass] : 0, by = d.Interlace ? step[pass] : 1;
                    for (int y = first; y < d.Height; y += by) {
                        if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) {
                            return false;
                        }
                        const std::size_t row = std::size_t(d.Top) + y;
                        for (int x = 0; x < d.Width; ++x) {
                            const std::size_t column = std::size_t(d.Left) + x;
                            if (map == nullptr || line[x] >= map->ColorCount || row >= height ||
                                column >= width) {
                                continue;
                            }
                            const GifColorType& c = map->Colors[line[x]];
                            unsigned char* p = block + (row * width + column) * 3;
                            p[0] = c.Red;
                            p[1] = c.Green;
                            p[2] = c.Blue;
                        }
                    }
                }
                drawn = true;
            } else {
                int code_size = 0;
                GifByteType* data = nullptr;
                if (DGifGetCode(gif, &code_size, &data) == GIF_ERROR) {
                    return false;
                }
                while (data != nullptr) {
                    if (DGifGetCodeNext(gif, &data) == GIF_ERROR) {
                        return false;
                    }
                }
            }
        } else if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* data = nullptr;
            if (DGifGetExtension(gif, &code, &data) == GIF_ERROR) {
                return false;
            }
            while (data != nullptr) {
                if (DGifGetExtensionNext(gif, &data) == GIF_ERROR) {
                    return false;
                }
            }
        }
    } while (type != TERMINATE_RECORD_TYPE);
    DGifCloseFile(gif, &error);
    std::free(block);
    return drawn;
}

// The whole file read into memory (libwebp decodes only from memory), then WebPDecodeRGBInto
// one block, as a still picture without alpha decodes.
bool decode_webp(const char* path)
{
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    std::vector<unsigned char> bytes;
    unsigned char chunk[1 << 16];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    std::fclose(file);
    int width = 0, height = 0;
    if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height)) {
        return false;
    }
    const std::size_t size = std::size_t(width) * std::size_t(height) * 3;
    auto* block = static_cast<unsigned char*>(std::malloc(size));
    const bool decoded = block != nullptr &&
                         WebPDecodeRGBInto(bytes.data(), bytes.size(), block, size, width * 3) != nullptr;
    std::free(block);
    return decoded;
}

// libheif's default decode of the primary image (all of it: HEVC has no reduced-size decode)
// to interleaved RGB, copied row by row into one block. libheif keeps its own image, with
// rows padded to its alignment.
bool decode_heif(const char* path)
{
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    bool done = heif_context_read_from_file(context, path, nullptr).code == heif_error_Ok &&
                heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok &&
                heif_decode_image(handle, &image, heif_colorspace_RGB,
                                  heif_chroma_interleaved_RGB, nullptr)
                        .code == heif_error_Ok;
    if (done) {
        const int width = heif_image_get_width(image, heif_channel_interleaved);
        const int height = heif_image_get_height(image, heif_channel_interleaved);
        int stride = 0;
        const std::uint8_t* plane =
            heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
        const std::size_t row = std::size_t(width) * 3;
        auto* block = static_cast<unsigned char*>(std::malloc(row * std::size_t(height)));
        done = block != nullptr && plane != nullptr;
        for (int y = 0; done && y < height; ++y) {
            std::memcpy(block + std::size_t(y) * row, plane + std::size_t(y) * std::size_t(stride),
                        row);
        }
        std::free(block);
    }
    heif_image_release(image);
    heif_image_handle_release(handle);
    heif_context_free(context);
    return done;
}

bool decode(const char* path)
{
    if (ends_with(path, ".heic")) {
        return decode_heif(path);
    }
    if (ends_with(path, ".webp")) {
        return decode_webp(path);
    }
    if (ends_with(path, ".jpg") || ends_with(path, ".jpeg")) {
        return decode_jpeg(path);
    }
    if (ends_with(path, ".png")) {
        return decode_png(path);
    }
    return ends_with(path, ".gif") && decode_gif(path);
}

double seconds_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv)
{
    long times = 0;  // 0: one decode, nothing printed
    if (argc == 4 && std::strcmp(argv[1], "--times") == 0) {
        times = std::strtol(argv[2], nullptr, 10);
    }
    if ((argc != 2 && times < 1) || argc == 3) {
        std::fputs("usage: decode_limit [--times N] FILE.jpg|FILE.png|FILE.gif|FILE.heic|FILE.webp\n",
                   stderr);
        return 2;
    }
    const char* path = argv[argc - 1];
    for (long i = 0; i < std::max(times, 1L); ++i) {
        const double start = seconds_now();
        if (!decode(path)) {
            std::fprintf(stderr, "decode_limit: cannot decode %s\n", path);
            return 1;
        }
        if (times > 0) {
            std::printf("%.6f\n", seconds_now() - start);
        }
    }
    return 0;
}
