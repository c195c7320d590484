// set_picture_option: the picture options by name, as the command line takes them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"
#include "support/capture_stderr.h"

namespace {

// One run of the parser: the command is empty when the arguments were refused, and err then holds
// what was printed about them.
struct Parsed {
    std::optional<CommandLine> command;
    std::string err;
};

// The command line's reading of `panelshow ARGS... picture.png`.
Parsed parse(std::vector<std::string> args)
{
    // Both insertions come before any pointer is taken: growing the vector can move its strings,
    // and a short string's characters move with it. The list was passed by value, so the caller's
    // own stays as it was.
    args.insert(args.begin(), "panelshow");
    args.push_back("picture.png");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    // A program's argument array ends with a null pointer that its count leaves out, so the count
    // passed below is args.size(), not argv.size().
    argv.push_back(nullptr);
    Parsed parsed;
    // The lambda fills parsed.command through its reference while stderr is captured; the captured
    // text is what the call returns.
    parsed.err = capture_stderr(
        [&] { parsed.command = parse_command_line(static_cast<int>(args.size()), argv.data()); });
    return parsed;
}

struct Setting {
    const char* name;
    const char* value;  // null: the option takes none
};

// Each setting applied in turn, as the library does; false at the first refused.
bool set_all(const std::vector<Setting>& settings, PictureSettings& picture, PictureType& type,
             std::string& message)
{
    // Settings applied before a refused one stay in picture and type; nothing is rolled back here.
    for (const Setting& s : settings) {
        if (!set_picture_option(picture, type, s.name, s.value, message)) {
            return false;
        }
    }
    return true;
}

TEST(PictureOptions, SetByNameAsTheCommandLineSetsThem)
{
    // Order within a case matters, as later settings act on what earlier ones left: photo comes
    // both before and after a named type, and the last case overrides what photo chose.
    const std::vector<std::vector<Setting>> cases = {
        {{"photo", nullptr}},
        {{"fit", "contain"}, {"rotate", "auto"}},
        {{"rotate", "270"}, {"exif", nullptr}, {"icc", nullptr}},
        {{"resample", "area"}, {"dither", "ordered"}, {"background", "#102030"}},
        {{"background", "A0b1C2"}, {"dither", "diffusion"}, {"fit", "cover"}},
        {{"type", "auto"}},
        {{"type", "heif"}, {"photo", nullptr}},  // a type named stays
        {{"photo", nullptr}, {"type", "png"}},
        {{"photo", nullptr}, {"fit", "stretch"}, {"resample", "nearest"}, {"dither", "none"}},
    };
    for (const auto& settings : cases) {
        std::vector<std::string> args;
        std::string shown;
        for (const Setting& s : settings) {
            // Name and value go as separate arguments: {"fit", "contain"} becomes "--fit",
            // "contain", while {"photo", nullptr} adds just "--photo".
            args.push_back(std::string("--") + s.name);
            shown += args.back() + " ";
            if (s.value != nullptr) {
                args.push_back(s.value);
                shown += std::string(s.value) + " ";
            }
        }
        const Parsed parsed = parse(args);
        // The test has to stop here on a refusal, since the optional is dereferenced below.
        ASSERT_TRUE(parsed.command) << shown << parsed.err;
        PictureSettings picture;
        // This start must match the command line's own default, or the cases that name no type
        // would differ at the last comparison.
        PictureType type = PictureType::by_name;
        std::string message;
        ASSERT_TRUE(set_all(settings, picture, type, message)) << shown << message;
        EXPECT_EQ(message, "") << shown;
        EXPECT_EQ(picture, parsed.command->picture) << shown;
        EXPECT_EQ(type, parsed.command->type) << shown;
    }
}

// Refused: the command line's line without its start and the pointer to --help, and nothing
// changed.
TEST(PictureOptions, RefusedWithTheCommandLinesWords)
{
    struct Case {
        Setting setting;
        std::string message;
    };
    // A known option that doesn't concern the picture, such as interval, gets the same answer as
    // the made-up colour.
    const Case cases[] = {
        {{"fit", "sideways"}, "invalid value 'sideways' for --fit (expected stretch, contain or cover)"},
        {{"rotate", "45"}, "invalid value '45' for --rotate (expected 0, 90, 180, 270 or auto)"},
        {{"resample", "cubic"}, "invalid value 'cubic' for --resample (expected nearest or area)"},
        {{"dither", ""}, "invalid value '' for --dither (expected none, ordered or diffusion)"},
        {{"background", "#12345"}, "invalid value '#12345' for --background (expected RRGGBB in hex)"},
        {{"type", "tiff"}, "invalid value 'tiff' for --type (expected auto, jpeg, png, gif, webp or heif)"},
        {{"fit", nullptr}, "option '--fit' requires an argument"},
        {{"photo", "yes"}, "option '--photo' doesn't allow an argument"},
        {{"device", "VP0001"}, "unrecognized option '--device'"},
        {{"interval", "5s"}, "unrecognized option '--interval'"},
        {{"colour", "red"}, "unrecognized option '--colour'"},
    };
    for (const Case& c : cases) {
        PictureSettings picture;
        // Fit and background start away from their defaults, so a refusal that reset the settings
        // would show as a change too.
        picture.fit = Fit::cover;
        picture.background = Rgb{1, 2, 3};
        const PictureSettings before = picture;
        PictureType type = PictureType::gif;
        std::string message;
        EXPECT_FALSE(set_picture_option(picture, type, c.setting.name, c.setting.value, message))
            << c.message;
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(picture, before) << c.message;
        EXPECT_EQ(type, PictureType::gif) << c.message;

        // The command line says the same of a bad value.
        if (c.setting.value != nullptr && c.message.starts_with("invalid value")) {
            // Just the bad values are compared: parse puts picture.png last, so a bare --fit would
            // take that as its value instead of lacking one.
            const Parsed parsed = parse({std::string("--") + c.setting.name, c.setting.value});
            EXPECT_FALSE(parsed.command);
            EXPECT_EQ(parsed.err, "panelshow: " + c.message +
                                      "\nTry 'panelshow --help' for more information.\n");
        }
    }
}

}  // namespace
