// Writes the fuzz targets' seed corpora: small valid files of every kind our fixture writers
// make, and frame-target inputs of telling sizes. One directory per target below the one named.
//
//   make-fuzz-seeds DIR

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <filesystem>
#include <string>

#include <lcms2.h>
#include <png.h>

#include "support/files.h"
#include "support/gif_fixtures.h"
#include "support/heif_fixtures.h"
#include "support/jpeg_fixtures.h"
#include "support/metadata_fixtures.h"
#include "support/png_fixtures.h"
#include "support/webp_fixtures.h"

namespace fs = std::filesystem;

namespace {

// Samples that change from pixel to pixel, so every filter and colour path has work to do.
Bytes ramp(std::size_t count, unsigned mask = 0xFF, unsigned step = 37)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The mask is one less than a power of two and keeps each sample within its bit depth or
        // palette: 3 leaves values 0 to 3. The i / 7 term nudges the sequence on every seventh
        // sample, so with the default step sample 7 is 259 + 1 = 260, stored as 4.
        bytes[i] = static_cast<unsigned char>((i * step + i / 7) & mask);
    }
    return bytes;
}

// Adobe RGB (1998), made by littleCMS from its primaries.
Bytes adobe_rgb_profile()
{
    const cmsCIExyY white{0.3127, 0.3290, 1};
    const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};
    // One curve of gamma 563 / 256, about 2.2, serves all three channels.
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 563.0 / 256);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    // The profile holds its own copy of the curve by now. The array names the same curve three
    // times, so it is freed once.
    cmsFreeToneCurve(curve);
    cmsUInt32Number size = 0;
    // With no buffer the call only reports the size needed; the second call fills a block of
    // exactly that size.
    cmsSaveProfileToMem(profile, nullptr, &size);
    Bytes bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

Bytes palette(int colours)
{
    // Three bytes a colour. The step differs from the one used for samples, so a palette does not
    // simply repeat the index pattern.
    return ramp(std::size_t(colours) * 3, 0xFF, 83);
}

void write_png_seeds(const fs::path& dir)
{
    // The name becomes the file name, so two seeds with one name would leave only the later file.
    // That goes for the files written after the table too.
    struct Seed {
        const char* name;
        PngFixture file;
    };
    // The sample count has to match the rest of the row: width x height x channels, doubled at 16
    // bits, so rgb16 is 3 x 3 x 3 x 2 = 54. Depths under 8 still take a whole byte a sample,
    // masked to the depth: grey1 is 9 x 5 = 45 bytes of 0 or 1. For palette pictures the mask also
    // keeps indices inside the table, 63 for 64 colours. The four alpha values of palette4-trns
    // cover only its first four colours; PNG takes the others as opaque.
    const Seed seeds[] = {
        {"grey1", {9, 5, PNG_COLOR_TYPE_GRAY, 1, false, ramp(45, 1), {}, {}}},
        {"grey2-interlaced", {11, 9, PNG_COLOR_TYPE_GRAY, 2, true, ramp(99, 3), {}, {}}},
        {"grey4", {7, 3, PNG_COLOR_TYPE_GRAY, 4, false, ramp(21, 15), {}, {}}},
        {"grey8", {16, 4, PNG_COLOR_TYPE_GRAY, 8, false, ramp(64), {}, {}}},
        {"grey16", {4, 4, PNG_COLOR_TYPE_GRAY, 16, false, ramp(32), {}, {}}},
        {"grey-alpha8", {5, 5, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, ramp(50), {}, {}}},
        {"grey-alpha16-interlaced", {6, 6, PNG_COLOR_TYPE_GRAY_ALPHA, 16, true, ramp(144), {}, {}}},
        {"palette1", {10, 2, PNG_COLOR_TYPE_PALETTE, 1, false, ramp(20, 1), palette(2), {}}},
        {"palette4-trns", {8, 8, PNG_COLOR_TYPE_PALETTE, 4, false, ramp(64, 15), palette(16),
                           {0, 128, 255, 7}}},
        {"palette8-interlaced", {13, 13, PNG_COLOR_TYPE_PALETTE, 8, true, ramp(169, 63),
                                 palette(64), {}}},
        {"rgb8", {12, 10, PNG_COLOR_TYPE_RGB, 8, false, ramp(360), {}, {}}},
        {"rgb8-interlaced", {9, 17, PNG_COLOR_TYPE_RGB, 8, true, ramp(459), {}, {}}},
        {"rgb16", {3, 3, PNG_COLOR_TYPE_RGB, 16, false, ramp(54), {}, {}}},
        {"rgba8", {8, 6, PNG_COLOR_TYPE_RGBA, 8, false, ramp(192), {}, {}}},
        {"rgba16-interlaced", {5, 9, PNG_COLOR_TYPE_RGBA, 16, true, ramp(360), {}, {}}},
        {"one-pixel", {1, 1, PNG_COLOR_TYPE_RGB, 8, false, {1, 2, 3}, {}, {}}},
    };
    for (const Seed& s : seeds) {
        write_png((dir / (std::string(s.name) + ".png")).string(), s.file);
    }
    // Colour descriptions: a profile, and primaries with a gamma.
    PngFixture profiled{12, 10, PNG_COLOR_TYPE_RGB, 8, false, ramp(360), {}, {}};
    profiled.icc_profile = adobe_rgb_profile();
    write_png((dir / "rgb8-iccp.png").string(), profiled);
    PngFixture chrm{12, 10, PNG_COLOR_TYPE_RGB, 8, false, ramp(360), {}, {}};
    // PNG stores the encoding exponent, the inverse of the display's gamma, hence 1 / 2.2 and not
    // 2.2.
    chrm.gamma = 1 / 2.2;
    // Pairs of x and y: the white point first, then red, green and blue.
    chrm.chrm = {0.3127, 0.3290, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060};
    write_png((dir / "rgb8-chrm.png").string(), chrm);
}

void write_jpeg_seeds(const fs::path& dir)
{
    struct Seed {
        const char* name;
        JpegColour colour;
        int channels, width, height;
        bool progressive, arithmetic;
        int restart_interval;
    };
    // The channels column must agree with the colour, since it sizes the samples: 3 for ycc, 1 for
    // grey, 4 for cmyk and ycck. Most sizes are not multiples of 8, so that blocks at the edges
    // are only partly picture: 19 is two blocks of 8 and 3 columns more.
    const Seed seeds[] = {
        {"baseline", JpegColour::ycc, 3, 19, 13, false, false, 0},
        {"progressive", JpegColour::ycc, 3, 24, 17, true, false, 0},
        {"arithmetic", JpegColour::ycc, 3, 17, 9, false, true, 0},
        {"progressive-arithmetic", JpegColour::ycc, 3, 16, 16, true, true, 0},
        {"restarts", JpegColour::ycc, 3, 40, 16, false, false, 1},
        {"grey", JpegColour::grey, 1, 21, 11, false, false, 0},
        {"grey-progressive", JpegColour::grey, 1, 9, 30, true, false, 0},
        {"cmyk", JpegColour::cmyk, 4, 12, 8, false, false, 0},
        {"ycck-progressive", JpegColour::ycck, 4, 10, 10, true, false, 0},
        {"one-pixel", JpegColour::ycc, 3, 1, 1, false, false, 0},
    };
    for (const Seed& s : seeds) {
        // A fresh fixture for each seed, so nothing set for one row carries over to the next;
        // fields not set here, such as the profile, keep their defaults.
        JpegFixture file;
        file.width = s.width;
        file.height = s.height;
        file.colour = s.colour;
        file.samples = gradient_samples(s.width, s.height, s.channels);
        file.quality = 75;
        file.progressive = s.progressive;
        file.arithmetic = s.arithmetic;
        file.restart_interval = s.restart_interval;
        write_jpeg((dir / (std::string(s.name) + ".jpg")).string(), file);
    }
    write_file((dir / "tables-only.jpg").string(), encode_jpeg_tables_only());

    // EXIF orientations, and a picture large enough for a reduced decode under --photo.
    const Bytes small = encode_jpeg({19, 13, JpegColour::ycc, gradient_samples(19, 13, 3), 75});
    // Orientations 5 to 8 swap the sides, so this 19 x 13 picture is shown as 13 x 19. That
    // reaches code that orientations 1 to 4 would not.
    write_file((dir / "exif-6-big-endian.jpg").string(), with_segment(small, exif_segment({6})));
    write_file((dir / "exif-8-little-endian.jpg").string(),
               with_segment(small, exif_segment({8, false})));
    // Turned, this is 400 x 520, larger than the 240 x 320 panel both ways, which leaves room to
    // decode at a smaller scale. The other JPEG seeds are at most 40 pixels a side.
    write_file((dir / "exif-5-reduced.jpg").string(),
               with_segment(encode_jpeg({520, 400, JpegColour::ycc,
                                         gradient_samples(520, 400, 3), 50}),
                            exif_segment({5})));
    // An ICC profile in APP2, and one with a CMYK picture.
    JpegFixture profiled{19, 13, JpegColour::ycc, gradient_samples(19, 13, 3), 75};
    profiled.icc_profile = adobe_rgb_profile();
    write_jpeg((dir / "icc-profile.jpg").string(), profiled);
    JpegFixture cmyk{12, 8, JpegColour::cmyk, gradient_samples(12, 8, 4), 75};
    cmyk.icc_profile = adobe_rgb_profile();  // the wrong kind: said, and the plain rule
    write_jpeg((dir / "cmyk-rgb-profile.jpg").string(), cmyk);
}

GifFrame gif_frame(int left, int top, int width, int height, int colours)
{
    GifFrame frame;
    frame.left = left;
    frame.top = top;
    frame.width = width;
    frame.height = height;
    // The mask only works when the number of colours is a power of two: 16 gives 15, and every
    // index lies in the table. With 6 the mask would be 5 and only indices 0, 1, 4 and 5 could
    // appear. A frame of 0 x 0 gets no indices at all.
    frame.indices = ramp(std::size_t(width) * std::size_t(height), unsigned(colours - 1), 7);
    return frame;
}

void write_gif_seeds(const fs::path& dir)
{
    const Bytes global = palette(16);
    // At (2, 1) this 9 x 7 frame reaches only 11 x 8, so on the 12 x 9 screen it leaves a border
    // that no frame paints, besides the holes of its transparent index. On the animation's 6 x 6
    // screen the same frame runs past the edge.
    GifFrame transparent = gif_frame(2, 1, 9, 7, 16);
    transparent.transparent = 3;
    GifFrame interlaced = gif_frame(0, 0, 11, 13, 16);
    interlaced.interlaced = true;
    GifFrame local = gif_frame(1, 2, 6, 5, 4);
    local.palette = palette(4);
    // Paired below with a global table of just 2 colours, so nearly all its indices make sense
    // only through the frame's own table.
    GifFrame wide_local = gif_frame(0, 0, 16, 16, 256);
    wide_local.palette = palette(256);
    // Has no area; the seed that uses it puts a 3 x 3 frame after it, so there is still something
    // to draw.
    GifFrame empty = gif_frame(0, 0, 0, 0, 2);
    GifFrame raw = gif_frame(0, 0, 4, 4, 4);
    // With a code size of 2 the colours are codes 0 to 3, which makes 4 the clear code and 5 the
    // end code.
    raw.lzw = lzw_codes(2, {4, 1, 4, 2, 5});  // clear, 1, clear, 2, end: cut short of 16 pixels

    struct Seed {
        const char* name;
        GifFixture file;
    };
    // The frames must fit their tables, but not the screen. In frames-past-the-screen the second
    // frame starts at (3, 2) and is 5 x 6, so it ends at 8 x 8 on a screen of 4 x 4, and the
    // picture has to grow to hold it.
    const Seed seeds[] = {
        {"one-frame", {12, 9, global, false, {gif_frame(0, 0, 12, 9, 16)}}},
        {"transparent-offset", {12, 9, global, false, {transparent}}},
        {"interlaced", {11, 13, global, false, {interlaced}}},
        {"local-table-no-global", {8, 8, global, true, {local}}},
        {"256-colours", {16, 16, palette(2), false, {wide_local}}},
        {"frames-past-the-screen", {4, 4, global, false,
                                    {gif_frame(0, 0, 4, 4, 16), gif_frame(3, 2, 5, 6, 16), local}}},
        {"zero-size-frame-then-frame", {5, 5, global, false, {empty, gif_frame(1, 1, 3, 3, 16)}}},
        {"short-image-data", {4, 4, palette(4), false, {raw}}},
        {"animation", {6, 6, global, false,
                       {gif_frame(0, 0, 6, 6, 16), transparent, interlaced, gif_frame(1, 1, 2, 2, 16)}}},
    };
    for (const Seed& s : seeds) {
        write_gif((dir / (std::string(s.name) + ".gif")).string(), s.file);
    }
}

void write_heif_seeds(const fs::path& dir)
{
    // The numbers in a row after the alpha flag are bit depth, orientation and thumbnail size, in
    // that order. Orientations count as in EXIF, 1 being upright: 6 is a plain turn, while 7 needs
    // a turn and a mirror, so it calls for both of HEIF's transforms. Only hevc-thumbnail asks for
    // a thumbnail.
    struct Seed {
        const char* name;
        HeifCodec codec;
        int width, height;
        bool alpha;
        int bit_depth, orientation, thumbnail;
        bool crop_with_grid;
    };
    // x265 codes whole 64 x 64 blocks: 64 x 48 and 37 x 21 come as a 1 x 1 grid, or with a clap.
    const Seed seeds[] = {
        {"hevc", HeifCodec::hevc, 64, 64, false, 8, 1, 0, true},
        {"hevc-grid", HeifCodec::hevc, 64, 48, false, 8, 1, 0, true},
        {"hevc-clap", HeifCodec::hevc, 37, 21, false, 8, 1, 0, false},
        {"hevc-alpha", HeifCodec::hevc, 32, 32, true, 8, 1, 0, true},
        {"hevc-10-bit", HeifCodec::hevc, 32, 32, false, 10, 1, 0, true},
        {"hevc-irot-imir", HeifCodec::hevc, 64, 32, false, 8, 7, 0, true},
        {"hevc-thumbnail", HeifCodec::hevc, 64, 64, false, 8, 1, 16, true},
        {"av1", HeifCodec::av1, 40, 24, false, 8, 1, 0, true},
        {"av1-alpha-irot", HeifCodec::av1, 24, 16, true, 8, 6, 0, true},
    };
    for (const Seed& s : seeds) {
        HeifFixture file;
        file.codec = s.codec;
        file.width = s.width;
        file.height = s.height;
        file.alpha = s.alpha;
        // Four samples a pixel with alpha, three without; this has to follow the alpha flag set
        // above.
        file.samples = heif_gradient_samples(s.width, s.height, s.alpha ? 4 : 3);
        file.bit_depth = s.bit_depth;
        file.quality = 50;
        file.orientation = s.orientation;
        file.thumbnail = s.thumbnail;
        file.crop_with_grid = s.crop_with_grid;
        // The extension follows the codec, .avif for AV1 and .heic for HEVC, though one loader
        // reads both.
        write_heif((dir / (std::string(s.name) + (s.codec == HeifCodec::av1 ? ".avif" : ".heic")))
                       .string(),
                   file);
    }
}

void write_webp_seeds(const fs::path& dir)
{
    struct Seed {
        const char* name;
        WebpFixture file;
    };
    // After the samples come the alpha flag, the lossless flag and the quality. The alpha flag and
    // the sample count go together: 16 x 12 x 4 with it, 19 x 13 x 3 without.
    const Seed seeds[] = {
        {"lossy", {19, 13, ramp(19 * 13 * 3), false, false, 75}},
        {"lossless", {17, 9, ramp(17 * 9 * 3), false, true, 0}},
        {"lossy-alpha", {16, 12, ramp(16 * 12 * 4), true, false, 60}},
        {"lossless-alpha", {9, 11, ramp(9 * 11 * 4, 0xFF, 53), true, true, 0}},
        {"one-pixel", {1, 1, {1, 2, 3}, false, false, 90}},
    };
    for (const Seed& s : seeds) {
        write_file((dir / (std::string(s.name) + ".webp")).string(), encode_webp(s.file));
    }
    // Three RGBA frames that differ in step or mask, so each has changes of its own to code. The
    // 0x7F mask also covers the alpha bytes, so the last frame is nowhere more than about half
    // opaque.
    const std::vector<Bytes> frames = {ramp(12 * 10 * 4), ramp(12 * 10 * 4, 0xFF, 11),
                                       ramp(12 * 10 * 4, 0x7F, 5)};
    write_file((dir / "animation-lossy.webp").string(), encode_webp_animation(12, 10, frames, false));
    write_file((dir / "animation-lossless.webp").string(),
               encode_webp_animation(12, 10, frames, true));

    // EXIF orientations, and a picture large enough for a scaled decode under --photo.
    const auto tiff = [](const ExifOrientation& exif) {
        // The EXIF chunk of a WebP file takes the bare TIFF data, while a JPEG segment wraps it: 2
        // bytes of marker, 2 of length and 6 of identifier make the 10 skipped.
        const Bytes segment = exif_segment(exif);
        return Bytes(segment.begin() + 10, segment.end());  // past the marker, length, "Exif\0\0"
    };
    const Bytes small = encode_webp({19, 13, ramp(19 * 13 * 3), false, false, 75});
    write_file((dir / "exif-6-big-endian.webp").string(), with_webp_exif(small, tiff({6})));
    // Lossless and with alpha, so the orientation is also met on a picture of four channels.
    write_file((dir / "exif-8-little-endian-alpha.webp").string(),
               with_webp_exif(encode_webp({9, 11, ramp(9 * 11 * 4), true, true, 0}),
                              tiff({8, false})));
    // Shown as 400 x 520 once turned, above the panel's 240 x 320 both ways; the other still
    // pictures here are under 20 pixels a side.
    write_file((dir / "exif-5-scaled.webp").string(),
               with_webp_exif(encode_webp({520, 400, gradient_samples(520, 400, 3), false, false, 50}),
                              tiff({5})));
}

// Width, height, channels, first failing write, failing writes in a row, then pixel bytes.
Bytes frame_input(unsigned width, unsigned height, unsigned channels, unsigned first_failing,
                  unsigned failing, const Bytes& pixels)
{
    // The frame target adds 1 to sizes and channels after its modulo, so one less is stored, high
    // byte first: a height of 640 becomes 639, bytes 2 and 127. Widths of 1 to 1024 and channels
    // of 1 to 8 leave the spare high bits zero, which picks orientation 1, no rotation and the
    // first fit for the target's second pass. The first failing write goes in as it is, because 0
    // there means that none fails.
    const unsigned char header[] = {static_cast<unsigned char>((width - 1) >> 8),
                                    static_cast<unsigned char>(width - 1),
                                    static_cast<unsigned char>((height - 1) >> 8),
                                    static_cast<unsigned char>(height - 1),
                                    static_cast<unsigned char>(channels - 1),
                                    static_cast<unsigned char>(first_failing >> 8),
                                    static_cast<unsigned char>(first_failing),
                                    static_cast<unsigned char>(failing)};
    Bytes bytes(sizeof header + pixels.size());
    std::copy(std::begin(header), std::end(header), bytes.begin());
    std::copy(pixels.begin(), pixels.end(), bytes.begin() + sizeof header);
    return bytes;
}

void write_frame_seeds(const fs::path& dir)
{
    struct Seed {
        const char* name;
        Bytes input;
    };
    // The target repeats the pixel bytes until the picture is full, so a short ramp is enough. 997
    // and 301 are not multiples of 3, so each repeat starts on another channel and the colours
    // keep changing. Failing writes count from 1: 1000 and 3 fail writes 1000 to 1002, and 2519
    // and 3 fail the last three of a run of 2521. In write-fails-once the run has to go on after a
    // single failure.
    const Seed seeds[] = {
        {"panel-size-rgb", frame_input(240, 320, 3, 0, 0, ramp(997))},
        {"one-pixel-grey", frame_input(1, 1, 1, 0, 0, {200})},
        {"double-size-rgb", frame_input(480, 640, 3, 0, 0, ramp(301))},
        {"58-rows-grey-alpha", frame_input(17, 58, 2, 0, 0, ramp(64))},
        {"cmyk", frame_input(31, 7, 4, 0, 0, ramp(255))},
        {"five-channels", frame_input(3, 400, 5, 0, 0, ramp(40))},
        {"write-fails-once", frame_input(20, 20, 3, 500, 1, ramp(30))},
        {"display-gone", frame_input(20, 20, 3, 1000, 3, ramp(30))},
        {"last-writes-fail", frame_input(2, 2, 3, 2519, 3, ramp(12))},
    };
    for (const Seed& s : seeds) {
        // No extension: these are raw inputs for the frame target, not pictures in a file format.
        write_file((dir / s.name).string(), s.input);
    }
}

}  // namespace

// Files with EXIF, XMP and IPTC in each of the places the formats keep them.
void write_metadata_seeds(const fs::path& dir)
{
    // Exposure time, aperture and focal length are fractions, as EXIF stores them: 28/10 is f/2.8.
    const MetadataItems exif = {{"Exif.Image.Make", "Canon"},
                                {"Exif.Image.Model", "Canon EOS R5"},
                                {"Exif.Image.ImageDescription", "A description"},
                                {"Exif.Photo.DateTimeOriginal", "2021:07:14 15:30:00"},
                                {"Exif.Photo.ExposureTime", "1/250"},
                                {"Exif.Photo.FNumber", "28/10"},
                                {"Exif.Photo.ISOSpeedRatings", "100"},
                                {"Exif.Photo.FocalLength", "50/1"}};
    const MetadataItems xmp = {{"Xmp.dc.title", "Harbour"},
                               {"Xmp.dc.description", "At dusk"},
                               {"Xmp.photoshop.City", "Bergen"},
                               {"Xmp.photoshop.State", "Vestland"},
                               {"Xmp.photoshop.Country", "Norway"},
                               {"Xmp.photoshop.DateCreated", "2021-07-14"}};
    // The values differ from the XMP ones on purpose of telling them apart: a city of Kyoto can
    // only come from here, and Bergen only from XMP.
    const MetadataItems iptc = {{"Iptc.Application2.ObjectName", "Object"},
                                {"Iptc.Application2.Caption", "Caption"},
                                {"Iptc.Application2.City", "Kyoto"},
                                {"Iptc.Application2.CountryName", "Japan"}};
    const Bytes jpeg = encode_jpeg({8, 8, JpegColour::ycc, ramp(8 * 8 * 3)});
    // The colour type 2 is PNG_COLOR_TYPE_RGB, hence three samples a pixel.
    const Bytes png = encode_png({8, 8, 2, 8, false, ramp(8 * 8 * 3)});
    const Bytes webp = encode_webp({8, 8, ramp(8 * 8 * 3), false, false, 75});
    write_file((dir / "exif-xmp-iptc.jpg").string(), with_metadata(jpeg, {exif, xmp, iptc}));
    // IPTC alone, so that its fields are read with no EXIF or XMP beside them.
    write_file((dir / "iptc.jpg").string(), with_metadata(jpeg, {{}, {}, iptc}));
    write_file((dir / "exif-xmp-text.png").string(), with_metadata(png, {exif, xmp, {}}));
    // The same EXIF items as in the file before, but as a chunk of their own holding bare TIFF
    // data.
    write_file((dir / "exif-chunk.png").string(), with_png_chunk(png, "eXIf", exif_tiff(exif)));
    // The two are nested: the XMP packet is added to the file that already carries the EXIF data.
    write_file((dir / "exif-xmp.webp").string(),
               with_webp_xmp(with_webp_exif(webp, exif_tiff(exif)), xmp_packet(xmp)));
    HeifFixture heif;
    heif.width = 16;
    heif.height = 16;
    heif.samples = heif_gradient_samples(16, 16, 3);
    const Bytes tiff = exif_tiff(exif);
    // Here the identifier of 6 bytes goes in front of the TIFF data, unlike in the PNG and WebP
    // seeds above, which are given the TIFF data alone.
    heif.exif = {'E', 'x', 'i', 'f', 0, 0};
    heif.exif.insert(heif.exif.end(), tiff.begin(), tiff.end());
    heif.xmp_packet = xmp_packet(xmp);
    write_file((dir / "exif-xmp.heic").string(), encode_heif(heif));
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    // Each name is both the target's directory and the key to its writer; a new corpus needs an
    // entry here to be written.
    const struct {
        const char* name;
        void (*write)(const fs::path&);
    } targets[] = {{"png", write_png_seeds}, {"jpeg", write_jpeg_seeds}, {"gif", write_gif_seeds}, {"heif", write_heif_seeds}, {"webp", write_webp_seeds}, {"frame", write_frame_seeds}, {"metadata", write_metadata_seeds}};
    for (const auto& target : targets) {
        const fs::path dir = root / target.name;
        // Clears the whole directory, so seeds since renamed or dropped do not linger. Anything
        // else kept there goes too, such as inputs a fuzzer has added, so DIR should not be a
        // working corpus. Other entries in DIR are left alone.
        fs::remove_all(dir);
        // Makes DIR itself as well when it does not exist yet. A failure here or in the line
        // before throws, and ends the program before the remaining targets are written.
        fs::create_directories(dir);
        target.write(dir);
    }
    return 0;
}
