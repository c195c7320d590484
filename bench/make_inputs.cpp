// Writes the benchmark's input pictures into a directory: photo-like content (gradients, soft
// shapes, textures at several scales, grain), so the files compress like photographs do.
// Everything comes from a fixed seed: the same program writes the same bytes every time.
//
//   make_inputs DIR      writes every input below into DIR (which must exist)

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <libheif/heif.h>
#include <png.h>
#include <webp/encode.h>

namespace {

// Every random stream starts from this value mixed with a salt, so changing it changes the pixels
// of every input.
constexpr std::uint64_t seed = 0x70616e656c73686fULL;

// The SplitMix64 step. Each operation can be undone, so different inputs never give the same
// output, and neighbouring inputs give unrelated ones. That is what lets Random simply count
// upwards and lattice hash plain coordinates.
std::uint64_t mix(std::uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Uniform in [0, 1) from a lattice point.
float lattice(std::int64_t x, std::int64_t y, std::uint64_t salt)
{
    // Negative coordinates wrap round in the unsigned cast, which is well defined, so the noise
    // also works left of and above the origin.
    const std::uint64_t h = mix(static_cast<std::uint64_t>(x) * 0x9e3779b97f4a7c15ULL ^
                                static_cast<std::uint64_t>(y) * 0x2545f4914f6cdd1dULL ^ salt);
    // Keeps the top 24 bits and divides by 2^24. A float holds 24 bits exactly, so the largest
    // result is 16777215/16777216 and 1 is never reached.
    return static_cast<float>(h >> 40) * (1.0f / 16777216.0f);
}

// Smoothly interpolated lattice noise in [0, 1).
float value_noise(float x, float y, std::uint64_t salt)
{
    // Rounds down and not towards zero, so the fractions below stay between 0 and 1 for negative
    // positions too.
    const float fx = std::floor(x), fy = std::floor(y);
    const auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy);
    float tx = x - fx, ty = y - fy;
    // Eases the fraction so that its slope is zero at both ends, which hides the lattice lines:
    // 0.25 becomes 0.0625 * 2.5 = 0.156, while 0, 0.5 and 1 stay put.
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    const float a = lattice(ix, iy, salt), b = lattice(ix + 1, iy, salt);
    const float c = lattice(ix, iy + 1, salt), d = lattice(ix + 1, iy + 1, salt);
    // Blends along x on the upper and lower edge of the cell, then between the two along y.
    // Neighbouring cells share their corner values, so no seam shows.
    return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

// A counter run through mix. Streams whose states lie close together would repeat each other's
// numbers a few steps apart, so starting states are themselves passed through mix first.
struct Random {
    std::uint64_t state;
    std::uint64_t next() { return mix(state++); }
    float uniform() { return static_cast<float>(next() >> 40) * (1.0f / 16777216.0f); }
    float between(float lo, float hi) { return lo + (hi - lo) * uniform(); }
};

// Sizes and positions are measured in picture heights, so the same scene can be drawn at any
// resolution. For a disc ry equals rx.
struct Shape {
    bool disc;
    float cx, cy;        // centre, in picture heights
    float rx, ry;        // half-size (disc: radius in rx), in picture heights
    float dx, dy;        // movement a frame, in picture heights
    float colour[3];
    float opacity;
};

// The salt is kept beside the shapes because render derives its textures and grain from it. The
// two colours are the ends of the vertical gradient.
struct Scene {
    std::uint64_t salt;
    float top[3], bottom[3];
    std::vector<Shape> shapes;
};

// Draws the scene's colours and shapes from one stream, in a fixed order. An added, removed or
// moved draw changes all that follow and so the files written. The aspect is width over height and
// only stretches the range of the centres.
Scene make_scene(std::uint64_t salt, float aspect)
{
    Random random{mix(seed ^ salt)};
    Scene scene{salt, {}, {}, {}};
    for (int k = 0; k < 3; ++k) {
        scene.top[k] = random.between(120, 230);
        scene.bottom[k] = random.between(20, 120);
    }
    for (int i = 0; i < 36; ++i) {
        Shape s{};
        s.disc = random.uniform() < 0.5f;
        // Centres may lie slightly outside the picture, so some shapes are cut by its edge.
        s.cx = random.between(-0.05f, aspect + 0.05f);
        s.cy = random.between(-0.05f, 1.05f);
        s.rx = random.between(0.02f, 0.18f);
        // A disc takes one draw fewer than a box, so this choice also shifts the numbers every
        // later shape gets.
        s.ry = s.disc ? s.rx : random.between(0.02f, 0.18f);
        s.dx = random.between(-0.004f, 0.004f);
        s.dy = random.between(-0.003f, 0.003f);
        for (float& c : s.colour) {
            c = random.between(0, 255);
        }
        s.opacity = random.between(0.55f, 1.0f);
        scene.shapes.push_back(s);
    }
    return scene;
}

// Renders frame `t` of the scene as 8-bit RGB, rows from the top.
std::vector<unsigned char> render(const Scene& scene, int width, int height, int t)
{
    const float h = static_cast<float>(height);
    std::vector<float> rgb(std::size_t(width) * height * 3);
    std::vector<float> detail(std::size_t(width) * height);  // texture, laid over the shapes too
    const std::uint64_t salt = scene.salt;
    const float drift = static_cast<float>(t) * 3.0f;  // textures pan a little each frame

    // Background: a sky-to-ground gradient, lit by large blotches, with textures at the scale of
    // the picture and at the scale of a few pixels (foliage, fabric, gravel).
    for (int y = 0; y < height; ++y) {
        // Dividing both coordinates by the height ties the gradient and the blotches to the
        // picture's size. The textures below divide pixel counts instead, so their grain stays
        // equally fine at every resolution.
        const float v = static_cast<float>(y) / h;
        for (int x = 0; x < width; ++x) {
            const float u = static_cast<float>(x) / h;
            // Brightness factor from 0.65 up to 1.25. The share of t makes the light wander from
            // frame to frame.
            const float light = 0.65f + 0.6f * value_noise(u * 5 + 0.1f * t, v * 5, salt ^ 1);
            const float medium = value_noise((x + drift) / 37.0f, y / 37.0f, salt ^ 2) - 0.5f;
            const float fine = value_noise((x + drift) / 3.7f, y / 3.7f, salt ^ 3) - 0.5f;
            const float finest = value_noise((x + drift) / 1.6f, y / 1.6f, salt ^ 5) - 0.5f;
            const float busy = value_noise(u * 3, v * 3, salt ^ 4);  // where the fine detail is
            const std::size_t i = std::size_t(y) * width + x;
            for (int k = 0; k < 3; ++k) {
                const float base = scene.top[k] + (scene.bottom[k] - scene.top[k]) * v;
                // The medium texture grows from red to blue, up to 20, 26 and 32 levels either
                // way, so it tints the picture as well as lighting it. Values may leave 0 to 255
                // here and are clamped at the very end.
                rgb[i * 3 + k] = base * light + medium * (40 + 12 * k);
            }
            // Squaring busy keeps large areas calm and a few rich in detail: the factor runs from
            // 0.2 to 1.2. The result is stored apart so that the shapes do not paint over it.
            detail[i] = (fine * 70 + finest * 60) * (0.2f + busy * busy);
        }
    }

    // Soft-edged discs and boxes, shaded from one side.
    for (const Shape& s : scene.shapes) {
        const float cx = (s.cx + s.dx * t) * h, cy = (s.cy + s.dy * t) * h;
        const float rx = s.rx * h, ry = s.ry * h;
        // Limits the work to the shape's surroundings, with a margin for the soft edge. A shape
        // wholly outside the picture leaves an empty range and draws nothing.
        const int x0 = std::max(0, static_cast<int>(cx - rx - 2));
        const int x1 = std::min(width, static_cast<int>(cx + rx + 3));
        const int y0 = std::max(0, static_cast<int>(cy - ry - 2));
        const int y1 = std::min(height, static_cast<int>(cy + ry + 3));
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                // Position relative to the centre, with -1 and 1 at the shape's edges.
                const float ox = (x - cx) / rx, oy = (y - cy) / ry;
                // Distance outside the edge in pixels (negative inside), for a 1.5-pixel ramp.
                const float outside =
                    s.disc ? (std::sqrt(ox * ox + oy * oy) - 1) * rx
                           : std::max((std::fabs(ox) - 1) * rx, (std::fabs(oy) - 1) * ry);
                // The edge itself gets half the cover. From 0.75 pixels inside it is full and from
                // 0.75 pixels outside it is nothing, before the opacity scales it.
                const float cover = std::clamp(0.5f - outside / 1.5f, 0.0f, 1.0f) * s.opacity;
                if (cover <= 0) {
                    continue;
                }
                // Lit from the upper left: a box's upper left corner gets 0.75 + 0.35 = 1.10 and
                // its lower right corner 0.40.
                const float shade = 0.75f + 0.35f * std::clamp(-(ox + oy) * 0.5f, -1.0f, 1.0f);
                float* p = &rgb[(std::size_t(y) * width + x) * 3];
                for (int k = 0; k < 3; ++k) {
                    // Moves the pixel towards the shape's colour by the cover, so later shapes lie
                    // over earlier ones.
                    p[k] += (s.colour[k] * shade - p[k]) * cover;
                }
            }
        }
    }

    // Texture over everything, then sensor grain (triangular noise of a few levels), then 8 bits.
    Random grain{mix(seed ^ salt ^ (0x100000000ULL * (t + 1)))};
    std::vector<unsigned char> out(rgb.size());
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        const std::uint64_t r = grain.next();
        // The sum of two random bytes less 255 lies between -255 and 255 with the middle most
        // likely, so the grain stays within about 10 levels either way.
        const float noise = static_cast<float>(int(r & 0xFF) + int((r >> 8) & 0xFF) - 255) / 25.0f;
        // The texture is one value for all three channels, while the grain is drawn for each
        // channel separately. The added 0.5 turns the cut to an integer into rounding.
        const float value = rgb[i] + detail[i / 3] + noise + 0.5f;
        // Clamping has to come before the cast, since converting an out-of-range float to a byte
        // is undefined.
        out[i] = static_cast<unsigned char>(std::clamp(value, 0.0f, 255.0f));
    }
    return out;
}

// Ends the program with status 1, so the helpers that call it return only on success and main has
// no results to check.
[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "make_inputs: %s\n", what.c_str());
    std::exit(1);
}

FILE* open_for_writing(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        fail("cannot write " + path);
    }
    return file;
}

void close_written(FILE* file, const std::string& path)
{
    // The error flag is read first because it is gone once the stream is closed. The result of
    // fclose then catches a failure while the last buffered bytes are written.
    if (std::ferror(file) || std::fclose(file) != 0) {
        fail("error writing " + path);
    }
}

// Camera-like settings: 4:2:0, standard Huffman tables, quality 88.
// Adobe RGB (1998) as an ICC profile, made by littleCMS from its primaries.
std::vector<unsigned char> adobe_rgb_profile()
{
    const cmsCIExyY white{0.3127, 0.3290, 1};
    const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};
    // A pure power curve with the exponent 563/256 = 2.19921875.
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 563.0 / 256);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    // The profile keeps its own copy of the curve, and all three slots point to this one, so a
    // single release is right.
    cmsFreeToneCurve(curve);
    cmsUInt32Number size = 0;
    // With no buffer the call only reports the size needed; the second call fills the vector.
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<unsigned char> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

// Writes one RGB picture as JPEG, baseline or progressive. An empty icc leaves the profile out.
void write_jpeg(const std::string& path, const std::vector<unsigned char>& rgb, int width,
                int height, bool progressive, const std::vector<unsigned char>& icc = {})
{
    FILE* file = open_for_writing(path);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    // The standard handler prints a message and exits on an error, so none of the libjpeg calls
    // below needs a check.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space set just above, and they would overwrite the
    // quality and progression if called after them.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 88, TRUE);
    if (progressive) {
        jpeg_simple_progression(&cinfo);
    }
    jpeg_start_compress(&cinfo, TRUE);
    // Profile markers belong between the start of compression and the first scanline.
    if (!icc.empty()) {
        jpeg_write_icc_profile(&cinfo, icc.data(), static_cast<unsigned>(icc.size()));
    }
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&rgb[std::size_t(cinfo.next_scanline) * width * 3]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    close_written(file, path);
}

void check_heif(const heif_error& error, const std::string& path)
{
    if (error.code != heif_error_Ok) {
        fail("libheif failed on " + path + ": " + error.message);
    }
}

// Called by libheif with each piece of the finished file; the last argument is the stream given to
// heif_context_write. A short write is returned as an error and reaches check_heif there.
heif_error append_heif(heif_context*, const void* data, std::size_t size, void* file)
{
    if (std::fwrite(data, 1, size, static_cast<FILE*>(file)) != size) {
        return {heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, "short write"};
    }
    return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

// As a phone writes its photos: HEVC through x265 at a high quality, 8-bit 4:2:0, with a
// thumbnail of 320 pixels on its long side (which libheif encodes and links to the picture).
void write_heic(const std::string& path, const std::vector<unsigned char>& rgb, int width,
                int height)
{
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    check_heif(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder),
               path);
    check_heif(heif_encoder_set_lossy_quality(encoder, 80), path);
    heif_encoder_set_logging_level(encoder, 0);
    heif_image* image = nullptr;
    check_heif(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                                 &image),
               path);
    check_heif(heif_image_add_plane(image, heif_channel_interleaved, width, height, 8), path);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // Copies row by row because libheif may pad its rows: stride can be larger than the width * 3
    // bytes of a packed row.
    for (int y = 0; y < height; ++y) {
        std::memcpy(plane + std::size_t(y) * std::size_t(stride),
                    &rgb[std::size_t(y) * std::size_t(width) * 3], std::size_t(width) * 3);
    }
    heif_image_handle* handle = nullptr;
    check_heif(heif_context_encode_image(context, image, encoder, nullptr, &handle), path);
    heif_image_handle* thumbnail = nullptr;
    // The thumbnail is attached to the handle of the main picture, so that one has to be encoded
    // first.
    check_heif(heif_context_encode_thumbnail(context, image, handle, encoder, nullptr, 320,
                                             &thumbnail),
               path);
    // Opened only once both pictures are encoded, so a failed encoding creates no file.
    FILE* file = open_for_writing(path);
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = append_heif;
    check_heif(heif_context_write(context, &writer, file), path);
    close_written(file, path);
    heif_image_handle_release(thumbnail);
    heif_image_handle_release(handle);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(context);
}

// zlib's default level and libpng's default adaptive filtering, as most programs write PNG.
void write_png(const std::string& path, const std::vector<unsigned char>& pixels, int width,
               int height, int channels)
{
    FILE* file = open_for_writing(path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back to this setjmp, which then returns nonzero and leads
    // to fail. The null tests stand first because png_jmpbuf needs a valid structure.
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
        fail("libpng failed on " + path);
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        png_write_row(png, &pixels[std::size_t(y) * width * channels]);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    close_written(file, path);
}

// A cut-out: opaque in the middle, a soft, uneven edge, clear corners.
void write_webp(const std::string& path, const std::vector<unsigned char>& rgb, int width,
                int height)
{
    std::uint8_t* out = nullptr;
    // Lossy at quality 80. libwebp allocates the output itself, hence WebPFree, and reports
    // failure as a size of 0.
    const std::size_t size = WebPEncodeRGB(rgb.data(), width, height, width * 3, 80, &out);
    if (size == 0) {
        fail("libwebp could not encode " + path);
    }
    FILE* file = open_for_writing(path);
    // The count written is not looked at here: a failed write sets the stream's error flag, which
    // close_written tests.
    std::fwrite(out, 1, size, file);
    WebPFree(out);
    close_written(file, path);
}

std::vector<unsigned char> add_alpha(const std::vector<unsigned char>& rgb, int width, int height)
{
    std::vector<unsigned char> rgba(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float u = (2.0f * x / width - 1), v = (2.0f * y / height - 1);
            // Distance from the centre, 1 at the middle of each side, plus up to 0.3 of noise that
            // makes the outline uneven.
            const float edge = std::sqrt(u * u + v * v) + 0.3f * value_noise(x / 90.0f, y / 90.0f, 77);
            // Opaque while edge is below about 0.82 and clear from 1.15 on. The centre reaches at
            // most 0.3 and is opaque; a corner has at least 1.41 and is clear.
            const float alpha = std::clamp((1.15f - edge) * 3.0f, 0.0f, 1.0f);
            const std::size_t i = std::size_t(y) * width + x;
            std::memcpy(&rgba[i * 4], &rgb[i * 3], 3);
            rgba[i * 4 + 3] = static_cast<unsigned char>(alpha * 255 + 0.5f);
        }
    }
    return rgba;
}

// 6 x 7 x 6 colour cube plus four greys; frames are dithered onto it with an ordered pattern
// and a little noise, as GIF encoders do with photographs.
constexpr int levels_r = 6, levels_g = 7, levels_b = 6;

std::vector<GifColorType> gif_palette()
{
    // Blue runs fastest, then green, then red. quantize_row computes its indices from this order,
    // so the two must change together.
    std::vector<GifColorType> colours;
    for (int r = 0; r < levels_r; ++r) {
        for (int g = 0; g < levels_g; ++g) {
            for (int b = 0; b < levels_b; ++b) {
                colours.push_back({static_cast<GifByteType>(r * 255 / (levels_r - 1)),
                                   static_cast<GifByteType>(g * 255 / (levels_g - 1)),
                                   static_cast<GifByteType>(b * 255 / (levels_b - 1))});
            }
        }
    }
    // The cube has 6 * 7 * 6 = 252 colours; these four make the 256 that write_gif hands to
    // giflib.
    for (const int grey : {48, 112, 160, 208}) {
        const auto v = static_cast<GifByteType>(grey);
        colours.push_back({v, v, v});
    }
    return colours;
}

void quantize_row(const unsigned char* rgb, int width, int y, Random& random, GifPixelType* out)
{
    static constexpr int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    const int levels[3] = {levels_r, levels_g, levels_b};
    for (int x = 0; x < width; ++x) {
        // The pattern repeats every 4 x 4 pixels and gives thresholds from 0.03 to 0.97, which the
        // noise shifts by up to 0.125 so that the pattern shows less.
        const float threshold = (bayer[y & 3][x & 3] + 0.5f) / 16.0f + 0.25f * (random.uniform() - 0.5f);
        int index[3];
        for (int k = 0; k < 3; ++k) {
            const float level = rgb[x * 3 + k] * (levels[k] - 1) / 255.0f;
            // A red of 128 is level 2.51 of 5, so it becomes 3 where the threshold is above about
            // 0.49 and 2 elsewhere, and the area averages out near 128. Full white plus a
            // threshold above 1 would pass the top level, hence the clamp.
            index[k] = std::clamp(static_cast<int>(level + threshold), 0, levels[k] - 1);
        }
        out[x] = static_cast<GifPixelType>((index[0] * levels_g + index[1]) * levels_b + index[2]);
    }
}

void write_gif(const std::string& path, int width, int height, int frames)
{
    int error = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    if (gif == nullptr) {
        fail("cannot write " + path + ": " + GifErrorString(error));
    }
    std::vector<GifColorType> colours = gif_palette();
    ColorMapObject* map = GifMakeMapObject(256, colours.data());
    // Extension blocks belong to GIF89a, and the version is written with the header, so it is
    // chosen before the screen descriptor goes out.
    EGifSetGifVersion(gif, true);
    if (EGifPutScreenDesc(gif, width, height, 8, 0, map) == GIF_ERROR) {
        fail("giflib failed on " + path);
    }
    // Loop for ever, as animated GIFs do.
    const unsigned char netscape[] = "NETSCAPE2.0";
    // Sub-block 1 followed by a 16-bit repeat count, where 0 stands for endless.
    const unsigned char loop[] = {1, 0, 0};
    EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(gif, 11, netscape);
    EGifPutExtensionBlock(gif, 3, loop);
    EGifPutExtensionTrailer(gif);

    const Scene scene = make_scene(5, static_cast<float>(width) / height);
    // One generator runs on through all rows and frames, so the dither noise differs from frame to
    // frame.
    Random dither{mix(seed ^ 0x6966)};
    std::vector<GifPixelType> line(static_cast<std::size_t>(width));
    for (int t = 0; t < frames; ++t) {
        // Each frame stays in place and is shown for 4 hundredths of a second, 25 frames a second.
        // The block applies to the image that follows it, so it is written before each one.
        GraphicsControlBlock gcb{DISPOSE_DO_NOT, false, 4, NO_TRANSPARENT_COLOR};
        GifByteType extension[4];
        const std::size_t length = EGifGCBToExtension(&gcb, extension);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension);
        if (EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr) == GIF_ERROR) {
            fail("giflib failed on " + path);
        }
        const std::vector<unsigned char> rgb = render(scene, width, height, t);
        for (int y = 0; y < height; ++y) {
            quantize_row(&rgb[std::size_t(y) * width * 3], width, y, dither, line.data());
            if (EGifPutLine(gif, line.data(), width) == GIF_ERROR) {
                fail("giflib failed on " + path);
            }
        }
    }
    GifFreeMapObject(map);
    if (EGifCloseFile(gif, &error) == GIF_ERROR) {
        fail("error writing " + path + ": " + GifErrorString(error));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: make_inputs DIR\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];

    {
        // The blocks in main free each picture before the next is rendered: this one alone takes
        // 6000 * 4000 * 3 = 72 million bytes. The aspect given to make_scene matches the size,
        // 6000 / 4000 = 1.5, so the shapes spread over the full width.
        const std::vector<unsigned char> rgb = render(make_scene(1, 1.5f), 6000, 4000, 0);
        write_jpeg(dir + "/photo-6000x4000-baseline.jpg", rgb, 6000, 4000, false);
        write_jpeg(dir + "/photo-6000x4000-progressive.jpg", rgb, 6000, 4000, true);
        // The same numbers said to be Adobe RGB: the baseline file is its sRGB twin.
        write_jpeg(dir + "/photo-6000x4000-adobe-rgb.jpg", rgb, 6000, 4000, false,
                   adobe_rgb_profile());
    }
    {
        const std::vector<unsigned char> rgb = render(make_scene(2, 4.0f / 3), 4000, 3000, 0);
        // Both PNG files carry the same colours, also under the clear pixels, and differ only in
        // the alpha channel.
        write_png(dir + "/photo-4000x3000-rgb.png", rgb, 4000, 3000, 3);
        write_png(dir + "/photo-4000x3000-rgba.png", add_alpha(rgb, 4000, 3000), 4000, 3000, 4);
    }
    write_gif(dir + "/anim-1920x1080-30frames.gif", 1920, 1080, 30);
    write_heic(dir + "/photo-4032x3024.heic", render(make_scene(6, 4.0f / 3), 4032, 3024, 0), 4032,
               3024);
    {
        const std::vector<unsigned char> rgb = render(make_scene(3, 0.75f), 240, 320, 0);
        write_jpeg(dir + "/photo-240x320.jpg", rgb, 240, 320, false);
        write_png(dir + "/photo-240x320.png", rgb, 240, 320, 3);
        // The same scene a moment later: what a watcher is sent next, as a camera still is.
        write_png(dir + "/photo-240x320-next.png", render(make_scene(3, 0.75f), 240, 320, 1),
                  240, 320, 3);
    }
    // Mid-size inputs for the instruction counts, which run tens of times slower under valgrind.
    {
        const std::vector<unsigned char> rgb = render(make_scene(4, 1.5f), 1500, 1000, 0);
        write_jpeg(dir + "/photo-1500x1000.jpg", rgb, 1500, 1000, false);
        write_png(dir + "/photo-1500x1000.png", rgb, 1500, 1000, 3);
    }
    // A phone's photo, 4032 x 3024, as WebP at the quality the web serves (80).
    {
        const std::vector<unsigned char> rgb = render(make_scene(5, 4.0f / 3), 4032, 3024, 0);
        write_webp(dir + "/photo-4032x3024.webp", rgb, 4032, 3024);
    }
    return 0;
}
