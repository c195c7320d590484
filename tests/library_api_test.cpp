// libpanelshow through its C interface, in this process, on the virtual panel (the test runs
// with the panel's libhidapi-hidraw.so.0 first on the library path): the frames it sends
// against the panelshow command's for the same picture and options, its errors and messages
// against the command's, a display lost and found again, and turns on a shared display.

#include <algorithm>
#include <iterator>
#include <atomic>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include <utility>

#include <clocale>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <png.h>

#include "display/report_protocol.h"
#include "panelshow/panelshow.h"
#include "support/files.h"
#include "support/jpeg_fixtures.h"
#include "support/metadata_fixtures.h"
#include "support/panel_run.h"
#include "support/png_fixtures.h"

// What belongs to the process is the program's: every call the library makes to change it is
// counted here, where the program's own definitions stand before the C library's and lcms'.
std::atomic<int> process_settings_changed{0};

extern "C" char* setlocale(int category, const char* locale)
{
    if (locale != nullptr) {
        ++process_settings_changed;
    }
    using Real = char* (*)(int, const char*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "setlocale"));
    return real(category, locale);
}

extern "C" void cmsSetLogErrorHandler(void*)
{
    ++process_settings_changed;
}

namespace {

using Frame = std::vector<unsigned char>;

// The virtual panel reads its settings at each hid_init, which every open and enumeration
// makes: a test sets them for the library in this process as for a run.
struct VirtualPanel {
    std::string dir;
    std::string log;

    explicit VirtualPanel(const std::string& name, const std::string& fault = "")
        : dir(scratch_dir(name)), log(dir + "/library.log")
    {
        setenv("VIRTUAL_PANEL_DIR", dir.c_str(), 1);
        setenv("VIRTUAL_PANEL_LOG", log.c_str(), 1);
        setenv("VIRTUAL_PANEL_FAULT", fault.c_str(), 1);
        unsetenv("VIRTUAL_PANEL_DISPLAYS");
    }
    std::vector<Bytes> frames() const { return frames_shown(read_panel_log(log)); }
    std::size_t writes() const
    {
        std::size_t count = 0;
        for (const PanelCall& call : read_panel_log(log)) {
            count += call.call == "write";
        }
        return count;
    }
};

struct Options {
    panelshow_options* handle = panelshow_options_new();
    Options(std::initializer_list<std::pair<const char*, const char*>> settings)
    {
        for (const auto& [name, value] : settings) {
            EXPECT_EQ(panelshow_options_set(handle, name, value), 0) << panelshow_last_error();
        }
    }
    ~Options() { panelshow_options_free(handle); }
};

struct Display {
    panelshow_display* handle = nullptr;
    ~Display() { panelshow_close(handle); }
};

// The command's one frame for `args` on a panel of its own.
Bytes frame_from_command(const std::vector<std::string>& args)
{
    const PanelRun run = run_on_panel(args);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<Bytes> frames = frames_shown(run.calls);
    return frames.size() == 1 ? frames[0] : Bytes{};
}

// The first line the command prints on standard error, without "panelshow: ".
std::string command_message(const std::vector<std::string>& args)
{
    const PanelRun run = run_on_panel(args);
    const std::string line = run.err.substr(0, run.err.find('\n'));
    return line.rfind("panelshow: ", 0) == 0 ? line.substr(11) : line;
}

Bytes rgba_samples(int width, int height)
{
    Bytes samples;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            samples.push_back(static_cast<unsigned char>(x * 255 / width));
            samples.push_back(static_cast<unsigned char>(y * 255 / height));
            samples.push_back(static_cast<unsigned char>((x + y) * 7));
            samples.push_back(static_cast<unsigned char>((x * 3 + y * 5) % 256));  // every alpha
        }
    }
    return samples;
}

Frame render_pixels(const Bytes& pixels, int width, int height, std::size_t stride, int format,
                    const Options* options = nullptr)
{
    Frame frame(PANELSHOW_FRAME_BYTES);
    const int status = panelshow_render_pixels(pixels.data(), width, height, stride, format,
                                               options != nullptr ? options->handle : nullptr,
                                               frame.data());
    EXPECT_EQ(status, 0) << panelshow_last_error();
    return frame;
}

TEST(LibraryApi, NamesItsVersionErrorsAndPixelFormats)
{
    EXPECT_STREQ(panelshow_version(), PANELSHOW_VERSION);
    EXPECT_STREQ(panelshow_error_name(PANELSHOW_ERROR_BUSY), "PANELSHOW_ERROR_BUSY");
    EXPECT_STREQ(panelshow_error_name(0), "PANELSHOW_OK");
    EXPECT_STREQ(panelshow_error_name(-99), "PANELSHOW_ERROR_UNKNOWN");
    // Listed by name without a gap, as bindings list them: every one the header defines.
    EXPECT_STREQ(panelshow_error_name(PANELSHOW_ERROR_INTERRUPTED),
                 "PANELSHOW_ERROR_INTERRUPTED");
    EXPECT_STREQ(panelshow_error_name(PANELSHOW_ERROR_INTERRUPTED - 1), "PANELSHOW_ERROR_UNKNOWN");
    const std::pair<int, const char*> formats[] = {{PANELSHOW_RGB24, "PANELSHOW_RGB24"},
                                                   {PANELSHOW_RGBA32, "PANELSHOW_RGBA32"},
                                                   {PANELSHOW_BGRA32, "PANELSHOW_BGRA32"},
                                                   {PANELSHOW_GREY8, "PANELSHOW_GREY8"}};
    for (const auto& [format, name] : formats) {
        EXPECT_STREQ(panelshow_pixel_format_name(format), name);
    }
    EXPECT_EQ(panelshow_pixel_format_name(0), nullptr);
    EXPECT_EQ(panelshow_pixel_format_name(PANELSHOW_GREY8 + 1), nullptr);
}

// A file rendered by the library is the frame the command sends for it, option for option.
TEST(LibraryApi, RendersAFileAsTheCommandShowsIt)
{
    const std::string dir = scratch_dir("library-render-file");
    const std::string png = dir + "/alpha.png";
    write_png(png, {.width = 37, .height = 23, .colour_type = PNG_COLOR_TYPE_RGBA,
                    .samples = rgba_samples(37, 23)});
    const std::string jpeg = dir + "/photo.JPG";  // told by its content with --photo
    write_jpeg(jpeg, {.width = 640, .height = 480, .samples = gradient_samples(640, 480, 3)});

    struct Case {
        std::string path;
        std::vector<std::pair<const char*, const char*>> options;
    };
    const Case cases[] = {
        {png, {}},
        {png, {{"background", "#102030"}, {"fit", "contain"}, {"dither", "ordered"}}},
        {jpeg, {{"photo", nullptr}}},
        {jpeg, {{"photo", nullptr}, {"rotate", "auto"}, {"fit", "cover"}}},
        {TEST_CARD_PNG, {{"resample", "area"}, {"dither", "diffusion"}, {"rotate", "90"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-n"};
        Options options{};
        for (const auto& [name, value] : c.options) {
            args.push_back(std::string("--") + name);
            if (value != nullptr) {
                args.push_back(value);
            }
            ASSERT_EQ(panelshow_options_set(options.handle, name, value), 0);
        }
        args.push_back(c.path);
        Frame frame(PANELSHOW_FRAME_BYTES);
        ASSERT_EQ(panelshow_render_file(c.path.c_str(), options.handle, frame.data()), 0)
            << panelshow_last_error();
        EXPECT_EQ(frame, frame_from_command(args)) << c.path << " with " << args.size() - 2
                                                   << " option words";
    }
}

// A caption is a picture option here too: written from the picture's metadata and name as the
// command writes it, and listed with the other options.
TEST(LibraryApi, WritesCaptionsAsTheCommandDoes)
{
    const std::string dir = scratch_dir("library-caption");
    const std::string jpeg = dir + "/harbour.jpg";
    write_file(jpeg, with_metadata(encode_jpeg({.width = 320, .height = 240,
                                                .samples = gradient_samples(320, 240, 3)}),
                                   {.exif = {{"Exif.Photo.DateTimeOriginal", "2019:07:14 18:30:00"}},
                                    .xmp = {{"Xmp.dc.title", "Evening at the harbour"}}}));
    const std::string undated = dir + "/undated.jpg";  // {date} from the file's time
    write_jpeg(undated, {.width = 200, .height = 300, .samples = gradient_samples(200, 300, 3)});
    struct Case {
        std::string path;
        std::vector<std::pair<const char*, const char*>> options;
    };
    const Case cases[] = {
        {jpeg, {{"caption", "{date}"}}},
        {jpeg, {{"photo", nullptr}, {"caption", "{title}\\n{name} in {folder}"},
                {"caption-size", "22"}, {"caption-position", "top"}, {"caption-date", "%Y"},
                {"font", "monospace"}}},
        {undated, {{"caption", "{date}"}, {"caption-date-fallback", "file"}, {"rotate", "90"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-n"};
        Options options{};
        for (const auto& [name, value] : c.options) {
            args.push_back(std::string("--") + name);
            if (value != nullptr) {
                args.push_back(value);
            }
            ASSERT_EQ(panelshow_options_set(options.handle, name, value), 0)
                << name << ": " << panelshow_last_error();
        }
        args.push_back(c.path);
        Options without_caption{};
        for (const auto& [name, value] : c.options) {
            if (std::string(name).rfind("caption", 0) != 0 && std::string(name) != "font") {
                ASSERT_EQ(panelshow_options_set(without_caption.handle, name, value), 0);
            }
        }
        Frame frame(PANELSHOW_FRAME_BYTES), plain(PANELSHOW_FRAME_BYTES);
        ASSERT_EQ(panelshow_render_file(c.path.c_str(), options.handle, frame.data()), 0)
            << panelshow_last_error();
        ASSERT_EQ(panelshow_render_file(c.path.c_str(), without_caption.handle, plain.data()), 0);
        EXPECT_NE(frame, plain) << args.size() << " words: no caption written";
        EXPECT_EQ(frame, frame_from_command(args)) << args.size() << " words";
    }

    // A program's pixels have no file: the caption's own text is written, turned with them.
    constexpr int width = 60, height = 40;
    Bytes rgb(width * height * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        rgb[i] = static_cast<unsigned char>(i * 5 / 7);
    }
    const std::string png = dir + "/pixels.png";
    write_png(png, {.width = width, .height = height, .samples = rgb});
    const Options kitchen{{"caption", "Kitchen"}, {"rotate", "90"}, {"caption-position", "top"}};
    const Frame from_pixels = render_pixels(rgb, width, height, width * 3, PANELSHOW_RGB24,
                                            &kitchen);
    EXPECT_NE(from_pixels, render_pixels(rgb, width, height, width * 3, PANELSHOW_RGB24));
    EXPECT_EQ(from_pixels, frame_from_command({"-n", "--caption", "Kitchen", "--rotate", "90",
                                               "--caption-position", "top", png}));

    std::vector<std::string> listed;
    for (int i = 0; i < panelshow_option_count(); ++i) {
        listed.push_back(panelshow_option_info(i)->name);
    }
    for (const char* name : {"caption", "caption-date", "caption-date-fallback", "caption-size",
                             "caption-position", "font"}) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
    }
}

// The largest difference of one colour channel between two frames, as the panel shows them.
int largest_difference(const Frame& a, const Frame& b)
{
    int largest = 0;
    for (int y = 0; y < panel_height; ++y) {
        for (int x = 0; x < panel_width; ++x) {
            const Rgb p = shown_on_panel(a, x, y), q = shown_on_panel(b, x, y);
            largest = std::max({largest, std::abs(p.r - q.r), std::abs(p.g - q.g),
                                std::abs(p.b - q.b)});
        }
    }
    return largest;
}

// Straight alpha over the background in linear light, as the command composes a PNG's: the
// same pixels as an RGBA PNG give the same frame (to within a step of rounding where they are
// partly clear, as the WebP and HEIF loaders' alpha is held to), in either byte order, and rows
// may have padding.
TEST(LibraryApi, ComposesAlphaOntoTheBackgroundAsAPngIs)
{
    constexpr int width = 53, height = 41;
    const Bytes rgba = rgba_samples(width, height);
    Bytes clear_or_opaque = rgba;
    for (std::size_t i = 3; i < clear_or_opaque.size(); i += 4) {
        clear_or_opaque[i] = clear_or_opaque[i] < 128 ? 0 : 255;
    }
    const std::string dir = scratch_dir("library-rgba");
    const Options options{{"background", "102030"}, {"fit", "contain"}};
    for (const Bytes* samples : std::initializer_list<const Bytes*>{&rgba, &clear_or_opaque}) {
        const std::string png = dir + "/same.png";
        write_png(png, {.width = width, .height = height, .colour_type = PNG_COLOR_TYPE_RGBA,
                        .samples = *samples});
        const Frame rendered = render_pixels(*samples, width, height, width * 4,
                                             PANELSHOW_RGBA32, &options);
        const Frame shown = frame_from_command({"-n", "--background", "102030", "--fit",
                                                "contain", png});
        if (samples == &clear_or_opaque) {
            EXPECT_EQ(rendered, shown);
        } else {
            constexpr int one_panel_step = 9;  // a 5-bit field's step, bits replicated
            EXPECT_LE(largest_difference(rendered, shown), one_panel_step);
        }
    }
    const Frame from_rgba = render_pixels(rgba, width, height, width * 4, PANELSHOW_RGBA32,
                                          &options);

    Bytes bgra_padded;
    constexpr std::size_t stride = width * 4 + 12;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned char* p = &rgba[(y * width + x) * 4];
            bgra_padded.insert(bgra_padded.end(), {p[2], p[1], p[0], p[3]});
        }
        bgra_padded.insert(bgra_padded.end(), 12, 0xEE);
    }
    EXPECT_EQ(render_pixels(bgra_padded, width, height, stride, PANELSHOW_BGRA32, &options),
              from_rgba);

    // Opaque RGBA is plain RGB; grey is RGB with three equal values.
    Bytes rgb, grey, opaque;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgb.insert(rgb.end(), {rgba[i], rgba[i], rgba[i]});
        grey.push_back(rgba[i]);
        opaque.insert(opaque.end(), {rgba[i], rgba[i], rgba[i], 255});
    }
    const Frame from_rgb = render_pixels(rgb, width, height, width * 3, PANELSHOW_RGB24);
    EXPECT_EQ(render_pixels(grey, width, height, width, PANELSHOW_GREY8), from_rgb);
    EXPECT_EQ(render_pixels(opaque, width, height, width * 4, PANELSHOW_RGBA32), from_rgb);
}

// A program's pixels are read where they lie, never copied whole: a picture of 64 MiB costs
// little beyond itself, resampled by area, turned, in either byte order. Measured in a child of
// its own, whose peak is this call's alone.
TEST(LibraryApi, ReadsPixelsWhereTheyLie)
{
    constexpr int side = 4096;
    constexpr long most_beyond_kib = 16 * 1024;  // a copy would be 48 MiB
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<unsigned char> pixels(std::size_t(side) * side * 4);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<unsigned char>(i * 7 / 3);
        }
        panelshow_options* options = panelshow_options_new();
        panelshow_options_set(options, "resample", "area");
        panelshow_options_set(options, "rotate", "90");
        unsigned char frame[PANELSHOW_FRAME_BYTES];
        struct rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        for (const int format : {PANELSHOW_RGBA32, PANELSHOW_BGRA32, PANELSHOW_RGB24}) {
            if (panelshow_render_pixels(pixels.data(), side, side, std::size_t(side) * 4, format,
                                        options, frame) != 0) {
                _exit(2);
            }
        }
        getrusage(RUSAGE_SELF, &after);
        _exit(after.ru_maxrss - before.ru_maxrss > most_beyond_kib ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: more than 16 MiB beyond the picture; 2: failed";

    // Resampled by area and turned, what the command makes of the same pixels as a PNG.
    constexpr int width = 53, height = 41;
    Bytes rgba = rgba_samples(width, height);
    for (std::size_t i = 3; i < rgba.size(); i += 4) {
        rgba[i] = rgba[i] < 128 ? 0 : 255;
    }
    const std::string png = scratch_dir("library-area") + "/same.png";
    write_png(png, {.width = width, .height = height, .colour_type = PNG_COLOR_TYPE_RGBA,
                    .samples = rgba});
    const Options options{{"resample", "area"}, {"rotate", "90"}, {"fit", "cover"}};
    EXPECT_EQ(render_pixels(rgba, width, height, width * 4, PANELSHOW_RGBA32, &options),
              frame_from_command({"-n", "--resample", "area", "--rotate", "90", "--fit", "cover",
                                  png}));
}

// Option names and values are checked by the command line's own code, with its messages.
TEST(LibraryApi, RefusesBadOptionsWithTheCommandLinesMessages)
{
    const std::string picture = TEST_CARD_PNG;
    struct Case {
        const char* name;
        const char* value;
        std::vector<std::string> args;  // the command line that says the same
    };
    const Case cases[] = {
        {"fit", "squash", {"--fit", "squash", picture}},
        {"rotate", "45", {"--rotate", "45", picture}},
        {"background", "#12345", {"--background", "#12345", picture}},
        {"dither", "floyd", {"--dither", "floyd", picture}},
        {"resample", "cubic", {"--resample", "cubic", picture}},
        {"type", "tiff", {"--type", "tiff", picture}},
        {"fit", nullptr, {picture, "--fit"}},
        {"photo", "yes", {"--photo=yes", picture}},
        {"bogus", nullptr, {"--bogus", picture}},
        {"caption", "{when}", {"--caption", "{when}", picture}},
        {"caption", "{date", {"--caption", "{date", picture}},
        {"caption-size", "5", {"--caption", "x", "--caption-size", "5", picture}},
        {"caption-position", "middle", {"--caption", "x", "--caption-position", "middle", picture}},
        {"font", "", {"--caption", "x", "--font", "", picture}},
    };
    Options options{};
    for (const Case& c : cases) {
        EXPECT_EQ(panelshow_options_set(options.handle, c.name, c.value), PANELSHOW_ERROR_ARGUMENT)
            << c.name;
        EXPECT_EQ(panelshow_last_error(), command_message(c.args)) << c.name;
    }
    // Options the command line has but a picture does not take are not options here.
    EXPECT_EQ(panelshow_options_set(options.handle, "device", "VP0001"), PANELSHOW_ERROR_ARGUMENT);
    EXPECT_STREQ(panelshow_last_error(), "unrecognized option '--device'");
    // A refused value leaves the options as they were.
    Frame plain(PANELSHOW_FRAME_BYTES), after(PANELSHOW_FRAME_BYTES);
    ASSERT_EQ(panelshow_render_file(TEST_CARD_PNG, nullptr, plain.data()), 0);
    ASSERT_EQ(panelshow_render_file(TEST_CARD_PNG, options.handle, after.data()), 0);
    EXPECT_EQ(plain, after);
}

TEST(LibraryApi, RefusesPicturesAndArgumentsItCannotUse)
{
    const std::string dir = scratch_dir("library-bad-pictures");
    const std::string cut = dir + "/cut.png";
    Bytes png = encode_png({.width = 64, .height = 64, .samples = Bytes(64 * 64 * 3, 90)});
    png.resize(60);
    write_file(cut, png);
    const std::string text = dir + "/notes.txt";
    write_file(text, {'h', 'i'});
    const std::string renamed = dir + "/notes.png";
    write_file(renamed, {'h', 'i'});

    Frame frame(PANELSHOW_FRAME_BYTES);
    EXPECT_EQ(panelshow_render_file(cut.c_str(), nullptr, frame.data()), PANELSHOW_ERROR_PICTURE);
    EXPECT_EQ(panelshow_last_error() + std::string("\n"), run_on_panel({cut}).err);  // the loader's
    // The type is told by the content, as --type auto tells it: whatever the name says.
    EXPECT_EQ(panelshow_render_file(text.c_str(), nullptr, frame.data()), PANELSHOW_ERROR_PICTURE);
    EXPECT_EQ(panelshow_last_error(), command_message({"-n", "--type", "auto", text}));
    const std::string named_otherwise = dir + "/IMG_0001.JPG";
    write_file(named_otherwise, read_file(TEST_CARD_PNG));
    ASSERT_EQ(panelshow_render_file(named_otherwise.c_str(), nullptr, frame.data()), 0)
        << panelshow_last_error();
    EXPECT_EQ(Bytes(frame.begin(), frame.end()), frame_from_command({"-n", TEST_CARD_PNG}));
    EXPECT_EQ(panelshow_render_file((dir + "/none.png").c_str(), nullptr, frame.data()),
              PANELSHOW_ERROR_PICTURE);
    EXPECT_EQ(panelshow_last_error(), dir + "/none.png: No such file or directory");
    {
        const Options by_content{{"type", "auto"}};
        EXPECT_EQ(panelshow_render_file(renamed.c_str(), by_content.handle, frame.data()),
                  PANELSHOW_ERROR_PICTURE);
        EXPECT_EQ(panelshow_last_error(), command_message({"-n", "--type", "auto", renamed}));
    }

    const Bytes pixels(16 * 16 * 4, 0);
    struct Case {
        const void* pixels;
        int width, height;
        std::size_t stride;
        int format;
    };
    const Case refused[] = {
        {pixels.data(), 0, 16, 64, PANELSHOW_RGBA32},
        {pixels.data(), 16, -1, 64, PANELSHOW_RGBA32},
        {pixels.data(), 16384 + 1, 1, 65540 * 4, PANELSHOW_RGBA32},
        {pixels.data(), 16, 16, 63, PANELSHOW_RGBA32},
        {pixels.data(), 16, 16, 64, 9},
        {nullptr, 16, 16, 64, PANELSHOW_RGBA32},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(panelshow_render_pixels(c.pixels, c.width, c.height, c.stride, c.format,
                                          nullptr, frame.data()),
                  PANELSHOW_ERROR_ARGUMENT)
            << c.width << " x " << c.height << ", stride " << c.stride;
        EXPECT_STRNE(panelshow_last_error(), "");
    }
    EXPECT_EQ(panelshow_render_file(nullptr, nullptr, frame.data()), PANELSHOW_ERROR_ARGUMENT);
    EXPECT_EQ(panelshow_open(nullptr, 0, nullptr), PANELSHOW_ERROR_ARGUMENT);
    EXPECT_EQ(panelshow_show_file(nullptr, TEST_CARD_PNG, nullptr), PANELSHOW_ERROR_ARGUMENT);
}

// The options it describes are the ones it takes, each value it lists among them.
TEST(LibraryApi, DescribesTheOptionsItTakes)
{
    const int count = panelshow_option_count();
    ASSERT_GT(count, 0);
    EXPECT_EQ(panelshow_option_info(count), nullptr);
    EXPECT_EQ(panelshow_option_info(-1), nullptr);
    for (int i = 0; i < count; ++i) {
        const panelshow_option_description* d = panelshow_option_info(i);
        ASSERT_NE(d, nullptr);
        Options options{};
        switch (d->kind) {
        case PANELSHOW_OPTION_FLAG:
            EXPECT_EQ(d->value_name, nullptr);
            EXPECT_EQ(panelshow_options_set(options.handle, d->name, nullptr), 0) << d->name;
            break;
        case PANELSHOW_OPTION_CHOICE:
            ASSERT_NE(d->values, nullptr);
            for (const char* const* v = d->values; *v != nullptr; ++v) {
                EXPECT_EQ(panelshow_options_set(options.handle, d->name, *v), 0) << d->name;
            }
            break;
        case PANELSHOW_OPTION_TEXT:
            EXPECT_EQ(panelshow_options_set(options.handle, d->name, nullptr),
                      PANELSHOW_ERROR_ARGUMENT);
            break;
        default:
            ADD_FAILURE() << d->name << " of kind " << d->kind;
        }
        EXPECT_NE(std::string(d->help), "");
    }
}

// The error text is the calling thread's own.

// What the command says on standard error (a decoder's warning, a colour profile not used, why a
// picture was refused) the library hands back or keeps to itself: it never prints.
TEST(LibraryApi, PrintsNothing)
{
    const std::string regressions = REGRESSIONS_DIR;
    const std::string grey_profile = regressions + "/png/grey-profile-on-rgb.png";
    const std::string cut_gif = regressions + "/gif/frame-far-off-screen-data-cut.gif";
    const std::string refused = regressions + "/webp/animation-canvas-20000x20000.webp";
    ASSERT_NE(run_on_panel({"--icc", grey_profile}).err, "");
    ASSERT_NE(run_on_panel({cut_gif}).err, "");

    const std::string captured = scratch_dir("library-silence") + "/stderr";
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int into = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(saved, 0);
    ASSERT_GE(into, 0);
    dup2(into, STDERR_FILENO);
    close(into);
    const Options icc{{"icc", nullptr}};
    Frame frame(PANELSHOW_FRAME_BYTES);
    const int profile_status = panelshow_render_file(grey_profile.c_str(), icc.handle, frame.data());
    const int gif_status = panelshow_render_file(cut_gif.c_str(), nullptr, frame.data());
    const int refused_status = panelshow_render_file(refused.c_str(), nullptr, frame.data());
    const std::string refused_error = panelshow_last_error();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);

    EXPECT_EQ(profile_status, 0);
    EXPECT_EQ(gif_status, 0);
    EXPECT_EQ(refused_status, PANELSHOW_ERROR_PICTURE);
    EXPECT_EQ(refused_error + "\n", run_on_panel({refused}).err);
    EXPECT_EQ(read_file(captured), Bytes{});
}
TEST(LibraryApi, KeepsEachThreadsLastError)
{
    Frame frame(PANELSHOW_FRAME_BYTES);
    ASSERT_EQ(panelshow_render_file("/nonexistent/a.png", nullptr, frame.data()),
              PANELSHOW_ERROR_PICTURE);
    std::string other;
    std::thread([&] {
        Options options{};
        panelshow_options_set(options.handle, "fit", "x");
        other = panelshow_last_error();
    }).join();
    EXPECT_STREQ(panelshow_last_error(), "/nonexistent/a.png: No such file or directory");
    EXPECT_EQ(other, "invalid value 'x' for --fit (expected stretch, contain or cover)");
}

TEST(LibraryApi, ListsAndOpensDisplaysAsTheCommandDoes)
{
    const VirtualPanel panel("library-list");
    setenv("VIRTUAL_PANEL_DISPLAYS", "2", 1);
    panelshow_display_info* list = panelshow_enumerate();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->path, panel_node(panel.dir, 0));
    EXPECT_STREQ(list->serial, "VP0001");
    EXPECT_EQ(list->next->path, panel_node(panel.dir, 1));
    EXPECT_STREQ(list->next->serial, "VP0002");
    EXPECT_EQ(list->next->next, nullptr);
    panelshow_free_enumeration(list);

    // By serial number, and by node path: the frame goes to the display named.
    for (const std::string& device : {std::string("VP0002"), panel_node(panel.dir, 1)}) {
        Display display;
        ASSERT_EQ(panelshow_open(device.c_str(), 0, &display.handle), 0) << panelshow_last_error();
        ASSERT_EQ(panelshow_show_file(display.handle, TEST_CARD_PNG, nullptr), 0)
            << panelshow_last_error();
    }
    std::size_t on_second = 0;
    for (const PanelCall& call : read_panel_log(panel.log)) {
        on_second += call.call == "write" && call.display == 2;
    }
    EXPECT_EQ(on_second, 2 * reports_per_run);
    EXPECT_EQ(panel.frames(), std::vector<Bytes>(2, frame_from_command({"-n", TEST_CARD_PNG})));

    Display missing;
    EXPECT_EQ(panelshow_open("VP0009", 0, &missing.handle), PANELSHOW_ERROR_NO_DISPLAY);
    EXPECT_EQ(missing.handle, nullptr);
    EXPECT_STREQ(panelshow_last_error(),
                 "unable to open device: Device with requested VID/PID/(SerialNumber) not found");
}

panelshow_display_info unset_list{};  // a list no call made

// Different handles work from different threads at once: two displays, each shown its own
// picture by its own thread, each frame whole on its own display.
TEST(LibraryApi, TwoThreadsOnTwoDisplays)
{
    const VirtualPanel panel("library-two-threads");
    setenv("VIRTUAL_PANEL_DISPLAYS", "2", 1);
    Display first, second;
    ASSERT_EQ(panelshow_open("VP0001", 0, &first.handle), 0) << panelshow_last_error();
    ASSERT_EQ(panelshow_open("VP0002", 0, &second.handle), 0) << panelshow_last_error();
    const Bytes rgba = rgba_samples(64, 48);
    constexpr int rounds = 3;
    int statuses[2] = {-1, -1};
    std::thread on_first([&] {
        for (int i = 0; i < rounds; ++i) {
            statuses[0] = panelshow_show_file(first.handle, TEST_CARD_PNG, nullptr);
        }
    });
    std::thread on_second([&] {
        for (int i = 0; i < rounds; ++i) {
            statuses[1] = panelshow_show_pixels(second.handle, rgba.data(), 64, 48, 64 * 4,
                                                PANELSHOW_RGBA32, nullptr);
        }
    });
    on_first.join();
    on_second.join();
    EXPECT_EQ(statuses[0], 0);
    EXPECT_EQ(statuses[1], 0);
    const std::vector<PanelCall> calls = read_panel_log(panel.log);
    EXPECT_EQ(errors_in(calls), std::vector<std::string>{});
    for (const int number : {1, 2}) {
        std::vector<PanelCall> own;
        std::copy_if(calls.begin(), calls.end(), std::back_inserter(own),
                     [&](const PanelCall& call) { return call.display == number; });
        const Bytes expected = number == 1 ? frame_from_command({"-n", TEST_CARD_PNG})
                                           : render_pixels(rgba, 64, 48, 64 * 4, PANELSHOW_RGBA32);
        EXPECT_EQ(frames_shown(own), std::vector<Bytes>(rounds, expected)) << "display " << number;
    }
}

TEST(LibraryApi, SaysWhyNoDisplayOpens)
{
    {
        const VirtualPanel panel("library-absent", "absent");
        Display display;
        EXPECT_EQ(panelshow_enumerate(), nullptr);
        EXPECT_STREQ(panelshow_last_error(), "no display attached");
        EXPECT_EQ(panelshow_open(nullptr, 0, &display.handle), PANELSHOW_ERROR_NO_DISPLAY);
        EXPECT_EQ(display.handle, nullptr);
        EXPECT_STREQ(panelshow_last_error(),
                     "unable to open device: No HID devices with requested VID/PID found in the "
                     "system.");
    }
    {
        const VirtualPanel panel("library-none-listed", "absent");
        panelshow_display_info* list = &unset_list;
        EXPECT_EQ(panelshow_list_displays(&list), 0) << panelshow_last_error();
        EXPECT_EQ(list, nullptr);
    }
    {
        const VirtualPanel panel("library-no-hid", "init");
        panelshow_display_info* list = &unset_list;
        EXPECT_EQ(panelshow_list_displays(&list), PANELSHOW_ERROR_NO_DISPLAY);
        EXPECT_EQ(list, nullptr);
        EXPECT_STREQ(panelshow_last_error(), "the HID library could not be initialised");
    }
}

// Runs `call` on a thread that file modes bind, as they bind a user who is not root:
// capabilities are a thread's own, and this one gives up those that pass over modes.
void as_bound_by_file_modes(const std::function<void()>& call)
{
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
        call();
    }).join();
}

// A node this user may not open is ACCESS in every language: hidapi's message follows the
// user's LC_MESSAGES, the code does not. The process's locale is the program's: the library
// neither changes it nor lcms' error handler, on any call.
TEST(LibraryApi, SaysAccessInEveryLanguageAndLeavesTheProcessAlone)
{
    const std::string before = std::setlocale(LC_ALL, nullptr);
    struct Case {
        const char* locale;
        const char* denied;
    };
    for (const Case& c : {Case{"C", "Permission denied"}, Case{"de_DE.UTF-8", "Keine Berechtigung"}}) {
        // LOCPATH only while the locale is loaded: glibc's newlocale keeps what it parsed of
        // it for good, which the sanitizer's leak check would count against the library.
        setenv("LOCPATH", TEST_LOCALE_DIR, 1);
        const bool loaded = std::setlocale(LC_ALL, c.locale) != nullptr;
        unsetenv("LOCPATH");
        if (!loaded) {
            std::setlocale(LC_ALL, before.c_str());
            GTEST_SKIP() << "no " << c.locale << " locale could be made in " TEST_LOCALE_DIR
                         << " (localedef, from the locales package)";
        }
        const std::string locale = std::setlocale(LC_ALL, nullptr);
        process_settings_changed = 0;
        const VirtualPanel panel(std::string("library-denied-") + c.locale);
        const std::string node = panel_node(panel.dir, 0);
        panelshow_free_enumeration(panelshow_enumerate());  // the panel makes its nodes
        ASSERT_EQ(chmod(node.c_str(), 0), 0);
        as_bound_by_file_modes([&] {
            Display display;
            EXPECT_EQ(panelshow_open(nullptr, 0, &display.handle), PANELSHOW_ERROR_ACCESS);
            EXPECT_EQ(panelshow_last_error(),
                      "unable to open device: Failed to open a device with path '" + node +
                          "': " + c.denied);
        });
        ASSERT_EQ(chmod(node.c_str(), 0600), 0);
        {
            // Every other way into the library: a serial number in the user's characters,
            // a colour profile, a show.
            Display display;
            EXPECT_EQ(panelshow_open("Größe", 0, &display.handle), PANELSHOW_ERROR_NO_DISPLAY);
            ASSERT_EQ(panelshow_open("VP0001", 0, &display.handle), 0) << panelshow_last_error();
            const Options icc{{"icc", nullptr}};
            const std::string profiled = std::string(REGRESSIONS_DIR) + "/png/grey-profile-on-rgb.png";
            EXPECT_EQ(panelshow_show_file(display.handle, profiled.c_str(), icc.handle), 0);
            panelshow_display_info* list = nullptr;
            EXPECT_EQ(panelshow_list_displays(&list), 0);
            panelshow_free_enumeration(list);
        }
        EXPECT_EQ(process_settings_changed, 0);
        EXPECT_EQ(std::setlocale(LC_ALL, nullptr), locale);
    }
    std::setlocale(LC_ALL, before.c_str());
}

TEST(LibraryApi, SendsFramesWholeUnderTheDisplaysLock)
{
    const VirtualPanel panel("library-show");
    Display display;
    ASSERT_EQ(panelshow_open(nullptr, 0, &display.handle), 0) << panelshow_last_error();

    Frame ready(PANELSHOW_FRAME_BYTES);
    for (std::size_t i = 0; i < ready.size(); ++i) {
        ready[i] = static_cast<unsigned char>(i * 31 / 7);
    }
    ASSERT_EQ(panelshow_send_frame(display.handle, ready.data()), 0) << panelshow_last_error();
    const Options photo{{"photo", nullptr}};
    ASSERT_EQ(panelshow_show_file(display.handle, TEST_CARD_PNG, photo.handle), 0);
    const Bytes rgba = rgba_samples(30, 20);
    ASSERT_EQ(panelshow_show_pixels(display.handle, rgba.data(), 30, 20, 120, PANELSHOW_RGBA32,
                                    nullptr),
              0);

    const std::vector<Bytes> frames = panel.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], ready);
    EXPECT_EQ(frames[1], frame_from_command({"-n", "--photo", TEST_CARD_PNG}));
    EXPECT_EQ(frames[2], render_pixels(rgba, 30, 20, 120, PANELSHOW_RGBA32));
    EXPECT_EQ(errors_in(read_panel_log(panel.log)), std::vector<std::string>{});
    // Each frame is counted beside the node, as the command counts its frames.
    EXPECT_EQ(read_text(panel_node(panel.dir, 0) + ".frames"), "3\n");
}

// Unplugged between two frames: the show fails, and the next one after the display is back
// finds it on its new node.
TEST(LibraryApi, LosesAnUnpluggedDisplayAndFindsItAgain)
{
    const VirtualPanel panel("library-lost");
    Display display;
    ASSERT_EQ(panelshow_open(nullptr, 0, &display.handle), 0) << panelshow_last_error();
    ASSERT_EQ(panelshow_show_file(display.handle, TEST_CARD_PNG, nullptr), 0);

    unplug_virtual_display(panel.dir, 0);
    EXPECT_EQ(panelshow_show_file(display.handle, TEST_CARD_PNG, nullptr),
              PANELSHOW_ERROR_DISPLAY_LOST);
    EXPECT_STREQ(panelshow_last_error(),
                 "the display was lost (unable to open device: No HID devices with requested "
                 "VID/PID found in the system.)");
    EXPECT_EQ(panelshow_show_file(display.handle, TEST_CARD_PNG, nullptr),
              PANELSHOW_ERROR_DISPLAY_LOST);  // still gone

    plug_virtual_display(panel.dir, 0);
    ASSERT_EQ(panelshow_show_file(display.handle, TEST_CARD_PNG, nullptr), 0)
        << panelshow_last_error();
    EXPECT_EQ(panel.frames().size(), 2u);
    for (const PanelCall& call : read_panel_log(panel.log)) {
        EXPECT_FALSE(call.failed) << "a report went to the unplugged display";
    }
}

// A display that stops taking reports in the middle of a frame: the frame is finished (its
// reports are counted, not sent) and the show fails; the next one opens the display again.
TEST(LibraryApi, LosesADisplayThatStopsTakingReports)
{
    const VirtualPanel panel("library-stops", "write:100,101,102");
    Display display;
    ASSERT_EQ(panelshow_open(nullptr, 0, &display.handle), 0) << panelshow_last_error();
    EXPECT_EQ(panelshow_show_file(display.handle, TEST_CARD_PNG, nullptr),
              PANELSHOW_ERROR_DISPLAY_LOST);
    EXPECT_EQ(panelshow_last_error(),
              "the display stopped taking reports; " + std::to_string(reports_per_run - 99) +
                  " of " + std::to_string(reports_per_run) +
                  " reports were not written to the display");
    EXPECT_EQ(panel.writes(), 102u);  // none after the third failure in a row

    setenv("VIRTUAL_PANEL_FAULT", "", 1);  // read again when the next show opens the display
    ASSERT_EQ(panelshow_show_file(display.handle, TEST_CARD_PNG, nullptr), 0)
        << panelshow_last_error();
    EXPECT_EQ(panel.frames().size(), 1u);
}

// A display another program is drawing on: PANELSHOW_NO_WAIT fails at once and sends nothing;
// without it the show waits its turn and then goes whole.
TEST(LibraryApi, TakesTurnsWithOtherProgramsOnTheDisplay)
{
    const VirtualPanel panel("library-busy");
    const std::string node = panel_node(panel.dir, 0);
    Display quick, patient;
    ASSERT_EQ(panelshow_open(nullptr, PANELSHOW_NO_WAIT, &quick.handle), 0);
    ASSERT_EQ(panelshow_open(nullptr, 0, &patient.handle), 0);

    const int held = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(panelshow_show_file(quick.handle, TEST_CARD_PNG, nullptr), PANELSHOW_ERROR_BUSY);
    EXPECT_EQ(panelshow_last_error(), "another panelshow is drawing on " + node);
    EXPECT_EQ(panel.writes(), 0u);

    int status = -1;
    std::atomic<pid_t> thread_id{0};
    std::thread waiting([&] {
        thread_id = gettid();
        status = panelshow_show_file(patient.handle, TEST_CARD_PNG, nullptr);
    });
    while (thread_id == 0) {
        std::this_thread::yield();
    }
    // It waits in flock(2) on the node, having sent nothing, until the holder lets go.
    EXPECT_TRUE(wait_until_in_system_call(thread_id, SYS_flock));
    EXPECT_EQ(panel.writes(), 0u);
    close(held);
    waiting.join();
    EXPECT_EQ(status, 0) << panelshow_last_error();
    EXPECT_EQ(panel.frames().size(), 1u);

    EXPECT_EQ(panelshow_show_file(quick.handle, TEST_CARD_PNG, nullptr), 0);
    EXPECT_EQ(panel.frames().size(), 2u);

    // A wait with a bound ends BUSY; a signal the program catches without SA_RESTART (as
    // Python's Ctrl-C) ends a wait without one: each sends nothing.
    const int again = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(again, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(panelshow_set_lock_timeout(patient.handle, 30), 0);
    EXPECT_EQ(panelshow_show_file(patient.handle, TEST_CARD_PNG, nullptr), PANELSHOW_ERROR_BUSY);
    EXPECT_EQ(panelshow_last_error(),
              "another panelshow is still drawing on " + node + " after 30 ms");
    EXPECT_EQ(panelshow_set_lock_timeout(patient.handle, -2), PANELSHOW_ERROR_ARGUMENT);
    ASSERT_EQ(panelshow_set_lock_timeout(patient.handle, -1), 0);
    struct sigaction caught {}, before {};
    caught.sa_handler = [](int) {};
    sigemptyset(&caught.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &caught, &before), 0);
    std::atomic<pid_t> waiter{0};
    std::thread interrupted([&] {
        waiter = gettid();
        status = panelshow_show_file(patient.handle, TEST_CARD_PNG, nullptr);
    });
    while (waiter == 0) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(wait_until_in_system_call(waiter, SYS_flock));
    syscall(SYS_tgkill, getpid(), waiter.load(), SIGUSR1);
    interrupted.join();
    sigaction(SIGUSR1, &before, nullptr);
    close(again);
    EXPECT_EQ(status, PANELSHOW_ERROR_INTERRUPTED) << panelshow_last_error();
    EXPECT_EQ(panel.frames().size(), 2u);
}

}  // namespace
