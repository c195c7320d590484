// SIGINT and SIGTERM: the frame under way is finished, then the run ends as the signal says; a
// second signal ends it at once; the key wait gives the terminal back as it found it.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "display/report_protocol.h"
#include "support/panel_run.h"

namespace {

const std::string prompt = "Press any key to continue . . . ";

}  // namespace

TEST(Interrupts, TheFrameUnderWayIsFinishedThenTheRunEnds)
{
    struct Case {
        std::string raise;  // VIRTUAL_PANEL_RAISE: during which write which signal comes
        std::vector<std::string> args;
        int status;
        std::size_t writes;
        std::string out;
    };
    const std::vector<std::string> no_pause = {"-n", TEST_CARD_PNG};
    const std::vector<std::string> plain = {TEST_CARD_PNG};
    const Case cases[] = {
        {"100:INT", no_pause, 130, reports_per_run, "\n"},
        {"100:TERM", no_pause, 143, reports_per_run, "\n"},
        {"2521:INT", no_pause, 130, reports_per_run, "\n"},  // with the end report
        // The run without options finishes its frame too, and then waits for no key.
        {"2000:INT", plain, 130, reports_per_run, "\n"},
        // During the hello no frame has begun: none is started.
        {"1:TERM", no_pause, 143, 1, "\n"},
        // A second signal does not wait for the frame.
        {"100:INT,200:TERM", no_pause, 143, 200, "\n"},
        {"100:TERM,101:TERM", plain, 143, 101, "\n"},
    };
    for (const Case& c : cases) {
        const PanelRun run = run_on_panel(c.args, {.raise = c.raise});
        EXPECT_EQ(run.status, c.status) << c.raise;
        EXPECT_EQ(run.out, c.out) << c.raise;
        EXPECT_EQ(run.err, "") << c.raise;
        const auto writes = run.writes();
        EXPECT_EQ(writes.size(), c.writes) << c.raise;
        if (c.writes == reports_per_run) {
            EXPECT_EQ(writes.back().bytes[1], command_end_of_frame) << c.raise;
            EXPECT_TRUE(run.errors().empty()) << c.raise << ": " << run.errors().front();
            EXPECT_EQ(run.calls.back().call, "exit") << c.raise;
        }
    }
}

// The key wait on a real terminal (a pseudo-terminal here): it turns echo and line editing off,
// and a signal must not leave them off.
TEST(Interrupts, TheKeyWaitGivesTheTerminalBack)
{
    for (const int signal_number : {SIGINT, SIGTERM}) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const std::string terminal = ptsname(master);
        const int watcher = open(terminal.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(watcher, 0);
        termios before{};
        ASSERT_EQ(tcgetattr(watcher, &before), 0);
        ASSERT_TRUE(before.c_lflag & ICANON);

        StartedRun started = start_on_panel({TEST_CARD_PNG}, {.stdin_path = terminal});
        ASSERT_TRUE(wait_for_text(started.dir + "/stdout", prompt));
        termios during{};
        for (int tries = 0; tries < 100 && tcgetattr(watcher, &during) == 0 && (during.c_lflag & ICANON);
             ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(during.c_lflag & (ICANON | ECHO)) << "the wait never set the terminal up";
        kill(started.pid, signal_number);
        const PanelRun run = finish_run(started);

        EXPECT_EQ(run.status, 128 + signal_number);
        EXPECT_EQ(run.out, "\n" + prompt + "\n");
        EXPECT_EQ(run.writes().size(), reports_per_run);
        termios after{};
        ASSERT_EQ(tcgetattr(watcher, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
        close(watcher);
        close(master);
    }
}
