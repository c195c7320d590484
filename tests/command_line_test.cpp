// The options end to end on the virtual panel: what each prints, which display it shows on,
// how it ends, and that the runs that need no display never touch one.

#include <gtest/gtest.h>

#include <cstdio>

#include <gif_lib.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <libheif/heif.h>
#include <png.h>
#include <webp/decode.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "caption_text.h"
#include "display/report_protocol.h"
#include "live/commands.h"
#include "live/keys.h"
#include "support/gif_fixtures.h"
#include "support/heif_fixtures.h"
#include "support/jpeg_fixtures.h"
#include "support/panel_run.h"
#include "support/png_fixtures.h"
#include "support/webp_fixtures.h"

// Runs the program with chosen arguments through run_on_panel, which gives back its exit status,
// its two output streams and the HID calls it made, and compares these with what each test
// expects. Frames are put together again from the recorded writes and compared whole, either with
// one computed in the test or with another run's. A refusal also shows in the calls: none when the
// run must end before the display, or a single write, the hello, when a picture fails after it.
// The tests share no state; those that need files put them in scratch directories of their own
// names, before the run that reads them.
#define TEXT_OF(x) #x
// The # operator takes its argument unexpanded, so TEXT_OF(GIFLIB_MAJOR) alone would give the text
// "GIFLIB_MAJOR". Passing through a second macro expands the argument first, which gives the
// number's digits.
#define VALUE_TEXT(x) TEXT_OF(x)

namespace {

// What a run without --no-pause prints after its empty line; a run with -n, or one that reads the
// picture from standard input, must leave it out.
const std::string prompt = "Press any key to continue . . . \n";

// An empty line inside the text is kept as an empty string, and empty text gives no lines at all.
// The newline at the very end adds nothing: "a\n" and "a" both give one line.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The writes a run made on display `number` (0: the one display, lines without a number).
std::vector<PanelCall> writes_on(const PanelRun& run, int number)
{
    std::vector<PanelCall> found;
    for (const PanelCall& c : run.calls) {
        // The number must match exactly, so 0 finds nothing in a run with several displays, where
        // each write carries its display's number. The calls keep their order.
        if (c.call == "write" && c.display == number) {
            found.push_back(c);
        }
    }
    return found;
}

// Decodes the card in the test's own process, without running the program, so the frame it gives
// is a yardstick apart from any run. A failed load is only recorded with EXPECT_TRUE: gtest's
// ASSERT macros return without a value and cannot stand in a function that returns one.
Bytes test_card_frame()
{
    DecodedImage image;
    EXPECT_TRUE(load_png_image(TEST_CARD_PNG, image.pixels, image.width, image.height,
                               image.channels));
    return expected_frame(image);
}

}  // namespace

// The two faults are the ones that make --list end with status 1 and 255, so a run that looked for
// a display here would show it in its status as well as in its calls.
TEST(CommandLine, HelpAndVersionNeedNoDisplay)
{
    // No display and a HID library that cannot start: neither matters to them.
    for (const std::string fault : {"absent", "init"}) {
        const PanelRun help = run_on_panel({"--help"}, {.fault = fault});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        EXPECT_TRUE(help.calls.empty()) << "--help touched the HID library";
        // rfind with position 0 can match only at the very start, so comparing its result with 0
        // asks whether the text starts with this line. The same idiom serves below for other
        // prefixes.
        EXPECT_EQ(help.out.rfind("Usage: panelshow [OPTION]... FILE\n", 0), 0u) << help.out;
        const std::vector<std::string> lines = lines_of(help.out);
        // Every option on a line of its own, and nothing wider than a terminal.
        for (const std::string option :
             {"-d, --device PATH|SERIAL ", "-l, --list ", "-n, --no-pause ", "--fit MODE ",
              "--rotate ANGLE ", "--exif ", "--icc ", "--resample MODE ", "--dither MODE ",
              "--background RRGGBB ", "--photo ", "-w, --watch ", "-t, --type TYPE ", "-h, --help ",
              "-V, --version ", "--background blur ", "--caption TEMPLATE ", "--font PATTERN "}) {
            // Counts the lines that hold the option, not its occurrences. The space that ends each
            // search text keeps a longer word from matching, and the argument's name tells the two
            // --background rows apart. Exactly 1 fails both for a missing row and for one listed
            // twice.
            int found = 0;
            for (const std::string& line : lines) {
                found += line.find(option) != std::string::npos;
            }
            EXPECT_EQ(found, 1) << option;
        }
        for (const std::string& line : lines) {
            EXPECT_LE(line.size(), 79u) << line;
            // A description carried over to a second line would start with at least 20 spaces of
            // indentation, so no line may: each option has to say what it does in the one line it
            // has.
            EXPECT_NE(line.rfind(std::string(20, ' '), 0), 0u) << "an option's second line: " << line;
        }
        // Each status must begin a line, after two spaces. The space behind the number keeps "  1
        // " from being found in the row for 129 or 130.
        for (const std::string status : {"  0 ", "  1 ", "  2 ", "  129 ", "  130 ", "  255 "}) {
            EXPECT_NE(help.out.find("\n" + status), std::string::npos) << status;
        }

        // libwebp packs its version into one number, a byte for each part: 0x010302 gives 1 from
        // the shift by 16, 3 from the shift by 8 and the mask, and 2 from the mask alone, so
        // "1.3.2". The shift binds tighter than the &, so no brackets are needed.
        const int webp = WebPGetDecoderVersion();
        const std::string webp_version = "libwebp " + std::to_string(webp >> 16) + "." +
                                         std::to_string(webp >> 8 & 0xFF) + "." +
                                         std::to_string(webp & 0xFF);
        for (const std::string option : {"--version", "-V"}) {
            const PanelRun version = run_on_panel({option}, {.fault = fault});
            EXPECT_EQ(version.status, 0);
            EXPECT_EQ(version.err, "");
            EXPECT_TRUE(version.calls.empty()) << option << " touched the HID library";
            // The list is compared whole, so the order of the lines counts too and a new library
            // needs its line here in the right place. lcms2 encodes its version in decimal: 2160 /
            // 1000 is 2, and 2160 / 10 % 100 is 16, which reads "2.16".
            const std::vector<std::string> expected = {
                "panelshow " PANELSHOW_VERSION,
                "hidapi " HIDAPI_PACKAGE_VERSION " (virtual panel)",
                "libjpeg-turbo " VALUE_TEXT(LIBJPEG_TURBO_VERSION),
                std::string("libpng ") + png_get_libpng_ver(nullptr),
                std::string("zlib ") + zlibVersion(),
                "giflib " VALUE_TEXT(GIFLIB_MAJOR) "." VALUE_TEXT(GIFLIB_MINOR) "." VALUE_TEXT(GIFLIB_RELEASE),
                webp_version,
                "libexif " LIBEXIF_PACKAGE_VERSION,
                std::string("libheif ") + heif_get_version(),
                "lcms2 " + std::to_string(cmsGetEncodedCMMversion() / 1000) + "." +
                    std::to_string(cmsGetEncodedCMMversion() / 10 % 100),
            };
            EXPECT_EQ(lines_of(version.out), expected);
        }
    }
}

// --help's lists of commands, keys and caption fields come from their tables: every row is
// there, whatever the lines it is broken across.
TEST(CommandLine, HelpListsEveryCommandKeyAndCaptionField)
{
    const PanelRun help = run_on_panel({"--help"});
    ASSERT_EQ(help.status, 0);
    std::string text;
    for (const std::string& line : lines_of(help.out)) {
        const std::size_t start = line.find_first_not_of(' ');
        // Indentation is dropped and the lines are joined with one space each, so a row broken
        // across two lines reads as if it had never been broken. A blank line has no first
        // character to start from and adds only its space.
        text += ' ' + (start == std::string::npos ? "" : line.substr(start));
    }
    std::vector<std::string> rows = command_usages();
    for (const std::string& key : key_usages()) {
        rows.push_back(key);
    }
    // caption_field_names gives different names for false and true, and --help must show both
    // groups, so both are collected.
    for (const bool listed : {false, true}) {
        for (const std::string& field : caption_field_names(listed)) {
            rows.push_back(field);
        }
    }
    for (const std::string& row : rows) {
        // The space in front makes a row match only where a word begins, not in the middle of a
        // longer one. The first line of the help has one too, since every line is added with a
        // space before it.
        EXPECT_NE(text.find(' ' + row), std::string::npos) << row;
    }
}

// Their output is the result: one nobody can read is a failure, said on standard error.
TEST(CommandLine, HelpVersionAndListFailWhenTheirOutputCannotBeWritten)
{
    for (const std::string option : {"--help", "--version", "--list"}) {
        // The message carries the system's text for EPIPE, so the run has to outlive the failed
        // write: with SIGPIPE left at its default action it would be killed before it could say
        // anything or end with status 1.
        const PanelRun run = run_on_panel({option}, {.stdout_closed = true});
        EXPECT_EQ(run.status, 1) << option;
        EXPECT_EQ(run.err, "panelshow: cannot write to standard output: Broken pipe\n") << option;
    }
}

TEST(CommandLine, BadOptionsEndWithStatus2BeforeAnythingElse)
{
    const std::string try_help = "Try 'panelshow --help' for more information.\n";
    const std::string png = TEST_CARD_PNG;
    struct Case {
        std::vector<std::string> args;
        // Empty when the arguments are good: the run must then end with 0 and the checks for a
        // refusal are skipped. That is the case of --dev, which only --device starts with, while
        // --d also starts --dashboard and --dither.
        std::string first_line;
    };
    // The long socket path is a slash and 107 letters, 108 bytes, one more than the limit of 107:
    // the address structure on Linux has 108 bytes for it, and the 0 at its end takes one. For
    // --list the order does not matter, an option before it is refused like one after it, and
    // "-ln" is read as -l and -n.
    const Case cases[] = {
        {{"--bogus", png}, "panelshow: unrecognized option '--bogus'"},
        // An abbreviation that starts several options names them.
        {{"--d", "x", png},
         "panelshow: option '--d' is ambiguous; possibilities: '--device' '--dashboard' '--dither'"},
        {{"--r=90", png}, "panelshow: option '--r=90' is ambiguous; possibilities: '--rotate' "
                          "'--resample' '--recursive' '--resume'"},
        {{"--dev", "VP0001", "-n", png}, ""},  // one it can only be is taken

        {{"-x", png}, "panelshow: invalid option -- 'x'"},
        {{png, "--device"}, "panelshow: option '--device' requires an argument"},
        {{"-d"}, "panelshow: option requires an argument -- 'd'"},
        {{"-d", "", png}, "panelshow: invalid value '' for --device (expected a hidraw path or a "
                          "serial number)"},
        {{"-n"}, "panelshow: missing FILE"},
        {{"-n", png, png}, "panelshow: extra operand '" + png + "'"},
        {{"--list", png}, "panelshow: --list takes no FILE, but was given '" + png + "'"},
        // Options that mean nothing to --list are not passed over in silence.
        {{"--list", "-d", "VP0001"},
         "panelshow: --list takes no other option, but was given '--device'"},
        {{"--watch", "-l"}, "panelshow: --list takes no other option, but was given '--watch'"},
        {{"-l", "--photo"}, "panelshow: --list takes no other option, but was given '--photo'"},
        {{"-ln"}, "panelshow: --list takes no other option, but was given '--no-pause'"},
        {{"--watch", "-"}, "panelshow: --watch needs a file, not standard input"},
        // A caption's template is read before anything else happens.
        {{"--caption", "{date} {lens}", png},
         "panelshow: unknown caption field '{lens}' (fields: {date} {title} {description} "
         "{place} {camera} {exposure} {name} {folder} {index} {count} {album} {people} "
         "{years_ago})"},
        {{"--caption", "{date", png}, "panelshow: caption template '{date' has a '{' without "
                                      "its '}' (write '{{' for a brace)"},
        {{"--caption", "a } b", png}, "panelshow: caption template 'a } b' has a '}' without "
                                      "its '{' (write '}}' for a brace)"},
        {{"--caption-size", "20", png}, "panelshow: --caption-size needs --caption"},
        {{"--caption", "x", "--caption-size", "2", png},
         "panelshow: invalid value '2' for --caption-size (expected a text height in pixels, "
         "6 to 80)"},
        {{"--caption", "x", "--caption-position", "left", png},
         "panelshow: invalid value 'left' for --caption-position (expected bottom or top)"},
        {{"--caption", "x", "--caption-date-fallback", "exif", png},
         "panelshow: invalid value 'exif' for --caption-date-fallback (expected none or file)"},
        {{"--background", "blurry", png},
         "panelshow: invalid value 'blurry' for --background (expected RRGGBB in hex, or blur)"},
        // Values read later are checked here too: a URL, a socket's path.
        {{"--slideshow", "--mqtt", "http://host", png},
         "panelshow: invalid value 'http://host' for --mqtt (expected mqtt://[USER@]HOST[:PORT] or "
         "mqtts://...)"},
        {{"--slideshow", "--control", "/" + std::string(107, 's'), png},
         "panelshow: invalid value '/" + std::string(107, 's') +
             "' for --control (expected a socket's path, at most 107 bytes)"},
        {{"--send", "", "status"},
         "panelshow: invalid value '' for --send (expected a socket's path, at most 107 bytes)"},
        {{"--send-timeout", "0", "--send", "x.sock", "status"},
         "panelshow: invalid value '0' for --send-timeout (expected N, Ns, Nm or Nh, N a positive "
         "number such as 0.5)"},
        {{"--send-timeout=soon", "--send", "x.sock", "status"},
         "panelshow: invalid value 'soon' for --send-timeout (expected N, Ns, Nm or Nh, N a "
         "positive number such as 0.5)"},
        {{"--send-timeout", "5", png}, "panelshow: --send-timeout needs --send after it"},
    };
    for (const Case& c : cases) {
        const PanelRun run = run_on_panel(c.args);
        if (c.first_line.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
            continue;
        }
        EXPECT_EQ(run.status, 2) << c.first_line;
        EXPECT_EQ(run.out, "");
        // The whole of standard error is compared, so exactly these two lines may appear: the
        // reason and the pointer to --help. A second complaint about the same arguments would fail
        // here.
        EXPECT_EQ(run.err, c.first_line + "\n" + try_help);
        EXPECT_TRUE(run.calls.empty()) << c.first_line << ": the HID library was touched";
    }
}

TEST(CommandLine, ListShowsEachDisplayOnALine)
{
    const PanelRun one = run_on_panel({"--list"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.err, "");
    const std::vector<std::string> lines = lines_of(one.out);
    ASSERT_EQ(lines.size(), 1u);
    // This run gets no panel directory from the test, so the start of the node's path is not known
    // here and only the rest of the line is looked for. The run with three displays names its
    // directory and can compare every byte.
    EXPECT_NE(lines[0].find("/hidraw0\tVP0001\tpanelshow virtual panel\t240x320 panel display 1"),
              std::string::npos)
        << lines[0];
    EXPECT_TRUE(writes_on(one, 0).empty());

    const std::string dir = scratch_dir("list-three");
    const PanelRun three = run_on_panel({"-l"}, {.displays = 3, .panel_dir = dir});
    EXPECT_EQ(three.status, 0);
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        // Nodes count from 0, serial numbers and display names from 1: node 0 is VP0001 and "panel
        // display 1". The expected text also fixes the order of the lines.
        const std::string n = std::to_string(i + 1);
        expected += panel_node(dir, i) + "\tVP000" + n + "\tpanelshow virtual panel\t" +
                    "240x320 panel display " + n + "\n";
    }
    EXPECT_EQ(three.out, expected);

    const PanelRun none = run_on_panel({"--list"}, {.fault = "absent"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "panelshow: no display attached\n");

    // A HID library that does not start has its own status, 255, apart from the 1 of a library
    // that works and finds no display.
    EXPECT_EQ(run_on_panel({"--list"}, {.fault = "init"}).status, 255);
}

TEST(CommandLine, DeviceChoosesTheDisplay)
{
    const std::string dir = scratch_dir("device-choice");
    const std::string link = dir + "/panel-by-name";
    // symlink() stores its target as text and does not ask whether it exists, so the link can be
    // made before any run has started.
    ASSERT_EQ(symlink(panel_node(dir, 2).c_str(), link.c_str()), 0);
    const Bytes frame = test_card_frame();

    struct Case {
        std::string device;
        int display;
    };
    // The path cases name node 2, which is display 3, while the serial number VP0002 is display 2.
    // A mix-up of the two ways of counting would send the frame to the wrong display and fail.
    const Case cases[] = {
        {"VP0002", 2},
        {panel_node(dir, 2), 3},
        {link, 3},  // a udev symlink names the node it leads to
        {"VP0001", 1},
    };
    for (const Case& c : cases) {
        const PanelRun run =
            run_on_panel({"-n", "--device", c.device, TEST_CARD_PNG}, {.displays = 3, .panel_dir = dir});
        EXPECT_EQ(run.status, 0) << c.device << ": " << run.err;
        EXPECT_EQ(run.out, "\n") << c.device;
        EXPECT_EQ(run.err, "") << c.device;
        const auto writes = writes_on(run, c.display);
        EXPECT_EQ(writes.size(), reports_per_run) << c.device;
        EXPECT_EQ(frame_from_writes(writes), frame) << c.device;
        EXPECT_EQ(run.writes().size(), writes.size()) << c.device << ": writes on another display";
        EXPECT_TRUE(run.errors().empty()) << c.device;
    }

    // None of these is an attached display: the open failure, and nothing sent anywhere.
    // "\xff" reads as no character in any locale: hid_open must not get it as "", which matches
    // a display that gives no serial number.
    const Case wrong[] = {{"VP0009", 0}, {dir + "/hidraw7", 0}, {dir + "/stdin", 0}, {"\xff", 0}};
    // Matched to the devices above by position, so a new device needs its message at the same
    // place here. Each is refused for a different reason, and the text tells which check caught
    // it.
    const std::string reasons[] = {
        "panelshow: Device with requested VID/PID/(SerialNumber) not found\n",
        "panelshow: Failed to open a device with path '" + dir + "/hidraw7': No such file or "
        "directory\n",
        "panelshow: " + dir + "/stdin is not an attached 1fc9:100b display (see panelshow --list)\n",
        "panelshow: no attached display has that serial number\n",
    };
    // This path has to exist: the refusal must come from its not being an attached display, and
    // not from a missing file as with hidraw7.
    write_file(dir + "/stdin", {});
    for (std::size_t i = 0; i < std::size(wrong); ++i) {
        const PanelRun run = run_on_panel({"-n", "-d", wrong[i].device, TEST_CARD_PNG},
                                          {.displays = 3, .panel_dir = dir});
        EXPECT_EQ(run.status, 1) << wrong[i].device;
        // The failure is told in two places: the fixed line on standard output, the same for all
        // four devices, and the reason on standard error.
        EXPECT_EQ(run.out, "unable to open device\n");
        EXPECT_EQ(run.err, reasons[i]);
        EXPECT_TRUE(run.writes().empty()) << wrong[i].device;
    }
}

// The run opens the very node it looked at and locked: a display unplugged in between is not
// swapped for another one, whose lock the run does not hold.
TEST(CommandLine, TheDisplayOpenedIsTheOneLocked)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-n", TEST_CARD_PNG},
          std::vector<std::string>{"-n", "-d", "VP0001", TEST_CARD_PNG}}) {
        // The number of arguments, 2 or 4, gives each of the two runs a directory of its own.
        const std::string dir = scratch_dir("opened-is-locked-" + std::to_string(args.size()));
        // Two displays are attached so that there is a wrong one to fall back on: a run that
        // searched again after the first had gone would find the second and write to it.
        const PanelRun run = run_on_panel(
            args, {.fault = "unplug-after-listing", .displays = 2, .panel_dir = dir});
        EXPECT_EQ(run.status, 1) << args[1];
        EXPECT_EQ(run.out, "unable to open device\n") << args[1];
        // Even when the display was chosen by its serial number the failure names the path of node
        // 0, so the open went by the node found in the listing and not by a new search for the
        // serial number.
        EXPECT_EQ(run.err, "panelshow: Failed to open a device with path '" + panel_node(dir, 0) +
                               "': No such file or directory\n")
            << args[1];
        EXPECT_TRUE(run.writes().empty()) << args[1] << ": a frame went to an unlocked display";
    }
}

TEST(CommandLine, SeveralDisplaysWithoutDeviceShowOnTheFirstAndSaySo)
{
    const std::string dir = scratch_dir("several-displays");
    const std::string line = "panelshow: 2 displays attached; showing on " + panel_node(dir, 0) +
                             " (choose one with --device)\n";
    // The run without options too: only its standard error gains the line.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-n", TEST_CARD_PNG}, std::vector<std::string>{TEST_CARD_PNG}}) {
        const PanelRun run = run_on_panel(args, {.displays = 2, .panel_dir = dir});
        EXPECT_EQ(run.status, 0);
        // Only the run without options has a single argument. It pauses, so the prompt follows its
        // empty line.
        EXPECT_EQ(run.out, args.size() == 1 ? "\n" + prompt : "\n");
        EXPECT_EQ(run.err, line);
        EXPECT_EQ(writes_on(run, 1).size(), reports_per_run);
        EXPECT_TRUE(writes_on(run, 2).empty());
        // Every line carries its display's number; open says what was asked for.
        ASSERT_GE(run.calls.size(), 2u);
        EXPECT_EQ(run.calls[0].call, "init");
        // Starting the library belongs to no display, so this call has number 0 even with two
        // attached. From the open on, the calls carry the number of the display they reach.
        EXPECT_EQ(run.calls[0].display, 0);
        EXPECT_EQ(run.calls[1].call, "open");
        EXPECT_EQ(run.calls[1].display, 1);
        EXPECT_EQ(run.calls[1].detail, "path " + panel_node(dir, 0));
        EXPECT_EQ(run.calls.back().display, 1);
    }
}

TEST(CommandLine, APictureFromStandardInputIsTheSameAsFromItsFile)
{
    const std::string dir = scratch_dir("standard-input");
    const Bytes rgb = gradient_samples(24, 16, 3);
    write_rgb_png(dir + "/p.png", 24, 16, rgb);
    write_jpeg(dir + "/p.jpg", {.width = 24, .height = 16, .samples = rgb});
    GifFixture gif{.width = 2, .height = 2, .palette = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}};
    gif.frames.push_back({.width = 2, .height = 2, .indices = {0, 1, 2, 3}});
    write_gif(dir + "/p.gif", gif);
    Bytes gif87 = read_file(dir + "/p.gif");
    // The signature of the written file is "GIF89a"; its fifth byte, at index 4, is the digit that
    // changes, which makes it "GIF87a".
    gif87[4] = '7';  // the same picture under the older signature
    write_file(dir + "/p87.gif", gif87);
    write_file(dir + "/p.webp", encode_webp({.width = 24, .height = 16, .pixels = rgb}));
    write_file(dir + "/p.heic", encode_heif({.width = 24, .height = 16, .samples = rgb}));
    write_file(dir + "/p.avif",
               encode_heif({.width = 24, .height = 16, .codec = HeifCodec::av1, .samples = rgb}));

    for (const std::string name : {"p.png", "p.jpg", "p.gif", "p87.gif", "p.webp", "p.heic", "p.avif"}) {
        const PanelRun from_file = run_on_panel({"-n", dir + "/" + name});
        ASSERT_EQ(from_file.status, 0) << name << ": " << from_file.err;
        const Bytes bytes = read_file(dir + "/" + name);
        // Unlike the run from the file, this one gets no -n, and still its output must be the
        // empty line without the prompt: standard input is taken up by the picture and cannot give
        // a key.
        const PanelRun run = run_on_panel({"-"}, {.stdin_text = std::string(bytes.begin(), bytes.end())});
        EXPECT_EQ(run.status, 0) << name << ": " << run.err;
        EXPECT_EQ(run.out, "\n") << name << ": no key wait after standard input";
        EXPECT_EQ(run.err, "") << name;
        EXPECT_EQ(run.writes().size(), reports_per_run) << name;
        // Each format is compared with itself, read from its file, so what JPEG or HEIF coding
        // changes in the pixels plays no part.
        EXPECT_EQ(frame_from_writes(run.writes()), frame_from_writes(from_file.writes())) << name;
    }

    // A pipe and not a file: read to its end all the same.
    const std::string piped = "cat " + dir + "/p.png | VIRTUAL_PANEL_DIR=" + dir + " " +
                              VIRTUAL_PANEL_LAUNCHER + " " + PANELSHOW_BINARY + " - >/dev/null";
    // A shell pipeline ends with the status of its last command, so the 0 is the program's and not
    // cat's. The variable set in the middle of the line goes to the launcher alone.
    EXPECT_EQ(std::system(piped.c_str()), 0);
}

TEST(CommandLine, StandardInputWithoutAPictureIsRefusedBeforeTheDisplay)
{
    const std::string dir = scratch_dir("standard-input-refused");
    const std::string no_picture =
        "panelshow: standard input holds no JPEG, GIF, PNG, WebP, HEIF or AVIF picture\n";
    const Bytes png = encode_png({.width = 2, .height = 2, .samples = Bytes(12, 7)});
    struct Case {
        const char* name;
        std::string input;
        std::string err;
    };
    // Each input comes close to a picture and stops short: 7 of the 8 bytes of PNG's signature, a
    // GIF version that does not exist, a RIFF container of another kind. The last one needs its
    // length, 16, because it holds zero bytes: without it the string would end after "RIFF" and
    // one more byte.
    const Case cases[] = {
        {"nothing", "", no_picture},
        {"text", "hello\n", no_picture},
        {"a PNG signature cut short", std::string(png.begin(), png.begin() + 7), no_picture},
        {"GIF88a", "GIF88a, not a version there is", no_picture},
        {"JPEG's first two bytes only", "\xFF\xD8", no_picture},
        {"RIFF, but a WAVE", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), no_picture},
    };
    for (const Case& c : cases) {
        const PanelRun run = run_on_panel({"-n", "-"}, {.stdin_text = c.input});
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
        EXPECT_TRUE(run.calls.empty()) << c.name << ": the display was touched";
    }

    // A picture whose type is right and whose bytes are not: its loader says why.
    const PanelRun cut = run_on_panel(
        {"-"}, {.stdin_text = std::string(png.begin(), png.begin() + png.size() / 2)});
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.out, "\n");
    EXPECT_EQ(cut.err.rfind("pngdecode: error: ", 0), 0u) << cut.err;
    EXPECT_EQ(cut.writes().size(), 1u);  // the hello alone

    // More than 1 GiB is refused, here a sparse file that costs no disk.
    const std::string big = dir + "/big";
    const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // One byte over the limit, 1073741825 in all. ftruncate sets the size without writing any
    // data, and stdin_path hands the file over as it is instead of holding its bytes in memory
    // here.
    ASSERT_EQ(ftruncate(fd, (off_t{1} << 30) + 1), 0);
    close(fd);
    const PanelRun too_large = run_on_panel({"-"}, {.stdin_path = big});
    EXPECT_EQ(too_large.status, 1);
    EXPECT_EQ(too_large.err, "panelshow: standard input holds more than 1 GiB, more than a picture "
                             "may be\n");
    EXPECT_TRUE(too_large.calls.empty());
}

// Without --type the name's extension, exactly as written, picks the loader; --type auto tells
// the type by the first bytes, whatever the name, and a named type takes that loader.
TEST(CommandLine, TheTypeIsToldByTheNameOrByTheContent)
{
    const std::string dir = scratch_dir("picture-type");
    const Bytes rgb = gradient_samples(24, 16, 3);
    const Bytes png = encode_png({.width = 24, .height = 16, .colour_type = PNG_COLOR_TYPE_RGB,
                                  .bit_depth = 8, .samples = rgb});
    const Bytes jpeg = encode_jpeg({.width = 24, .height = 16, .samples = rgb});
    // Lossless, so that it decodes to the same pixels as the PNG and its runs can be compared with
    // the PNG's frame. The JPEG and the HEIF get reference frames of their own.
    const Bytes webp = encode_webp({.width = 24, .height = 16, .pixels = rgb, .lossless = true});
    const auto file = [&](const std::string& name, const Bytes& bytes) {
        write_file(dir + "/" + name, bytes);
        return dir + "/" + name;
    };
    const std::string camera = file("DSC_0001.JPG", jpeg);
    const std::string mixed = file("x.Png", png);
    const std::string bmp = file("x.bmp", png);
    const std::string png_as_jpg = file("png.jpg", png);
    const std::string webp_as_bin = file("picture.bin", webp);
    const Bytes heic = encode_heif({.width = 24, .height = 16, .samples = rgb});
    const std::string iphone = file("IMG_1234.HEIC", heic);
    const std::string heic_as_bin = file("heic.bin", heic);
    const Bytes heic_frame = frame_from_writes(run_on_panel({"-n", file("p.heic", heic)}).writes());
    // An empty frame in a case below means that nothing is compared. If this reference run failed
    // and left no frame, those checks would drop out unseen, so its size is asserted first; the
    // PNG and the JPEG get the same check.
    ASSERT_EQ(heic_frame.size(), panel_frame_size);
    const std::string text = file("notes.txt", Bytes(100, 'a'));
    const std::string missing = dir + "/missing.JPG";
    // A name that would set a terminal's title and clear its screen, with a byte that is no
    // UTF-8; an ordinary UTF-8 name comes out as it is.
    const std::string hostile = file("\x1b]0;owned\x07\x1b[2J\xff.txt", Bytes(100, 'a'));
    // A hex escape in a literal goes on for as long as hex digits follow. The t and the full stop
    // are none, so each escape here ends after two digits; a letter from a to f in their place
    // would be drawn into it.
    const std::string accented = file("\xc3\xa9t\xc3\xa9.txt", Bytes(100, 'a'));

    const std::string type_message = "Must be of file type .jpeg .jpg .gif .png .webp .heic .heif or .avif\n";
    // Expected only where the extension would be right in lower case, as with .JPG, .Png and
    // .HEIC. A .bmp is no known type in either case, so it gets the first message alone.
    const std::string hint = "panelshow: the type is told by the extension in lower case; --type "
                             "auto tells it by the content\n";
    // Frames to compare with: each picture's own file under its own name.
    const Bytes png_frame = frame_from_writes(run_on_panel({"-n", file("p.png", png)}).writes());
    const Bytes jpeg_frame = frame_from_writes(run_on_panel({"-n", file("p.jpg", jpeg)}).writes());
    ASSERT_EQ(png_frame.size(), panel_frame_size);
    ASSERT_EQ(jpeg_frame.size(), panel_frame_size);

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        Bytes frame;  // empty: only the hello is sent
    };
    // The bytes 0x89 0x50 in the JPEG messages are how a PNG starts: the loader named by --type
    // was really tried on the PNG, whatever its name. For the hostile name the expected text holds
    // backslashes and digits in place of the control bytes, while the accented one comes back
    // unchanged.
    const Case cases[] = {
        {{camera}, 1, type_message + hint, {}},
        {{mixed}, 1, type_message + hint, {}},
        {{iphone}, 1, type_message + hint, {}},
        {{bmp}, 1, type_message, {}},
        {{"-n", "--type", "auto", camera}, 0, "", jpeg_frame},
        {{"-n", "-t", "auto", png_as_jpg}, 0, "", png_frame},
        {{"-n", "--type=png", bmp}, 0, "", png_frame},
        {{"-n", "--type", "webp", webp_as_bin}, 0, "", png_frame},
        {{"-n", "--type", "auto", webp_as_bin}, 0, "", png_frame},
        {{"-n", "--type", "auto", iphone}, 0, "", heic_frame},
        {{"-n", "--type", "heif", heic_as_bin}, 0, "", heic_frame},
        // A named type is used whatever the bytes are.
        {{"-n", "--type", "jpeg", bmp}, 1, "Not a JPEG file: starts with 0x89 0x50\n", {}},
        {{"-n", "--type", "auto", text}, 1,
         "panelshow: " + text + " holds no JPEG, GIF, PNG, WebP, HEIF or AVIF picture\n", {}},
        {{"-n", "--type", "auto", hostile}, 1,
         "panelshow: " + dir + "/\\x1b]0;owned\\x07\\x1b[2J\\xff.txt holds no JPEG, GIF, PNG, WebP, "
         "HEIF or AVIF picture\n", {}},
        {{"-n", "--type", "auto", accented}, 1,
         "panelshow: " + accented + " holds no JPEG, GIF, PNG, WebP, HEIF or AVIF picture\n", {}},
        {{"-n", "--type", "auto", missing}, 1,
         "panelshow: " + missing + ": No such file or directory\n", {}},
        // --photo tells the type by the content, unless --type says otherwise, before or after.
        {{"-n", "--photo", camera}, 0, "", {}},
        {{"-n", "--photo", iphone}, 0, "", {}},
        {{"-n", "--photo", "--type", "jpeg", png_as_jpg}, 1, "Not a JPEG file: starts with 0x89 0x50\n", {}},
        {{"-n", "--type", "jpeg", "--photo", png_as_jpg}, 1, "Not a JPEG file: starts with 0x89 0x50\n", {}},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const auto& a : c.args) {
            name += a + " ";
        }
        SCOPED_TRACE(name);
        const PanelRun run = run_on_panel(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        const auto writes = run.writes();
        ASSERT_FALSE(writes.empty());
        // hidapi wants the report's number as the first byte of each write, so the command is at
        // index 1. The hello goes out in all of these cases, even for a missing file or a wrong
        // extension, whereas standard input without a picture is refused before the display is
        // touched.
        EXPECT_EQ(writes[0].bytes.at(1), command_hello);
        if (c.status != 0) {
            EXPECT_EQ(writes.size(), 1u);
        } else {
            EXPECT_EQ(writes.size(), reports_per_run);
        }
        // Skipped for the runs that fail, and for the two good ones with --photo, where the number
        // of writes is all that is checked.
        if (!c.frame.empty()) {
            EXPECT_EQ(frame_from_writes(writes), c.frame);
        }
    }

    // A FIFO can be read only once: under auto it is read whole, then decoded from memory.
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO waits until its other end is open too, so the writer has to be started before
    // the run and in a process of its own. Once the run is over, fifo_fed_whole tells whether all
    // the bytes were taken.
    const pid_t writer = feed_fifo(fifo, png);
    const PanelRun from_fifo = run_on_panel({"-n", "--type", "auto", fifo});
    EXPECT_TRUE(fifo_fed_whole(writer, fifo));
    EXPECT_EQ(from_fifo.status, 0) << from_fifo.err;
    EXPECT_EQ(frame_from_writes(from_fifo.writes()), png_frame);

    // A bad value for --type is an error in the options: status 2 and no HID call at all, not even
    // the hello that a picture of the wrong type gets above.
    const PanelRun bad = run_on_panel({"--type", "bmp", bmp});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "panelshow: invalid value 'bmp' for --type (expected auto, jpeg, png, gif, "
                       "webp or heif)\nTry 'panelshow --help' for more information.\n");
    EXPECT_TRUE(bad.calls.empty());
}
