// --watch end to end on the virtual panel: a watcher runs in the background while the test
// changes its file and its display the ways real programs and real users do, and every check
// reads what the panel received. Waits are on the panel's log or the watcher's output, each
// with a deadline, never a fixed sleep.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "display/report_protocol.h"
#include "options.h"
#include "picture_file.h"
#include "support/capture_stderr.h"
#include "support/gif_fixtures.h"
#include "support/jpeg_fixtures.h"
#include "support/live_run.h"
#include "support/png_fixtures.h"
#include "support/webp_fixtures.h"

namespace {

bool read_some_event(int events, char* buffer, std::size_t size)
{
    return read(events, buffer, size) > 0;
}

Bytes frame_of(const Bytes& png)
{
    LoadRequest request;
    request.path = "picture.png";
    request.bytes = png;
    request.in_memory = true;
    DecodedImage image;
    EXPECT_TRUE(load_png_image_with(request, image));
    return expected_frame(image);
}

// Makes a change to the file, then waits until the watcher has read it (a close of the file by
// a reader), so that the next change is seen as a change of its own.
bool change_and_wait_for_reading(const std::string& path, const std::function<void()>& change)
{
    const int events = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (events < 0 || inotify_add_watch(events, path.c_str(), IN_CLOSE_NOWRITE) < 0) {
        return false;
    }
    change();
    const bool read = wait_until([&] {
        alignas(inotify_event) char buffer[4096];
        return read_some_event(events, buffer, sizeof buffer);
    });
    close(events);
    return read;
}

void replace_by_rename(const std::string& path, const Bytes& bytes)
{
    const std::string temporary = path + ".tmp";
    write_file(temporary, bytes);
    std::filesystem::rename(temporary, path);
}

// A watcher of pictures/NAME (picture.png unless told), started at once.
struct Watcher : LiveRun {
    std::string picture;

    explicit Watcher(const std::string& name, std::vector<std::string> options = {},
                     PanelRunOptions run = {}, const std::string& file_name = "picture.png")
        : LiveRun(name), picture(pictures + "/" + file_name)
    {
        options.insert(options.begin(), "--watch");
        options.push_back(picture);
        start(options, run);
    }

    // Whether it gives display `index` back after its frame: the end report is logged a moment
    // before the frame is counted and the lock let go.
    bool idle(int index) const
    {
        const int node = open(panel_node(panel_dir, index).c_str(), O_RDONLY | O_CLOEXEC);
        const bool free = wait_until([&] {
            if (flock(node, LOCK_EX | LOCK_NB) != 0) {
                return false;
            }
            flock(node, LOCK_UN);
            return true;
        });
        close(node);
        return free;
    }

    // What it said, but the line of a watcher that started before its file was written.
    std::string said_once_the_file_was_there() const
    {
        std::string text = said();
        const std::string not_yet = "panelshow: " + picture + " does not exist yet; waiting for it\n";
        if (text.rfind(not_yet, 0) == 0) {
            text.erase(0, not_yet.size());
        }
        return text;
    }

    // Writes the file's first version and waits until it is on the panel.
    bool shows_first(const Bytes& bytes) const
    {
        write_file(picture, bytes);
        return shows(1);
    }

    // Whether it ended, with no help from the test, within 5 s: well inside the 10 s a watcher
    // sleeps with a display open, which a signal it took and then missed would wait for.
    bool ends_by_itself() const { return ends(std::chrono::seconds(5)); }
};

}  // namespace

TEST(Watch, ShowsEveryNewVersionOfTheFileOnce)
{
    const Bytes red = flat_png("red"), green = flat_png("green"),
                blue = flat_png("blue"), white = flat_png("white"),
                yellow = flat_png("yellow");
    Watcher w("watch-versions");
    // The watcher may start before the file exists.
    ASSERT_TRUE(w.shows_first(red)) << w.said();
    EXPECT_EQ(w.frames().back(), frame_of(red));

    write_file(w.picture, green);  // written in place
    ASSERT_TRUE(w.shows(2)) << w.said();
    EXPECT_EQ(w.frames().back(), frame_of(green));

    replace_by_rename(w.picture, blue);  // written aside, then renamed over it
    ASSERT_TRUE(w.shows(3)) << w.said();
    EXPECT_EQ(w.frames().back(), frame_of(blue));

    // Not a picture: the loader's message, and the last good picture stays.
    write_file(w.picture, {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
    ASSERT_TRUE(w.says("pngdecode: error: Not a PNG file\n")) << w.said();

    // Removed, and brought back.
    std::filesystem::remove(w.picture);
    replace_by_rename(w.picture, white);
    ASSERT_TRUE(w.shows(4)) << w.said();
    EXPECT_EQ(w.frames().back(), frame_of(white));

    // The same picture again sends nothing: the next frame is the one after it.
    ASSERT_TRUE(change_and_wait_for_reading(w.picture, [&] { write_file(w.picture, white); }));
    write_file(w.picture, yellow);
    ASSERT_TRUE(w.shows(5)) << w.said();
    const auto frames = w.frames();
    EXPECT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames.back(), frame_of(yellow));
    EXPECT_EQ(w.stop().status, 0);
    ASSERT_FALSE(w.calls().empty());
    EXPECT_EQ(w.calls().back().call, "exit");
}

TEST(Watch, ChangesDuringAFrameAreShownOnceAfterIt)
{
    const Bytes red = flat_png("red"), green = flat_png("green"),
                blue = flat_png("blue"), white = flat_png("white");
    Watcher w("watch-coalesce");
    ASSERT_TRUE(w.shows_first(red)) << w.said();

    w.hold();
    write_file(w.picture, green);
    ASSERT_TRUE(w.frame_held());  // green's frame is under way
    write_file(w.picture, blue);
    replace_by_rename(w.picture, red);
    write_file(w.picture, white);
    w.release();
    ASSERT_TRUE(w.shows(3)) << w.said();
    EXPECT_EQ(w.stop().status, 0);
    const auto frames = w.frames();
    ASSERT_EQ(frames.size(), 3u) << "three changes during a frame make one redraw";
    EXPECT_EQ(frames[1], frame_of(green));
    EXPECT_EQ(frames[2], frame_of(white));
}

// The name made by ln -s or ln, or a file made readable, says so only by IN_CREATE or IN_ATTRIB:
// each is shown. A plain file just made is not read before its writer is done with it.
TEST(Watch, LinksAndAFileMadeReadableAreShown)
{
    const Bytes red = flat_png("red"), green = flat_png("green"),
                blue = flat_png("blue"), white = flat_png("white");
    Watcher w("watch-links", {}, {.bound_by_file_modes = true});
    ASSERT_TRUE(w.says("does not exist yet; waiting for it")) << w.said();
    const std::string elsewhere = w.dir + "/elsewhere";
    std::filesystem::create_directories(elsewhere);
    for (const auto& [name, bytes] : {std::pair{"red.png", red}, {"green.png", green}}) {
        write_file(elsewhere + "/" + name, bytes);
    }

    std::filesystem::create_symlink(elsewhere + "/red.png", w.picture);
    ASSERT_TRUE(w.shows(1)) << w.said();
    EXPECT_EQ(w.frames().back(), frame_of(red));

    std::filesystem::remove(w.picture);
    std::filesystem::create_symlink(elsewhere + "/green.png", w.picture);
    ASSERT_TRUE(w.shows(2)) << w.said();
    EXPECT_EQ(w.frames().back(), frame_of(green));

    std::filesystem::remove(w.picture);
    write_file(w.dir + "/blue.png", blue);
    std::filesystem::create_hard_link(w.dir + "/blue.png", w.picture);
    ASSERT_TRUE(w.shows(3)) << w.said();
    EXPECT_EQ(w.frames().back(), frame_of(blue));

    // Put there unreadable, then given its rights.
    const std::string aside = w.dir + "/white.png";
    write_file(aside, white);
    std::filesystem::permissions(aside, std::filesystem::perms::none);
    std::filesystem::rename(aside, w.picture);
    ASSERT_TRUE(w.says("picture.png: Permission denied\n")) << w.said();
    std::filesystem::permissions(w.picture, std::filesystem::perms::owner_read);
    ASSERT_TRUE(w.shows(4)) << w.said();
    EXPECT_EQ(w.frames().back(), frame_of(white));

    // Removed and written afresh: its IN_CREATE comes while it is empty, and is passed over.
    std::filesystem::remove(w.picture);
    write_file(w.picture, red);
    ASSERT_TRUE(w.shows(5)) << w.said();
    EXPECT_EQ(w.frames().back(), frame_of(red));
    EXPECT_EQ(w.said().find("pngdecode"), std::string::npos) << w.said();
    EXPECT_EQ(w.stop().status, 0);
}

namespace {

// Pictures with enough coded data to be caught half-written, each with its name.
struct HalfWritten {
    std::string name;
    Bytes whole;
    Bytes half;           // what a writer has put there halfway through
    std::string warning;  // the decoder's line for the half
};

// Two variants of each, pictures of their own.
std::vector<HalfWritten> half_written_pictures(int variant)
{
    const auto half_of = [](const Bytes& whole, std::size_t at) {
        return Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(at));
    };
    std::vector<HalfWritten> pictures;
    for (const bool progressive : {false, true}) {
        JpegFixture jpeg;
        jpeg.width = 64;
        jpeg.height = 48;
        jpeg.samples = gradient_samples(64, 48, 3);
        if (variant != 0) {
            std::reverse(jpeg.samples.begin(), jpeg.samples.end());
        }
        jpeg.progressive = progressive;
        const Bytes whole = encode_jpeg(jpeg);
        // A progressive file cut before its last scan fails whole; inside it, it is shown.
        std::size_t last_scan = 0;
        for (std::size_t at = 0; at + 1 < whole.size(); ++at) {
            if (whole[at] == 0xFF && whole[at + 1] == 0xDA) {
                last_scan = at;
            }
        }
        pictures.push_back({progressive ? "progressive.jpg" : "baseline.jpg", whole,
                            half_of(whole, (last_scan + whole.size()) / 2),
                            "Premature end of JPEG file\n"});
    }
    GifFixture gif;
    gif.width = 32;
    gif.height = 32;
    GifFrame frame;
    frame.width = 32;
    frame.height = 32;
    for (int i = 0; i < 256; ++i) {
        frame.palette.insert(frame.palette.end(), {static_cast<unsigned char>(i), 0, 255});
    }
    for (int i = 0; i < 32 * 32; ++i) {
        frame.indices.push_back(static_cast<unsigned char>(i * (variant != 0 ? 3 : 7) % 256));
    }
    gif.frames.push_back(frame);
    const EncodedGif encoded = encode_gif(gif);
    const GifFrameSpan span = encoded.frames.at(0);
    pictures.push_back({"picture.gif", encoded.bytes,
                        half_of(encoded.bytes, (span.data + span.end) / 2),
                        "gif_decode_frame failed: GIF_INSUFFICIENT_FRAME_DATA\n"});
    PngFixture png;
    png.width = 64;
    png.height = 48;
    png.samples = noise_bytes(64 * 48 * 3, 3 + variant);
    const Bytes whole_png = encode_png(png);
    pictures.push_back({"picture.png", whole_png, half_of(whole_png, whole_png.size() / 2),
                        "pngdecode: error: Read Error\n"});
    return pictures;
}

// The frame a whole picture file makes, as the watcher sends it.
Bytes frame_of_file(const std::string& name, const Bytes& file)
{
    LoadRequest request;
    request.path = name.c_str();
    request.bytes = file;
    request.in_memory = true;
    DecodedImage image;
    EXPECT_TRUE(loader_for(name.c_str())(request, image)) << name;
    return expected_frame(image);
}

}  // namespace

// A picture its decoder can finish only by filling in what is missing is refused by the
// watcher's load, with the decoder's warning as its one line, where a single run shows what it
// can of it (PNG's decoder never finishes one).
TEST(Watch, AHalfWrittenPictureIsRefusedWithItsWarning)
{
    const std::string dir = scratch_dir("watch-half-load");
    for (const HalfWritten& p : half_written_pictures(0)) {
        CommandLine command;
        const std::string path = dir + "/" + p.name;
        command.file = path.c_str();
        write_file(path, p.half);
        PanelFrame frame;
        PictureLoad loaded = PictureLoad::shown;
        const std::string said =
            capture_stderr([&] { loaded = load_picture_frame(command, frame); });
        EXPECT_EQ(loaded, PictureLoad::failed) << p.name;
        EXPECT_EQ(said, p.warning) << p.name;

        LoadRequest as_far_as_it_goes;
        as_far_as_it_goes.path = path.c_str();
        DecodedImage image;
        bool single_shows = false;
        const ImageLoader load = loader_for(path.c_str());
        EXPECT_EQ(capture_stderr([&] { single_shows = load(as_far_as_it_goes, image); }), "")
            << p.name;
        EXPECT_EQ(single_shows, p.name != "picture.png") << p.name;
        EXPECT_EQ(image.said, p.warning) << p.name;

        write_file(path, p.whole);
        EXPECT_EQ(capture_stderr([&] { loaded = load_picture_frame(command, frame); }), "")
            << p.name;
        EXPECT_EQ(loaded, PictureLoad::shown) << p.name;
    }
}

// The README's promise: a file rewritten in place keeps the last good picture on the panel
// while it is half-written, and the new one is shown once it is whole.
TEST(Watch, AHalfWrittenFileKeepsTheLastGoodPicture)
{
    const std::vector<HalfWritten> first = half_written_pictures(0);
    const std::vector<HalfWritten> second = half_written_pictures(1);
    for (std::size_t i = 0; i < first.size(); ++i) {
        const std::string& name = first[i].name;
        Watcher w("watch-half-" + name, {}, {}, name);
        ASSERT_TRUE(w.shows_first(first[i].whole)) << name << ": " << w.said();
        write_file(w.picture, second[i].half);
        ASSERT_TRUE(w.says(second[i].warning)) << name << ": " << w.said();
        write_file(w.picture, second[i].whole);
        ASSERT_TRUE(w.shows(2)) << name << ": " << w.said();
        const auto frames = w.frames();
        EXPECT_EQ(frames.size(), 2u) << name << ": the half picture was sent";
        EXPECT_EQ(frames.front(), frame_of_file(name, first[i].whole)) << name;
        EXPECT_EQ(frames.back(), frame_of_file(name, second[i].whole)) << name;
        EXPECT_EQ(w.said_once_the_file_was_there(), second[i].warning) << name;
        EXPECT_EQ(w.stop().status, 0);
    }
}

TEST(Watch, AFileThatDoesNotExistYetIsWaitedFor)
{
    const Bytes red = flat_png("red");
    Watcher w("watch-missing");
    ASSERT_TRUE(w.says("does not exist yet; waiting for it")) << w.said();
    ASSERT_TRUE(w.shows_first(red)) << w.said();
    EXPECT_EQ(w.frames().back(), frame_of(red));
    EXPECT_EQ(w.stop().status, 0);
}

TEST(Watch, ADisplayUnpluggedMidFrameGetsTheWholePictureWhenItIsBack)
{
    const Bytes red = flat_png("red"), green = flat_png("green");
    Watcher w("watch-unplug");
    ASSERT_TRUE(w.shows_first(red)) << w.said();

    w.hold();
    write_file(w.picture, green);
    ASSERT_TRUE(w.frame_held());
    unplug_virtual_display(w.panel_dir, 0);
    w.release();
    ASSERT_TRUE(w.says("waiting for a display")) << w.said();
    EXPECT_EQ(w.frames().size(), 1u);

    plug_virtual_display(w.panel_dir, 0);
    ASSERT_TRUE(w.shows(2)) << w.said();
    EXPECT_EQ(w.frames().back(), frame_of(green));

    // And it goes on watching.
    write_file(w.picture, red);
    ASSERT_TRUE(w.shows(3)) << w.said();
    EXPECT_EQ(w.frames().back(), frame_of(red));
    EXPECT_EQ(w.stop().status, 0);
}

TEST(Watch, ADisplayReplugedWhileIdleGetsThePictureAgain)
{
    const Bytes red = flat_png("red");
    Watcher w("watch-replug-idle");
    ASSERT_TRUE(w.shows_first(red)) << w.said();
    // Out and in again at once: the node is a new one, which shows nothing of ours.
    unplug_virtual_display(w.panel_dir, 0);
    plug_virtual_display(w.panel_dir, 0);
    ASSERT_TRUE(w.shows(2)) << w.said();
    EXPECT_EQ(w.frames().back(), frame_of(red));
    EXPECT_EQ(w.stop().status, 0);
}

// Nothing being sent: the watcher learns of the unplugging from the node's directory, and the
// display plugged in again gets the picture without the file changing.
TEST(Watch, ADisplayUnpluggedWhileIdleGetsThePictureAgainWhenItIsBack)
{
    const Bytes red = flat_png("red");
    Watcher w("watch-idle-unplug");
    ASSERT_TRUE(w.shows_first(red)) << w.said();

    unplug_virtual_display(w.panel_dir, 0);
    ASSERT_TRUE(w.says("the display was unplugged; waiting for a display")) << w.said();
    plug_virtual_display(w.panel_dir, 0);
    ASSERT_TRUE(w.shows(2)) << w.said();
    EXPECT_EQ(w.frames().back(), frame_of(red));
    EXPECT_EQ(w.stop().status, 0);
    for (const auto& complaint : errors_in(w.calls())) {
        ADD_FAILURE() << complaint;
    }
}

// SIGTERM from a service manager, SIGHUP from a closed terminal or SSH session.
TEST(Watch, AStopSignalFinishesTheFrameAndEndsWithStatusZero)
{
    const Bytes red = flat_png("red"), green = flat_png("green");
    for (const int signal_number : {SIGTERM, SIGHUP}) {
        Watcher w("watch-stop-signal");
        ASSERT_TRUE(w.shows_first(red)) << w.said();

        w.hold();
        write_file(w.picture, green);
        ASSERT_TRUE(w.frame_held());
        w.signal(signal_number);
        w.release();
        EXPECT_EQ(w.finish().status, 0) << signal_number;
        const auto frames = w.frames();
        ASSERT_EQ(frames.size(), 2u) << signal_number;
        EXPECT_EQ(frames.back(), frame_of(green));
        EXPECT_EQ(w.calls().back().call, "exit");
        for (const auto& complaint : errors_in(w.calls())) {
            ADD_FAILURE() << signal_number << ": " << complaint;
        }
    }
}

TEST(Watch, PictureOptionsApplyAsInASingleRun)
{
    const std::string dir = scratch_dir("watch-options-picture");
    const std::string landscape = dir + "/landscape.png";
    Bytes rgb;
    for (int i = 0; i < 8 * 4; ++i) {
        rgb.insert(rgb.end(), {static_cast<unsigned char>(i * 8), 90, 200});
    }
    write_rgb_png(landscape, 8, 4, rgb);
    const std::vector<std::string> options = {"--fit", "contain", "--background", "00ff00",
                                              "--dither", "ordered"};
    std::vector<std::string> single = options;
    single.insert(single.begin(), "-n");
    single.push_back(landscape);
    const PanelRun run = run_on_panel(single);
    ASSERT_EQ(run.status, 0) << run.err;

    Watcher w("watch-options", options);
    ASSERT_TRUE(w.shows_first(read_file(landscape))) << w.said();
    EXPECT_EQ(w.frames().back(), frame_from_writes(run.writes()));
    EXPECT_EQ(w.stop().status, 0);
}

// Under --type auto each version is told by its own first bytes, whatever the name says; one
// that is no picture is said, and the last good picture stays.
TEST(Watch, UnderTypeAutoEachVersionIsToldByItsContent)
{
    const Bytes blue = flat_png("blue"), green = flat_png("green");
    Bytes blue_rgb;
    for (int i = 0; i < 4 * 4; ++i) {
        blue_rgb.insert(blue_rgb.end(), {0, 0, 255});
    }
    Watcher w("watch-type-auto", {"--type", "auto"});
    ASSERT_TRUE(w.shows_first(encode_webp({4, 4, blue_rgb, false, true}))) << w.said();
    EXPECT_EQ(w.frames().back(), frame_of(blue));

    write_file(w.picture, Bytes(64, 'x'));
    ASSERT_TRUE(w.says("panelshow: " + w.picture +
                       " holds no JPEG, GIF, PNG, WebP, HEIF or AVIF picture\n"))
        << w.said();
    write_file(w.picture, green);
    ASSERT_TRUE(w.shows(2)) << w.said();
    EXPECT_EQ(w.frames().back(), frame_of(green));
    EXPECT_EQ(w.stop().status, 0);
}

TEST(Watch, AnUnsupportedNameIsRefusedBeforeTheDisplay)
{
    const std::string dir = scratch_dir("watch-bad-name");
    const PanelRun run = run_on_panel({"--watch", dir + "/picture.bmp"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Must be of file type .jpeg .jpg .gif .png .webp .heic .heif or .avif\n");
    EXPECT_TRUE(run.calls.empty()) << "the display was touched";
}

// A file removed is said once, and a FIFO renamed into its place is refused without waiting
// for a writer; the picture stays, and the next good file is shown.
TEST(Watch, ARemovedFileOrAFifoInItsPlaceLeavesThePicture)
{
    const Bytes red = flat_png("red"), green = flat_png("green");
    Watcher w("watch-removed");
    ASSERT_TRUE(w.shows_first(red)) << w.said();

    std::filesystem::remove(w.picture);
    ASSERT_TRUE(w.says("picture.png is no longer there; the picture stays until it is back\n"))
        << w.said();
    const std::string fifo = w.dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::rename(fifo, w.picture);
    ASSERT_TRUE(w.says("picture.png is not a regular file\n")) << w.said();

    std::filesystem::remove(w.picture);
    replace_by_rename(w.picture, green);
    ASSERT_TRUE(w.shows(2)) << w.said();
    EXPECT_EQ(w.frames().back(), frame_of(green));
    EXPECT_EQ(w.stop().status, 0);
}

// SIGTERM while another run holds the display ends the wait for it: no frame follows, and the
// watcher ends with status 0 though the other run is still sending.
TEST(Watch, ASignalEndsTheWaitForTheLockWithoutAFrame)
{
    const Bytes red = flat_png("red"), green = flat_png("green");
    Watcher w("watch-lock-signal");
    ASSERT_TRUE(w.shows_first(red)) << w.said();

    w.hold();
    StartedRun other = start_on_panel({"-n", TEST_CARD_PNG}, {.panel_dir = w.panel_dir});
    ASSERT_TRUE(w.frame_held());  // the other run's frame is under way, and it holds the lock
    write_file(w.picture, green);
    ASSERT_TRUE(w.says("waiting for another panelshow")) << w.said();
    w.signal(SIGTERM);
    const bool ended = w.ends_by_itself();
    w.release();
    EXPECT_TRUE(ended) << "the watcher waited for the lock through SIGTERM";
    EXPECT_EQ(w.finish().status, 0);
    EXPECT_EQ(w.frames().size(), 1u);
    EXPECT_EQ(finish_run(other).status, 0);
}

// A display that opens but takes no reports is lost at every look: said once, and the picture
// goes whole once the display takes reports again (here after 12 failed writes, 4 looks).
TEST(Watch, ADisplayThatKeepsFailingIsSaidOnce)
{
    const Bytes red = flat_png("red");
    Watcher w("watch-failing", {}, {.fault = "write:1,2,3,4,5,6,7,8,9,10,11,12"});
    ASSERT_TRUE(w.shows_first(red)) << w.said();
    EXPECT_EQ(w.frames().back(), frame_of(red));
    std::size_t opens = 0;
    for (const PanelCall& call : w.calls()) {
        opens += call.call == "open";
    }
    EXPECT_EQ(opens, 5u);
    const std::string said = w.said();
    const std::string line = "panelshow: the display stopped taking reports; waiting for a display\n";
    EXPECT_EQ(said, line) << said;
    EXPECT_EQ(w.stop().status, 0);
}

// --device: the watcher shows on that display only, waits for that one when it goes (which
// then leaves hidapi's list), and a one-shot run on it takes its turn while the watcher is idle.
TEST(Watch, ItKeepsToItsDeviceAndTakesTurnsWithOtherRuns)
{
    const Bytes red = flat_png("red");
    Watcher w("watch-device", {"-d", "VP0002"}, {.displays = 2});
    ASSERT_TRUE(w.shows_first(red)) << w.said();
    ASSERT_TRUE(w.idle(1)) << "the watcher kept the display after its frame";

    const PanelRun other =
        run_on_panel({"-n", "-d", "VP0002", TEST_CARD_PNG}, {.displays = 2, .panel_dir = w.panel_dir});
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.err, "") << "it waited for the idle watcher";

    unplug_virtual_display(w.panel_dir, 1);
    ASSERT_TRUE(w.says("the display was unplugged; waiting for VP0002")) << w.said();
    const PanelRun listed = run_on_panel({"--list"}, {.displays = 2, .panel_dir = w.panel_dir});
    EXPECT_EQ(listed.out.find("VP0002"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("VP0001"), std::string::npos) << listed.out;

    plug_virtual_display(w.panel_dir, 1);
    ASSERT_TRUE(w.shows(2)) << w.said();
    EXPECT_EQ(w.frames().back(), frame_of(red));
    EXPECT_EQ(w.stop().status, 0);
    for (const PanelCall& call : w.calls()) {
        EXPECT_NE(call.call == "write" ? call.display : 2, 1) << "a report went to display 1";
    }
}

// A one-shot run drew on the watcher's display: the next version of the file is shown though it
// is the picture the watcher sent last, for the display no longer shows it. (Without a run in
// between, the same picture again sends nothing: ShowsEveryNewVersionOfTheFileOnce.)
TEST(Watch, ANewVersionIsShownAfterAnotherRunDrewThoughTheSameAsBefore)
{
    const Bytes red = flat_png("red"), blue = flat_png("blue");
    Watcher w("watch-other-run");
    ASSERT_TRUE(w.shows_first(red)) << w.said();

    const std::string other = w.dir + "/blue.png";
    write_file(other, blue);
    const PanelRun run = run_on_panel({"-n", other}, {.panel_dir = w.panel_dir});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(frames_shown(run.calls).size(), 1u);

    write_file(w.picture, red);
    ASSERT_TRUE(w.shows(2)) << w.said();
    const auto frames = w.frames();
    EXPECT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames.back(), frame_of(red));
    EXPECT_EQ(w.said_once_the_file_was_there(), "");
    EXPECT_EQ(w.stop().status, 0);
}
