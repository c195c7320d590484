// SIGINT, SIGTERM and SIGHUP: the frame under way is finished, then the run ends as the signal
// says; a second signal ends it at once; the key wait gives the terminal back as it found it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "display/report_protocol.h"
#include "interrupts.h"
#include "support/panel_run.h"

namespace {

const std::string prompt = "Press any key to continue . . . ";

// Whether process `pid` ended (it may not have been waited for yet) within `limit`.
bool ends_within(pid_t pid, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string number, name, state;
        if (!(stat >> number >> name >> state) || state == "Z") {
            return true;
        }
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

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
        // A closed terminal or SSH session: the same.
        {"1000:HUP", no_pause, 129, reports_per_run, "\n"},
        {"1000:HUP", plain, 129, reports_per_run, "\n"},
        {"2521:INT", no_pause, 130, reports_per_run, "\n"},  // with the end report
        // The run without options finishes its frame too, and then waits for no key.
        {"2000:INT", plain, 130, reports_per_run, "\n"},
        // During the hello no frame has begun: none is started.
        {"1:TERM", no_pause, 143, 1, "\n"},
        // A second signal does not wait for the frame.
        {"100:INT,200:TERM", no_pause, 143, 200, "\n"},
        {"100:TERM,101:TERM", plain, 143, 101, "\n"},
        {"100:HUP,101:INT", plain, 130, 101, "\n"},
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
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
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

namespace {

// A pseudo-terminal whose other side a run takes as standard input.
struct PseudoTerminal {
    int master = -1;
    int watcher = -1;  // the terminal's side, as the test sees it
    std::string name;
    PseudoTerminal()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
            name = ptsname(master);
            watcher = open(name.c_str(), O_RDWR | O_NOCTTY);
        }
    }
    ~PseudoTerminal()
    {
        close(watcher);
        close(master);
    }
    bool line_mode() const
    {
        termios now{};
        return tcgetattr(watcher, &now) == 0 && (now.c_lflag & ICANON) != 0;
    }
    // Waits up to 5 s for line editing to be on (or off).
    bool becomes_line_mode(bool on) const
    {
        for (int tries = 0; tries < 500; ++tries) {
            if (line_mode() == on) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

bool stopped(pid_t pid)
{
    for (int tries = 0; tries < 500; ++tries) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string number, name, state;
        if (stat >> number >> name >> state && state == "T") {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

// Ctrl-Z in the key wait, then fg: the shell put the terminal back in line mode meanwhile. The
// wait sets it up again, so one key, unechoed, still ends it.
TEST(Interrupts, TheKeyWaitSetsTheTerminalUpAgainAfterAStop)
{
    PseudoTerminal terminal;
    ASSERT_GE(terminal.watcher, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(terminal.watcher, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);

    StartedRun started = start_on_panel({TEST_CARD_PNG}, {.stdin_path = terminal.name});
    ASSERT_TRUE(wait_for_text(started.dir + "/stdout", prompt));
    ASSERT_TRUE(terminal.becomes_line_mode(false)) << "the wait never set the terminal up";
    // Ctrl-Z's SIGTSTP stops the run as SIGSTOP does; SIGSTOP also stops a process group that
    // has lost its session's shell, which SIGTSTP is not let do.
    kill(started.pid, SIGSTOP);
    ASSERT_TRUE(stopped(started.pid));
    ASSERT_EQ(tcsetattr(terminal.watcher, TCSANOW, &before), 0);  // what the shell does
    kill(started.pid, SIGCONT);
    const bool set_up_again = terminal.becomes_line_mode(false);
    EXPECT_TRUE(set_up_again) << "the terminal stayed in line mode after SIGCONT";
    ASSERT_EQ(write(terminal.master, "k", 1), 1);
    const bool ended = ends_within(started.pid, std::chrono::seconds(5));
    if (!ended) {
        kill(started.pid, SIGKILL);
    }
    const PanelRun run = finish_run(started);
    EXPECT_TRUE(ended) << "one key did not end the wait";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "\n" + prompt + "\n");
    termios after{};
    ASSERT_EQ(tcgetattr(terminal.watcher, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    char echoed[8];
    fcntl(terminal.master, F_SETFL, O_NONBLOCK);
    EXPECT_LT(read(terminal.master, echoed, sizeof echoed), 1) << "the key was echoed";
}

// A producer that keeps standard input full never lets a read fail with EINTR: the signal must
// be seen between two reads. The run ends by it at once, and the display is never opened,
// whether the producer goes on for ever or closes a little later.
TEST(Interrupts, ASignalWhileStandardInputFlowsEndsTheRunBeforeTheDisplay)
{
    std::signal(SIGPIPE, SIG_IGN);  // the producer's reader goes away
    struct Case {
        int signal_number;
        std::size_t closes_after;  // bytes written after the signal; 0: never closes
    };
    constexpr std::size_t chunk_size = std::size_t{1} << 16;
    for (const Case c : {Case{SIGINT, 0}, Case{SIGTERM, std::size_t{16} << 20}}) {
        const std::string dir = scratch_dir("stdin-flowing");
        const std::string fifo = dir + "/fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        StartedRun started = start_on_panel({"-"}, {.stdin_path = fifo});
        const int writer = open(fifo.c_str(), O_WRONLY);  // once the run's side is open
        ASSERT_GE(writer, 0);

        std::atomic<std::size_t> written{0};
        std::atomic<std::size_t> signalled_at{0};  // 0 until the signal was sent
        std::thread producer([&] {
            Bytes chunk = noise_bytes(chunk_size, 7);
            const unsigned char png_signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
            std::copy(std::begin(png_signature), std::end(png_signature), chunk.begin());
            for (;;) {
                const ssize_t n = write(writer, chunk.data(), chunk.size());
                if (n <= 0) {
                    break;  // the reader has gone
                }
                written += static_cast<std::size_t>(n);
                const std::size_t since = signalled_at.load();
                if (since != 0 && c.closes_after != 0 && written - since >= c.closes_after) {
                    break;
                }
            }
            close(writer);
        });
        // Megabytes through a 64 KiB pipe: the run is in its reading loop, its handlers set.
        while (written < (std::size_t{4} << 20)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        kill(started.pid, c.signal_number);
        signalled_at = written.load();
        const bool ended = ends_within(started.pid, std::chrono::seconds(5));
        if (!ended) {
            kill(started.pid, SIGKILL);
        }
        const PanelRun run = finish_run(started);
        producer.join();
        EXPECT_TRUE(ended) << "still reading 5 s after signal " << c.signal_number;
        EXPECT_EQ(run.status, 128 + c.signal_number);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.calls.empty()) << "the display was touched: " << run.calls.front().call;
    }
}

// A mode that gives SIGHUP a meaning of its own hears of each one, and the run is not stopped by
// it. (In this process: the handlers are put back to their defaults after.)
TEST(Interrupts, AModeThatAsksForSighupHearsOfItWithoutBeingStopped)
{
    catch_interrupts(Hangup::is_asked_for);
    EXPECT_FALSE(hangup_came());
    raise(SIGHUP);
    raise(SIGHUP);  // a second one neither stops the run nor ends the process
    EXPECT_EQ(interrupting_signal(), 0);
    EXPECT_TRUE(hangup_came());
    EXPECT_FALSE(hangup_came()) << "told twice";
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(signal_number, SIG_DFL);
    }
}
