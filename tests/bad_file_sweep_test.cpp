// Hostile and broken files, end to end on the virtual panel: every input kept from fuzzing,
// and valid files cut short at many lengths. Each run must end the way its format defines,
// with nothing sent after the hello unless the picture was shown, within bounded memory. A
// sanitizer report changes the exit status and standard error, so it fails the case too.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <png.h>

#include "display/report_protocol.h"
#include "support/panel_run.h"
#include "support/png_fixtures.h"

namespace fs = std::filesystem;

namespace {

const std::string prompt = "Press any key to continue . . . \n";

// Far above what a run needs (a few MB, more under the sanitizers), far below what a file that
// blows up memory costs.
constexpr long memory_bound_kb = 300 * 1024;

struct Outcome {
    int status;
    std::string err;  // all of standard error
};

Outcome shown(const std::string& err = "")
{
    return {0, err};
}

Outcome refused(const std::string& err)
{
    return {1, err};
}

void expect_run_ends(const PanelRun& run, const Outcome& expected, const std::string& what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(run.status, expected.status);
    EXPECT_EQ(run.err, expected.err);
    EXPECT_TRUE(run.errors().empty()) << "the panel complained: " << run.errors().front();
    EXPECT_LT(run.peak_memory_kb, memory_bound_kb);
    const auto writes = run.writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front().bytes.at(1), command_hello);
    if (expected.status == 0) {
        EXPECT_EQ(run.out, "\n" + prompt);
        ASSERT_EQ(writes.size(), reports_per_run);
        EXPECT_EQ(writes.back().bytes.at(1), command_end_of_frame);
    } else {
        EXPECT_EQ(run.out, "\n");
        EXPECT_EQ(writes.size(), 1u) << "reports sent after the hello of a failed run";
    }
}

// ---- Inputs kept from fuzzing, each with the end its format defines for it.

const std::map<std::string, Outcome>& regression_outcomes()
{
    static const std::map<std::string, Outcome> outcomes = {
        // A zTXt chunk declared 1.7 GB long in a 60-byte file: libpng would allocate and clear
        // it all before finding the file too short.
        {"png/ztxt-declares-1.7gb.png", refused("pngdecode: error: Read Error\n")},
        // 12-byte scans repeated: each is a pass over the whole picture.
        {"jpeg/progressive-600-scans.jpg",
         refused("Inconsistent progression sequence for component 0 coefficient 1\n"
                 "jpegdecode: error: more than 500 scans\n")},
        // 400 bytes whose coefficients alone would take 8 GB.
        {"jpeg/progressive-declares-65500x65500.jpg",
         refused("jpegdecode: error: image too large to decode (65500 x 65500 in several scans: "
                 "8581548032 bytes of coefficients, more than 1073741824)\n")},
    };
    return outcomes;
}

const fs::path regressions = REGRESSIONS_DIR;
const char* const file_formats[] = {"png", "jpeg", "gif"};

TEST(BadFileSweep, EveryRegressionInputHasItsOutcome)
{
    std::vector<std::string> found;
    for (const char* format : file_formats) {
        if (!fs::is_directory(regressions / format)) {
            continue;
        }
        for (const auto& entry : fs::directory_iterator(regressions / format)) {
            found.push_back(fs::relative(entry.path(), regressions).string());
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> listed;
    for (const auto& [name, outcome] : regression_outcomes()) {
        listed.push_back(name);
    }
    EXPECT_EQ(found, listed);
}

class RegressionInput : public testing::TestWithParam<std::string> {};

TEST_P(RegressionInput, EndsAsDefined)
{
    const std::string path = (regressions / GetParam()).string();
    expect_run_ends(run_on_panel({path}), regression_outcomes().at(GetParam()), GetParam());
}

std::vector<std::string> regression_names()
{
    std::vector<std::string> names;
    for (const auto& [name, outcome] : regression_outcomes()) {
        names.push_back(name);
    }
    return names;
}

std::string test_name(const std::string& text)
{
    std::string name;
    for (char c : text) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Fuzzing, RegressionInput, testing::ValuesIn(regression_names()),
                         [](const auto& info) { return test_name(info.param); });

// ---- Valid files cut short.

// Every length up to the first 64 bytes, where the headers are, then about 40 more spread over
// the rest; the whole file last.
std::vector<std::size_t> cut_lengths(std::size_t size)
{
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n < size && n <= 64; ++n) {
        lengths.push_back(n);
    }
    const std::size_t step = std::max<std::size_t>(1, size / 40);
    for (std::size_t n = 65; n < size; n += step) {
        lengths.push_back(n);
    }
    if (size > 65) {
        lengths.push_back(size - 1);
    }
    lengths.push_back(size);
    return lengths;
}

struct CutFile {
    std::string name;  // with the extension that picks the loader
    Bytes bytes;
    // The end a run on the first `length` bytes must come to.
    Outcome (*outcome)(const Bytes& whole, std::size_t length);
};

// libpng reads nothing after the image data: cut anywhere in IEND, the picture is whole.
Outcome png_cut_outcome(const Bytes& whole, std::size_t length)
{
    const std::string iend = "IEND";
    const auto type = std::search(whole.begin(), whole.end(), iend.begin(), iend.end());
    const auto image_end = static_cast<std::size_t>(type - whole.begin()) - 4;  // before its length
    return length >= image_end ? shown() : refused("pngdecode: error: Read Error\n");
}

Bytes ramp(std::size_t count)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 29 + i / 5);
    }
    return bytes;
}

std::vector<CutFile> cut_files()
{
    const Bytes palette = ramp(16 * 3);
    return {
        {"rgb.png", encode_png({37, 23, PNG_COLOR_TYPE_RGB, 8, false, ramp(37 * 23 * 3), {}, {}}),
         png_cut_outcome},
        {"palette-interlaced.png",
         encode_png({19, 21, PNG_COLOR_TYPE_PALETTE, 4, true, Bytes(19 * 21, 5), palette,
                     {255, 0, 128}}),
         png_cut_outcome},
        {"grey16.png", encode_png({8, 9, PNG_COLOR_TYPE_GRAY, 16, false, ramp(8 * 9 * 2), {}, {}}),
         png_cut_outcome},
    };
}

class CutShort : public testing::TestWithParam<CutFile> {};

TEST_P(CutShort, EveryLengthEndsAsDefined)
{
    const CutFile& file = GetParam();
    const std::string dir = scratch_dir("cut-" + test_name(file.name));
    for (const std::size_t length : cut_lengths(file.bytes.size())) {
        const std::string path = dir + "/" + std::to_string(length) + "-" + file.name;
        write_file(path, Bytes(file.bytes.begin(),
                               file.bytes.begin() + static_cast<std::ptrdiff_t>(length)));
        expect_run_ends(run_on_panel({path}), file.outcome(file.bytes, length),
                        file.name + " cut to " + std::to_string(length) + " of " +
                            std::to_string(file.bytes.size()) + " bytes");
        if (HasFailure()) {
            return;  // one broken length tells the story; the rest would repeat it
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, CutShort, testing::ValuesIn(cut_files()),
                         [](const auto& info) { return test_name(info.param.name); });

}  // namespace
