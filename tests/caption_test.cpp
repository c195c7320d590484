// Captions: the template, the metadata of every format, the text's layout and how it is drawn,
// and the blurred backdrop.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include "caption_text.h"
#include "frame/backdrop.h"
#include "frame/caption.h"
#include "frame/picture.h"
#include "loaders/picture_metadata.h"
#include "support/capture_stderr.h"
#include "support/heif_fixtures.h"
#include "support/jpeg_fixtures.h"
#include "support/metadata_fixtures.h"
#include "support/panel_run.h"
#include "support/png_fixtures.h"
#include "support/webp_fixtures.h"

namespace {

// The check is EXPECT because gtest's ASSERT cannot be used in a function that returns a value. A
// template that fails to parse is therefore reported with its error, and the caller carries on
// with whatever lines the parser left.
std::vector<CaptionLineTemplate> parsed(const char* text)
{
    std::vector<CaptionLineTemplate> lines;
    std::string error;
    EXPECT_TRUE(parse_caption_template(text, lines, error)) << text << ": " << error;
    return lines;
}

// The text is left empty, so a parsed part equals this one only if the parser stores no text with
// a field.
CaptionPart field(CaptionField f)
{
    return {true, f, {}};
}

// A literal part still needs a value in its field slot; date merely fills it and carries no
// meaning.
CaptionPart literal(const std::string& text)
{
    return {false, CaptionField::date, text};
}

TEST(CaptionTemplate, ReadsFieldsLinesAndBraces)
{
    using F = CaptionField;
    // The doubled backslash puts a backslash and the letter n into the template, two characters as
    // typed on a command line, and the parser has to read them as a line break. The "Taken"
    // template further down holds a real newline, which must split the same way.
    EXPECT_EQ(parsed("{date}\\n{place}"),
              (std::vector<CaptionLineTemplate>{{field(F::date)}, {field(F::place)}}));
    // A doubled brace stands for one brace. In "{{{name}}} " the first two give a literal "{",
    // then comes the field, and the closing "}}" gives "}", which runs together with the space
    // after it into the one literal "} ".
    EXPECT_EQ(parsed("{{{name}}} {index}/{count}"),
              (std::vector<CaptionLineTemplate>{{literal("{"), field(F::name), literal("} "),
                                                 field(F::index), literal("/"),
                                                 field(F::count)}}));
    EXPECT_EQ(parsed("Taken\n{camera}, {exposure}"),
              (std::vector<CaptionLineTemplate>{
                  {literal("Taken")}, {field(F::camera), literal(", "), field(F::exposure)}}));
    // Fields that touch give one part each, with no empty literal between them.
    EXPECT_EQ(parsed("{title}{description}{folder}").front().size(), 3u);
    // Anything else a backslash starts is itself.
    EXPECT_EQ(parsed("C:\\x"), (std::vector<CaptionLineTemplate>{{literal("C:\\x")}}));
}

// ---- Metadata, from each format and kind.

const MetadataItems camera_exif = {
    {"Exif.Image.Make", "Canon"},
    {"Exif.Image.Model", "Canon EOS R5"},
    {"Exif.Photo.DateTimeOriginal", "2021:07:14 15:30:00"},
    {"Exif.Photo.ExposureTime", "1/250"},
    {"Exif.Photo.FNumber", "28/10"},
    {"Exif.Photo.ISOSpeedRatings", "100"},
    {"Exif.Photo.FocalLength", "50/1"},
};
// There is no description here or in the EXIF set above, so a description found beside these two
// can only come from a third block.
const MetadataItems manager_xmp = {
    {"Xmp.dc.title", "Harbour at dusk"},
    {"Xmp.photoshop.City", "Bergen"},
    {"Xmp.photoshop.Country", "Norway"},
};

// The metadata tests never compare pixels, so a picture this small is enough to carry the blocks.
Bytes small_jpeg()
{
    return encode_jpeg({16, 8, JpegColour::ycc, gradient_samples(16, 8, 3)});
}

Bytes small_png()
{
    return encode_png({16, 8, 2, 8, false, gradient_samples(16, 8, 3)});
}

// No date becomes an empty string, so a table can state "no date" and a date in the same column.
// Seconds are not shown, and a date stored without a time reads as 00:00.
std::string date_of(const PictureMetadata& metadata)
{
    if (!metadata.taken) {
        return "";
    }
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &*metadata.taken);
    return text;
}

// Compares what a picture carrying camera_exif and manager_xmp must give, whichever container it
// was written to. The trace puts the format's name on a failure, since the same lines run for each
// of them.
void expect_camera_and_manager_fields(const PictureMetadata& m, const std::string& what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(date_of(m), "2021-07-14 15:30");
    EXPECT_EQ(m.title, "Harbour at dusk");
    EXPECT_EQ(m.place, "Bergen, Norway");
    // The make "Canon" is not put in front, because the model already starts with it.
    EXPECT_EQ(m.camera, "Canon EOS R5");
    // Fractions are reduced for reading: 28/10 becomes f/2.8 and 50/1 becomes 50 mm, while 1/250
    // stays a fraction of a second.
    EXPECT_EQ(m.exposure, "1/250 s \u00b7 f/2.8 \u00b7 ISO 100 \u00b7 50 mm");
}

TEST(PictureMetadata, IsReadFromEveryFormat)
{
    // The three groups are EXIF, XMP and IPTC, in that order. Only the IPTC one has a caption, so
    // the description checked below proves that this block was read as well.
    const Bytes jpeg = with_metadata(small_jpeg(), {camera_exif, manager_xmp,
                                                    {{"Iptc.Application2.Caption", "From the ferry"}}});
    expect_camera_and_manager_fields(read_picture_metadata(jpeg), "JPEG: EXIF, XMP, IPTC");
    EXPECT_EQ(read_picture_metadata(jpeg).description, "From the ferry");

    // PNG: EXIF in an eXIf chunk, XMP in an iTXt chunk.
    const Bytes png = with_png_chunk(with_metadata(small_png(), {{}, manager_xmp, {}}), "eXIf",
                                     exif_tiff(camera_exif));
    expect_camera_and_manager_fields(read_picture_metadata(png), "PNG: eXIf, iTXt");

    const Bytes webp = with_webp_xmp(
        with_webp_exif(encode_webp({16, 8, gradient_samples(16, 8, 3)}), exif_tiff(camera_exif)),
        xmp_packet(manager_xmp));
    expect_camera_and_manager_fields(read_picture_metadata(webp), "WebP: EXIF, XMP chunks");

    HeifFixture heif;
    const Bytes tiff = exif_tiff(camera_exif);
    // In HEIF the Exif data starts with "Exif" and two zero bytes ahead of the TIFF header, unlike
    // the bare TIFF given to PNG and WebP here. The reader has to step over these six bytes to
    // find the tags.
    heif.exif = {'E', 'x', 'i', 'f', 0, 0};
    heif.exif.insert(heif.exif.end(), tiff.begin(), tiff.end());
    heif.xmp_packet = xmp_packet(manager_xmp);
    heif.samples = heif_gradient_samples(heif.width, heif.height, 3);
    expect_camera_and_manager_fields(read_picture_metadata(encode_heif(heif)),
                                     "HEIF: Exif and XMP blocks");

    // Read from the file when the run has not read it into memory.
    const std::string path = scratch_dir("metadata-file") + "/harbour.jpg";
    write_file(path, jpeg);
    expect_camera_and_manager_fields(read_picture_metadata_file(path.c_str()), "a file");
}

TEST(PictureMetadata, EachFieldFallsBackInItsOrder)
{
    // The expected strings follow the order date, title, description, place, camera, exposure. An
    // empty one means that the field must stay empty, so a value that slips into the wrong field
    // fails too.
    struct Case {
        const char* what;
        MetadataFixture metadata;
        std::string date, title, description, place, camera, exposure;
    };
    // Each fixture lists EXIF, XMP, IPTC. In "XMP's description first" all three hold text: the
    // description takes XMP's "new", while the title, having no title tag in XMP or IPTC, falls
    // back to EXIF's "old". In "xmp:CreateDate last" the +01:00 is not applied, so 10:20 stays
    // 10:20. "NIKON CORPORATION" is dropped because the model starts with the same first word, but
    // "FUJIFILM" is kept before "X-T4".
    const Case cases[] = {
        {"IPTC after XMP",
         {{}, {}, {{"Iptc.Application2.ObjectName", "Object"}, {"Iptc.Application2.Caption", "Said"},
                   {"Iptc.Application2.City", "Kyoto"}, {"Iptc.Application2.CountryName", "Japan"}}},
         "", "Object", "Said", "Kyoto, Japan", "", ""},
        {"EXIF's description last",
         {{{"Exif.Image.ImageDescription", "Grandma's garden"}}, {}, {}},
         "", "Grandma's garden", "Grandma's garden", "", "", ""},
        {"XMP's description first",
         {{{"Exif.Image.ImageDescription", "old"}}, {{"Xmp.dc.description", "new"}},
          {{"Iptc.Application2.Caption", "older"}}},
         "", "old", "new", "", "", ""},
        {"camera filler is no description",
         {{{"Exif.Image.ImageDescription", "OLYMPUS DIGITAL CAMERA         "}}, {}, {}},
         "", "", "", "", "", ""},
        {"photoshop:DateCreated without EXIF",
         {{}, {{"Xmp.photoshop.DateCreated", "2019-05-02"}}, {}}, "2019-05-02 00:00", "", "", "", "",
         ""},
        {"xmp:CreateDate last",
         {{}, {{"Xmp.xmp.CreateDate", "2018-01-03T10:20:00+01:00"}}, {}}, "2018-01-03 10:20", "",
         "", "", "", ""},
        {"a date without its day is none", {{}, {{"Xmp.photoshop.DateCreated", "2019-05"}}, {}},
         "", "", "", "", "", ""},
        {"the maker written once",
         {{{"Exif.Image.Make", "NIKON CORPORATION"}, {"Exif.Image.Model", "NIKON D850"}}, {}, {}},
         "", "", "", "", "NIKON D850", ""},
        {"the maker and the model",
         {{{"Exif.Image.Make", "FUJIFILM"}, {"Exif.Image.Model", "X-T4"}}, {}, {}}, "", "", "", "",
         "FUJIFILM X-T4", ""},
        {"the parts of an exposure there are",
         {{{"Exif.Photo.ExposureTime", "2/1"}, {"Exif.Photo.FNumber", "8/1"}}, {}, {}}, "", "", "",
         "", "", "2 s \u00b7 f/8"},
        {"state without city, one country",
         {{}, {{"Xmp.photoshop.State", "Bavaria"}, {"Xmp.photoshop.Country", "Germany"}}, {}}, "",
         "", "", "Bavaria, Germany", "", ""},
        {"a city-state said once",
         {{}, {{"Xmp.photoshop.City", "Singapore"}, {"Xmp.photoshop.Country", "Singapore"}}, {}},
         "", "", "", "Singapore", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same small JPEG carries each case, so the only thing that differs between cases is
        // the metadata.
        const PictureMetadata m = read_picture_metadata(with_metadata(small_jpeg(), c.metadata));
        EXPECT_EQ(date_of(m), c.date);
        EXPECT_EQ(m.title, c.title);
        EXPECT_EQ(m.description, c.description);
        EXPECT_EQ(m.place, c.place);
        EXPECT_EQ(m.camera, c.camera);
        EXPECT_EQ(m.exposure, c.exposure);
    }
}

TEST(PictureMetadata, UntrustedTextIsCleaned)
{
    struct Case {
        std::string raw, clean;
    };
    // Tabs and line breaks become spaces and the ends are trimmed, so "\r\n" leaves two spaces
    // between the words. Other control characters vanish: ESC, DEL and U+009B, which is written as
    // two bytes. Bytes that are not valid UTF-8 give one U+FFFD each, so the overlong pair gives
    // two and the encoded surrogate three. Valid accents and ideographs pass unchanged.
    const Case cases[] = {
        {"plain", "plain"},
        {"  \t spaced\r\nout  ", "spaced  out"},
        {"bad \xff\xfe byte", "bad \uFFFD\uFFFD byte"},
        {"cut \xe2\x82", "cut \uFFFD\uFFFD"},
        {"overlong \xc0\xaf and surrogate \xed\xa0\x80", "overlong \uFFFD\uFFFD and surrogate "
                                                         "\uFFFD\uFFFD\uFFFD"},
        {"esc\x1b[31mred\x7f \xc2\x9b", "esc[31mred"},
        {"caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac", "caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clean_text(c.raw), c.clean) << c.raw;
    }
    std::string long_text;
    for (int i = 0; i < 3000; ++i) {
        long_text += "\xc3\xa9";  // é: two bytes, one character
    }
    // The limit counts characters, not bytes. Of the 3000 letters, 6000 bytes in all,
    // max_metadata_characters remain at two bytes each, so none is cut in half.
    EXPECT_EQ(clean_text(long_text).size(), 2 * max_metadata_characters);

    // Through a file: a description full of control bytes and bad UTF-8, a huge title.
    const PictureMetadata m = read_picture_metadata(with_metadata(
        small_jpeg(),
        {{{"Exif.Image.ImageDescription", "\x1b]0;owned\x07 \xff ok"}},
         {{"Xmp.dc.title", std::string(50'000, 'T')}}, {}}));
    // ESC and BEL are dropped but the printable characters between them stay, so the sequence is
    // left as plain text that a terminal does not act on.
    EXPECT_EQ(m.description, "]0;owned \uFFFD ok");
    EXPECT_EQ(m.title, std::string(max_metadata_characters, 'T'));
}

TEST(PictureMetadata, ABrokenBlockLeavesItsFieldsEmptyInSilence)
{
    // A good EXIF date goes in first, so the loop can show that a bad XMP block does not take the
    // other blocks down with it.
    const Bytes with_date =
        with_metadata(small_jpeg(), {{{"Exif.Photo.DateTimeOriginal", "2020:02:29 12:00:00"}}, {}, {}});
    const std::string broken_packets[] = {
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Description dc:title='unclosed",
        std::string(5000, '<'),
        "\xff\xfe<\0x\0",
    };
    for (const std::string& packet : broken_packets) {
        PictureMetadata m;
        // Parsing happens inside the capture, so anything the metadata reader or a library under
        // it writes to stderr becomes part of the compared string and fails the test.
        EXPECT_EQ(capture_stderr([&] {
                      m = read_picture_metadata(with_segment(with_date, jpeg_xmp_segment(packet)));
                  }),
                  "");
        EXPECT_EQ(m.title, "");
        EXPECT_EQ(date_of(m), "2020-02-29 12:00") << "the EXIF block is read all the same";
    }
    // No picture at all, or a cut one: nothing, and nothing said.
    EXPECT_EQ(capture_stderr([&] {
                  EXPECT_FALSE(read_picture_metadata(Bytes{'n', 'o'}).taken);
                  EXPECT_EQ(read_picture_metadata({with_date.data(), 40}).title, "");
              }),
              "");
}

// ---- The fields filled in.

TEST(CaptionLines, FillEachFieldAndLeaveOutLinesWithNothingInThem)
{
    // The folder's name contains a space, and {folder} must give this last directory alone, not
    // the path leading to it.
    const std::string dir = scratch_dir("caption-lines") + "/Summer 2021";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string path = dir + "/IMG_0001.jpg";
    write_file(path, with_metadata(small_jpeg(), {camera_exif, {{"Xmp.dc.title", "Pier"}}, {}}));

    CaptionSettings settings;
    // The lines test when one is left out. {place} is empty and goes. {index}/{count} has no
    // position yet and goes too, although its slash is literal text. "fixed text" has no field
    // that could be empty, so it stays.
    settings.lines = parsed("{title} ({camera})\\n{place}\\n{name} in {folder}\\n{index}/{count}\\n"
                            "{date}\\nfixed text");
    settings.date_format = "%d.%m.%Y";
    LoadRequest request;
    request.path = path.c_str();
    EXPECT_EQ(caption_lines(settings, request),
              (std::vector<std::string>{"Pier (Canon EOS R5)", "IMG_0001.jpg in Summer 2021",
                                        "14.07.2021", "fixed text"}));
    // With a position given, the counter line comes back. It is at index 2, not 3, because the
    // empty {place} line is still left out before it.
    EXPECT_EQ(caption_lines(settings, request, {3, 12}).at(2), "3/12");
    // A date format that writes more than a few hundred bytes is written whole.
    const std::string dashes(600, '-');
    settings.lines = parsed("{date}");
    // The result is 600 + 4 + 600 = 1204 characters. strftime returns 0 when its buffer is too
    // small, so a formatter with one small fixed buffer would lose the date here.
    settings.date_format = dashes + "%Y" + dashes;
    EXPECT_EQ(caption_lines(settings, request), std::vector<std::string>{dashes + "2021" + dashes});
    settings.date_format = "%d.%m.%Y";

    // From memory (standard input): no name, no folder, no file time.
    const Bytes bytes = read_file(path);
    LoadRequest from_input;
    // This path is only a label for messages. Since the request is in memory, {name} and {folder}
    // must stay empty instead of showing "standard input", and their line disappears.
    from_input.path = "standard input";
    from_input.in_memory = true;
    from_input.bytes = bytes;
    settings.lines = parsed("{name}{folder}\\n{title}");
    EXPECT_EQ(caption_lines(settings, from_input), std::vector<std::string>{"Pier"});

    // Without a date in the file, none: the line of nothing else is left out. Asked for, the
    // file's own time.
    const std::string bare = dir + "/bare.jpg";
    write_file(bare, small_jpeg());
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second sets the
    // modification time, the one the fallback is expected to show.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, bare.c_str(), times, 0), 0);
    std::tm local{};
    const std::time_t when = 1'600'000'000;
    // The expected text is worked out in local time, so the test holds in whatever time zone it
    // runs.
    localtime_r(&when, &local);
    char expected[32];
    std::strftime(expected, sizeof expected, "%d.%m.%Y", &local);
    settings.lines = parsed("{date}\\n{name}");
    request.path = bare.c_str();
    EXPECT_EQ(caption_lines(settings, request), std::vector<std::string>{"bare.jpg"});
    settings.date_fallback = DateFallback::file_time;
    EXPECT_EQ(caption_lines(settings, request), (std::vector<std::string>{expected, "bare.jpg"}));
}

// ---- Layout.

CaptionSettings default_look()
{
    CaptionSettings settings;
    // Callers hand over the text to lay out themselves, so this "x" is not what gets measured; the
    // default font and size are what matter here.
    settings.lines = parsed("x");
    return settings;
}

// Advances are in 64ths of a pixel. Adding 63 before dividing rounds up, so 641 units give 704 /
// 64 = 11 pixels and a line that spills over by a fraction is not counted as fitting.
int width_of(const std::string& line)
{
    int width = 0;
    for (const PlacedGlyph& glyph : lay_out_caption_line(line, default_look())) {
        width += glyph.advance;
    }
    return (width + 63) / 64;
}

TEST(CaptionLayout, WrapsAtWordsAndCutsTheThirdLineWithAnEllipsis)
{
    const int width = 200;
    const std::string words = "The old lighthouse keeper walked along the northern pier every "
                              "evening and counted the boats coming home before the storm";
    const std::vector<std::string> lines = wrap_caption(std::vector<std::string>{words},
                                                        default_look(), width);
    // The checks below index the third line, so the test has to stop here if there are fewer.
    ASSERT_EQ(lines.size(), 3u);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(width_of(lines[i]), width) << lines[i];
        // Wrapping drops the space at each break. Putting it back makes the joined lines
        // comparable with the original sentence.
        joined += (i == 0 ? "" : " ") + lines[i];
    }
    ASSERT_TRUE(lines[2].ends_with("\u2026"));
    const std::string shown = joined.substr(0, joined.size() - std::strlen("\u2026"));
    // With the ellipsis removed, what is shown must be an unbroken start of the sentence, so no
    // word was lost, repeated or reordered at a break.
    EXPECT_TRUE(words.starts_with(shown)) << joined;
    // Each line ends where a word does (the last one may end inside one, at its "…").
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::size_t at = words.find(lines[i]);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(words[at + lines[i].size()], ' ') << lines[i];
    }

    // Short lines stay as they are; a third that fits, with nothing after it, keeps no "…".
    EXPECT_EQ(wrap_caption(std::vector<std::string>{"one", "two", "three"}, default_look(), width),
              (std::vector<std::string>{"one", "two", "three"}));
    const std::vector<std::string> four =
        wrap_caption(std::vector<std::string>{"one", "two", "three", "four"}, default_look(), width);
    // "three" would fit on its own, but a fourth line was dropped after it, so the ellipsis has to
    // mark the loss.
    EXPECT_EQ(four, (std::vector<std::string>{"one", "two", "three\u2026"}));
    // A word wider than the line is cut where it must be.
    const std::vector<std::string> long_word =
        wrap_caption(std::vector<std::string>{std::string(60, 'W')}, default_look(), width);
    // Sixty letters without a space offer no word break, so a wrapper that breaks only at spaces
    // would return one line that is too wide.
    ASSERT_GE(long_word.size(), 2u);
    EXPECT_LE(width_of(long_word[0]), width);
}

TEST(CaptionLayout, ArabicJoinsAndReadsRightToLeft)
{
    const std::string word = "\u0645\u0631\u062d\u0628\u0627";  // marhaba
    const std::vector<PlacedGlyph> glyphs = lay_out_caption_line(word, default_look());
    // One glyph per letter: the letters change shape when joined but none merge into a ligature.
    ASSERT_EQ(glyphs.size(), 5u);
    // The first letter is drawn rightmost, the last leftmost.
    const auto first = std::find_if(glyphs.begin(), glyphs.end(),
                                    [](const PlacedGlyph& g) { return g.cluster == 0; });
    ASSERT_NE(first, glyphs.end());
    for (const PlacedGlyph& glyph : glyphs) {
        // The cluster is the byte offset of the source character, so cluster 0 is the first letter
        // read. In right-to-left text no glyph may lie to the right of it.
        EXPECT_LE(glyph.x, first->x);
        // Glyph 0 is the font's placeholder for a character it does not have.
        EXPECT_NE(glyph.index, 0u) << "an empty box";
    }
    // Meem joined to the letter after it is not the meem that stands alone.
    const std::vector<PlacedGlyph> alone = lay_out_caption_line("\u0645", default_look());
    ASSERT_EQ(alone.size(), 1u);
    // A differing glyph index shows that the letters were shaped in context. Mapping each
    // character to its glyph separately would give the same meem in both places.
    EXPECT_NE(first->index, alone[0].index);
}

TEST(CaptionLayout, ACharacterTheFontLacksComesFromAFontThatHasIt)
{
    const std::vector<PlacedGlyph> glyphs = lay_out_caption_line("\u6771\u4eac Tokyo", default_look());
    // Two ideographs, a space and the five letters of "Tokyo" make eight glyphs. Each ideograph
    // takes three bytes, so clusters below 6 belong to them and the rest to the Latin text. Both
    // font families named below must be installed for the test to pass.
    ASSERT_EQ(glyphs.size(), 8u);
    for (const PlacedGlyph& glyph : glyphs) {
        EXPECT_NE(glyph.index, 0u) << "an empty box at byte " << glyph.cluster;
        if (glyph.cluster < 6) {
            EXPECT_NE(glyph.family.find("WenQuanYi"), std::string::npos) << glyph.family;
        } else {
            EXPECT_EQ(glyph.family, "DejaVu Sans");
        }
    }
}

// ---- Drawing.

double luminance(Rgb colour)
{
    // Undoes the sRGB curve, since the weights below apply to linear light. The result runs from 0
    // for black to 1 for white.
    const auto linear = [](unsigned char v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.r) + 0.7152 * linear(colour.g) + 0.0722 * linear(colour.b);
}

// The WCAG contrast ratio. The brighter value is picked first, so the order of the arguments does
// not matter; white against black gives 1.05 / 0.05 = 21.
double contrast(double a, double b)
{
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

DecodedImage plain_picture(int width, int height, Rgb colour)
{
    DecodedImage image;
    image.width = width;
    image.height = height;
    image.channels = 3;
    // The cast comes first so that the whole product is computed in std::size_t and not in int.
    const std::size_t size = std::size_t(width) * height * 3;
    image.pixels = allocate_pixel_block(size);
    fill_with(image.pixels.get(), size, colour);
    return image;
}

// The settings are taken by value, so the template set here does not reach the caller's copy. The
// text is passed as a finished line, which bypasses the filling in of fields.
Bytes captioned(const DecodedImage& image, PictureSettings settings, const std::string& text)
{
    settings.caption.lines = parsed("x");
    const std::vector<std::string> lines{text};
    return make_panel_frame(image, settings, "picture", lines);
}

TEST(CaptionDrawing, ReadsOnWhiteSnowAndOnBlackNight)
{
    for (const Rgb colour : {Rgb{255, 255, 255}, Rgb{0, 0, 0}, Rgb{255, 255, 0}}) {
        // Diffusion spreads rounding errors over neighbouring pixels, so the text has to stay
        // readable with it as well as without.
        for (const Dither dither : {Dither::none, Dither::diffusion}) {
            PictureSettings settings;
            settings.dither = dither;
            const Bytes frame = captioned(plain_picture(240, 320, colour), settings, "Snow at noon");
            // The brightest pixel of the text, and the band beside it at the left margin.
            double text = 0;
            for (int y = 280; y < 320; ++y) {
                for (int x = 0; x < 240; ++x) {
                    text = std::max(text, luminance(shown_on_panel(frame, x, y)));
                }
            }
            // Column 1 lies in the margin to the left of the text, so this measures the darkened
            // band itself and not a glyph.
            const double band = luminance(shown_on_panel(frame, 1, 310));
            EXPECT_GT(text, 0.9);
            // 4.5 is the WCAG minimum contrast for text of normal size.
            EXPECT_GE(contrast(text, band), 4.5);
            // The band fades into the picture, which is untouched above it.
            EXPECT_EQ(shown_on_panel(frame, 120, 200), shown_on_panel(make_panel_frame(
                                                           plain_picture(240, 320, colour),
                                                           settings), 120, 200));
            // The band may only get darker downwards: row 270 must be no brighter than row 250.
            // Equality is allowed because a black picture has nothing left to darken.
            EXPECT_LE(luminance(shown_on_panel(frame, 1, 270)),
                      luminance(shown_on_panel(frame, 1, 250)));
        }
    }
    // At the top when asked.
    PictureSettings top;
    top.caption.top = true;
    top.caption.lines = parsed("x");
    const Bytes frame = make_panel_frame(plain_picture(240, 320, {255, 255, 255}), top, "picture",
                                         std::vector<std::string>{"Up here"});
    // The first rows are dark and the last stay pure white, so the band has moved to the top and
    // is not drawn at both ends.
    EXPECT_LT(luminance(shown_on_panel(frame, 1, 2)), 0.2);
    EXPECT_EQ(shown_on_panel(frame, 1, 317), (Rgb{255, 255, 255}));
}

// A font that has its own one-bit bitmaps at the size asked for draws them.
TEST(CaptionDrawing, ABitmapFontDrawsItsGlyphs)
{
    for (const int size : {12, 16}) {
        PictureSettings settings;
        settings.caption.font = "WenQuanYi Zen Hei Sharp";
        settings.caption.size = size;
        // On a black picture any bright pixel must come from the text, so counting lit pixels is
        // enough to show that glyphs were drawn.
        const Bytes frame = captioned(plain_picture(240, 320, {0, 0, 0}), settings, "\u6771\u4eac");
        int lit = 0;
        for (int y = 240; y < 320; ++y) {
            for (int x = 0; x < 240; ++x) {
                // The comparison adds 1 for each pixel bright enough to be text and 0 for the
                // others.
                lit += luminance(shown_on_panel(frame, x, y)) > 0.6;
            }
        }
        EXPECT_GT(lit, 20) << "at " << size << " pixels";
    }
}

TEST(CaptionDrawing, TurnsWithRotateToReadUprightOnTheDisplay)
{
    PictureSettings settings;
    settings.rotation = 90;
    // The picture is 320 by 240, so after the quarter turn it fills the 240 by 320 panel exactly.
    const Bytes frame = captioned(plain_picture(320, 240, {255, 255, 255}), settings, "Upright");
    // Seen by the viewer (the display turned back a quarter), the band is at the bottom: on the
    // panel, its left columns.
    EXPECT_LT(luminance(shown_on_panel(frame, 1, 160)), 0.2);
    EXPECT_EQ(shown_on_panel(frame, 238, 160), (Rgb{255, 255, 255}));
    // The text runs along the panel's rows: for the viewer, across.
    int first_row = 320, last_row = -1, first_column = 240, last_column = -1;
    for (int y = 0; y < 320; ++y) {
        // Only the columns at the band's side are searched, because the untouched white picture
        // further right would count as text.
        for (int x = 0; x < 60; ++x) {
            if (luminance(shown_on_panel(frame, x, y)) > 0.6) {
                first_row = std::min(first_row, y), last_row = std::max(last_row, y);
                first_column = std::min(first_column, x), last_column = std::max(last_column, x);
            }
        }
    }
    ASSERT_GE(last_row, 0) << "no text";
    // The text must stretch over more than three times as many rows as columns. Text that had not
    // turned with the picture would be wide and low on the panel instead.
    EXPECT_GT(last_row - first_row, 3 * (last_column - first_column));
}

TEST(Backdrop, FillsTheBarsWithThePictureBlurredAndLeavesThePicture)
{
    // A landscape picture of stripes, contained: bars above and below.
    DecodedImage image = plain_picture(320, 160, {0, 0, 0});
    for (int y = 0; y < 160; ++y) {
        for (int x = 0; x < 320; ++x) {
            unsigned char* p = image.pixels.get() + (std::size_t(y) * 320 + x) * 3;
            // Red alternates between 250 and 50 every eight columns, so a strong blur should bring
            // it near the mean of 150. Green is constant, which lets the darkening be checked
            // apart from the blur.
            p[0] = (x / 8) % 2 == 0 ? 250 : 50;
            p[1] = 100;
            p[2] = static_cast<unsigned char>(y);
        }
    }
    PictureSettings settings;
    settings.fit = Fit::contain;
    settings.resample = Resample::area;
    const Bytes plain = make_panel_frame(image, settings);
    settings.background_blur = true;
    const Bytes blurred = make_panel_frame(image, settings);
    const Layout layout = lay_out(320, 160, Fit::contain);
    // The 320 by 160 picture scales to 240 by 120, leaving 200 of the 320 rows as bars. The exact
    // rows come from the same layout function, so the test does not assume where the box lies.
    const int box_top = layout.down.box_start, box_end = box_top + layout.down.box_length;
    double red_sum = 0;
    int bar_pixels = 0;
    for (int y = 0; y < 320; ++y) {
        for (int x = 0; x < 240; ++x) {
            const std::size_t at = (std::size_t(y) * 240 + x) * 2;
            if (y >= box_top && y < box_end) {
                // The panel takes two bytes per pixel, and both must match the frame without blur:
                // inside the box the backdrop changes nothing.
                ASSERT_EQ(blurred[at], plain[at]) << x << "," << y;
                ASSERT_EQ(blurred[at + 1], plain[at + 1]) << x << "," << y;
                continue;
            }
            // The stripes are gone: neighbours differ by little, and the colour is the
            // picture's, darkened by 40 %.
            const Rgb shown = shown_on_panel(blurred, x, y);
            if (x > 0) {
                // Darkened but unblurred stripes would jump by (250 - 50) * 0.6 = 120 at an edge;
                // 9 leaves room only for a gentle slope and the panel's coarser colours.
                EXPECT_LE(std::abs(shown.r - shown_on_panel(blurred, x - 1, y).r), 9)
                    << x << "," << y;
            }
            EXPECT_NEAR(shown.g, 100 * 0.6, 5) << x << "," << y;
            red_sum += shown.r;
            ++bar_pixels;
        }
    }
    // The mean of the stripes is 150, darkened to 90. Averaging over all bar pixels evens out what
    // is left of the stripes.
    EXPECT_NEAR(red_sum / bar_pixels, 150 * 0.6, 8);
    // A picture that fills the frame has no bars to fill.
    settings.fit = Fit::cover;
    PictureSettings cover = settings;
    cover.background_blur = false;
    // Both frames use cover and differ only in the blur setting, so they must be identical byte
    // for byte.
    EXPECT_EQ(make_panel_frame(image, settings), make_panel_frame(image, cover));
}

// ---- End to end.

TEST(CaptionRun, TheFrameHoldsTheCaptionOfTheFile)
{
    const std::string path = scratch_dir("caption-run") + "/pier.jpg";
    write_file(path, with_metadata(encode_jpeg({64, 48, JpegColour::ycc, gradient_samples(64, 48, 3)}),
                                   {camera_exif, manager_xmp, {}}));
    const PanelRun run = run_on_panel(
        {"-n", "--photo", "--background", "blur", "--caption", "{title}\\n{place} {{{camera}}}",
         "--caption-date", "%Y", "--caption-size", "14", path});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");

    // These settings spell out by hand what the command line above must amount to. The date format
    // is left out because the template has no {date}, so it cannot affect the frame.
    PictureSettings settings;
    settings.exif = settings.icc = true;
    settings.fit = Fit::contain;
    settings.resample = Resample::area;
    settings.dither = Dither::diffusion;
    settings.background_blur = true;
    settings.caption.lines = parsed("{title}\\n{place} {{{camera}}}");
    settings.caption.size = 14;
    LoadRequest request;
    request.path = path.c_str();
    // Prepares the request from the settings, so it has to come after they are filled in and
    // before the picture is loaded.
    ask_loader_for(settings, request);
    DecodedImage image;
    ASSERT_TRUE(load_jpeg_image_with(request, image));
    const std::vector<std::string> lines = caption_lines(settings.caption, request);
    EXPECT_EQ(lines, (std::vector<std::string>{"Harbour at dusk", "Bergen, Norway {Canon EOS R5}"}));
    const Bytes expected = make_panel_frame(image, settings, path.c_str(), lines);
    // The frame is rebuilt from the bytes the run wrote to the panel, so this covers the whole
    // path from options to output.
    EXPECT_EQ(frame_from_writes(run.writes()), expected);

    // From standard input: the metadata read from the bytes it held.
    const PanelRun piped = run_on_panel({"--photo", "--background", "blur", "--caption",
                                         "{title}\\n{place} {{{camera}}}", "--caption-size", "14",
                                         "-"},
                                        {.stdin_path = path});
    ASSERT_EQ(piped.status, 0) << piped.err;
    // The same frame is expected because the template uses neither the name nor the folder, which
    // standard input could not supply.
    EXPECT_EQ(frame_from_writes(piped.writes()), expected);

    // A photo without a date: no caption of {date} alone, unless the file's time is asked for.
    const std::string bare = scratch_dir("caption-run-bare") + "/bare.jpg";
    write_file(bare, encode_jpeg({64, 48, JpegColour::ycc, gradient_samples(64, 48, 3)}));
    const Bytes plain = frame_from_writes(run_on_panel({"-n", bare}).writes());
    // The frame must equal the one without a caption, so an empty caption may not leave a darkened
    // band behind either.
    EXPECT_EQ(frame_from_writes(run_on_panel({"-n", "--caption", "{date}", bare}).writes()), plain);
    EXPECT_NE(frame_from_writes(run_on_panel({"-n", "--caption", "{date}",
                                              "--caption-date-fallback", "file", bare})
                                    .writes()),
              plain);
}

}  // namespace

namespace {

// The frames a live run has shown once it has shown `count` (waiting up to 30 s), then stopped.
std::vector<Bytes> frames_after(StartedRun& started, std::size_t count)
{
    // A steady clock keeps the limit at 30 seconds even if the system time is changed meanwhile.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<Bytes> frames;
    // Each round reads the whole log again and replaces the frames found so far. If time runs out
    // fewer than `count` come back, so callers must check the size before indexing.
    while ((frames = frames_shown(read_panel_log(started.log))).size() < count &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The run does not end by itself, so it is told to stop and then waited for. Frames it shows
    // after the last reading of the log are not returned.
    kill(started.pid, SIGTERM);
    finish_run(started);
    return frames;
}

TEST(CaptionRun, TheSlideshowAndTheWatchWriteTheirCaptions)
{
    const std::string dir = scratch_dir("caption-live");
    ASSERT_EQ(mkdir((dir + "/show").c_str(), 0755), 0);
    // The picture has the panel's own size and a single colour, so plain_picture can stand in for
    // the decoded file when the expected frames are made.
    const Bytes grey = encode_png({240, 320, 2, 8, false, Bytes(240 * 320 * 3, 90)});
    write_file(dir + "/show/a.png", grey);
    write_file(dir + "/show/b.png", grey);
    PictureSettings settings;
    settings.caption.lines = parsed("{index}/{count} {name}");
    const DecodedImage picture = plain_picture(240, 320, {90, 90, 90});
    const auto expected = [&](const std::string& line) {
        return make_panel_frame(picture, settings, "picture", std::vector<std::string>{line});
    };

    StartedRun show = start_on_panel({"--slideshow", "--interval", "0.2", "--caption",
                                      "{index}/{count} {name}", dir + "/show"});
    const std::vector<Bytes> shown = frames_after(show, 3);
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[0], expected("1/2 a.png"));
    EXPECT_EQ(shown[1], expected("2/2 b.png"));
    // After the last of the two files the show starts again, and the index goes back to 1 with it.
    EXPECT_EQ(shown[2], expected("1/2 a.png"));

    StartedRun watch = start_on_panel({"--watch", "--caption", "{index}/{count} {name}",
                                       dir + "/show/a.png"});
    const std::vector<Bytes> watched = frames_after(watch, 1);
    ASSERT_GE(watched.size(), 1u);
    // The name is not empty, so the line stays and keeps its literal slash and space, giving "/
    // a.png". A line of {index}/{count} alone would have been left out.
    EXPECT_EQ(watched[0], expected("/ a.png")) << "no place in a show: {index} and {count} are empty";
}

}  // namespace
