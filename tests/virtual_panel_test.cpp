// The virtual panel must complain about what a display would not accept, or the run tests'
// "no complaints" would prove nothing.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "display/report_protocol.h"
#include "support/files.h"

namespace {

struct VirtualPanel {
    void* library = dlopen(VIRTUAL_PANEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    template <typename F>
    F* call(const char* name)
    {
        return reinterpret_cast<F*>(dlsym(library, name));
    }
    // The calls a run makes; null where the library is missing.
    int (*init)() = call<int()>("hid_init");
    void* (*open)(unsigned short, unsigned short, const wchar_t*) =
        call<void*(unsigned short, unsigned short, const wchar_t*)>("hid_open");
    int (*write)(void*, const unsigned char*, std::size_t) =
        call<int(void*, const unsigned char*, std::size_t)>("hid_write");
    ~VirtualPanel()
    {
        if (library != nullptr) {
            dlclose(library);
        }
    }
};

}  // namespace

TEST(VirtualPanel, ComplainsAboutWhatADisplayWouldNotAccept)
{
    const std::string log = scratch_dir("virtual-panel") + "/panel.log";
    setenv("VIRTUAL_PANEL_LOG", log.c_str(), 1);
    unsetenv("VIRTUAL_PANEL_FAULT");
    VirtualPanel panel;
    ASSERT_NE(panel.library, nullptr) << dlerror();
    ASSERT_EQ(panel.init(), 0);
    void* device = panel.open(panel_vendor_id, panel_product_id, nullptr);
    ASSERT_NE(device, nullptr);

    ReportBuffer report;
    const unsigned char bytes[61] = {};
    auto send = [&](std::size_t length) { return panel.write(device, report.data(), length); };

    build_data_report(report, bytes);
    send(report_length);  // data before a hello
    build_hello_report(report);
    report[5] ^= 1;
    send(report_length);  // wrong marker
    build_hello_report(report);
    send(6);  // a short write is zero-filled: still a good hello
    build_data_report(report, bytes);
    report[2] = 62;
    send(report_length);  // count above 61
    build_end_report(report);
    send(2);  // end after a short frame
    build_hello_report(report);
    send(report_length);
    build_data_report(report, bytes);
    for (std::size_t i = 0; i < full_data_reports + 1; ++i) {
        send(report_length);  // the last one is past 153600 bytes
    }
    report[0] = 7;
    send(report_length);  // numbered report
    build_end_report(report);
    report[1] = 9;
    send(report_length);  // unknown command
    unsetenv("VIRTUAL_PANEL_LOG");

    std::vector<std::string> complaints;
    std::istringstream lines(read_text(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("error ", 0) == 0) {
            complaints.push_back(line.substr(6));
        }
    }
    const std::vector<std::string> expected = {
        "data report before a hello",
        "wrong hello marker",
        "count 62 is above 61",
        "end report after a short frame of 0 bytes",
        "more than 153600 frame bytes",
        "report id 7 is not 0",
        "unknown command 9",
    };
    EXPECT_EQ(complaints, expected);
}

// The benchmark sets a file's change against these times: they must be the monotonic clock of
// the moment, and the line before them as it always is.
TEST(VirtualPanel, LogTimesAreMonotonicClockReadingsAfterTheUsualLine)
{
    const std::string log = scratch_dir("virtual-panel-times") + "/panel.log";
    setenv("VIRTUAL_PANEL_LOG", log.c_str(), 1);
    setenv("VIRTUAL_PANEL_LOG_TIMES", "1", 1);
    unsetenv("VIRTUAL_PANEL_FAULT");
    VirtualPanel panel;
    ASSERT_NE(panel.library, nullptr) << dlerror();
    const auto seconds_now = [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    };
    const double before = seconds_now();
    ASSERT_EQ(panel.init(), 0);
    void* device = panel.open(panel_vendor_id, panel_product_id, nullptr);
    ASSERT_NE(device, nullptr);
    ReportBuffer report;
    build_hello_report(report);
    ASSERT_EQ(panel.write(device, report.data(), report_length), int(report_length));
    const double after = seconds_now();
    unsetenv("VIRTUAL_PANEL_LOG");
    unsetenv("VIRTUAL_PANEL_LOG_TIMES");

    const std::vector<std::string> expected = {
        "init", "open 1fc9 100b",
        "write 64 0001" + std::string("50534857") + std::string(2 * (report_length - 6), '0')};
    std::istringstream lines(read_text(log));
    double previous = before;
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
        const auto mark = line.rfind(" t=");
        ASSERT_NE(mark, std::string::npos) << line;
        ASSERT_LT(n, expected.size()) << line;
        EXPECT_EQ(line.substr(0, mark), expected[n]);
        const double time = std::stod(line.substr(mark + 3));
        EXPECT_GE(time, previous) << line;
        EXPECT_LE(time, after) << line;
        previous = time;
    }
    EXPECT_EQ(n, expected.size());
}

namespace {

// A whole frame of bytes `value` (hello, data, end), written as panelshow writes it.
void send_frame(VirtualPanel& panel, void* device, unsigned char value)
{
    ReportBuffer report;
    build_hello_report(report);
    ASSERT_EQ(panel.write(device, report.data(), report_length), int(report_length));
    const Bytes frame(panel_frame_size, value);
    for (std::size_t at = 0; at < frame.size(); at += frame_bytes_per_report) {
        const std::size_t count = std::min<std::size_t>(frame_bytes_per_report, frame.size() - at);
        build_data_report(report, std::span<const unsigned char>(frame.data() + at, count));
        ASSERT_EQ(panel.write(device, report.data(), report_length), int(report_length));
    }
    build_end_report(report);
    ASSERT_EQ(panel.write(device, report.data(), report_length), int(report_length));
}

}  // namespace

// A viewer that has the snapshot open, or opens it while the next frame ends, reads one whole
// picture: the new one is written beside it and renamed over it, never written in place.
TEST(VirtualPanel, TheSnapshotIsReplacedWhole)
{
    const std::string dir = scratch_dir("virtual-panel-snapshot");
    const std::string snapshot = dir + "/panel.png";
    setenv("VIRTUAL_PANEL_SNAPSHOT", snapshot.c_str(), 1);
    unsetenv("VIRTUAL_PANEL_FAULT");
    VirtualPanel panel;
    ASSERT_NE(panel.library, nullptr) << dlerror();
    ASSERT_EQ(panel.init(), 0);
    void* device = panel.open(panel_vendor_id, panel_product_id, nullptr);
    ASSERT_NE(device, nullptr);

    send_frame(panel, device, 0x00);
    const std::string first = read_text(snapshot);
    ASSERT_FALSE(first.empty());
    std::FILE* held = std::fopen(snapshot.c_str(), "rb");
    ASSERT_NE(held, nullptr);
    send_frame(panel, device, 0xFF);
    unsetenv("VIRTUAL_PANEL_SNAPSHOT");

    std::string still;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, held)) > 0;) {
        still.append(buffer, n);
    }
    std::fclose(held);
    EXPECT_EQ(still, first) << "the picture a viewer had open was written over";
    const std::string second = read_text(snapshot);
    EXPECT_NE(second, first);
    EXPECT_EQ(second.substr(1, 3), "PNG");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"panel.png"});
}

// VIRTUAL_PANEL_PACE=real: the display takes a report a millisecond, as the real one does, so a
// preview runs at the display's speed.
TEST(VirtualPanel, RealPaceTakesOneReportAMillisecond)
{
    const std::string log = scratch_dir("virtual-panel-pace") + "/panel.log";
    setenv("VIRTUAL_PANEL_LOG", log.c_str(), 1);
    setenv("VIRTUAL_PANEL_LOG_TIMES", "1", 1);
    setenv("VIRTUAL_PANEL_PACE", "real", 1);
    unsetenv("VIRTUAL_PANEL_FAULT");
    VirtualPanel panel;
    ASSERT_NE(panel.library, nullptr) << dlerror();
    ASSERT_EQ(panel.init(), 0);
    void* device = panel.open(panel_vendor_id, panel_product_id, nullptr);
    ASSERT_NE(device, nullptr);
    ReportBuffer report;
    build_hello_report(report);
    constexpr int reports = 40;
    for (int i = 0; i < reports; ++i) {
        ASSERT_EQ(panel.write(device, report.data(), report_length), int(report_length));
    }
    unsetenv("VIRTUAL_PANEL_LOG");
    unsetenv("VIRTUAL_PANEL_LOG_TIMES");
    unsetenv("VIRTUAL_PANEL_PACE");

    std::vector<double> times;
    std::istringstream lines(read_text(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("write ", 0) == 0) {
            times.push_back(std::stod(line.substr(line.rfind(" t=") + 3)));
        }
    }
    ASSERT_EQ(times.size(), std::size_t(reports));
    // A report woken late leaves the next less time, as the display's polls keep their own
    // clock: counted from the first, report i comes i milliseconds later, less the time the
    // first took to be logged.
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[0], 0.001 * double(i) - 0.0005) << "report " << i;
    }
}
