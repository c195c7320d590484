// The GIF loader on files our fixture writer makes through giflib: what frame 0 looks like,
// then every message the loader prints, from cut or patched copies of one file.

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "loaders/gif_loader.h"
#include "loaders/loader.h"
#include "support/capture_stderr.h"
#include "support/files.h"
#include "support/gif_fixtures.h"
#include "support/panel_run.h"

namespace {

// Pictures and palettes are written with one letter a colour.
const std::map<char, std::array<unsigned char, 3>> colours = {
    {'K', {0, 0, 0}},     {'R', {255, 0, 0}},   {'G', {0, 255, 0}},   {'B', {0, 0, 255}},
    {'W', {255, 255, 255}}, {'C', {0, 255, 255}}, {'M', {255, 0, 255}}, {'Y', {255, 255, 0}},
    {'O', {255, 128, 0}},
};

// Three bytes go in for each letter, so "RG" becomes 255, 0, 0, 0, 255, 0. A letter missing from
// the map makes at() throw, so a typing slip in a test picture ends that test instead of passing
// as some colour.
Bytes rgb(const std::string& letters)
{
    Bytes bytes;
    for (const char letter : letters) {
        const auto& colour = colours.at(letter);
        bytes.insert(bytes.end(), colour.begin(), colour.end());
    }
    return bytes;
}

// The rows are joined top to bottom without padding, the layout the loader's RGB pixels are
// compared in. Row lengths are not checked here; a row of the wrong length shows up as a mismatch
// in the comparison.
Bytes picture(const std::vector<std::string>& rows)
{
    std::string all;
    for (const auto& row : rows) {
        all += row;
    }
    return rgb(all);
}

// Colour indices written as digits, rows run together.
Bytes indices(const std::string& digits)
{
    Bytes bytes;
    for (const char digit : digits) {
        // '3' becomes 3. One character is one index, so this notation stops at 9; tests that need
        // larger indices push them into the frame themselves.
        bytes.push_back(static_cast<unsigned char>(digit - '0'));
    }
    return bytes;
}

// Gives a plain frame; with_local, with_transparent and interlaced add to it. The digits should
// come to width times height. Tests that generate their pixels, or supply raw LZW codes, pass ""
// and fill the frame in afterwards.
GifFrame frame(int left, int top, int width, int height, const std::string& digits)
{
    GifFrame f;
    f.left = left;
    f.top = top;
    f.width = width;
    f.height = height;
    f.indices = indices(digits);
    return f;
}

// What one load gave back. A filled err does not mean ok is false: a damaged frame 0 gives both a
// message and a picture. On failure pixels stays empty.
struct Loaded {
    bool ok = false;
    int width = 0;
    int height = 0;
    int channels = 0;
    Bytes pixels;
    std::string err;
};

// Runs the loader while stderr is captured and expects the capture to be empty, so each test that
// goes through here also checks that messages arrive through the string.
Loaded load_file(const std::string& path)
{
    Loaded loaded;
    PixelBlock block;
    // The loader hands its lines back and prints nothing itself.
    EXPECT_EQ(capture_stderr([&] {
                  loaded.ok = load_gif_image(path.c_str(), block, loaded.width, loaded.height,
                                             loaded.channels, &loaded.err);
              }),
              "");
    if (loaded.ok) {
        // The cast comes first so that the whole product is worked out in std::size_t and not in
        // int.
        const std::size_t size = std::size_t(loaded.width) * loaded.height * loaded.channels;
        // The pixels are copied out because block is local and ends with this function.
        loaded.pixels.assign(block.get(), block.get() + size);
    }
    return loaded;
}

// A scratch directory of the running test's own: ctest runs tests side by side.
std::string test_dir()
{
    return scratch_dir(std::string("gif-") +
                       testing::UnitTest::GetInstance()->current_test_info()->name());
}

// The path is the same for all loads within one test, so a file has to be loaded before the next
// one is written.
Loaded load_bytes(const Bytes& bytes)
{
    const std::string path = test_dir() + "/picture.gif";
    write_file(path, bytes);
    return load_file(path);
}

// width and height are the size the loader must report, which can differ from the fixture's
// screen: a 2 x 2 screen with a 2 x 2 frame at (3, 1) must come out as 5 x 3. rows spells the
// expected picture in colour letters.
struct PictureCase {
    const char* name;
    GifFixture fixture;
    int width;
    int height;
    std::vector<std::string> rows;
};

// The palette is the global colour table, in colour letters. Pass "" when the frames bring their
// own.
GifFixture screen(int width, int height, const std::string& palette, std::vector<GifFrame> frames)
{
    GifFixture f;
    f.width = width;
    f.height = height;
    f.palette = rgb(palette);
    f.frames = std::move(frames);
    return f;
}

// Takes and returns the frame by value, so these helpers can be nested. A local table stands in
// for the global one entirely: with "CM" over "RGBW", index 2 must be black and not the global
// blue.
GifFrame with_local(GifFrame f, const std::string& palette)
{
    f.palette = rgb(palette);
    return f;
}

// The index is not held to the table's size, which one case uses: index 200 with a table of four
// colours must leave the picture unchanged.
GifFrame with_transparent(GifFrame f, int index)
{
    f.transparent = index;
    return f;
}

// The indices stay in display order, top row first. The ten-row cases give the same digits with
// and without this flag and expect the same picture from both.
GifFrame interlaced(GifFrame f)
{
    f.interlaced = true;
    return f;
}

// The palette stays in the fixture and the flag keeps it out of the file. With no local table
// either, the pixels have no colour to take and must be black.
GifFixture without_global_table(GifFixture f)
{
    f.drop_global_table = true;
    return f;
}

// Ten rows, each its own, so that every interlace pass lands somewhere visible.
const std::string ten_rows = "00102030011121310212";
// The two digits of row y are y % 4 and y / 4, looked up in "RGBW". Row 6 is "21" and so "BG"; a
// row put in the wrong place would therefore be seen.
const std::vector<std::string> ten_rows_drawn = {"RR", "GR", "BR", "WR", "RG",
                                                 "GG", "BG", "WG", "RB", "GB"};

// Two rules run through the cases. The picture covers the screen and the reach of all frames, even
// empty ones: a 2 x 1 screen, a 0 x 3 frame at the origin and a 1 x 1 frame at (2, 1) give 3 x 3.
// Just frame 0 is drawn, and whatever it leaves open, by position, transparency or an index past
// the table, is black.
TEST(GifLoader, draws_frame_zero)
{
    const std::vector<PictureCase> cases = {
        {"global table", screen(4, 1, "RGBW", {frame(0, 0, 4, 1, "0123")}), 4, 1, {"RGBW"}},
        {"local table over the global one",
         screen(4, 1, "RGBW", {with_local(frame(0, 0, 4, 1, "0123"), "CMYO")}), 4, 1, {"CMYO"}},
        {"local table alone",
         screen(4, 1, "", {with_local(frame(0, 0, 4, 1, "3210"), "CMYO")}), 4, 1, {"OYMC"}},
        {"transparent index",
         screen(4, 1, "RGBW", {with_transparent(frame(0, 0, 4, 1, "0123"), 1)}), 4, 1, {"RKBW"}},
        {"transparency of frame 1 only",
         screen(4, 1, "RGBW",
                {frame(0, 0, 4, 1, "0123"), with_transparent(frame(0, 0, 4, 1, "0123"), 1)}),
         4, 1, {"RGBW"}},
        {"transparent index past the table",
         screen(2, 1, "RGBW", {with_transparent(frame(0, 0, 2, 1, "01"), 200)}), 2, 1, {"RG"}},
        {"frame 0 smaller than the screen, at an offset",
         screen(4, 3, "RGBW", {frame(1, 1, 2, 1, "01")}), 4, 3, {"KKKK", "KRGK", "KKKK"}},
        {"a later frame reaches past the screen",
         screen(2, 2, "RGBW", {frame(0, 0, 2, 2, "0123"), frame(3, 1, 2, 2, "0000")}), 5, 3,
         {"RGKKK", "BWKKK", "KKKKK"}},
        {"frame 0 reaches past the screen", screen(1, 1, "RGBW", {frame(1, 0, 2, 2, "0123")}), 3,
         2, {"KRG", "KBW"}},
        {"empty screen", screen(0, 0, "RGBW", {frame(0, 0, 2, 1, "32")}), 2, 1, {"WB"}},
        {"index past the global table", screen(4, 1, "RG", {frame(0, 0, 4, 1, "0123")}), 4, 1,
         {"RGKK"}},
        {"index past the local table, with a larger global one",
         screen(4, 1, "RGBW", {with_local(frame(0, 0, 4, 1, "0123"), "CM")}), 4, 1, {"CMKK"}},
        {"no colour table",
         without_global_table(screen(4, 1, "RGBW", {frame(0, 0, 4, 1, "0123")})), 4, 1,
         {"KKKK"}},
        {"zero-size frame 0", screen(2, 2, "RGBW", {frame(0, 0, 0, 0, "")}), 2, 2, {"KK", "KK"}},
        {"zero-width frame 0, then a frame",
         screen(2, 1, "RGBW", {frame(0, 0, 0, 3, ""), frame(2, 1, 1, 1, "1")}), 3, 3,
         {"KKK", "KKK", "KKK"}},
        {"zero-height frame 0", screen(2, 1, "RGBW", {frame(0, 0, 3, 0, "")}), 3, 1, {"KKK"}},
        {"empty screen and empty frame", screen(0, 0, "RGBW", {frame(0, 0, 0, 0, "")}), 1, 1,
         {"K"}},
        {"ten rows", screen(2, 10, "RGBW", {frame(0, 0, 2, 10, ten_rows)}), 2, 10, ten_rows_drawn},
        {"ten rows interlaced", screen(2, 10, "RGBW", {interlaced(frame(0, 0, 2, 10, ten_rows))}),
         2, 10, ten_rows_drawn},
        {"three rows interlaced, at an offset",
         screen(2, 4, "RGBW", {interlaced(frame(0, 1, 2, 3, "001122"))}), 2, 4,
         {"KK", "RR", "GG", "BB"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded loaded = load_bytes(encode_gif(c.fixture).bytes);
        // Checked before ok, so that the loader's message appears in the output before the ASSERT
        // below can end the whole test, remaining cases included.
        EXPECT_EQ(loaded.err, "");
        ASSERT_TRUE(loaded.ok);
        EXPECT_EQ(loaded.width, c.width);
        EXPECT_EQ(loaded.height, c.height);
        EXPECT_EQ(loaded.channels, 3);
        EXPECT_EQ(loaded.pixels, picture(c.rows));
    }
}

// 256 pixels use the 256 indices once each in order, so pixel i must have colour i and the
// expected bytes are simply the table itself.
TEST(GifLoader, every_colour_of_a_full_table_exactly)
{
    GifFixture f;
    f.width = 16;
    f.height = 16;
    GifFrame all = frame(0, 0, 16, 16, "");
    Bytes expected;
    for (int i = 0; i < 256; ++i) {
        // The third byte wraps at 256, which separates it from the other two: entry 200 is 200,
        // 55, 232, since 7400 mod 256 is 232.
        const Bytes colour = {static_cast<unsigned char>(i), static_cast<unsigned char>(255 - i),
                              static_cast<unsigned char>(i * 37)};
        all.palette.insert(all.palette.end(), colour.begin(), colour.end());
        all.indices.push_back(static_cast<unsigned char>(i));
        expected.insert(expected.end(), colour.begin(), colour.end());
    }
    // The frame is copied here, so it has to be complete by now.
    f.frames = {all};
    const Loaded loaded = load_bytes(encode_gif(f).bytes);
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.pixels, expected);
}

// The file the message cases cut and patch: a 4 x 4 screen, frame 0 with a local table and a
// transparent index, frame 1 reaching past the screen to make the picture 6 x 6.
GifFixture two_frames()
{
    return screen(4, 4, "RGBW",
                  {with_transparent(with_local(frame(0, 0, 4, 4, "0123123023013012"), "CMYO"), 3),
                   frame(4, 4, 2, 2, "0123")});
}
// Index 3 would be O but is transparent, so it is K here: the digits 1230 draw "MYKC". The last
// two columns and rows exist because frame 1 reaches to 4 + 2 = 6, and they stay black because
// frame 1 is not drawn.
const std::vector<std::string> two_frames_drawn = {"CMYKKK", "MYKCKK", "YKCMKK",
                                                   "KCMYKK", "KKKKKK", "KKKKKK"};

// count must not be larger than the input, as nothing here checks it. The callers take their
// counts from the spans the encoder reports or from the fixed 13-byte start of a GIF.
Bytes first(const Bytes& bytes, std::size_t count)
{
    return Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(count));
}

// Works on a copy, so the intact file can serve many cases. at() throws if the offset is outside
// the file.
Bytes with_byte(Bytes bytes, std::size_t at, unsigned char value)
{
    bytes.at(at) = value;
    return bytes;
}

// The new bytes go in front of the byte at `at`. An offset equal to the size is allowed and adds
// them at the end, which is how appended uses it.
Bytes inserted(Bytes bytes, std::size_t at, const Bytes& more)
{
    bytes.insert(bytes.begin() + std::ptrdiff_t(at), more.begin(), more.end());
    return bytes;
}

Bytes appended(Bytes bytes, const Bytes& more)
{
    return inserted(bytes, bytes.size(), more);
}

// err is the complete expected text. If it starts with PATH, the test puts the real file path
// there. The size is compared only for cases with ok set.
struct MessageCase {
    const char* name;
    Bytes file;
    std::string err;
    bool ok = false;
    int width = 0;  // for ok
    int height = 0;
};

// These are whole lines with their newline, compared for equality, so a message said twice fails
// too. In the cases below the two gif_initialise texts go with a failed load, the two
// gif_decode_frame texts with a load that still gives a picture.
const std::string insufficient_data = "gif_initialise failed: GIF_INSUFFICIENT_DATA\n";
const std::string data_error = "gif_initialise failed: GIF_DATA_ERROR\n";
const std::string frame_cut_short = "gif_decode_frame failed: GIF_INSUFFICIENT_FRAME_DATA\n";
const std::string frame_corrupt = "gif_decode_frame failed: GIF_FRAME_DATA_ERROR\n";

TEST(GifLoader, reports_each_failure_once)
{
    const EncodedGif good = encode_gif(two_frames());
    const Bytes& g = good.bytes;
    // The spans hold byte offsets into g: control and descriptor are where those blocks start,
    // data is the LZW code size byte, and end is just past the block that closes the frame's data.
    const GifFrameSpan f0 = good.frames[0], f1 = good.frames[1];
    // Without the table the file's fixed start is 13 bytes, a 6-byte signature and a 7-byte screen
    // descriptor. In g the table's four colours add 12 more, hence 13 + 12 below.
    const EncodedGif bare = encode_gif(without_global_table(two_frames()));
    const EncodedGif empty_frame = encode_gif(screen(2, 2, "RGBW", {frame(0, 0, 0, 0, "")}));
    // None of the bytes that can begin a block in a GIF: 0x21 for an extension, 0x2c for an image,
    // 0x3b for the trailer.
    const Bytes unknown_record = {0x99};
    const Bytes trailer = {0x3b};
    // Frame 0 said to be 6 rows high while its data holds 4.
    const Bytes taller = with_byte(g, f0.descriptor + 7, 6);

    // Length is judged before the signature: 12 wrong bytes are insufficient data, 13 are a data
    // error. Once frame 0 is whole, a cut in frame 1 passes silently, and the size tells how far
    // reading got: 4 x 4 if frame 1's descriptor is cut, 6 x 6 if its data is. An unknown record
    // or a bad code size still fails the file, wherever it stands.
    const std::vector<MessageCase> cases = {
        {"empty file", {}, insufficient_data},
        {"12 bytes", first(g, 12), insufficient_data},
        {"12 bytes, not a GIF", Bytes(12, 'x'), insufficient_data},
        {"13 bytes, not a GIF", with_byte(first(g, 13), 0, 'J'), data_error},
        {"a whole file, not a GIF", with_byte(g, 2, 'X'), data_error},
        {"screen without table, then nothing", first(bare.bytes, 13), insufficient_data},
        {"cut in the global table", first(g, 13 + 5), insufficient_data},
        {"cut in frame 0's control extension", first(g, f0.control + 4), insufficient_data},
        {"cut in frame 0's descriptor", first(g, f0.descriptor + 6), insufficient_data},
        {"cut in frame 0's local table", first(g, f0.data - 1), insufficient_data},
        {"unknown record before frame 0", inserted(g, f0.control, unknown_record), data_error},
        {"unknown record after frame 0", inserted(g, f0.end, unknown_record), data_error},
        {"unknown record for the trailer", with_byte(g, g.size() - 1, 0x99), data_error},
        {"LZW code size 9 in frame 0", with_byte(g, f0.data, 9), data_error},
        {"LZW code size 9 in frame 1", with_byte(g, f1.data, 9), data_error},
        {"frame 0 corrupt, and a broken record after it",
         with_byte(taller, taller.size() - 1, 0x99), data_error},
        {"no frame: screen, table, trailer", appended(first(g, 13 + 12), trailer),
         "PATH: the GIF file holds no image\n"},
        {"no frame: 14 bytes", appended(first(bare.bytes, 13), trailer),
         "PATH: the GIF file holds no image\n"},
        {"frame 0's data missing", first(g, f0.data), frame_cut_short, true, 4, 4},
        {"frame 0's data cut after the code size", first(g, f0.data + 1), frame_cut_short, true, 4,
         4},
        {"frame 0's data cut in its first block", first(g, f0.data + 4), frame_cut_short, true, 4,
         4},
        {"frame 0's end block missing", first(g, f0.end - 1), frame_cut_short, true, 4, 4},
        {"zero-size frame 0's data cut short",
         first(empty_frame.bytes, empty_frame.frames[0].data + 2), frame_cut_short, true, 2, 2},
        {"frame 0 corrupt", taller, frame_corrupt, true, 6, 6},
        {"file ends after frame 0", first(g, f0.end), "", true, 4, 4},
        {"cut in frame 1's descriptor", first(g, f1.descriptor + 5), "", true, 4, 4},
        {"cut in frame 1's data", first(g, f1.data + 2), "", true, 6, 6},
        {"no trailer", first(g, g.size() - 1), "", true, 6, 6},
        {"bytes after the trailer", appended(g, {1, 2, 3}), "", true, 6, 6},
    };
    const std::string path = test_dir() + "/picture.gif";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.file);
        const Loaded loaded = load_file(path);
        std::string expected = c.err;
        // rfind with position 0 can match only at the start, so this asks whether the text begins
        // with PATH. The four letters then give way to the path of the file just written.
        if (expected.rfind("PATH", 0) == 0) {
            expected.replace(0, 4, path);
        }
        // All checks in this loop are EXPECTs, so one failing case does not hide those after it.
        EXPECT_EQ(loaded.err, expected);
        EXPECT_EQ(loaded.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(loaded.width, c.width);
            EXPECT_EQ(loaded.height, c.height);
        }
    }
}

TEST(GifLoader, whole_file_with_transparency_and_a_second_frame)
{
    const Loaded loaded = load_bytes(encode_gif(two_frames()).bytes);
    EXPECT_EQ(loaded.err, "");
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.pixels, picture(two_frames_drawn));
}

// A frame that decodes only in part shows the rows decoded before the fault; the rest is black.
TEST(GifLoader, partial_frame_zero_keeps_what_was_drawn)
{
    // giflib takes the data a block of up to 255 bytes at a time: 16 x 128 pixels of noise
    // need several, and the file ends in the second.
    GifFixture tall = screen(16, 128, "RGBW", {frame(0, 0, 16, 128, "")});
    std::string first_row;
    const Bytes noise = noise_bytes(16 * 128, 1);
    for (int i = 0; i < 16 * 128; ++i) {
        // Keeps the noise inside the four-colour table, so no pixel turns black for want of a
        // colour.
        const int index = noise[i] % 4;
        tall.frames[0].indices.push_back(static_cast<unsigned char>(index));
        if (i < 16) {
            first_row += "RGBW"[index];
        }
    }
    const EncodedGif encoded = encode_gif(tall);
    // One code size byte, two full blocks of 256 bytes with their length bytes, and the closing
    // zero make 514. More than that means the data runs past two blocks, so the cut below really
    // falls inside it.
    ASSERT_GT(encoded.frames[0].end - encoded.frames[0].data, 2u + 2 * 256);
    // The code size byte and the first block take 257 bytes. The 358 kept therefore end in the
    // second block, after its length byte and 100 of its data bytes.
    const Loaded cut = load_bytes(first(encoded.bytes, encoded.frames[0].data + 2 + 256 + 100));
    EXPECT_EQ(cut.err, frame_cut_short);
    ASSERT_TRUE(cut.ok);
    ASSERT_EQ(cut.pixels.size(), 16u * 128 * 3);
    EXPECT_EQ(Bytes(cut.pixels.begin(), cut.pixels.begin() + 16 * 3), rgb(first_row));
    // The last row comes from data beyond the cut, so it must still be black.
    EXPECT_EQ(Bytes(cut.pixels.end() - 16 * 3, cut.pixels.end()), Bytes(16 * 3, 0));

    // LZW by hand, code size 2 (clear 4, end 5): a clear code before each literal keeps the
    // codes 3 bits wide. Row 0 decodes; row 1 meets code 7, which nothing has defined.
    GifFixture broken = screen(2, 2, "RGBW", {frame(0, 0, 2, 2, "")});
    // The raw codes replace the indices, which stay empty. Literals 2 and 1 draw B and G, filling
    // the first row of this two-pixel-wide frame.
    broken.frames[0].lzw = lzw_codes(2, {4, 2, 4, 1, 4, 7, 5});
    const Loaded corrupt = load_bytes(encode_gif(broken).bytes);
    EXPECT_EQ(corrupt.err, frame_corrupt);
    ASSERT_TRUE(corrupt.ok);
    EXPECT_EQ(corrupt.pixels, picture({"BG", "KK"}));

    // Frame 0 declares 6 rows and its data holds 4: the data ends early.
    const EncodedGif good = encode_gif(two_frames());
    const Loaded taller = load_bytes(with_byte(good.bytes, good.frames[0].descriptor + 7, 6));
    EXPECT_EQ(taller.err, frame_corrupt);
    ASSERT_TRUE(taller.ok);
    // The two rows frame 0 now claims in addition are rows 4 and 5 of the picture, which are black
    // in the intact one as well, so the expected picture is the same.
    EXPECT_EQ(taller.pixels, picture(two_frames_drawn));
}

// Keeps the process's address space to what it uses now plus `headroom` bytes.
void limit_address_space(std::size_t headroom)
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    // The first field of statm is the total size of the address space, counted in pages.
    statm >> pages;
    const rlim_t limit = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + headroom;
    // Both the soft and the hard limit are set, and an ordinary process cannot raise a hard limit
    // again. Call this only in a child process that is about to exit.
    const rlimit address_space{limit, limit};
    setrlimit(RLIMIT_AS, &address_space);
}

constexpr std::size_t one_gib = std::size_t{1} << 30;

// The largest picture the pixel cap lets through, 16384 x 16384, takes 768 MiB; the child
// process gets 256 MiB more than it holds.
TEST(GifLoaderDeathTest, picture_too_large_for_memory)
{
    const std::string path = test_dir() + "/huge.gif";
    // The one frame is a single pixel, so the file is small; the memory is asked for because of
    // the screen size it declares.
    write_gif(path, screen(16384, 16384, "RGBW", {frame(0, 0, 1, 1, "1")}));
    // In a child of its own, for the limit on its memory.
    EXPECT_EXIT(
        {
            limit_address_space(one_gib / 4);
            PixelBlock block;
            int width = 0;
            int height = 0;
            int channels = 0;
            std::string said;
            const bool ok = load_gif_image(path.c_str(), block, width, height, channels, &said);
            std::fputs(said.c_str(), stderr);
            std::fflush(stderr);
            _exit(ok ? 2 : 0);
        },
        testing::ExitedWithCode(0), "^gif_initialise failed: GIF_INSUFFICIENT_MEMORY\n$");
}

// A file that cannot be read is said in one line and handed back; the command line, which
// ends the run, ends it with status 1.
TEST(GifLoader, file_that_cannot_be_read)
{
    const std::string dir = test_dir();
    std::string said;
    FileBuffer file = read_whole_file(dir.c_str(), said);
    // failed and interrupted are separate outcomes; a plain read error must set just the first.
    EXPECT_TRUE(file.failed);
    EXPECT_FALSE(file.interrupted);
    EXPECT_EQ(said, dir + ": Is a directory\n");

    // Sparse files: they take no disk, but look large to anything that copies them.
    // 512 MiB, more than the child may allocate.
    const std::string big = dir + "/big.gif";
    write_file(big, {});
    // Growing the empty file gives it 536870912 bytes, the number in the message expected below
    // and twice what the child may add.
    ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(one_gib / 2)), 0);
    EXPECT_EXIT(
        {
            limit_address_space(one_gib / 4);
            std::string child_said;
            const FileBuffer read = read_whole_file(big.c_str(), child_said);
            std::fputs(child_said.c_str(), stderr);
            std::fflush(stderr);
            _exit(read.failed ? 0 : 2);
        },
        testing::ExitedWithCode(0), "^Unable to allocate 536870912 bytes\n$");
    // 4 GiB, more than any picture file may be: refused unread, whatever memory there is.
    ASSERT_EQ(truncate(big.c_str(), 4 * static_cast<off_t>(one_gib)), 0);
    // The string still holds the message about the directory, and the check below compares the
    // whole text.
    said.clear();
    file = read_whole_file(big.c_str(), said);
    EXPECT_TRUE(file.failed);
    EXPECT_EQ(said, big + ": File too large\n");

    // The same file through the program itself: the loader's line must reach stderr unchanged and
    // the exit status must be 1.
    const PanelRun too_large = run_on_panel({big});
    EXPECT_EQ(too_large.status, 1);
    EXPECT_EQ(too_large.err, big + ": File too large\n");
    std::remove(big.c_str());

    const std::string folder = dir + "/folder.gif";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const PanelRun unreadable = run_on_panel({folder});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(unreadable.out, "\n");  // the display's greeting went before
    EXPECT_EQ(unreadable.err, folder + ": Is a directory\n");
}

// Codes without a name are printed as numbers, negative ones with their sign. Both calls use one
// string, so this also shows that a message is added after what is already there.
TEST(GifLoader, status_texts_for_other_codes)
{
    std::string said;
    say_gif_status(said, "gif_decode_frame", 7);
    say_gif_status(said, "gif_initialise", -6);
    EXPECT_EQ(said, "gif_decode_frame failed: unknown code 7\n"
                    "gif_initialise failed: unknown code -6\n");
}

// Reading nothing is a success here. It is the loader that turns an empty file into
// GIF_INSUFFICIENT_DATA, as the first of the message cases shows.
TEST(GifLoader, empty_file_is_read_as_empty)
{
    const std::string path = test_dir() + "/empty.gif";
    write_file(path, {});
    std::string said;
    const FileBuffer file = read_whole_file(path.c_str(), said);
    EXPECT_FALSE(file.failed);
    EXPECT_EQ(file.size, 0u);
    EXPECT_EQ(said, "");
}

// End to end: the built panelshow on the virtual panel.
TEST(GifRun, shows_frame_zero)
{
    const std::string path = test_dir() + "/picture.gif";
    write_gif(path, two_frames());
    const PanelRun run = run_on_panel({path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(frame_from_writes(run.writes()),
              expected_frame(make_image(6, 6, 3, picture(two_frames_drawn))));
}

TEST(GifRun, partial_frame_zero_is_still_shown)
{
    const std::string path = test_dir() + "/picture.gif";
    const EncodedGif good = encode_gif(two_frames());
    // The file ends right after frame 0's code size byte. No pixel can be decoded and frame 1 is
    // not reached, so the picture is 4 x 4 and wholly black.
    write_file(path, first(good.bytes, good.frames[0].data + 1));
    const PanelRun run = run_on_panel({path});
    // A damaged frame 0 is reported on stderr but does not make the run fail.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, frame_cut_short);
    EXPECT_EQ(frame_from_writes(run.writes()),
              expected_frame(make_image(4, 4, 3, Bytes(4 * 4 * 3, 0))));
}

// A FIFO reports a size of 0; its writer hands the file over while panelshow reads, more of
// it than the pipe holds at once.
TEST(GifRun, reads_a_fifo_to_its_end)
{
    const std::string fifo = test_dir() + "/picture.gif";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    GifFixture noise = screen(320, 240, "", {frame(0, 0, 320, 240, "")});
    Bytes drawn;
    for (int i = 0; i < 256; ++i) {
        noise.palette.insert(noise.palette.end(), {static_cast<unsigned char>(i),
                                                   static_cast<unsigned char>(255 - i),
                                                   static_cast<unsigned char>(i * 3)});
    }
    // The palette has 256 entries, so any byte is a valid index. The expected pixels are taken
    // from the palette in the same pass, three bytes from index * 3.
    for (const unsigned char index : noise_bytes(320 * 240, 7)) {
        noise.frames[0].indices.push_back(index);
        drawn.insert(drawn.end(), noise.palette.begin() + index * 3,
                     noise.palette.begin() + index * 3 + 3);
    }
    const Bytes file = encode_gif(noise).bytes;
    // 64 KiB is the usual capacity of a Linux pipe. A smaller file could be handed over in one go,
    // and the test would no longer show that reading continues until the writer closes.
    ASSERT_GT(file.size(), std::size_t{64} << 10);

    const FifoRun fed = run_on_fed_fifo(fifo, file);
    const PanelRun& run = fed.run;
    EXPECT_TRUE(fed.fed_whole) << "the writer could not hand over the whole file";

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(frame_from_writes(run.writes()), expected_frame(make_image(320, 240, 3, drawn)));
}

// Files whose size the file system gives wrongly are read as they are; a read that fails
// says why.
TEST(GifRun, proc_and_sys_files_are_read_as_they_are)
{
    const std::string dir = test_dir();
    const struct {
        std::string target;
        std::string name;
        std::string err;
    } cases[] = {
        // Reports 0 bytes, holds a line of text.
        {"/proc/version", "version.gif", data_error},
        // Reports 4096 bytes, holds "0-1" and a newline or the like.
        {"/sys/devices/system/cpu/online", "online.gif", insufficient_data},
        // Page 0 of a process is never mapped.
        {"/proc/self/mem", "mem.gif", dir + "/mem.gif: Input/output error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        if (access(c.target.c_str(), R_OK) != 0) {
            continue;  // a container may have no sysfs
        }
        // The link gives the target a .gif name in the test's directory; the expected error names
        // this link and not the file behind it.
        const std::string link = dir + "/" + c.name;
        ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
        const PanelRun run = run_on_panel({link});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        // The single write is the hello report, sent before the picture is read.
        EXPECT_EQ(run.writes().size(), 1u);
    }
}

TEST(GifRun, bad_files_send_nothing_after_the_hello)
{
    const std::string dir = test_dir();
    const EncodedGif good = encode_gif(two_frames());
    write_file(dir + "/not.gif", with_byte(good.bytes, 0, 'P'));
    // Three bytes into the descriptor, the frame's position and size are still incomplete, so
    // there is nothing to draw even in part.
    write_file(dir + "/cut.gif", first(good.bytes, good.frames[0].descriptor + 3));
    const struct {
        std::string path;
        std::string err;
    } cases[] = {
        {dir + "/not.gif", data_error},
        {dir + "/cut.gif", insufficient_data},
        {dir + "/missing.gif", dir + "/missing.gif: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const PanelRun run = run_on_panel({c.path});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.writes().size(), 1u);
    }
}

}  // namespace

// With a background asked for, it takes black's place: under the transparent index and on the
// canvas outside frame 0 (here past its right edge and below it, where a later frame reaches).
TEST(GifLoader, background_shows_where_frame_zero_draws_nothing)
{
    // Frame 0 draws one R pixel at (0, 0) and leaves (1, 0) transparent. Frame 1 widens the
    // picture to 3 x 2 and is all W, so if it were drawn by mistake, white would appear in place
    // of the background.
    const Bytes file = encode_gif(screen(3, 2, "RGBW",
                                         {with_transparent(frame(0, 0, 2, 1, "01"), 1),
                                          frame(0, 0, 3, 2, "333333")}))
                           .bytes;
    LoadRequest request;
    request.path = "picture.gif";
    request.bytes = file;
    // The picture comes from the bytes in the request; this test writes no file under that path.
    request.in_memory = true;
    request.background = {0x12, 0x34, 0x56};
    DecodedImage image;
    ASSERT_TRUE(load_gif_image_with(request, image));
    ASSERT_EQ(image.width, 3);
    ASSERT_EQ(image.height, 2);
    const Bytes got(image.pixels.get(), image.pixels.get() + 3 * 2 * 3);
    const Bytes b = {0x12, 0x34, 0x56};
    Bytes expected = rgb("R");
    // Of the 3 x 2 = 6 pixels one is red. The other five are the transparent one, the one to the
    // right of frame 0 and the three of the second row.
    for (int i = 0; i < 5; ++i) {
        expected.insert(expected.end(), b.begin(), b.end());
    }
    EXPECT_EQ(got, expected);
}
