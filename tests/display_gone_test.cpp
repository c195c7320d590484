// Failed report writes at the edges of the stream: a single failure is passed over, three in a
// row mean the display has stopped taking reports (each such write can block for seconds).

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "display/report_protocol.h"
#include "support/panel_run.h"

namespace {

struct FailedWritesCase {
    const char* fault;
    std::size_t writes_attempted;
    const char* err;
};

class FailedWrites : public testing::TestWithParam<FailedWritesCase> {};

TEST_P(FailedWrites, AreCountedAndStopTheStreamOnlyWhenTheDisplayIsGone)
{
    const FailedWritesCase& c = GetParam();
    PanelRunOptions options;
    options.fault = c.fault;
    const PanelRun run = run_on_panel({TEST_CARD_PNG}, options);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    const auto writes = run.writes();
    ASSERT_EQ(writes.size(), c.writes_attempted);
    if (c.writes_attempted == reports_per_run) {
        ASSERT_GE(writes.back().bytes.size(), 2u);
        EXPECT_EQ(writes.back().bytes[1], command_end_of_frame) << "the end report closes the stream";
    }
}

// Write 1 is the hello report, 2 to 2520 the data reports, 2521 the end report. One failure
// and a run of three in the middle of the frame are in run_test.cpp; these are the edges.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailedWrites,
    testing::Values(
        // A write that goes through between failures starts the count again.
        FailedWritesCase{"write:100,101,103,104", 2521,
                         "panelshow: 4 of 2521 reports were not written to the display\n"},
        // The hello report and the first two data reports: nothing reached the display.
        FailedWritesCase{"write:1,2,3", 3,
                         "panelshow: the display stopped taking reports; 2521 of 2521 reports "
                         "were not written to the display\n"},
        // Gone with the end report: nothing is left to skip, but the user is told.
        FailedWritesCase{"write:2519,2520,2521", 2521,
                         "panelshow: the display stopped taking reports; 3 of 2521 reports "
                         "were not written to the display\n"}),
    [](const testing::TestParamInfo<FailedWritesCase>& info) {
        std::string name = info.param.fault;
        for (char& ch : name) {
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

}  // namespace
