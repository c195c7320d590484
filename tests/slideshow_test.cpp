// --slideshow: the order of a show without a display (picture_folders), then whole shows end to
// end on the virtual panel. Each picture is one flat colour, so a frame tells which picture it
// was; the shows run with short intervals, or an hour and signals or keys to step, and every
// wait has a deadline instead of a fixed sleep.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <libexif/exif-data.h>

#include "picture_folders.h"
#include "support/jpeg_fixtures.h"
#include "support/panel_run.h"
#include "support/png_fixtures.h"
#include "support/webp_fixtures.h"

namespace {

constexpr auto deadline = std::chrono::seconds(30);

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = deadline)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Colour {
    const char* name;
    Rgb rgb;
};
constexpr Colour colours[] = {
    {"red", {255, 0, 0}},      {"green", {0, 255, 0}},    {"blue", {0, 0, 255}},
    {"white", {255, 255, 255}}, {"yellow", {255, 255, 0}}, {"cyan", {0, 255, 255}},
    {"magenta", {255, 0, 255}}, {"black", {0, 0, 0}},
};

Rgb rgb_of(const std::string& name)
{
    for (const Colour& c : colours) {
        if (name == c.name) {
            return c.rgb;
        }
    }
    throw std::invalid_argument("no colour " + name);
}

Bytes flat_png(const std::string& colour)
{
    const Rgb rgb = rgb_of(colour);
    PngFixture fixture;
    fixture.width = 4;
    fixture.height = 4;
    for (int i = 0; i < 16; ++i) {
        fixture.samples.insert(fixture.samples.end(), {rgb.r, rgb.g, rgb.b});
    }
    return encode_png(fixture);
}

// Which colour a frame shows, by its middle pixel: the nearest of the palette.
std::string colour_of(const Bytes& frame)
{
    const Rgb shown = shown_on_panel(frame, panel_width / 2, panel_height / 2);
    const Colour* nearest = nullptr;
    int best = 1 << 30;
    for (const Colour& c : colours) {
        const int dr = shown.r - c.rgb.r, dg = shown.g - c.rgb.g, db = shown.b - c.rgb.b;
        if (dr * dr + dg * dg + db * db < best) {
            best = dr * dr + dg * dg + db * db;
            nearest = &c;
        }
    }
    return nearest->name;
}

// A file written aside and renamed in, as a photo program or a copy tool does.
void put_by_rename(const std::string& path, const Bytes& bytes)
{
    const std::string aside = std::filesystem::path(path).parent_path() / ".incoming";
    write_file(aside, bytes);
    std::filesystem::rename(aside, path);
}

void set_modified(const std::string& path, std::time_t when)
{
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A JPEG whose Exif says when it was taken, "YYYY:MM:DD HH:MM:SS".
Bytes jpeg_taken_at(const std::string& colour, const char* taken)
{
    const Rgb rgb = rgb_of(colour);
    JpegFixture fixture;
    fixture.width = 8;
    fixture.height = 8;
    for (int i = 0; i < 64; ++i) {
        fixture.samples.insert(fixture.samples.end(), {rgb.r, rgb.g, rgb.b});
    }
    ExifData* exif = exif_data_new();
    ExifEntry* entry = exif_entry_new();
    exif_content_add_entry(exif->ifd[EXIF_IFD_EXIF], entry);
    exif_entry_initialize(entry, EXIF_TAG_DATE_TIME_ORIGINAL);
    std::memcpy(entry->data, taken, std::min<std::size_t>(entry->size, std::strlen(taken) + 1));
    exif_entry_unref(entry);
    unsigned char* data = nullptr;
    unsigned int size = 0;
    exif_data_save_data(exif, &data, &size);
    exif_data_unref(exif);
    Bytes segment = {0xFF, 0xE1, static_cast<unsigned char>((size + 2) >> 8),
                     static_cast<unsigned char>((size + 2) & 0xFF)};
    segment.resize(4 + std::size_t{size});
    std::memcpy(segment.data() + 4, data, size);
    std::free(data);
    return with_segment(encode_jpeg(fixture), segment);
}

// A show running in the background on a virtual panel of its own.
struct Show {
    std::string dir;
    std::string pictures;
    std::string panel_dir;
    StartedRun started;

    explicit Show(const std::string& name) : dir(scratch_dir(name)), pictures(dir + "/pictures"),
                                             panel_dir(dir + "/panel")
    {
        std::filesystem::create_directories(pictures);
        std::filesystem::create_directories(panel_dir);
    }
    Show(const Show&) = delete;
    ~Show()
    {
        if (started.pid > 0) {
            kill(started.pid, SIGKILL);
            finish_run(started);
        }
    }

    void put(const std::string& name, const Bytes& bytes) const
    {
        std::filesystem::create_directories(std::filesystem::path(pictures + "/" + name).parent_path());
        write_file(pictures + "/" + name, bytes);
    }
    void start(std::vector<std::string> options, PanelRunOptions run = {})
    {
        options.insert(options.begin(), "--slideshow");
        if (std::find(options.begin(), options.end(), pictures) == options.end()) {
            options.push_back(pictures);
        }
        run.panel_dir = panel_dir;
        started = start_on_panel(options, run);
    }

    std::vector<std::string> shown() const
    {
        std::vector<std::string> names;
        for (const Bytes& frame : frames_shown(read_panel_log(started.log))) {
            names.push_back(colour_of(frame));
        }
        return names;
    }
    bool shows(std::size_t count) const
    {
        return wait_until([&] { return shown().size() >= count; });
    }
    std::string last() const
    {
        const auto names = shown();
        return names.empty() ? "" : names.back();
    }
    // Waits until `colour` is on the panel, for a show that stays on each picture a while.
    bool comes_to(const std::string& colour) const
    {
        return wait_until([&] { return last() == colour; });
    }
    // Waits until `colour` comes in a frame from now on, for a show that runs fast: a look at
    // the panel may take longer than a picture stays.
    bool comes_later(const std::string& colour) const
    {
        const std::size_t from = shown().size();
        return wait_until([&] {
            const auto names = shown();
            return std::find(names.begin() + static_cast<long>(std::min(from, names.size())),
                             names.end(), colour) != names.end();
        });
    }
    std::string said() const
    {
        const std::string path = started.dir + "/stderr";
        return std::filesystem::exists(path) ? read_text(path) : "";
    }
    bool says(const std::string& text) const
    {
        return wait_until([&] { return said().find(text) != std::string::npos; });
    }
    void signal(int number) const { kill(started.pid, number); }
    int stop()
    {
        kill(started.pid, SIGTERM);
        return finish_run(started).status;
    }
};

std::vector<std::string> first(const std::vector<std::string>& names, std::size_t count)
{
    return {names.begin(), names.begin() + std::min(count, names.size())};
}

}  // namespace

TEST(SlideshowOrder, NamesInNaturalOrder)
{
    struct Case {
        std::string before, after;
    };
    const Case cases[] = {
        {"IMG_2.jpg", "IMG_10.jpg"},
        {"img_2.jpg", "IMG_3.jpg"},          // letters without regard to case
        {"a/z.jpg", "a b/a.jpg"},            // a folder's pictures together
        {"2024/12/x.jpg", "2024/13/a.jpg"},
        {"DSC_0009.JPG", "DSC_0010.JPG"},
        {"IMG01.jpg", "IMG1.jpg"},           // the same number: still one order
        {"x9", "x9a"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(natural_less(c.before, c.after)) << c.before << " < " << c.after;
        EXPECT_FALSE(natural_less(c.after, c.before)) << c.after << " > " << c.before;
    }
    EXPECT_FALSE(natural_less("same", "same"));
}

// Every picture once a pass, a new order each pass, never the same twice in a row across a
// pass's end; a picture added mid-pass comes later in that pass, one removed goes.
TEST(SlideshowOrder, ShufflePasses)
{
    ShowList list;
    list.order = ShowOrder::shuffle;
    add_pictures(list, {"a", "b", "c", "d", "e"});
    std::set<std::vector<std::string>> orders;
    std::string before;
    for (int pass = 0; pass < 200; ++pass) {
        std::vector<std::string> seen;
        for (int i = 0; i < 5; ++i) {
            const long index = index_after(list, list.position);
            put_on_show(list, index);
            ASSERT_NE(list.on_show, before) << "pass " << pass;
            before = list.on_show;
            seen.push_back(list.on_show);
        }
        orders.insert(seen);
        std::sort(seen.begin(), seen.end());
        ASSERT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "e"})) << "pass " << pass;
    }
    EXPECT_GT(orders.size(), 50u) << "the passes hardly differ";

    // Two shown of a new pass; then "f" joins and "c" or another unseen one leaves.
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        put_on_show(list, index_after(list, list.position));
        seen.push_back(list.on_show);
    }
    add_pictures(list, {"f"});
    std::string gone;
    for (const std::string name : {"a", "b", "c", "d", "e"}) {
        if (std::find(seen.begin(), seen.end(), name) == seen.end()) {
            gone = name;
            break;
        }
    }
    remove_picture(list, gone);
    for (int i = 0; i < 3; ++i) {
        put_on_show(list, index_after(list, list.position));
        seen.push_back(list.on_show);
    }
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> expected = {"a", "b", "c", "d", "e", "f"};
    std::erase(expected, gone);
    EXPECT_EQ(seen, expected);
}

// By name and by date (Exif date taken, else modification time, then name), with -r taking a
// sub-folder's pictures and a text file passed over in silence.
TEST(Slideshow, ShowsInTheOrderAsked)
{
    struct Case {
        std::string order;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"name", {"red", "cyan", "green", "blue", "white", "yellow"}},
        {"date", {"yellow", "white", "green", "blue", "cyan", "red"}},
    };
    for (const Case& c : cases) {
        Show show("slideshow-order-" + c.order);
        show.put("IMG_2.png", flat_png("red"));
        show.put("IMG_10.jpg", jpeg_taken_at("green", "2019:06:01 12:00:00"));
        show.put("IMG_10b.png", flat_png("blue"));
        WebpFixture webp{.width = 4, .height = 4, .lossless = true};
        for (int i = 0; i < 16; ++i) {
            webp.pixels.insert(webp.pixels.end(), {0, 255, 255});
        }
        show.put("IMG_4.WEBP", encode_webp(webp));  // told by its content, not its name
        show.put("notes.txt", {'h', 'i', '\n'});
        show.put("later/IMG_1.png", flat_png("white"));
        show.put("later/IMG_3.PNG", flat_png("yellow"));
        show.put(".hidden.png", flat_png("magenta"));
        set_modified(show.pictures + "/IMG_2.png", 1'700'000'000);           // 2023
        set_modified(show.pictures + "/IMG_10.jpg", 1'710'000'000);          // 2024, taken 2019
        set_modified(show.pictures + "/IMG_10b.png", 1'600'000'000);         // 2020
        set_modified(show.pictures + "/IMG_4.WEBP", 1'650'000'000);          // 2022
        set_modified(show.pictures + "/later/IMG_1.png", 1'500'000'000);     // 2017
        set_modified(show.pictures + "/later/IMG_3.PNG", 1'400'000'000);     // 2014
        show.start({"--order", c.order, "-r", "--interval", "0.2"});
        ASSERT_TRUE(show.shows(8)) << show.said();
        const auto shown = show.shown();
        EXPECT_EQ(first(shown, 6), c.expected) << c.order;
        EXPECT_EQ(shown[6], c.expected[0]) << "and round again";
        EXPECT_EQ(show.stop(), 0);
        EXPECT_EQ(show.said(), "");
    }
}

// A picture renamed in joins in its place, as does a new sub-folder's with -r; one removed
// leaves, a broken one is said once and passed over, and a show with nothing left says so and
// waits.
TEST(Slideshow, PicturesComeAndGo)
{
    Show show("slideshow-live");
    show.put("b.png", flat_png("red"));
    show.put("d.png", flat_png("green"));
    Bytes broken = flat_png("blue");
    broken.resize(40);
    show.put("e.png", broken);
    show.start({"--interval", "0.2", "-r"});
    ASSERT_TRUE(show.shows(2)) << show.said();
    put_by_rename(show.pictures + "/c.png", flat_png("white"));
    ASSERT_TRUE(show.comes_later("white")) << show.said();
    std::filesystem::create_directory(show.pictures + "/f");
    put_by_rename(show.pictures + "/f/a.png", flat_png("cyan"));
    ASSERT_TRUE(show.comes_later("cyan")) << show.said();
    std::filesystem::remove(show.pictures + "/d.png");
    const std::size_t removed_at = show.shown().size();
    ASSERT_TRUE(show.shows(removed_at + 5));
    auto after = show.shown();
    after.erase(after.begin(), after.begin() + static_cast<long>(removed_at) + 1);
    for (const std::string& name : after) {
        EXPECT_NE(name, "green") << "a removed picture was shown";
    }
    EXPECT_EQ(show.said(), "panelshow: " + show.pictures + "/e.png: pngdecode: error: Read Error\n");

    std::filesystem::remove(show.pictures + "/b.png");
    std::filesystem::remove(show.pictures + "/c.png");
    std::filesystem::remove_all(show.pictures + "/f");
    ASSERT_TRUE(show.says("panelshow: no pictures in " + show.pictures + "; waiting for some\n"))
        << show.said();
    put_by_rename(show.pictures + "/a.png", flat_png("yellow"));
    ASSERT_TRUE(show.comes_to("yellow")) << show.said();
    EXPECT_EQ(show.stop(), 0);
}

// SIGUSR1 the next picture, SIGUSR2 the previous one, SIGHUP a rescan that finds a change
// inotify cannot see (a picture behind a symbolic link, mended where it lives).
TEST(Slideshow, SignalsStepAndRescan)
{
    Show show("slideshow-signals");
    show.put("a.png", flat_png("red"));
    show.put("b.png", flat_png("green"));
    const std::string elsewhere = show.dir + "/elsewhere.png";
    Bytes broken = flat_png("blue");
    broken.resize(40);
    write_file(elsewhere, broken);
    std::filesystem::create_symlink(elsewhere, show.pictures + "/c.png");
    show.start({"--interval", "1h"});
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    show.signal(SIGUSR1);
    ASSERT_TRUE(show.comes_to("green"));
    show.signal(SIGUSR2);
    ASSERT_TRUE(show.comes_to("red"));
    show.signal(SIGUSR2);  // back past the start: the last, passing over the broken one
    ASSERT_TRUE(show.comes_to("green"));
    ASSERT_TRUE(show.says("c.png: pngdecode: error: Read Error\n"));

    put_by_rename(elsewhere, flat_png("blue"));
    show.signal(SIGHUP);  // no frame comes of a rescan
    show.signal(SIGUSR1);
    ASSERT_TRUE(show.comes_to("blue")) << show.said();
    EXPECT_EQ(show.shown(), (std::vector<std::string>{"red", "green", "red", "green", "blue"}));
    EXPECT_EQ(show.stop(), 0);
}

// SIGTERM while a frame is under way: the frame is finished and the show ends with status 0.
TEST(Slideshow, SigtermFinishesTheFrame)
{
    Show show("slideshow-sigterm");
    show.put("a.png", flat_png("red"));
    show.put("b.png", flat_png("green"));
    show.start({"--interval", "1h"});
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    write_file(show.panel_dir + "/hold", {});
    show.signal(SIGUSR1);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(show.panel_dir + "/holding"); }));
    show.signal(SIGTERM);
    std::filesystem::remove(show.panel_dir + "/hold");
    const PanelRun run = finish_run(show.started);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(show.shown(), (std::vector<std::string>{"red", "green"}));
    EXPECT_EQ(run.calls.back().call, "exit");
    EXPECT_TRUE(run.errors().empty());
}

// Keys on a terminal: n, space and Right go on, p and Left go back, q ends the show; the keys
// are not echoed, they work again after Ctrl-Z and fg, and the terminal is as it was after.
TEST(Slideshow, KeysOnATerminal)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    const int side = open(terminal.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(side, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(side, &before), 0);

    Show show("slideshow-keys");
    for (const std::string name : {"red", "green", "blue"}) {
        show.put(name == "red" ? "1.png" : name == "green" ? "2.png" : "3.png", flat_png(name));
    }
    show.start({"--interval", "1h"}, {.stdin_path = terminal});
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    ASSERT_TRUE(wait_until([&] {
        termios now{};
        return tcgetattr(side, &now) == 0 && (now.c_lflag & (ICANON | ECHO)) == 0;
    }));
    const auto type = [&](const std::string& keys) {
        ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    };
    struct Step {
        std::string keys, then;
    };
    const Step steps[] = {{"n", "green"}, {" ", "blue"}, {"\x1b[C", "red"},
                          {"p", "blue"},  {"\x1b[D", "green"}, {"x\x1bOC", "blue"}};
    for (const Step& step : steps) {
        type(step.keys);
        ASSERT_TRUE(show.comes_to(step.then)) << "after " << step.keys.size() << " bytes";
    }
    // Ctrl-Z and fg: the shell put the terminal back as it likes it, and SIGCONT came.
    ASSERT_EQ(tcsetattr(side, TCSANOW, &before), 0);
    show.signal(SIGCONT);
    ASSERT_TRUE(wait_until([&] {
        termios now{};
        return tcgetattr(side, &now) == 0 && (now.c_lflag & (ICANON | ECHO)) == 0;
    })) << "the keys were not set up again";
    type("n");
    ASSERT_TRUE(show.comes_to("red"));
    type("q");
    const PanelRun run = finish_run(show.started);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(show.shown().size(), 8u);
    termios after{};
    ASSERT_EQ(tcgetattr(side, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    // Nothing typed came back on the terminal.
    pollfd echoed{master, POLLIN, 0};
    EXPECT_EQ(poll(&echoed, 1, 0), 0);
    close(side);
    close(master);
}

// --blank, on the tests' clock: at the start of the dark hours one frame of the background
// colour, nothing more until their end, then the next picture.
TEST(Slideshow, DarkHours)
{
    struct Case {
        std::string clock, blank;
        std::vector<std::string> expected;  // the frames before a SIGUSR1
    };
    // Five seconds before the change: time enough for the first frame on a slow, loaded machine.
    const Case cases[] = {
        {"21:59:55", "22:00-7:00", {"red", "black"}},      // it gets dark
        {"06:59:55", "22:00-07:00", {"black", "red"}},     // it gets light, after midnight
        {"12:29:55", "12:30-12:31", {"red", "black"}},
    };
    for (const Case& c : cases) {
        Show show("slideshow-blank");
        show.put("a.png", flat_png("red"));
        show.put("b.png", flat_png("green"));
        setenv("PANELSHOW_TEST_CLOCK", c.clock.c_str(), 1);
        show.start({"--interval", "1h", "--blank", c.blank});
        unsetenv("PANELSHOW_TEST_CLOCK");
        ASSERT_TRUE(show.shows(2)) << c.clock << show.said();
        show.signal(SIGUSR1);  // heeded only outside the dark hours
        auto expected = c.expected;
        if (expected.back() == "black") {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        } else {
            expected.push_back("green");
            ASSERT_TRUE(show.shows(3)) << show.said();
        }
        EXPECT_EQ(show.shown(), expected) << c.clock << " " << c.blank;
        EXPECT_EQ(show.stop(), 0);
    }
    Show show("slideshow-blank-colour");
    show.put("a.png", flat_png("red"));
    setenv("PANELSHOW_TEST_CLOCK", "03:00:00", 1);
    show.start({"--blank", "22:00-07:00", "--background", "ffffff"});
    unsetenv("PANELSHOW_TEST_CLOCK");
    ASSERT_TRUE(show.shows(1));
    EXPECT_EQ(show.last(), "white");
    EXPECT_EQ(show.stop(), 0);
}

// --resume: a show started again begins with the picture that was on show, if it is still there.
TEST(Slideshow, ResumesWhereItLeftOff)
{
    Show show("slideshow-resume");
    show.put("a.png", flat_png("red"));
    show.put("b.png", flat_png("green"));
    show.put("c.png", flat_png("blue"));
    const std::string kept = show.dir + "/state/place";
    std::filesystem::create_directories(show.dir + "/state");
    show.start({"--interval", "1h", "--resume", kept});
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    show.signal(SIGUSR1);
    ASSERT_TRUE(show.comes_to("green"));
    ASSERT_TRUE(wait_for_text(kept, show.pictures + "/b.png\n"));
    EXPECT_EQ(show.stop(), 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(show.dir + "/state"),
                            std::filesystem::directory_iterator{}),
              1) << "a temporary file was left";

    show.start({"--interval", "1h", "--resume", kept});  // a run of its own, a log of its own
    ASSERT_TRUE(show.shows(1)) << show.said();
    EXPECT_EQ(show.last(), "green");
    EXPECT_EQ(show.stop(), 0);

    std::filesystem::remove(show.pictures + "/b.png");  // gone: from the start
    show.start({"--interval", "1h", "--resume", kept});
    ASSERT_TRUE(show.shows(1)) << show.said();
    EXPECT_EQ(show.last(), "red");
    EXPECT_EQ(show.stop(), 0);
}

TEST(Slideshow, BadOptionsEndWithStatus2BeforeTheDisplay)
{
    const std::string dir = scratch_dir("slideshow-bad");
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    const Case cases[] = {
        {{"--interval", "5", dir}, "panelshow: --interval needs --slideshow"},
        {{"-r", dir}, "panelshow: --recursive needs --slideshow"},
        {{"--blank", "22:00-07:00", "x.png"}, "panelshow: --blank needs --slideshow"},
        {{"--slideshow", "--watch", dir}, "panelshow: --slideshow and --watch cannot go together"},
        {{"--slideshow", "-"}, "panelshow: --slideshow needs pictures or folders, not standard input"},
        {{"--slideshow"}, "panelshow: --slideshow needs a picture or folder to show"},
    };
    for (const Case& c : cases) {
        const PanelRun run = run_on_panel(c.args);
        EXPECT_EQ(run.status, 2) << c.first_line;
        EXPECT_EQ(run.err, c.first_line + "\nTry 'panelshow --help' for more information.\n");
        EXPECT_TRUE(run.calls.empty()) << c.first_line;
    }
    const std::map<std::string, std::vector<std::string>> bad_values = {
        {"interval", {"0", "0s", "-1", "1d", "1.5.2", "s", "", "1e3", "0.0001", "5 s", "99999999h"}},
        {"order", {"random", ""}},
        {"blank", {"24:00-07:00", "22:60-07:00", "22:00", "22-07", "7:00-7:00", "22:00-07:0",
                   "aa:bb-cc:dd"}},
        {"resume", {""}},
    };
    for (const auto& [option, values] : bad_values) {
        for (const std::string& value : values) {
            const PanelRun run = run_on_panel({"--slideshow", "--" + option, value, dir});
            EXPECT_EQ(run.status, 2) << option << " " << value;
            EXPECT_EQ(run.err.rfind("panelshow: invalid value '" + value + "' for --" + option, 0),
                      0u)
                << run.err;
            EXPECT_TRUE(run.calls.empty());
        }
    }
}

// The display unplugged is said once and waited for; plugged in again, it gets the picture on
// show, and the show goes on.
TEST(Slideshow, ADisplayUnpluggedAndBack)
{
    Show show("slideshow-unplug");
    show.put("a.png", flat_png("red"));
    show.put("b.png", flat_png("green"));
    show.start({"--interval", "1h"});
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    unplug_virtual_display(show.panel_dir, 0);
    ASSERT_TRUE(show.says("panelshow: the display was unplugged; waiting for a display\n"));
    show.signal(SIGUSR1);
    plug_virtual_display(show.panel_dir, 0);
    ASSERT_TRUE(show.comes_to("green")) << show.said();
    show.signal(SIGUSR1);
    ASSERT_TRUE(show.comes_to("red"));
    EXPECT_EQ(show.shown(), (std::vector<std::string>{"red", "green", "red"}));
    EXPECT_EQ(show.stop(), 0);
    EXPECT_EQ(show.said(), "panelshow: the display was unplugged; waiting for a display\n");
}

// A show of one picture sends it once; a one-shot run takes its turn between two intervals, and
// at the next the picture on show is sent again, as the display no longer shows it.
TEST(Slideshow, TakesTurnsWithAOneShotRun)
{
    Show show("slideshow-one-shot");
    show.put("a.png", flat_png("red"));
    show.start({"--interval", "0.3"});
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // three intervals or more
    EXPECT_EQ(show.shown().size(), 1u) << "the same picture was sent again";

    const PanelRun other = run_on_panel({"-n", TEST_CARD_PNG}, {.panel_dir = show.panel_dir});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_TRUE(wait_until([&] { return show.shown().size() >= 2; })) << show.said();
    EXPECT_EQ(show.last(), "red");
    EXPECT_EQ(show.stop(), 0);
}
