// The virtual panel must complain about what a display would not accept, or the run tests'
// "no complaints" would prove nothing.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <ctime>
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
