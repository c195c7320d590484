// --icc end to end: colour patches stored in other colour spaces, shown on the virtual panel, and
// checked against sRGB values worked out here from the primaries (the matrices and curves of
// the colour space, not littleCMS). littleCMS only writes the fixtures' profiles.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <cmath>
#include <string>
#include <vector>

#include <lcms2.h>
#include <png.h>
#include <zlib.h>

#include "frame/picture.h"
#include "support/heif_fixtures.h"
#include "support/jpeg_fixtures.h"
#include "support/webp_fixtures.h"
#include "support/panel_run.h"
#include "support/png_fixtures.h"

namespace {

using Vector = std::array<double, 3>;
using Matrix = std::array<Vector, 3>;

constexpr TransferCurve srgb_transfer{2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
constexpr Primaries srgb_primaries{
    {0.3127, 0.3290}, {0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, srgb_transfer};
constexpr Primaries display_p3{
    {0.3127, 0.3290}, {0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, srgb_transfer};

Vector times(const Matrix& m, const Vector& v)
{
    Vector out{};
    for (int i = 0; i < 3; ++i) {
        out[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
    }
    return out;
}

Matrix inverse(const Matrix& m)
{
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Matrix out{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
            out[i][j] = (m[a][c] * m[b][d] - m[a][d] * m[b][c]) / det;
        }
    }
    return out;
}

Vector xyz_of(const double xy[2])
{
    return {xy[0] / xy[1], 1.0, (1 - xy[0] - xy[1]) / xy[1]};
}

// Linear RGB to XYZ: the primaries' XYZ as columns, scaled so that RGB 1, 1, 1 is the white.
Matrix rgb_to_xyz(const Primaries& p)
{
    const Vector r = xyz_of(p.red), g = xyz_of(p.green), b = xyz_of(p.blue);
    const Matrix columns{{{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}}};
    const Vector s = times(inverse(columns), xyz_of(p.white));
    Matrix m{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            m[i][j] = columns[i][j] * s[j];
        }
    }
    return m;
}

double to_light(const TransferCurve& t, double v)
{
    return v >= t.d ? std::pow(t.a * v + t.b, t.g) : t.c * v;
}

unsigned char to_srgb_byte(double light)
{
    light = std::clamp(light, 0.0, 1.0);
    const double v = light <= 0.0031308 ? 12.92 * light : 1.055 * std::pow(light, 1 / 2.4) - 0.055;
    return static_cast<unsigned char>(std::lround(v * 255));
}

// What a colour stored in `space` is in sRGB. Both whites are D65, so no adaptation.
Rgb in_srgb(const Primaries& space, Rgb stored)
{
    const Vector light{to_light(space.transfer, stored.r / 255.0),
                       to_light(space.transfer, stored.g / 255.0),
                       to_light(space.transfer, stored.b / 255.0)};
    const Vector out =
        times(inverse(rgb_to_xyz(srgb_primaries)), times(rgb_to_xyz(space), light));
    return {to_srgb_byte(out[0]), to_srgb_byte(out[1]), to_srgb_byte(out[2])};
}

struct ProfileCloser {
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

Bytes saved(const Profile& profile)
{
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile.get(), nullptr, &size);
    Bytes bytes(size);
    cmsSaveProfileToMem(profile.get(), bytes.data(), &size);
    return bytes;
}

Bytes rgb_profile(const Primaries& p)
{
    const cmsCIExyY white{p.white[0], p.white[1], 1};
    const cmsCIExyYTRIPLE primaries{
        {p.red[0], p.red[1], 1}, {p.green[0], p.green[1], 1}, {p.blue[0], p.blue[1], 1}};
    const TransferCurve& t = p.transfer;
    const cmsFloat64Number parameters[] = {t.g, t.a, t.b, t.c, t.d};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, parameters);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    const Profile profile(cmsCreateRGBProfile(&white, &primaries, curves));
    cmsFreeToneCurve(curve);
    return saved(profile);
}

// Five patches side by side, 48 x 320 each: a red, a green, a blue, a grey and a skin tone, as
// stored in the file.
const Rgb patches[5] = {{200, 40, 40}, {50, 180, 70}, {40, 60, 190}, {128, 128, 128},
                        {224, 172, 140}};
constexpr int patch_width = 48;

Bytes patch_samples(int channels, const std::function<void(int, unsigned char*)>& fill)
{
    Bytes samples(std::size_t(panel_width) * panel_height * channels);
    for (int y = 0; y < panel_height; ++y) {
        for (int x = 0; x < panel_width; ++x) {
            fill(x / patch_width, &samples[(std::size_t(y) * panel_width + x) * channels]);
        }
    }
    return samples;
}

Bytes rgb_patches()
{
    return patch_samples(3, [](int i, unsigned char* p) {
        p[0] = patches[i].r;
        p[1] = patches[i].g;
        p[2] = patches[i].b;
    });
}

// The colour of each patch's middle on the panel.
std::vector<Rgb> shown_patches(const PanelRun& run)
{
    const Bytes frame = frame_from_writes(run.writes());
    std::vector<Rgb> shown;
    for (int i = 0; i < 5; ++i) {
        shown.push_back(shown_on_panel(frame, i * patch_width + patch_width / 2, panel_height / 2));
    }
    return shown;
}

// The panel shows each channel's top bits: within one step of them.
void expect_shown_as(const std::vector<Rgb>& shown, const std::vector<Rgb>& wanted)
{
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const Rgb s = shown[i], w = wanted[i];
        EXPECT_LE(std::abs(s.r / 8 - w.r / 8), 1) << i << ": " << int(s.r) << " for " << int(w.r);
        EXPECT_LE(std::abs(s.g / 4 - w.g / 4), 1) << i << ": " << int(s.g) << " for " << int(w.g);
        EXPECT_LE(std::abs(s.b / 8 - w.b / 8), 1) << i << ": " << int(s.b) << " for " << int(w.b);
    }
}

// An Exif segment whose interoperability index is `index`, reached as cameras write it: IFD 0
// points to the Exif IFD, which points to the interoperability IFD.
Bytes exif_interoperability_segment(const char (&index)[4])
{
    const Bytes tiff = {
        'M', 'M', 0, 42, 0, 0, 0, 8,
        0, 1, 0x87, 0x69, 0, 4, 0, 0, 0, 1, 0, 0, 0, 26, 0, 0, 0, 0,   // IFD 0 at 8
        0, 1, 0xA0, 0x05, 0, 4, 0, 0, 0, 1, 0, 0, 0, 44, 0, 0, 0, 0,   // Exif IFD at 26
        0, 1, 0, 1, 0, 2, 0, 0, 0, 4, static_cast<unsigned char>(index[0]),
        static_cast<unsigned char>(index[1]), static_cast<unsigned char>(index[2]), 0,
        0, 0, 0, 0,                                                     // interoperability at 44
    };
    const std::size_t length = 2 + 6 + tiff.size();
    Bytes segment(2 + length);
    const unsigned char head[] = {0xFF, 0xE1, static_cast<unsigned char>(length >> 8),
                                  static_cast<unsigned char>(length & 0xFF), 'E', 'x', 'i', 'f',
                                  0, 0};
    std::copy(std::begin(head), std::end(head), segment.begin());
    std::copy(tiff.begin(), tiff.end(), segment.begin() + sizeof head);
    return segment;
}

// A CMYK profile (inks 0 to 1, no ink at 0) whose colours are sRGB's with each channel's light
// (1 - ink) (1 - black): cyan takes red's light, magenta green's, yellow blue's. Its table is
// sampled through littleCMS's own sRGB and Lab.
Bytes cmyk_profile()
{
    const Profile profile(cmsCreateProfilePlaceholder(nullptr));
    cmsSetProfileVersion(profile.get(), 2.1);
    cmsSetDeviceClass(profile.get(), cmsSigOutputClass);
    cmsSetColorSpace(profile.get(), cmsSigCmykData);
    cmsSetPCS(profile.get(), cmsSigLabData);
    cmsWriteTag(profile.get(), cmsSigMediaWhitePointTag, cmsD50_XYZ());

    const Profile srgb(cmsCreate_sRGBProfile());
    const Profile lab(cmsCreateLab2Profile(nullptr));
    const cmsHTRANSFORM to_lab = cmsCreateTransform(srgb.get(), TYPE_RGB_DBL, lab.get(),
                                                    TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 4, 3);
    cmsStage* table = cmsStageAllocCLut16bit(nullptr, 17, 4, 3, nullptr);
    cmsStageSampleCLut16bit(
        table,
        [](const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) -> cmsInt32Number {
            const double black = 1 - in[3] / 65535.0;
            double rgb[3];
            for (int c = 0; c < 3; ++c) {
                const double light = (1 - in[c] / 65535.0) * black;
                rgb[c] = light <= 0.0031308 ? 12.92 * light : 1.055 * std::pow(light, 1 / 2.4) - 0.055;
            }
            cmsCIELab lab_value;
            cmsDoTransform(cargo, rgb, &lab_value, 1);
            cmsFloat2LabEncodedV2(out, &lab_value);
            return TRUE;
        },
        to_lab, 0);
    cmsPipelineInsertStage(pipeline, cmsAT_BEGIN, table);
    cmsWriteTag(profile.get(), cmsSigAToB0Tag, pipeline);
    cmsPipelineFree(pipeline);
    cmsDeleteTransform(to_lab);
    return saved(profile);
}

// A grey profile: D50, a pure power of 2.2.
Bytes grey_profile()
{
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    const Profile profile(cmsCreateGrayProfile(cmsD50_xyY(), curve));
    cmsFreeToneCurve(curve);
    return saved(profile);
}

void put_big_endian_32(unsigned char* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
    }
}

// The PNG with an iCCP chunk holding `profile` right after IHDR, written here: libpng's writer
// refuses a profile whose colour space does not fit the file's colour type.
Bytes with_png_iccp(const Bytes& png, const Bytes& profile)
{
    uLongf packed_size = compressBound(static_cast<uLong>(profile.size()));
    Bytes packed(packed_size);
    compress(packed.data(), &packed_size, profile.data(), static_cast<uLong>(profile.size()));
    packed.resize(packed_size);
    Bytes chunk(8);
    const char head[] = "iCCPprofile";
    chunk.insert(chunk.end(), head + 4, head + sizeof head);  // the name and its 0
    chunk.push_back(0);                                       // zlib
    chunk.insert(chunk.end(), packed.begin(), packed.end());
    put_big_endian_32(chunk.data(), static_cast<std::uint32_t>(chunk.size() - 8));
    std::copy(head, head + 4, chunk.begin() + 4);
    const uLong crc = crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
    chunk.resize(chunk.size() + 4);
    put_big_endian_32(chunk.data() + chunk.size() - 4, static_cast<std::uint32_t>(crc));
    constexpr std::size_t after_ihdr = 8 + 8 + 13 + 4;
    Bytes file(png.begin(), png.begin() + after_ihdr);
    file.insert(file.end(), chunk.begin(), chunk.end());
    file.insert(file.end(), png.begin() + after_ihdr, png.end());
    return file;
}

// The WebP with an ICCP chunk that holds nothing, which libwebpmux will not write.
Bytes with_empty_webp_iccp(const Bytes& webp)
{
    Bytes file = with_webp_iccp(webp, {1, 2});  // a chunk of two bytes, cut to none
    const char iccp[] = "ICCP";
    const auto chunk = std::search(file.begin(), file.end(), iccp, iccp + 4);
    if (chunk == file.end()) {
        return {};
    }
    std::fill(chunk + 4, chunk + 8, 0);
    file.erase(chunk + 8, chunk + 10);
    const std::uint32_t riff = static_cast<std::uint32_t>(file.size() - 8);
    for (int i = 0; i < 4; ++i) {
        file[4 + i] = static_cast<unsigned char>(riff >> (8 * i));
    }
    return file;
}

// An APP2 segment as an ICC profile's part `number` of `count`, holding `data`.
Bytes icc_segment(int number, int count, const Bytes& data)
{
    const std::size_t length = 2 + 14 + data.size();
    Bytes segment = {0xFF, 0xE2, static_cast<unsigned char>(length >> 8),
                     static_cast<unsigned char>(length & 0xFF)};
    const char name[] = "ICC_PROFILE";
    segment.insert(segment.end(), name, name + sizeof name);
    segment.push_back(static_cast<unsigned char>(number));
    segment.push_back(static_cast<unsigned char>(count));
    segment.insert(segment.end(), data.begin(), data.end());
    return segment;
}

// A HEIF whose colr box is nclx with these codes, written over the codes libheif accepts.
Bytes heif_with_nclx(int primaries, int transfer)
{
    HeifFixture f;
    f.width = 64;
    f.height = 64;
    f.samples = heif_gradient_samples(64, 64, 3);
    f.nclx_primaries = 12;
    f.nclx_transfer = 13;
    Bytes file = encode_heif(f);
    const char colr[] = "colrnclx";
    const auto box = std::search(file.begin(), file.end(), colr, colr + 8);
    if (box == file.end()) {
        return {};
    }
    box[8] = static_cast<unsigned char>(primaries >> 8);
    box[9] = static_cast<unsigned char>(primaries & 0xFF);
    box[10] = static_cast<unsigned char>(transfer >> 8);
    box[11] = static_cast<unsigned char>(transfer & 0xFF);
    return file;
}

}  // namespace

// Each way a file says its RGB numbers are not sRGB's: with --icc the panel shows the colours
// they stand for, without it the numbers as they are.
TEST(ColourProfile, PatchesShowTheColoursTheirProfileMeans)
{
    const std::string dir = scratch_dir("colour-patches");
    const Primaries adobe_rgb = adobe_rgb_primaries;
    Primaries p3_png = display_p3;  // libpng hands over its own sRGB, a power of 2.2
    p3_png.transfer = {2.2};
    struct Case {
        std::string name;
        Bytes file;
        Primaries space;
    };
    const auto jpeg = [](Bytes profile) {
        JpegFixture f{panel_width, panel_height, JpegColour::ycc, rgb_patches(), 95};
        f.icc_profile = std::move(profile);
        return encode_jpeg(f);
    };
    const auto png = [](Bytes profile, std::vector<double> chrm) {
        PngFixture f{panel_width, panel_height, PNG_COLOR_TYPE_RGB, 8, false, rgb_patches()};
        f.icc_profile = std::move(profile);
        f.gamma = chrm.empty() ? 0 : 1 / 2.2;
        f.chrm = std::move(chrm);
        return encode_png(f);
    };
    const Case cases[] = {
        {"adobe-rgb.jpg", jpeg(rgb_profile(adobe_rgb)), adobe_rgb},
        {"display-p3.jpg", jpeg(rgb_profile(display_p3)), display_p3},
        {"adobe-rgb.png", png(rgb_profile(adobe_rgb), {}), adobe_rgb},
        {"display-p3.png", png(rgb_profile(display_p3), {}), display_p3},
        // no profile: the Exif interoperability index R03, or PNG's cHRM and gAMA
        {"r03.jpg", with_segment(jpeg({}), exif_interoperability_segment("R03")), adobe_rgb},
        {"chrm.png",
         png({}, {0.3127, 0.3290, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060}), p3_png},
    };
    std::vector<Rgb> stored(std::begin(patches), std::end(patches));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        write_file(path, c.file);
        std::vector<Rgb> wanted;
        for (const Rgb patch : patches) {
            wanted.push_back(in_srgb(c.space, patch));
        }
        const PanelRun converted = run_on_panel({"--icc", path});
        EXPECT_EQ(converted.status, 0);
        EXPECT_EQ(converted.err, "");
        expect_shown_as(shown_patches(converted), wanted);

        const PanelRun as_numbers = run_on_panel({"--fit", "stretch", path});
        EXPECT_EQ(as_numbers.status, 0);
        expect_shown_as(shown_patches(as_numbers), stored);
    }
    // The yardstick tells the spaces apart: Adobe RGB's red is far redder than sRGB's.
    EXPECT_GT(in_srgb(adobe_rgb, patches[0]).r, patches[0].r + 20);
    EXPECT_LT(in_srgb(display_p3, patches[1]).r, patches[1].r - 20);
}

// A CMYK JPEG with its profile goes through the profile instead of the plain CMYK rule.
TEST(ColourProfile, CmykGoesThroughItsProfile)
{
    struct Ink {
        double c, m, y, k;
    };
    const Ink inks[5] = {{0.5, 0, 0, 0}, {0, 0.5, 1, 0}, {1, 0.25, 0, 0}, {0, 0, 0, 0.5},
                         {0, 0.25, 0.4, 0.1}};
    // Adobe's CMYK JPEGs store 255 for no ink.
    const auto stored = [](double ink) { return static_cast<unsigned char>(std::lround(255 * (1 - ink))); };
    JpegFixture f{panel_width, panel_height, JpegColour::cmyk,
                  patch_samples(4, [&](int i, unsigned char* p) {
                      p[0] = stored(inks[i].c);
                      p[1] = stored(inks[i].m);
                      p[2] = stored(inks[i].y);
                      p[3] = stored(inks[i].k);
                  }),
                  95};
    f.icc_profile = cmyk_profile();
    const std::string path = scratch_dir("colour-cmyk") + "/cmyk.jpg";
    write_file(path, encode_jpeg(f));

    std::vector<Rgb> wanted, plain;
    for (const Ink& ink : inks) {
        const auto light = [&](double v) { return (1 - v) * (1 - ink.k); };
        wanted.push_back({to_srgb_byte(light(ink.c)), to_srgb_byte(light(ink.m)),
                          to_srgb_byte(light(ink.y))});
        const auto rule = [&](double v) {
            return cmyk_channel(stored(v), stored(ink.k));
        };
        plain.push_back({rule(ink.c), rule(ink.m), rule(ink.y)});
    }
    const PanelRun converted = run_on_panel({"--icc", path});
    EXPECT_EQ(converted.status, 0);
    EXPECT_EQ(converted.err, "");
    expect_shown_as(shown_patches(converted), wanted);
    const PanelRun as_numbers = run_on_panel({"--fit", "stretch", path});
    expect_shown_as(shown_patches(as_numbers), plain);
    EXPECT_GT(wanted[0].r, plain[0].r + 40);  // half the ink is far more than half the light
}

// A profile that cannot be used, or does not fit the pixels, is said in one line of ours, naming
// the file and why; the picture shows as its numbers are, and the run ends as a good one does.
TEST(ColourProfile, AProfileThatCannotBeUsedIsSaidAndTheNumbersShown)
{
    const std::string dir = scratch_dir("colour-broken");
    const auto jpeg = [](Bytes profile) {
        JpegFixture f{panel_width, panel_height, JpegColour::ycc, rgb_patches(), 95};
        f.icc_profile = std::move(profile);
        return encode_jpeg(f);
    };
    Bytes truncated = rgb_profile(adobe_rgb_primaries);
    truncated.resize(truncated.size() / 2);
    struct Case {
        std::string name;
        Bytes file;
        std::string reason;  // empty: littleCMS's own, whatever it is
    };
    // A PNG whose iCCP chunk holds a zlib stream cut short, its CRC made right again.
    PngFixture profiled{panel_width, panel_height, PNG_COLOR_TYPE_RGB, 8, false, rgb_patches()};
    profiled.icc_profile = rgb_profile(adobe_rgb_primaries);
    Bytes broken_png = encode_png(profiled);
    const auto iccp = std::search(broken_png.begin(), broken_png.end(), std::begin("iCCP"),
                                  std::end("iCCP") - 1);
    ASSERT_NE(iccp, broken_png.end());
    const std::size_t length = std::size_t(iccp[-2]) << 8 | iccp[-1];
    // the zlib stream zeroed from its third byte on
    std::fill(iccp + 4 + 12, iccp + 4 + std::ptrdiff_t(length), 0);
    const uLong crc = crc32(0, &*iccp, static_cast<uInt>(4 + length));
    for (int i = 0; i < 4; ++i) {
        iccp[std::ptrdiff_t(4 + length) + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
    }
    const Bytes rgb_png =
        encode_png({panel_width, panel_height, PNG_COLOR_TYPE_RGB, 8, false, rgb_patches()});
    const Bytes rgb_webp = encode_webp({panel_width, panel_height, rgb_patches(), false, true});
    HeifFixture grey_heif;
    grey_heif.width = 64;
    grey_heif.height = 64;
    grey_heif.samples = heif_gradient_samples(64, 64, 3);
    grey_heif.icc_profile = grey_profile();
    JpegFixture grey_jpeg{panel_width, panel_height, JpegColour::grey,
                          Bytes(std::size_t(panel_width) * panel_height, 90), 95};
    grey_jpeg.icc_profile = rgb_profile(adobe_rgb_primaries);
    const Bytes profile = rgb_profile(adobe_rgb_primaries);
    const Bytes half(profile.begin(), profile.begin() + std::ptrdiff_t(profile.size() / 2));
    const std::string refused = "an nclx colr box that libheif refuses (Invalid input: ";
    const std::string primaries = refused + "Unknown NCLX color primaries)";
    const std::string transfer = refused + "Unknown NCLX transfer characteristics)";
    const std::string grey_on_rgb = "a profile for grey pictures, not RGB ones";
    const Case cases[] = {
        {"noise.jpg", jpeg(noise_bytes(300, 7)), ""},
        {"truncated.jpg", jpeg(truncated), ""},
        {"cmyk-profile.jpg", jpeg(cmyk_profile()), "a profile for CMYK pictures, not RGB ones"},
        // A profile must fit the pixels: used on them, a grey one takes only the red channel.
        {"grey-profile.jpg", jpeg(grey_profile()), grey_on_rgb},
        {"grey-profile.png", with_png_iccp(rgb_png, grey_profile()), grey_on_rgb},
        {"grey-profile.webp", with_webp_iccp(rgb_webp, grey_profile()), grey_on_rgb},
        {"grey-profile.heic", encode_heif(grey_heif), grey_on_rgb},
        {"rgb-profile-grey.jpg", encode_jpeg(grey_jpeg), "a profile for RGB pictures, not grey ones"},
        // Our line alone, never libjpeg's "Corrupt JPEG data: bad ICC marker" too.
        {"icc-parts-numbered-twice.jpg",
         with_segment(with_segment(jpeg({}), icc_segment(1, 2, half)), icc_segment(1, 2, half)),
         "APP2 segments that do not join into one profile"},
        {"empty-icc-segment.jpg", with_segment(jpeg({}), icc_segment(1, 1, {})),
         "ICC_PROFILE APP2 segments that hold no profile"},
        {"empty-iccp.webp", with_empty_webp_iccp(rgb_webp), "an empty ICCP chunk"},
        // Reserved codes: libheif puts "unspecified" in their place.
        {"nclx-primaries-0.heic", heif_with_nclx(0, 13), primaries},
        {"nclx-primaries-3.heic", heif_with_nclx(3, 13), primaries},
        {"nclx-primaries-23.heic", heif_with_nclx(23, 13), primaries},
        {"nclx-primaries-255.heic", heif_with_nclx(255, 13), primaries},
        {"nclx-transfer-0.heic", heif_with_nclx(12, 0), transfer},
        {"nclx-transfer-3.heic", heif_with_nclx(12, 3), transfer},
        {"nclx-transfer-255.heic", heif_with_nclx(12, 255), transfer},
        {"too-large.jpg", jpeg(noise_bytes(max_colour_profile_bytes + 1, 9)),
         "APP2 segments holding more than the 4 MiB a profile may have"},
        {"broken-iccp.png", broken_png, "the iCCP chunk holds no profile of at most 4 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        write_file(path, c.file);
        const PanelRun run = run_on_panel({"--icc", path});
        EXPECT_EQ(run.status, 0);
        const std::string start = "panelshow: " + path + ": colour profile not used: ";
        EXPECT_EQ(run.err.rfind(start, 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_GT(run.err.size(), start.size() + 1) << "no reason";
        if (!c.reason.empty()) {
            EXPECT_EQ(run.err, start + c.reason + "\n");
        }
        const PanelRun as_numbers = run_on_panel({"--fit", "stretch", path});
        EXPECT_EQ(frame_from_writes(run.writes()), frame_from_writes(as_numbers.writes()));
    }
}

// A grey profile fits grey pixels, which a grey PNG hands over as RGB: used, nothing said.
TEST(ColourProfile, AGreyProfileFitsGreyPictures)
{
    const std::string dir = scratch_dir("colour-grey");
    const Bytes grey_samples(std::size_t(panel_width) * panel_height, 60);
    PngFixture png{panel_width, panel_height, PNG_COLOR_TYPE_GRAY, 8, false, grey_samples};
    png.icc_profile = grey_profile();
    JpegFixture jpeg{panel_width, panel_height, JpegColour::grey, grey_samples, 95};
    jpeg.icc_profile = grey_profile();
    for (const auto& [name, file] : {std::pair{"grey.png", encode_png(png)},
                                     std::pair{"grey.jpg", encode_jpeg(jpeg)}}) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        write_file(path, file);
        const PanelRun run = run_on_panel({"--icc", path});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
    }
}

// HEIF names its colours in a colr box: nclx codes (Display P3 here, as phones write it) or an
// ICC profile; BT.709 with the sRGB transfer is the panel's own and needs nothing.
TEST(ColourProfile, HeifColourBoxes)
{
    struct Case {
        const char* name;
        int primaries, transfer;  // nclx codes; 0: none
        Bytes profile;
        std::optional<Primaries> space;  // none: nothing to convert
    };
    const Case cases[] = {
        {"nclx Display P3", 12, 13, {}, display_p3},
        {"nclx BT.709, sRGB", 1, 13, {}, std::nullopt},
        {"ICC Adobe RGB", 0, 0, rgb_profile(adobe_rgb_primaries), adobe_rgb_primaries},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeifFixture f;
        f.width = panel_width;
        f.height = panel_height;
        f.samples = rgb_patches();
        f.quality = 95;
        f.nclx_primaries = c.primaries;
        f.nclx_transfer = c.transfer;
        f.icc_profile = c.profile;
        const Bytes file = encode_heif(f);
        PictureSettings icc;
        icc.icc = true;
        LoadRequest request;
        request.path = "colour.heic";
        request.bytes = file;
        request.in_memory = true;
        ask_loader_for(icc, request);
        DecodedImage image;
        ASSERT_TRUE(load_heif_image_with(request, image));
        EXPECT_EQ(image.colour.empty(), !c.space);
        const PanelFrame frame = make_panel_frame(image, icc, "colour.heic");
        std::vector<Rgb> shown, wanted;
        for (int i = 0; i < 5; ++i) {
            shown.push_back(shown_on_panel(frame, i * patch_width + patch_width / 2,
                                           panel_height / 2));
            wanted.push_back(c.space ? in_srgb(*c.space, patches[i]) : patches[i]);
        }
        expect_shown_as(shown, wanted);
    }
}

// A WebP names its colours in an ICCP chunk.
TEST(ColourProfile, WebpIccpChunk)
{
    const Bytes file = with_webp_iccp(
        encode_webp({panel_width, panel_height, rgb_patches(), false, true}),
        rgb_profile(display_p3));
    PictureSettings icc;
    icc.icc = true;
    LoadRequest request;
    request.path = "colour.webp";
    request.bytes = file;
    request.in_memory = true;
    ask_loader_for(icc, request);
    DecodedImage image;
    ASSERT_TRUE(load_webp_image_with(request, image));
    ASSERT_FALSE(image.colour.icc.empty());
    const PanelFrame frame = make_panel_frame(image, icc, "colour.webp");
    std::vector<Rgb> shown, wanted;
    for (int i = 0; i < 5; ++i) {
        shown.push_back(
            shown_on_panel(frame, i * patch_width + patch_width / 2, panel_height / 2));
        wanted.push_back(in_srgb(display_p3, patches[i]));
    }
    expect_shown_as(shown, wanted);
}
