// Runs at the same moment: one display takes one whole frame after another, and displays do not
// wait for each other. Checked from the virtual panel's log, which all the runs share.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "display/report_protocol.h"
#include "support/live_run.h"
#include "support/png_fixtures.h"

namespace {

constexpr int side = 8;

// Picture k: one colour of its own, so each frame on the panel says which run sent it.
std::string write_picture(const std::string& dir, int k)
{
    const std::string path = dir + "/picture" + std::to_string(k) + ".png";
    Bytes rgb;
    for (int i = 0; i < side * side; ++i) {
        rgb.insert(rgb.end(), {static_cast<unsigned char>(40 * k), static_cast<unsigned char>(255 - 40 * k),
                               static_cast<unsigned char>(k % 2 * 200)});
    }
    write_rgb_png(path, side, side, rgb);
    return path;
}

Bytes frame_of_picture(int k)
{
    Bytes rgb;
    for (int i = 0; i < side * side; ++i) {
        rgb.insert(rgb.end(), {static_cast<unsigned char>(40 * k), static_cast<unsigned char>(255 - 40 * k),
                               static_cast<unsigned char>(k % 2 * 200)});
    }
    return expected_frame(make_image(side, side, 3, rgb));
}

std::vector<PanelCall> writes_on(const std::vector<PanelCall>& calls, int display)
{
    std::vector<PanelCall> found;
    for (const PanelCall& c : calls) {
        if (c.call == "write" && c.display == display) {
            found.push_back(c);
        }
    }
    return found;
}

// Splits a display's writes into frames, each a hello, the data and an end, in a row; fails the
// test when anything else comes between.
std::vector<Bytes> whole_frames(const std::vector<PanelCall>& writes)
{
    std::vector<Bytes> frames;
    EXPECT_EQ(writes.size() % reports_per_run, 0u) << writes.size() << " writes";
    for (std::size_t start = 0; start + reports_per_run <= writes.size(); start += reports_per_run) {
        const std::vector<PanelCall> one(writes.begin() + start, writes.begin() + start + reports_per_run);
        for (std::size_t k = 0; k < one.size(); ++k) {
            const unsigned char expected = k == 0                ? command_hello
                                           : k + 1 == one.size() ? command_end_of_frame
                                                                 : command_frame_data;
            if (one[k].bytes.size() < 2 || one[k].bytes[1] != expected) {
                ADD_FAILURE() << "write " << start + k + 1 << " is not what frame "
                              << frames.size() + 1 << " needs there: runs interleaved";
                return frames;
            }
        }
        frames.push_back(frame_from_writes(one));
    }
    return frames;
}

// Holds the lock a run takes, as another panelshow would.
struct HeldLock {
    int fd;
    explicit HeldLock(const std::string& node) : fd(open(node.c_str(), O_RDONLY | O_CLOEXEC))
    {
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << node;
    }
    ~HeldLock() { close(fd); }
};

bool still_running(const StartedRun& run)
{
    int status = 0;
    return waitpid(run.pid, &status, WNOHANG) == 0;
}

// Waits until the kernel's list of locks (/proc/locks) has `pid` blocked on the flock of
// `node`: the run waits for the display there, past the point where it would have written.
bool waits_for_lock(pid_t pid, const std::string& node)
{
    struct stat node_stat {};
    if (stat(node.c_str(), &node_stat) != 0) {
        return false;
    }
    const std::string inode = ":" + std::to_string(node_stat.st_ino);
    return wait_until([&] {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            // "N: -> FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE START END" for a waiter
            std::istringstream fields(line);
            std::string number, arrow, kind, advisory, access, file;
            pid_t holder = 0;
            fields >> number >> arrow >> kind >> advisory >> access >> holder >> file;
            if (arrow == "->" && kind == "FLOCK" && holder == pid && file.size() > inode.size() &&
                file.compare(file.size() - inode.size(), inode.size(), inode) == 0) {
                return true;
            }
        }
        return false;
    });
}

std::string waiting_line(const std::string& node)
{
    return "panelshow: waiting for another panelshow on " + node + "\n";
}

}  // namespace

TEST(Concurrency, SixRunsOnOneDisplayTakeTurnsWithWholeFrames)
{
    constexpr int runs = 6;
    const std::string dir = scratch_dir("six-runs");
    const PanelRunOptions options{.panel_dir = dir, .log = dir + "/shared.log"};
    std::vector<StartedRun> started;
    for (int k = 0; k < runs; ++k) {
        started.push_back(start_on_panel({"-n", write_picture(dir, k)}, options));
    }
    std::vector<PanelCall> calls;
    for (StartedRun& s : started) {
        const PanelRun run = finish_run(s);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.err.empty() || run.err == waiting_line(panel_node(dir, 0))) << run.err;
        calls = run.calls;  // the shared log, whole once the last run has ended
    }

    const std::vector<Bytes> frames = whole_frames(writes_on(calls, 0));
    ASSERT_EQ(frames.size(), std::size_t{runs});
    std::vector<bool> seen(runs, false);
    for (const Bytes& frame : frames) {
        bool known = false;
        for (int k = 0; k < runs; ++k) {
            if (!seen[k] && frame == frame_of_picture(k)) {
                seen[k] = known = true;
                break;
            }
        }
        EXPECT_TRUE(known) << "a frame that is none of the pictures, or one of them twice";
    }
    for (const PanelCall& c : calls) {
        EXPECT_NE(c.call, "error") << c.detail;
    }
}

TEST(Concurrency, TwoDisplaysEachGetTheirOwnFrameAtTheSameTime)
{
    const std::string dir = scratch_dir("two-displays");
    const PanelRunOptions options{.displays = 2, .panel_dir = dir, .log = dir + "/shared.log"};
    StartedRun first = start_on_panel({"-n", "-d", "VP0001", write_picture(dir, 1)}, options);
    StartedRun second = start_on_panel({"-n", "-d", "VP0002", write_picture(dir, 2)}, options);
    const PanelRun one = finish_run(first);
    const PanelRun two = finish_run(second);
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(two.status, 0);
    EXPECT_EQ(one.err, "");
    EXPECT_EQ(two.err, "");
    const std::vector<PanelCall>& calls = two.calls;  // the shared log, after both ended
    EXPECT_EQ(whole_frames(writes_on(calls, 1)), std::vector<Bytes>{frame_of_picture(1)});
    EXPECT_EQ(whole_frames(writes_on(calls, 2)), std::vector<Bytes>{frame_of_picture(2)});
}

TEST(Concurrency, ARunWaitsForTheLockAndSaysSoOnce)
{
    const std::string dir = scratch_dir("lock-wait");
    const std::string node = panel_node(dir, 0);
    const PanelRunOptions options{.panel_dir = dir};
    write_file(node, {});
    StartedRun started;
    {
        HeldLock other(node);
        started = start_on_panel({"-n", TEST_CARD_PNG}, options);
        ASSERT_TRUE(wait_for_text(started.dir + "/stderr", waiting_line(node)));
        ASSERT_TRUE(waits_for_lock(started.pid, node)) << "it does not wait for the display";
        EXPECT_EQ(read_text(started.log).find("write"), std::string::npos)
            << "it wrote to a display another run holds";
    }
    const PanelRun run = finish_run(started);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, waiting_line(node));
    EXPECT_EQ(whole_frames(run.writes()).size(), 1u);
}

TEST(Concurrency, ADisplayHeldByAnotherRunDoesNotStopRunsOnOtherDisplays)
{
    const std::string dir = scratch_dir("lock-other-display");
    const PanelRunOptions options{.displays = 2, .panel_dir = dir};
    run_on_panel({"--list"}, options);  // makes the nodes
    HeldLock other(panel_node(dir, 0));
    StartedRun waiting = start_on_panel({"-n", "-d", "VP0001", TEST_CARD_PNG}, options);
    ASSERT_TRUE(wait_for_text(waiting.dir + "/stderr", waiting_line(panel_node(dir, 0))));

    const PanelRun free = run_on_panel({"-n", "-d", "VP0002", TEST_CARD_PNG}, options);
    EXPECT_EQ(free.status, 0);
    EXPECT_EQ(free.err, "");
    EXPECT_EQ(free.writes().size(), reports_per_run);
    EXPECT_TRUE(still_running(waiting));

    // Ended while it waits: at once, with nothing sent.
    kill(waiting.pid, SIGTERM);
    const PanelRun ended = finish_run(waiting);
    EXPECT_EQ(ended.status, 143);
    EXPECT_TRUE(ended.writes().empty());
}

// The display unplugged and plugged in again while a run waits its turn: the run opens it as it
// is when the turn comes, on its new node, and the frame goes there whole.
TEST(Concurrency, ARunThatWaitsItsTurnShowsOnTheDisplayPluggedInAgainMeanwhile)
{
    const std::string dir = scratch_dir("lock-replug");
    const std::string node = panel_node(dir, 0);
    write_file(node, {});
    StartedRun waiting;
    {
        HeldLock other(node);
        waiting = start_on_panel({"-n", TEST_CARD_PNG}, {.panel_dir = dir});
        ASSERT_TRUE(wait_for_text(waiting.dir + "/stderr", waiting_line(node)));
        unplug_virtual_display(dir, 0);
        plug_virtual_display(dir, 0);
    }
    const PanelRun run = finish_run(waiting);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, waiting_line(node));
    const std::vector<PanelCall> writes = run.writes();
    EXPECT_EQ(whole_frames(writes).size(), 1u);
    for (const PanelCall& write : writes) {
        ASSERT_FALSE(write.failed) << "a report went to the node unplugged";
    }
}
