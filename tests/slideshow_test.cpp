// --slideshow: the order of a show without a display (picture_folders), then whole shows end to
// end on the virtual panel. Each picture is one flat colour, so a frame tells which picture it
// was; the shows run with short intervals, or an hour and signals or keys to step, the dark hours
// on a clock the test sets, and every wait has a deadline and ends on something seen (a frame, a
// line said, a status), never a fixed sleep.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <cstring>

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <libexif/exif-data.h>
#include <zlib.h>

#include "options.h"
#include "live/picture_folders.h"
#include "support/heif_fixtures.h"
#include "support/jpeg_fixtures.h"
#include "support/live_run.h"
#include "support/metadata_fixtures.h"
#include "support/png_fixtures.h"
#include "support/webp_fixtures.h"

namespace {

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

// An Exif block ("Exif\0\0" and the TIFF structure) that says when a picture was taken,
// "YYYY:MM:DD HH:MM:SS".
Bytes exif_taken_at(const char* taken)
{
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
    Bytes block(data, data + size);
    std::free(data);
    return block;
}

// A JPEG whose Exif says when it was taken.
Bytes jpeg_taken_at(const std::string& colour, const char* taken)
{
    const Rgb rgb = rgb_of(colour);
    JpegFixture fixture;
    fixture.width = 8;
    fixture.height = 8;
    for (int i = 0; i < 64; ++i) {
        fixture.samples.insert(fixture.samples.end(), {rgb.r, rgb.g, rgb.b});
    }
    const Bytes block = exif_taken_at(taken);
    Bytes segment = {0xFF, 0xE1, static_cast<unsigned char>((block.size() + 2) >> 8),
                     static_cast<unsigned char>((block.size() + 2) & 0xFF)};
    segment.insert(segment.end(), block.begin(), block.end());
    return with_segment(encode_jpeg(fixture), segment);
}

// Until no signal waits to be taken by `pid`: the one sent last has been handled.
bool signals_taken(pid_t pid)
{
    return wait_until([&] {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        int pending_lines = 0;
        while (std::getline(status, line)) {
            if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
                if (std::stoull(line.substr(7), nullptr, 16) != 0) {
                    return false;
                }
                ++pending_lines;
            }
        }
        return pending_lines == 2;
    });
}

Bytes bytes_of(const std::string& text)
{
    return {text.begin(), text.end()};
}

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

// Finding a path goes through an index kept beside the pictures: it must stay right through
// every change to the list, in every order, against a plain look at each path. The paths name
// no file, so every date is 0.
TEST(SlideshowOrder, PathsFoundAfterEveryChange)
{
    const auto path = [](int n) {
        return "d" + std::to_string(n % 4) + "/IMG_" + std::to_string(n) + ".jpg";
    };
    for (const ShowOrder order : {ShowOrder::name, ShowOrder::date, ShowOrder::shuffle}) {
        ShowList list;
        list.order = order;
        std::mt19937 random(7);
        list.random.seed(11);
        // Filled in directly, in order, as a caller may: indexed when first handed over.
        for (int folder = 0; folder < 4; ++folder) {
            for (int n = folder; n < 40; n += 4) {
                list.pictures.push_back({.path = path(n)});
            }
        }
        add_pictures(list, {path(0)});  // one already there
        for (int step = 0; step < 400; ++step) {
            const int n = static_cast<int>(random() % 60);
            switch (random() % 8) {
            case 0:
            case 1: add_pictures(list, {path(n)}); break;
            case 2: remove_picture(list, path(n)); break;
            case 3: {
                std::vector<std::string> many;  // more than are put in one by one
                for (int i = 0; i < 20; ++i) {
                    many.push_back(path(static_cast<int>(random() % 60)));
                }
                add_pictures(list, many);
                break;
            }
            case 4:
                if (random() % 4 == 0) {
                    remove_picture(list, "d" + std::to_string(n % 4), true);
                }
                break;
            case 5: {
                std::vector<std::string> now;
                for (const ShowPicture& p : list.pictures) {
                    if (random() % 8 != 0) {
                        now.push_back(p.path);
                    }
                }
                now.push_back(path(n));
                replace_pictures(list, now);
                break;
            }
            case 6: begin_at(list, path(n)); break;
            case 7:
                for (int i = 0; i < 30; ++i) {  // across a pass's end, when shuffling
                    const long index = index_after(list, list.position);
                    if (index >= 0) {
                        put_on_show(list, index);
                    }
                }
                mark_changed(list, path(n));
                break;
            }
            ASSERT_EQ(list.keys.size(), list.pictures.size()) << "step " << step;
            for (int m = 0; m < 60; ++m) {
                const auto at = std::find_if(list.pictures.begin(), list.pictures.end(),
                                             [&](const ShowPicture& p) { return p.path == path(m); });
                const long expected = at == list.pictures.end() ? -1 : at - list.pictures.begin();
                ASSERT_EQ(find_picture(list, path(m)), expected)
                    << "order " << static_cast<int>(order) << ", step " << step << ", " << path(m);
            }
        }
    }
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
        {"date", {"yellow", "blue", "white", "green", "cyan", "red"}},
    };
    for (const Case& c : cases) {
        LiveRun show("slideshow-order-" + c.order);
        show.put("IMG_2.png", flat_png("red"));
        show.put("IMG_10.jpg", jpeg_taken_at("green", "2019:06:01 12:00:00"));
        // Dated in its XMP alone, as photo managers write it.
        show.put("IMG_10b.png",
                 with_metadata(flat_png("blue"), {{}, {{"Xmp.photoshop.DateCreated", "2015-03-01"}}, {}}));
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
        set_modified(show.pictures + "/IMG_10b.png", 1'600'000'000);         // 2020, taken 2015
        set_modified(show.pictures + "/IMG_4.WEBP", 1'650'000'000);          // 2022
        set_modified(show.pictures + "/later/IMG_1.png", 1'500'000'000);     // 2017
        set_modified(show.pictures + "/later/IMG_3.PNG", 1'400'000'000);     // 2014
        show.start_slideshow({"--order", c.order, "-r", "--interval", "0.2"});
        ASSERT_TRUE(show.shows(8)) << show.said();
        const auto shown = show.shown();
        EXPECT_EQ(first(shown, 6), c.expected) << c.order;
        EXPECT_EQ(shown[6], c.expected[0]) << "and round again";
        EXPECT_EQ(show.stop().status, 0);
        EXPECT_EQ(show.said(), "");
    }
}

// --order date reads the date taken from every format that carries Exif, as phones and cameras
// write it: JPEG APP1, PNG eXIf, WebP EXIF, HEIF/AVIF Exif blocks, and XMP's where there is no
// Exif; without one, the file's time where that is asked for, else none.
TEST(SlideshowOrder, DateTakenFromEveryFormat)
{
    const std::string dir = scratch_dir("slideshow-date-taken");
    const Bytes exif = exif_taken_at("2019:06:01 12:34:56");
    const Bytes tiff(exif.begin() + 6, exif.end());  // the block less "Exif\0\0"
    std::tm when{};
    when.tm_year = 2019 - 1900;
    when.tm_mon = 5;
    when.tm_mday = 1;
    when.tm_hour = 12;
    when.tm_min = 34;
    when.tm_sec = 56;
    when.tm_isdst = -1;
    const std::int64_t taken = std::mktime(&when);

    // PNG: an eXIf chunk after IHDR.
    Bytes png = flat_png("red");
    Bytes chunk = {static_cast<unsigned char>(tiff.size() >> 24), static_cast<unsigned char>(tiff.size() >> 16),
                   static_cast<unsigned char>(tiff.size() >> 8), static_cast<unsigned char>(tiff.size()),
                   'e', 'X', 'I', 'f'};
    chunk.insert(chunk.end(), tiff.begin(), tiff.end());
    const uLong crc = crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
    chunk.insert(chunk.end(), {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                               static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)});
    png.insert(png.begin() + 8 + 25, chunk.begin(), chunk.end());
    WebpFixture webp{.width = 4, .height = 4, .lossless = true};
    webp.pixels.assign(4 * 4 * 3, 200);
    HeifFixture heif;
    heif.samples.assign(static_cast<std::size_t>(heif.width) * heif.height * 3, 100);
    heif.exif = exif;
    const std::pair<std::string, Bytes> files[] = {
        {"a.jpg", jpeg_taken_at("red", "2019:06:01 12:34:56")},
        {"b.png", png},
        {"c.webp", with_webp_exif(encode_webp(webp), tiff)},
        {"d.heic", encode_heif(heif)},
    };
    for (const auto& [name, bytes] : files) {
        write_file(dir + "/" + name, bytes);
        set_modified(dir + "/" + name, 1'700'000'000);
        EXPECT_EQ(date_taken(dir + "/" + name, DateFallback::none), taken) << name;
    }
    write_file(dir + "/xmp.png",
               with_metadata(flat_png("red"),
                             {{}, {{"Xmp.xmp.CreateDate", "2019-06-01T12:34:56"}}, {}}));
    EXPECT_EQ(date_taken(dir + "/xmp.png", DateFallback::none), taken);
    write_file(dir + "/plain.png", flat_png("red"));
    set_modified(dir + "/plain.png", 1'700'000'000);
    EXPECT_EQ(date_taken(dir + "/plain.png", DateFallback::file_time), 1'700'000'000);
    EXPECT_EQ(date_taken(dir + "/plain.png", DateFallback::none), 0);
}

// A picture renamed in joins in its place, as does a new sub-folder's with -r; one removed
// leaves, a broken one is said once and passed over, and a show with nothing left says so and
// waits.
TEST(Slideshow, PicturesComeAndGo)
{
    LiveRun show("slideshow-live");
    show.put("b.png", flat_png("red"));
    show.put("d.png", flat_png("green"));
    Bytes broken = flat_png("blue");
    broken.resize(40);
    show.put("e.png", broken);
    show.start_slideshow({"--interval", "0.2", "-r"});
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
    EXPECT_EQ(show.stop().status, 0);
}

// SIGUSR1 the next picture, SIGUSR2 the previous one, SIGHUP a rescan that finds a change
// inotify cannot see (a picture behind a symbolic link, mended where it lives).
TEST(Slideshow, SignalsStepAndRescan)
{
    LiveRun show("slideshow-signals");
    show.put("a.png", flat_png("red"));
    show.put("b.png", flat_png("green"));
    const std::string elsewhere = show.dir + "/elsewhere.png";
    Bytes broken = flat_png("blue");
    broken.resize(40);
    write_file(elsewhere, broken);
    std::filesystem::create_symlink(elsewhere, show.pictures + "/c.png");
    show.start_slideshow({"--interval", "1h"});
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
    EXPECT_EQ(show.stop().status, 0);
}

// SIGTERM while a frame is under way: the frame is finished and the show ends with status 0.
TEST(Slideshow, SigtermFinishesTheFrame)
{
    LiveRun show("slideshow-sigterm");
    show.put("a.png", flat_png("red"));
    show.put("b.png", flat_png("green"));
    show.start_slideshow({"--interval", "1h"});
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    show.hold();
    show.signal(SIGUSR1);
    ASSERT_TRUE(show.frame_held());
    show.signal(SIGTERM);
    show.release();
    const PanelRun run = show.finish();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(show.shown(), (std::vector<std::string>{"red", "green"}));
    EXPECT_EQ(run.calls.back().call, "exit");
    EXPECT_TRUE(run.errors().empty());
}

// A step asked while a frame is under way is taken once, after that frame: the picture after
// the one being sent, not two pictures on.
TEST(Slideshow, StepAskedDuringAFrameIsOneStep)
{
    LiveRun show("slideshow-step-during-frame");
    show.put("a.png", flat_png("red"));
    show.put("b.png", flat_png("green"));
    show.put("c.png", flat_png("blue"));
    show.put("d.png", flat_png("white"));
    show.start_slideshow({"--interval", "1h"});
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    show.hold();
    show.signal(SIGUSR1);
    ASSERT_TRUE(show.frame_held());
    show.signal(SIGUSR1);
    show.release();
    ASSERT_TRUE(show.comes_to("blue")) << show.said();
    EXPECT_EQ(show.stop().status, 0);
    EXPECT_EQ(show.shown(), (std::vector<std::string>{"red", "green", "blue"}));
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

    LiveRun show("slideshow-keys");
    for (const std::string name : {"red", "green", "blue"}) {
        show.put(name == "red" ? "1.png" : name == "green" ? "2.png" : "3.png", flat_png(name));
    }
    show.start_slideshow({"--interval", "1h", "--control", show.socket},
                         {.stdin_path = terminal});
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
    // s pauses the show, and resumes it once paused.
    for (const bool paused : {true, false}) {
        type("s");
        ASSERT_TRUE(wait_until([&] { return show.status()["paused"] == paused; })) << paused;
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
    const PanelRun run = show.finish();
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

// --blank, on a clock the test sets: at the start of the dark hours one frame of the background
// colour; a step asked in the dark is not taken, and at their end the show goes on with the
// picture after the one it left. A night belongs to the day it begins on.
TEST(Slideshow, DarkHours)
{
    struct Case {
        std::vector<std::string> blank;
        // The clock set and the frame that comes of it: the first starts the show.
        std::vector<std::pair<std::string, std::string>> steps;
    };
    const std::vector<std::string> week = {"Mon-Fri 23:00-07:00", "Sat,Sun 00:30-09:00"};
    const Case cases[] = {
        {{"22:00-7:00"}, {{"21:59:59", "red"}, {"22:00:00", "black"}, {"07:00:00", "green"}}},
        {{"22:00-07:00"}, {{"06:59:59", "black"}, {"07:00:00", "red"}}},  // after midnight
        {{"12:30-12:31"}, {{"12:29:59", "red"}, {"12:30:00", "black"}, {"12:31:00", "green"}}},
        {week, {{"Fri 22:59:59", "red"}, {"Fri 23:00:00", "black"}, {"Sat 09:00:00", "green"}}},
        {week, {{"Sat 08:59:59", "black"}, {"Sat 09:00:00", "red"}}},
        {week, {{"Tue 06:59:59", "black"}, {"Tue 07:00:00", "red"}}},
        {week, {{"Mon 06:59:59", "red"}}},  // Sunday's night is no Mon-Fri night
        {week, {{"Sat 23:00:05", "red"}}},
    };
    const std::vector<std::string> order = {"red", "green", "blue"};
    for (const Case& c : cases) {
        const std::string name = c.steps.front().first + " " + c.blank.front();
        LiveRun show("slideshow-blank");
        for (std::size_t i = 0; i < order.size(); ++i) {
            show.put(std::to_string(i + 1) + ".png", flat_png(order[i]));
        }
        std::vector<std::string> options = {"--interval", "1h", "--control", show.socket};
        for (const std::string& blank : c.blank) {
            options.insert(options.end(), {"--blank", blank});
        }
        std::vector<std::string> expected;
        for (const auto& [time, colour] : c.steps) {
            show.set_clock(time);
            if (expected.empty()) {
                show.start_slideshow(options);
            }
            expected.push_back(colour);
            ASSERT_TRUE(show.comes_to(colour)) << name << ", at " << time << show.said();
            if (colour == "black") {
                // Two steps, taken in the dark and let go, not kept for the morning: the status
                // is answered after the turn that took them, and only then does the clock move.
                for (int step = 0; step < 2; ++step) {
                    show.signal(SIGUSR1);
                    ASSERT_TRUE(signals_taken(show.started.pid));
                }
                EXPECT_EQ(show.status()["dark"], true) << name << ", at " << time;
            }
        }
        EXPECT_EQ(show.status()["dark"], false) << name;
        show.signal(SIGUSR1);  // taken in the light
        const auto at = std::find(order.begin(), order.end(), expected.back());
        expected.push_back(order[(at - order.begin() + 1) % order.size()]);
        ASSERT_TRUE(show.comes_to(expected.back())) << name << show.said();
        EXPECT_EQ(show.shown(), expected) << name;
        EXPECT_EQ(show.stop().status, 0);
    }
    LiveRun show("slideshow-blank-colour");
    show.put("a.png", flat_png("red"));
    show.set_clock("03:00:00");
    show.start_slideshow({"--blank", "22:00-07:00", "--background", "ffffff"});
    ASSERT_TRUE(show.shows(1));
    EXPECT_EQ(show.last(), "white");
    show.set_clock("07:00:00");
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    EXPECT_EQ(show.stop().status, 0);
}

// --resume: a show started again begins with the picture that was on show, if it is still there,
// whatever its name holds (a newline too); the place's folders are made as needed, for the user
// only, and the place of earlier versions (the path alone on a line) is still read.
TEST(Slideshow, ResumesWhereItLeftOff)
{
    LiveRun show("slideshow-resume");
    show.put("a.png", flat_png("red"));
    show.put("b\nnew line.png", flat_png("green"));
    show.put("c.png", flat_png("blue"));
    const std::string state = show.dir + "/state";
    std::filesystem::remove_all(state);
    const std::string kept = state + "/panelshow/place";
    show.start_slideshow({"--interval", "1h", "--resume", kept});
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    show.signal(SIGUSR1);
    ASSERT_TRUE(show.comes_to("green"));
    ASSERT_TRUE(wait_for_text(kept, "# panelshow slideshow place\n" + show.pictures +
                                        "/b\\nnew line.png\n"));
    EXPECT_EQ(show.stop().status, 0);
    struct stat folder {};
    ASSERT_EQ(stat((state + "/panelshow").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state + "/panelshow"),
                            std::filesystem::directory_iterator{}),
              1) << "a temporary file was left";

    show.start_slideshow({"--interval", "1h", "--resume", kept});  // a run of its own, a log of its own
    ASSERT_TRUE(show.shows(1)) << show.said();
    EXPECT_EQ(show.last(), "green");
    EXPECT_EQ(show.stop().status, 0);

    write_file(kept, bytes_of(show.pictures + "/c.png\n"));  // as earlier versions kept it
    show.start_slideshow({"--interval", "1h", "--resume", kept});
    ASSERT_TRUE(show.shows(1)) << show.said();
    EXPECT_EQ(show.last(), "blue");
    EXPECT_EQ(show.stop().status, 0);

    std::filesystem::remove(show.pictures + "/c.png");  // gone: from the start
    show.start_slideshow({"--interval", "1h", "--resume", kept});
    ASSERT_TRUE(show.shows(1)) << show.said();
    EXPECT_EQ(show.last(), "red");
    EXPECT_EQ(show.stop().status, 0);
}

// --resume names something that is no place file: a FIFO, a device, a picture, a text of
// someone's. One line, status 2, before the display is touched, and nothing is written.
TEST(Slideshow, ResumeRefusesWhatIsNoPlaceFile)
{
    LiveRun show("slideshow-resume-refused");
    show.put("a.png", flat_png("red"));
    const std::string fifo = show.dir + "/fifo";
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string picture = show.pictures + "/a.png";
    const std::string text = show.dir + "/notes";
    write_file(text, bytes_of("root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1::/:/bin/sh\n"));
    const std::string stranger = show.dir + "/stranger";  // one line, no picture of the show
    write_file(stranger, bytes_of("/etc/hostname\n"));
    struct Case {
        std::string file, line;
    };
    const Case cases[] = {
        {fifo, "panelshow: --resume " + fifo + " is not a regular file\n"},
        {"/dev/zero", "panelshow: --resume /dev/zero is not a regular file\n"},
        {show.dir, "panelshow: --resume " + show.dir + " is not a regular file\n"},
        {picture, "panelshow: --resume " + picture +
                      " is not a slideshow place file; it is left as it is\n"},
        {text, "panelshow: --resume " + text + " is not a slideshow place file; it is left as it is\n"},
        {stranger,
         "panelshow: --resume " + stranger + " is not a slideshow place file; it is left as it is\n"},
    };
    for (const Case& c : cases) {
        const Bytes before = std::filesystem::is_regular_file(c.file) ? read_file(c.file) : Bytes{};
        show.start_slideshow({"--resume", c.file});
        const bool ended = show.ends(std::chrono::seconds(10));
        if (!ended) {
            show.signal(SIGKILL);
        }
        const PanelRun run = show.finish();
        EXPECT_TRUE(ended) << c.file << " held the show";
        EXPECT_EQ(run.status, 2) << c.file;
        EXPECT_EQ(run.err, c.line);
        EXPECT_TRUE(run.calls.empty()) << c.file;
        if (!before.empty()) {
            EXPECT_EQ(read_file(c.file), before) << c.file;
        }
    }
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
        {{"--pair", dir}, "panelshow: --pair needs --slideshow"},
        {{"--slideshow", "--pair", "--rotate", "auto", dir},
         "panelshow: --pair needs the panel's orientation: --rotate 0, 90, 180 or 270, not auto"},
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
                   "aa:bb-cc:dd", "Mun 22:00-07:00", "Mon-Fry 22:00-07:00", "Mon,,Tue 22:00-07:00",
                   "Monday 22:00-07:00", "Mon 22:00", "Mon-Fri  22:00-07:00", "Mon "}},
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

// Values as the show takes them: an interval to the millisecond after its unit (0.0015h is
// 5.4 s), dark hours by the day, one period a --blank.
TEST(Slideshow, IntervalsAndDarkHoursAsTaken)
{
    const auto parsed = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"panelshow", "--slideshow"});
        args.push_back("pictures");
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        optind = 0;
        return parse_command_line(static_cast<int>(argv.size()), argv.data());
    };
    const std::pair<const char*, long long> intervals[] = {
        {"0.0015h", 5400}, {"0.0009h", 3240}, {"1.2345s", 1234}, {"0.5", 500},
        {"0.25m", 15000},  {"0.000001h", 3},  {"2", 2000},
    };
    for (const auto& [text, ms] : intervals) {
        const auto command = parsed({"--interval", text});
        ASSERT_TRUE(command.has_value()) << text;
        EXPECT_EQ(command->show.interval_ms, ms) << text;
    }
    constexpr unsigned char sun = 1, mon = 2, fri = 32, sat = 64;
    const auto command = parsed({"--blank", "Mon-Fri 23:00-07:00", "--blank", "Sat,sun 00:30-09:00",
                                 "--blank", "Fri-Mon 12:00-13:00", "--blank", "22:00-23:00"});
    ASSERT_TRUE(command.has_value());
    const auto& periods = command->show.blank.periods;
    ASSERT_EQ(periods.size(), 4u);
    EXPECT_EQ(periods[0].days, 0b0111110);
    EXPECT_EQ(periods[0].start, 23 * 60);
    EXPECT_EQ(periods[0].end, 7 * 60);
    EXPECT_EQ(periods[1].days, sat | sun);
    EXPECT_EQ(periods[2].days, fri | sat | sun | mon);
    EXPECT_EQ(periods[3].days, every_day);
}

// The display unplugged is said once and waited for; plugged in again, it gets the picture on
// show, and the show goes on.
TEST(Slideshow, ADisplayUnpluggedAndBack)
{
    LiveRun show("slideshow-unplug");
    show.put("a.png", flat_png("red"));
    show.put("b.png", flat_png("green"));
    show.start_slideshow({"--interval", "1h"});
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    unplug_virtual_display(show.panel_dir, 0);
    ASSERT_TRUE(show.says("panelshow: the display was unplugged; waiting for a display\n"));
    show.signal(SIGUSR1);
    plug_virtual_display(show.panel_dir, 0);
    ASSERT_TRUE(show.comes_to("green")) << show.said();
    show.signal(SIGUSR1);
    ASSERT_TRUE(show.comes_to("red"));
    EXPECT_EQ(show.shown(), (std::vector<std::string>{"red", "green", "red"}));
    EXPECT_EQ(show.stop().status, 0);
    EXPECT_EQ(show.said(), "panelshow: the display was unplugged; waiting for a display\n");
}

// A show of one picture sends it once; a one-shot run takes its turn between two intervals, and
// at the next the picture on show is sent again, as the display no longer shows it.
TEST(Slideshow, TakesTurnsWithAOneShotRun)
{
    LiveRun show("slideshow-one-shot");
    show.put("a.png", flat_png("red"));
    show.start_slideshow({"--interval", "0.3", "--control", show.socket});
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    ControlConnection listener(show.socket);
    ASSERT_EQ(listener.ask({"subscribe"})["error"], "success");
    // Each interval puts the picture on show again, told after the display has had its turn.
    for (int interval = 0; interval < 3; ++interval) {
        const std::string line = listener.line();
        ASSERT_EQ(nlohmann::json::parse(line, nullptr, false)["event"], "shown") << line;
    }
    EXPECT_EQ(show.shown().size(), 1u) << "the same picture was sent again";

    const PanelRun other = run_on_panel({"-n", TEST_CARD_PNG}, {.panel_dir = show.panel_dir});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_TRUE(show.shows(2)) << show.said();
    EXPECT_EQ(show.last(), "red");
    EXPECT_EQ(show.stop().status, 0);
}

namespace {

// A terminal for a show's keys: the test types on `master`; `side` is the show's standard input.
struct Terminal {
    int master = -1;
    int side = -1;
    std::string path;
    Terminal()
    {
        // Not handed down to the show: a hangup comes only once every master end is closed.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
            path = ptsname(master);
            side = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
    }
    Terminal(const Terminal&) = delete;
    ~Terminal()
    {
        if (side >= 0) {
            close(side);
        }
        if (master >= 0) {
            close(master);
        }
    }
    bool type(const std::string& keys) const
    {
        return write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    }
    // The show has read all that was typed.
    bool taken() const
    {
        return wait_until([&] {
            int unread = -1;
            return ioctl(side, FIONREAD, &unread) == 0 && unread == 0;
        });
    }
};

}  // namespace

// A rescan (SIGHUP) reads the folders again, but a broken picture that did not change is not
// tried, nor said, again.
TEST(Slideshow, ARescanDoesNotSayAnUnchangedBrokenPictureAgain)
{
    LiveRun show("slideshow-rescan-broken");
    show.put("a.png", flat_png("red"));
    Bytes broken = flat_png("blue");
    broken.resize(40);
    show.put("b.png", broken);
    show.put("c.png", flat_png("green"));
    show.start_slideshow({"--interval", "1h"});
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    show.signal(SIGUSR1);
    ASSERT_TRUE(show.comes_to("green"));
    show.signal(SIGHUP);
    show.signal(SIGUSR1);
    ASSERT_TRUE(show.comes_to("red"));
    show.signal(SIGUSR1);  // past b.png again
    ASSERT_TRUE(show.comes_to("green"));
    EXPECT_EQ(show.stop().status, 0);
    EXPECT_EQ(show.said(), "panelshow: " + show.pictures + "/b.png: pngdecode: error: Read Error\n");
}

// The show's terminal hangs up (the SSH session closed): the show ends, as by SIGTERM.
TEST(Slideshow, EndsWhenItsTerminalHangsUp)
{
    Terminal terminal;
    ASSERT_GE(terminal.side, 0);
    LiveRun show("slideshow-hangup");
    show.put("a.png", flat_png("red"));
    show.start_slideshow({"--interval", "1h"}, {.stdin_path = terminal.path});
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    close(terminal.side);
    terminal.side = -1;
    close(terminal.master);  // the terminal's other end is gone
    terminal.master = -1;
    ASSERT_TRUE(show.ends(std::chrono::seconds(10))) << "the show outlived its terminal";
    const PanelRun run = show.finish();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.calls.back().call, "exit");
}

// A second live mode on a display that a show is showing on says who holds it and ends with
// status 1; the show goes on alone.
TEST(Slideshow, ASecondLiveModeOnTheDisplayEnds)
{
    LiveRun show("slideshow-two-live");
    show.put("a.png", flat_png("red"));
    show.start_slideshow({"--interval", "1h"});
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    const std::vector<std::vector<std::string>> seconds = {
        {"--slideshow", "--interval", "0.2", show.pictures}, {"--watch", show.pictures + "/a.png"}};
    for (const auto& args : seconds) {
        StartedRun second = start_on_panel(args, {.panel_dir = show.panel_dir});
        const bool ended = ended_within(second.pid, std::chrono::seconds(10));
        if (!ended) {
            kill(second.pid, SIGKILL);
        }
        const PanelRun run = finish_run(second);
        EXPECT_TRUE(ended) << args[0];
        EXPECT_EQ(run.status, 1) << args[0];
        EXPECT_EQ(run.err, "panelshow: another panelshow (process " + std::to_string(show.started.pid) +
                               ") is showing on " + panel_node(show.panel_dir, 0) + "\n");
        EXPECT_TRUE(frames_shown(run.calls).empty());
    }
    EXPECT_EQ(show.shown(), (std::vector<std::string>{"red"}));
    EXPECT_EQ(show.stop().status, 0);
}

// While another run holds the display the show keeps hearing its keys, counts them, and sends
// only the picture they come to; the wait is said once.
TEST(Slideshow, WaitsForTheDisplayOnItsOwnClock)
{
    Terminal terminal;
    ASSERT_GE(terminal.side, 0);
    LiveRun show("slideshow-lock-wait");
    const char* const order[] = {"red", "green", "blue", "white", "yellow"};
    for (int i = 0; i < 5; ++i) {
        show.put(std::to_string(i + 1) + ".png", flat_png(order[i]));
    }
    // Another run holds the display from the start.
    write_file(panel_node(show.panel_dir, 0), {});
    const int held = open(panel_node(show.panel_dir, 0).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    show.start_slideshow({"--interval", "1h"}, {.stdin_path = terminal.path});
    const std::string waiting =
        "panelshow: waiting for another panelshow on " + panel_node(show.panel_dir, 0) + "\n";
    ASSERT_TRUE(show.says(waiting));
    ASSERT_TRUE(terminal.type("nnn"));
    ASSERT_TRUE(terminal.taken());
    close(held);
    ASSERT_TRUE(show.shows(1)) << show.said();
    EXPECT_EQ(show.last(), "white");
    EXPECT_EQ(show.said(), waiting);
    ASSERT_TRUE(terminal.type("q"));
    EXPECT_EQ(show.finish().status, 0);
}

namespace {

// Decodes held by the test (a hook of the test build): DIR/hold-NAME holds NAME's decode, and
// DIR/decoding-NAME tells it began.
struct HeldDecodes {
    std::string dir;
    explicit HeldDecodes(const std::string& d) : dir(d)
    {
        std::filesystem::create_directories(dir);
        setenv("PANELSHOW_TEST_HOLD_DECODE", dir.c_str(), 1);
    }
    HeldDecodes(const HeldDecodes&) = delete;
    ~HeldDecodes() { unsetenv("PANELSHOW_TEST_HOLD_DECODE"); }
    void hold(const std::string& name) const { write_file(dir + "/hold-" + name, {}); }
    bool decoding(const std::string& name) const
    {
        return wait_until([&] { return std::filesystem::exists(dir + "/decoding-" + name); });
    }
};

}  // namespace

// A stop while only a decode is under way ends the run at once, in a show and in --watch.
TEST(Slideshow, AStopDoesNotWaitForADecode)
{
    LiveRun show("slideshow-stop-decode");
    show.put("a.png", flat_png("red"));
    show.put("b.png", flat_png("green"));
    {
        const HeldDecodes held(show.dir + "/held");
        held.hold("b.png");
        show.start_slideshow({"--interval", "1h"});
        ASSERT_TRUE(show.comes_to("red")) << show.said();
        ASSERT_TRUE(held.decoding("b.png"));  // made ready while red shows, and held for good
        show.signal(SIGTERM);
        EXPECT_TRUE(show.ends(std::chrono::seconds(5)));
        show.signal(SIGKILL);
        EXPECT_EQ(show.finish().status, 0);
        EXPECT_EQ(show.shown(), (std::vector<std::string>{"red"}));
    }
    const HeldDecodes held(show.dir + "/held-watch");
    held.hold("a.png");
    StartedRun watch = start_on_panel({"--watch", show.pictures + "/a.png"});
    ASSERT_TRUE(held.decoding("a.png"));
    kill(watch.pid, SIGINT);
    const bool ended = ended_within(watch.pid, std::chrono::seconds(5));
    kill(watch.pid, SIGKILL);
    EXPECT_TRUE(ended);
    EXPECT_EQ(finish_run(watch).status, 0);
}

namespace {

// The descriptors of `pid` from 3 up, as /proc tells them ("pipe:[…]", "socket:[…]", a path).
std::vector<std::string> descriptors_of(pid_t pid)
{
    std::vector<std::string> held;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (std::stoi(entry.path().filename().string()) >= 3) {
            std::error_code error;
            held.push_back(std::filesystem::read_symlink(entry.path(), error).string());
        }
    }
    return held;
}

pid_t parent_of(pid_t pid)
{
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    return static_cast<pid_t>(std::stol(stat.substr(stat.rfind(')') + 4)));
}

}  // namespace

// A show command that comes while a frame is being sent starts a decode whose worker holds
// nothing of the show's (its display, the display's lock, the sockets): once the frame is whole
// a one-shot run has the display while the worker still decodes.
TEST(Slideshow, DecodeWorkersHoldNothingOfTheShow)
{
    LiveRun show("slideshow-clean-worker");
    show.put("1.png", flat_png("red"));
    show.put("2.png", flat_png("green"));
    show.put("3.png", flat_png("blue"));
    const HeldDecodes held(show.dir + "/held");
    held.hold("3.png");
    PanelRunOptions paced;
    paced.environment = {{"VIRTUAL_PANEL_PACE", "real"}};
    show.start_slideshow({"--interval", "1h", "--control", show.socket}, paced);
    ASSERT_TRUE(wait_until([&] {
        const auto calls = show.calls();
        return std::count_if(calls.begin(), calls.end(),
                             [](const PanelCall& call) { return call.call == "write"; }) > 100;
    })) << show.said();
    ControlConnection control(show.socket);
    ASSERT_EQ(control.ask({"show", show.pictures + "/3.png"})["error"], "success");
    EXPECT_TRUE(show.frames().empty()) << "the command came after the frame";
    ASSERT_TRUE(held.decoding("3.png"));
    const pid_t worker = std::stoi(read_text(held.dir + "/decoding-3.png"));
    for (const pid_t pid : {worker, parent_of(worker)}) {
        ASSERT_NE(pid, show.started.pid);
        for (const std::string& target : descriptors_of(pid)) {
            EXPECT_EQ(target.rfind("pipe:", 0), 0u) << pid << " holds " << target;
        }
    }
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    StartedRun other = start_on_panel({"-n", TEST_CARD_PNG}, {.panel_dir = show.panel_dir});
    const bool had_display = ended_within(other.pid, std::chrono::seconds(20));
    kill(other.pid, SIGKILL);
    const PanelRun other_run = finish_run(other);
    EXPECT_TRUE(had_display);
    EXPECT_TRUE(!had_display || other_run.status == 0) << other_run.err;
    std::filesystem::remove(held.dir + "/hold-3.png");
    ASSERT_TRUE(show.comes_later("blue")) << show.said();
    EXPECT_EQ(show.stop().status, 0);
}

// Requests are counted while a picture decodes: three nexts move three pictures, and a picture
// stepped over is not decoded to the end (a broken one is not said).
TEST(Slideshow, QuickNextsAreCounted)
{
    LiveRun show("slideshow-counted");
    show.put("1.png", flat_png("red"));
    show.put("2.png", flat_png("green"));
    Bytes broken = flat_png("yellow");
    broken.resize(40);
    show.put("3.png", broken);
    show.put("4.png", flat_png("blue"));
    show.put("5.png", flat_png("white"));
    const HeldDecodes held(show.dir + "/held");
    held.hold("2.png");
    held.hold("3.png");
    show.start_slideshow({"--interval", "1h"});
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    ASSERT_TRUE(held.decoding("2.png"));
    for (int i = 0; i < 3; ++i) {
        show.signal(SIGUSR1);
        ASSERT_TRUE(signals_taken(show.started.pid));
    }
    ASSERT_TRUE(show.comes_to("blue")) << show.said();
    EXPECT_EQ(show.shown(), (std::vector<std::string>{"red", "blue"}));
    EXPECT_EQ(show.stop().status, 0);
    EXPECT_EQ(show.said(), "");
}

// A PATH not there at the start (a USB stick mounted after boot) is said once and joins the show
// when it appears; a folder without -r whose sub-folders hold pictures says so.
TEST(Slideshow, FoldersThatComeLaterOrHoldOnlySubFolders)
{
    LiveRun show("slideshow-later");
    const std::string later = show.dir + "/media/stick/photos";
    show.start_slideshow({"--interval", "1h", later});
    const std::string missing = "panelshow: " + later + " does not exist yet; waiting for it\n";
    ASSERT_TRUE(show.says(missing));
    std::filesystem::create_directories(show.dir + "/media/stick");
    std::filesystem::create_directories(show.dir + "/media/.incoming");
    write_file(show.dir + "/media/.incoming/a.png", flat_png("red"));
    std::filesystem::rename(show.dir + "/media/.incoming", later);
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    EXPECT_EQ(show.stop().status, 0);
    const std::string said = show.said();
    EXPECT_EQ(said.find(missing), said.rfind(missing)) << "said more than once";

    show.put("2025/summer/b.png", flat_png("green"));
    show.start_slideshow({"--interval", "1h"});
    ASSERT_TRUE(show.says("panelshow: no pictures in " + show.pictures +
                          "; waiting for some (its sub-folders hold pictures: -r takes them)\n"));
    EXPECT_EQ(show.stop().status, 0);
}
