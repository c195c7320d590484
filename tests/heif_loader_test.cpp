#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "loaders/loader.h"
#include "support/capture_stderr.h"
#include "support/files.h"
#include "support/heif_fixtures.h"

namespace {

constexpr int untouched = -7;

struct Load {
    bool ok = false;
    DecodedImage image;
    std::string err;
};

// From memory, or from a file when `path` is given. Out-parameters start as sentinels, so a
// failed load can be seen to leave them alone.
Load load(const Bytes& file, LoadRequest request = {}, const std::string& path = "")
{
    Load result;
    result.image.width = result.image.height = result.image.channels = untouched;
    if (path.empty()) {
        request.path = "picture.heic";
        request.bytes = file;
        request.in_memory = true;
    } else {
        write_file(path, file);
        request.path = path.c_str();
    }
    // The loader hands its lines back and prints nothing itself.
    EXPECT_EQ(capture_stderr([&] { result.ok = load_heif_image_with(request, result.image); }), "");
    result.err = result.image.said;
    return result;
}

Bytes pixels_of(const DecodedImage& image)
{
    const std::size_t size =
        std::size_t(image.width) * std::size_t(image.height) * std::size_t(image.channels);
    return Bytes(image.pixels.get(), image.pixels.get() + size);
}

double to_linear(double v)
{
    v /= 255;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double from_linear(double v)
{
    return 255 * (v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
}

// libheif's own decode, with any alpha composed here onto the background in linear light (as
// PNG's reader composes it): what the loader must give, to within one step of rounding.
Bytes expected_rgb(const HeifReference& reference, Rgb background)
{
    if (reference.channels == 3) {
        return reference.pixels;
    }
    const unsigned char under[3] = {background.r, background.g, background.b};
    Bytes rgb;
    for (std::size_t i = 0; i < reference.pixels.size(); i += 4) {
        const double alpha = reference.pixels[i + 3] / 255.0;
        for (int c = 0; c < 3; ++c) {
            const double mixed = to_linear(reference.pixels[i + std::size_t(c)]) * alpha +
                                 to_linear(under[c]) * (1 - alpha);
            rgb.push_back(static_cast<unsigned char>(std::lround(from_linear(mixed))));
        }
    }
    return rgb;
}

int largest_difference(const Bytes& a, const Bytes& b)
{
    int largest = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        largest = std::max(largest, std::abs(int(a[i]) - int(b[i])));
    }
    return largest;
}

HeifFixture picture(HeifCodec codec, bool alpha, int width = 64, int height = 48)
{
    HeifFixture fixture;
    fixture.codec = codec;
    fixture.alpha = alpha;
    fixture.width = width;
    fixture.height = height;
    fixture.samples = heif_gradient_samples(width, height, alpha ? 4 : 3);
    return fixture;
}

// --- Files that load ---

struct GoodCase {
    std::string name;
    HeifFixture fixture;
    Rgb background;
};

std::vector<GoodCase> good_cases()
{
    HeifFixture deep = picture(HeifCodec::hevc, false);
    deep.bit_depth = 10;
    HeifFixture deep_alpha = picture(HeifCodec::hevc, true);
    deep_alpha.bit_depth = 12;
    HeifFixture clap = picture(HeifCodec::hevc, false, 61, 45);
    clap.crop_with_grid = false;
    // x265 codes whole 64 x 64 blocks: other sizes are cut to size by a 1 x 1 grid (64 x 48
    // and 61 x 45 here) or a clap box. (aom 3.6 cannot encode 10-bit RGB here: 8-bit AVIF.)
    return {
        {"heic", picture(HeifCodec::hevc, false, 64, 64), {}},
        {"heic alpha on black", picture(HeifCodec::hevc, true, 64, 64), {}},
        {"heic grid alpha on a colour", picture(HeifCodec::hevc, true), {20, 220, 90}},
        {"avif", picture(HeifCodec::av1, false), {}},
        {"avif alpha", picture(HeifCodec::av1, true), {255, 255, 255}},
        {"heic 10-bit", deep, {}},
        {"heic 12-bit alpha", deep_alpha, {40, 40, 200}},
        {"heic grid", picture(HeifCodec::hevc, false, 61, 45), {}},
        {"heic clap", clap, {}},
    };
}

TEST(HeifLoader, DecodesAsLibheifDoesFromFileAndMemory)
{
    const std::string dir = scratch_dir("heif-good");
    for (const GoodCase& c : good_cases()) {
        SCOPED_TRACE(c.name);
        const Bytes file = encode_heif(c.fixture);
        const HeifReference reference = decode_heif_reference(file);
        ASSERT_EQ(reference.channels, c.fixture.alpha ? 4 : 3);
        ASSERT_EQ(reference.width, c.fixture.width);
        ASSERT_EQ(reference.height, c.fixture.height);
        const Bytes expected = expected_rgb(reference, c.background);

        LoadRequest request;
        request.background = c.background;
        const Load from_memory = load(file, request);
        const Load from_file = load(file, request, dir + "/picture.heic");
        for (const Load* got : {&from_memory, &from_file}) {
            ASSERT_TRUE(got->ok) << got->err;
            EXPECT_EQ(got->err, "");
            EXPECT_EQ(got->image.width, c.fixture.width);
            EXPECT_EQ(got->image.height, c.fixture.height);
            EXPECT_EQ(got->image.channels, 3);
            EXPECT_EQ(got->image.orientation, 1);
            EXPECT_EQ(got->image.full_width, 0);
            const Bytes pixels = pixels_of(got->image);
            ASSERT_EQ(pixels.size(), expected.size());
            EXPECT_LE(largest_difference(pixels, expected), c.fixture.alpha ? 1 : 0);
        }
    }
}

// A FIFO cannot be read where libheif likes: it is read whole first.
TEST(HeifLoader, AFifoIsReadWhole)
{
    const Bytes file = encode_heif(picture(HeifCodec::hevc, false));
    const std::string fifo = scratch_dir("heif-fifo") + "/picture.heic";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t feeder = feed_fifo(fifo, file);
    LoadRequest request;
    request.path = fifo.c_str();
    DecodedImage image;
    EXPECT_TRUE(load_heif_image_with(request, image));
    EXPECT_TRUE(fifo_fed_whole(feeder, fifo));
    EXPECT_EQ(image.said, "");
    EXPECT_EQ(pixels_of(image), decode_heif_reference(file).pixels);
}

// The composed pixels are the background where the picture is clear and the picture where
// it is opaque, whatever the decode's rounding: checked at the two ends of the alpha ramp.
TEST(HeifLoader, ClearPixelsAreTheBackgroundAndOpaqueOnesThePicture)
{
    HeifFixture fixture = picture(HeifCodec::hevc, true);
    fixture.samples = Bytes{};
    for (int y = 0; y < fixture.height; ++y) {
        for (int x = 0; x < fixture.width; ++x) {
            const unsigned char alpha = x < fixture.width / 2 ? 0 : 255;
            fixture.samples.insert(fixture.samples.end(), {200, 100, 50, alpha});
        }
    }
    LoadRequest request;
    request.background = {20, 220, 90};
    const Load got = load(encode_heif(fixture), request);
    ASSERT_TRUE(got.ok) << got.err;
    const unsigned char* row = got.image.pixels.get() + 10 * 3 * std::size_t(got.image.width);
    EXPECT_EQ(Bytes(row, row + 3), Bytes({20, 220, 90}));
    const unsigned char* right = row + 3 * std::size_t(got.image.width - 1);
    EXPECT_NEAR(right[0], 200, 3);
    EXPECT_NEAR(right[1], 100, 3);
    EXPECT_NEAR(right[2], 50, 3);
}

// --- The file's own turn and mirror ---

// The top-left quadrant is red, the rest grey; after the file's transformation the red
// quadrant lands in one corner, and the sides swap for the quarter turns. The file's Exif
// block names the same turn, as a camera's does; asked for, it is not read.
struct TurnCase {
    int orientation;
    bool red_right;
    bool red_bottom;
    bool sides_swapped;
};

TEST(HeifLoader, TheFilesTransformationIsAppliedOnceWhateverExifIsAsked)
{
    constexpr int width = 64, height = 48;
    const TurnCase cases[] = {
        {1, false, false, false}, {2, true, false, false}, {3, true, true, false},
        {4, false, true, false},  {5, false, false, true}, {6, true, false, true},
        {7, true, true, true},    {8, false, true, true},
    };
    for (const TurnCase& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation));
        HeifFixture fixture;
        fixture.width = width;
        fixture.height = height;
        fixture.orientation = c.orientation;
        fixture.exif_orientation = c.orientation;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const bool red = x < width / 2 && y < height / 2;
                fixture.samples.insert(fixture.samples.end(),
                                       {static_cast<unsigned char>(red ? 230 : 128),
                                        static_cast<unsigned char>(red ? 20 : 128),
                                        static_cast<unsigned char>(red ? 20 : 128)});
            }
        }
        LoadRequest request;
        request.read_orientation = true;
        const Load got = load(encode_heif(fixture), request);
        ASSERT_TRUE(got.ok) << got.err;
        EXPECT_EQ(got.image.orientation, 1);
        const int shown_width = c.sides_swapped ? height : width;
        const int shown_height = c.sides_swapped ? width : height;
        ASSERT_EQ(got.image.width, shown_width);
        ASSERT_EQ(got.image.height, shown_height);
        // The centre of each quadrant.
        for (const bool right : {false, true}) {
            for (const bool bottom : {false, true}) {
                const int x = right ? shown_width * 3 / 4 : shown_width / 4;
                const int y = bottom ? shown_height * 3 / 4 : shown_height / 4;
                const unsigned char* p =
                    got.image.pixels.get() + (std::size_t(y) * std::size_t(shown_width) + x) * 3;
                const bool red = p[0] > 180 && p[1] < 70;
                EXPECT_EQ(red, right == c.red_right && bottom == c.red_bottom)
                    << "right " << right << " bottom " << bottom;
            }
        }
    }
}

// --- The embedded thumbnail ---

struct ThumbnailCase {
    std::string name;
    int box_width;
    int box_height;
    bool thumbnail_used;
};

// The 64 x 48 picture carries a 32 x 24 thumbnail. The request's rule (here, twice a box) is
// asked about the thumbnail with the picture's own size; only a thumbnail it takes is used.
TEST(HeifLoader, ThumbnailOnlyWhenTheRequestTakesItsSize)
{
    HeifFixture fixture = picture(HeifCodec::hevc, false);
    fixture.thumbnail = 32;
    const Bytes file = encode_heif(fixture);
    const HeifReference full = decode_heif_reference(file);
    const HeifReference thumbnail = decode_heif_reference(file, 0);
    ASSERT_EQ(thumbnail.width, 32);
    ASSERT_EQ(thumbnail.height, 24);

    const ThumbnailCase cases[] = {
        {"exactly twice the box", 16, 12, true},
        {"a pixel short across", 17, 12, false},
        {"a pixel short down", 16, 13, false},
    };
    for (const ThumbnailCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<int>> asked;
        LoadRequest request;
        request.size_is_enough = [&](int w, int h, int fw, int fh, int orientation) {
            asked.push_back({w, h, fw, fh, orientation});
            return w >= 2 * c.box_width && h >= 2 * c.box_height;
        };
        const Load got = load(file, request);
        ASSERT_TRUE(got.ok) << got.err;
        EXPECT_EQ(asked, (std::vector<std::vector<int>>{{32, 24, 64, 48, 1}}));
        const HeifReference& expected = c.thumbnail_used ? thumbnail : full;
        EXPECT_EQ(got.image.width, expected.width);
        EXPECT_EQ(got.image.height, expected.height);
        EXPECT_EQ(got.image.full_width, c.thumbnail_used ? 64 : 0);
        EXPECT_EQ(got.image.full_height, c.thumbnail_used ? 48 : 0);
        EXPECT_EQ(pixels_of(got.image), expected.pixels);
    }
}

// --- Files that fail ---

void expect_one_line_failure(const Load& got)
{
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.err.rfind("heifdecode: error: ", 0), 0u) << got.err;
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
    EXPECT_EQ(got.err.back(), '\n');
    EXPECT_EQ(got.image.pixels, nullptr);
    EXPECT_EQ(got.image.width, untouched);
    EXPECT_EQ(got.image.height, untouched);
    EXPECT_EQ(got.image.channels, untouched);
}

// The offset of the first box of this type, or npos.
std::size_t box_offset(const Bytes& file, const char* type)
{
    for (std::size_t at = 4; at + 4 <= file.size(); ++at) {
        if (std::equal(type, type + 4, file.begin() + std::ptrdiff_t(at))) {
            return at - 4;
        }
    }
    return std::string::npos;
}

// The file with its ispe box claiming another size; the coded picture stays as it was.
Bytes with_declared_size(Bytes file, std::uint32_t width, std::uint32_t height)
{
    const std::size_t at = box_offset(file, "ispe");
    if (at == std::string::npos) {
        throw std::runtime_error("no ispe box");
    }
    for (int i = 0; i < 4; ++i) {
        file[at + 12 + std::size_t(i)] = static_cast<unsigned char>(width >> (24 - 8 * i));
        file[at + 16 + std::size_t(i)] = static_cast<unsigned char>(height >> (24 - 8 * i));
    }
    return file;
}

Bytes cut(const Bytes& file, std::size_t size)
{
    return Bytes(file.begin(), file.begin() + std::ptrdiff_t(size));
}

Bytes with_bytes_at(Bytes file, std::size_t at, const Bytes& bytes)
{
    std::copy(bytes.begin(), bytes.end(), file.begin() + std::ptrdiff_t(at));
    return file;
}

TEST(HeifLoader, BadFilesGiveOneLineAndLeaveTheImageAlone)
{
    // One image item, no grid: its ispe box is the picture's.
    const Bytes heic = encode_heif(picture(HeifCodec::hevc, false, 64, 64));
    const Bytes avif = encode_heif(picture(HeifCodec::av1, true));
    const std::size_t meta = box_offset(heic, "meta");
    const struct {
        std::string name;
        Bytes file;
    } cases[] = {
        {"empty", {}},
        {"noise", noise_bytes(2000, 7)},
        {"ftyp only", cut(heic, box_offset(heic, "meta"))},
        {"cut in the meta box", cut(heic, meta + 40)},
        {"heic cut in its coded data", cut(heic, heic.size() - 100)},
        {"avif cut in its coded data", cut(avif, avif.size() - 100)},
        {"no meta box", with_bytes_at(heic, meta + 4, {'x', 'x', 'x', 'x'})},
        {"no primary item", with_bytes_at(heic, box_offset(heic, "pitm") + 4, {'x', 'x', 'x', 'x'})},
        {"declares 16385 x 16384", with_declared_size(heic, 16385, 16384)},
        {"declares 16384 x 16385", with_declared_size(heic, 16384, 16385)},
        {"declares 70000 x 2", with_declared_size(heic, 70000, 2)},
        {"declares 0 x 0", with_declared_size(heic, 0, 0)},
    };
    const std::string dir = scratch_dir("heif-bad");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Load from_memory = load(c.file);
        const Load from_file = load(c.file, {}, dir + "/bad.heic");
        expect_one_line_failure(from_memory);
        expect_one_line_failure(from_file);
        EXPECT_EQ(from_file.err, from_memory.err);
    }

    const std::string missing = dir + "/none.heic";
    LoadRequest request;
    request.path = missing.c_str();
    Load got;
    got.image.width = got.image.height = got.image.channels = untouched;
    got.ok = load_heif_image_with(request, got.image);
    got.err = got.image.said;
    expect_one_line_failure(got);
}

}  // namespace
