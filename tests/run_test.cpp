// Whole runs of the built panelshow on the virtual panel: what it prints, what it sends, how it
// ends.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "display/report_protocol.h"
#include "support/jpeg_fixtures.h"
#include "support/panel_run.h"
#include "support/png_fixtures.h"

namespace {

const std::string prompt = "Press any key to continue . . . \n";

DecodedImage load_png(const std::string& path)
{
    DecodedImage image;
    EXPECT_TRUE(load_png_image(path.c_str(), image.pixels, image.width, image.height,
                               image.channels));
    return image;
}

bool zero_from(const Bytes& report, std::size_t from)
{
    for (std::size_t i = from; i < report.size(); ++i) {
        if (report[i] != 0) {
            return false;
        }
    }
    return true;
}

// Checks the complete report sequence of one frame and returns the frame it carried.
void expect_whole_frame_sent(const std::vector<PanelCall>& writes, const Bytes& expected)
{
    ASSERT_EQ(writes.size(), reports_per_run);
    for (std::size_t k = 0; k < writes.size(); ++k) {
        const Bytes& report = writes[k].bytes;
        ASSERT_EQ(report.size(), report_length) << "write " << k + 1;
        ASSERT_EQ(report[0], 0x00) << "write " << k + 1;
        if (k == 0) {
            EXPECT_EQ(report[1], command_hello);
            EXPECT_TRUE(std::equal(hello_marker.begin(), hello_marker.end(), report.begin() + 2));
            EXPECT_TRUE(zero_from(report, 6));
        } else if (k == writes.size() - 1) {
            EXPECT_EQ(report[1], command_end_of_frame);
            EXPECT_TRUE(zero_from(report, 2)) << "the end report carries leftovers";
        } else {
            const std::size_t count = k == writes.size() - 2 ? 2 : 61;
            ASSERT_EQ(report[1], command_frame_data) << "write " << k + 1;
            ASSERT_EQ(report[2], count) << "write " << k + 1;
            ASSERT_TRUE(zero_from(report, 3 + count)) << "write " << k + 1;
        }
    }
    EXPECT_EQ(frame_from_writes(writes), expected);
}

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

struct TerminalRun {
    int status = -1;
    std::string shown;  // what panelshow wrote on the terminal
    std::string err;
    bool settings_kept = false;
    Bytes left_over;  // input that the next program on the terminal would read
};

// Runs panelshow on the test card with a pseudo-terminal as its standard input and output, and
// types `keys` in one go once it waits for a key. The test holds the terminal's other side too,
// so that what the run left unread stays there to be found.
TerminalRun run_on_terminal(const std::string& keys)
{
    TerminalRun run;
    int master = -1, terminal = -1;
    if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    termios before;
    tcgetattr(terminal, &before);
    const std::string dir = scratch_dir("terminal-run");
    const std::string err_path = dir + "/stderr";

    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(terminal, STDIN_FILENO);
        dup2(terminal, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        close(master);
        unsetenv("VIRTUAL_PANEL_FAULT");
        // A display of its own: tests run in parallel, and other checkouts' tests beside them.
        setenv("VIRTUAL_PANEL_DIR", dir.c_str(), 1);
        execl(VIRTUAL_PANEL_LAUNCHER, VIRTUAL_PANEL_LAUNCHER, PANELSHOW_BINARY, TEST_CARD_PNG,
              static_cast<char*>(nullptr));
        _exit(127);
    }

    // A hung run fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto read_shown = [&](int wait_ms) {
        pollfd ready{master, POLLIN, 0};
        char chunk[256];
        if (poll(&ready, 1, wait_ms) > 0) {
            const ssize_t got = read(master, chunk, sizeof chunk);
            if (got > 0) {
                run.shown.append(chunk, static_cast<std::size_t>(got));
            }
        }
    };
    const auto waiting_for_key = [&] {
        termios now;
        return run.shown.find(prompt.substr(0, prompt.size() - 1)) != std::string::npos &&
               tcgetattr(terminal, &now) == 0 && (now.c_lflag & ICANON) == 0;
    };
    while (!waiting_for_key() && std::chrono::steady_clock::now() < deadline) {
        read_shown(10);
    }
    if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
        throw std::runtime_error("could not type on the terminal");
    }
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        read_shown(10);
    }
    read_shown(0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.err = read_text(err_path);

    termios after;
    run.settings_kept = tcgetattr(terminal, &after) == 0 && same_settings(before, after);
    // Non-canonical and without waiting: whatever is left is there to read, line or not.
    termios drain = after;
    drain.c_lflag &= ~tcflag_t(ICANON | ECHO);
    drain.c_cc[VMIN] = 0;
    drain.c_cc[VTIME] = 0;
    tcsetattr(terminal, TCSANOW, &drain);
    unsigned char byte;
    while (read(terminal, &byte, 1) == 1) {
        run.left_over.push_back(byte);
    }
    close(terminal);
    close(master);
    return run;
}

std::string scratch_file(const std::string& test, const std::string& name, const Bytes& bytes)
{
    const std::string path = scratch_dir(test) + "/" + name;
    write_file(path, bytes);
    return path;
}

}  // namespace

TEST(Run, ShowsAPngPicture)
{
    const PanelRun run = run_on_panel({TEST_CARD_PNG}, {.snapshot = true});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "\n" + prompt);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.errors().empty()) << run.errors().front();

    const Bytes expected = expected_frame(load_png(TEST_CARD_PNG));
    expect_whole_frame_sent(run.writes(), expected);

    ASSERT_GE(run.calls.size(), 4u);
    EXPECT_EQ(run.calls[0].call, "init");
    EXPECT_EQ(run.calls[1].call, "open");
    // By the node that was locked, the run's one display.
    EXPECT_TRUE(run.calls[1].detail.starts_with("path /") &&
                run.calls[1].detail.ends_with("/hidraw0"))
        << run.calls[1].detail;
    EXPECT_EQ(run.calls[run.calls.size() - 2].call, "close");
    EXPECT_EQ(run.calls.back().call, "exit");

    // The panel's picture is the frame, each RGB565 pixel widened back to 8 bits.
    const DecodedImage shown = load_png(run.snapshot);
    ASSERT_EQ(shown.width, panel_width);
    ASSERT_EQ(shown.height, panel_height);
    EXPECT_EQ(expected_frame(shown), expected);
}

TEST(Run, TheCommittedTestCardIsTheOneOurCodeDraws)
{
    const std::string drawn = scratch_dir("test-card") + "/test-card.png";
    ASSERT_EQ(std::system((std::string(MAKE_TEST_CARD) + " " + drawn).c_str()), 0);
    const DecodedImage committed = load_png(TEST_CARD_PNG);
    const DecodedImage fresh = load_png(drawn);
    ASSERT_EQ(committed.width, fresh.width);
    ASSERT_EQ(committed.height, fresh.height);
    const std::size_t size = std::size_t(fresh.width) * fresh.height * 3;
    EXPECT_TRUE(std::equal(committed.pixels.get(), committed.pixels.get() + size,
                           fresh.pixels.get()));
}

TEST(Run, FailuresEndTheRunWithTheirMessageAndStatus)
{
    const std::string dir = scratch_dir("run-failures");
    const std::string png = dir + "/ok.png";
    write_rgb_png(png, 2, 2, Bytes(12, 128));
    Bytes png_bytes = read_file(png);
    Bytes ascii_png = png_bytes;
    ascii_png[4] = '\n';  // a text-mode transfer turned \r\n into \n
    Bytes cut_png(png_bytes.begin(), png_bytes.begin() + png_bytes.size() / 2);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string fault;
        int status;
        std::string out;
        std::string err;       // exact, or a part of it when err_part
        bool err_part;
        std::size_t writes;    // reports sent
    };
    const std::string usage = std::string("\nUsage Error: Incorrect number of arguments\n\nUsage:\n\t") +
                              PANELSHOW_BINARY + " <text_file_name>\n";
    const std::string file_type =
        "Must be of file type .jpeg .jpg .gif .png .webp .heic .heif or .avif\n";
    const std::string lower_case_hint = "panelshow: the type is told by the extension in lower "
                                        "case; --type auto tells it by the content\n";
    const Case cases[] = {
        {"hid_init fails", {png}, "init", 255, "", "", false, 0},
        {"no display", {png}, "absent", 1, "unable to open device\n",
         "panelshow: No HID devices with requested VID/PID found in the system.\n", false, 0},
        {"no display, no argument", {}, "absent", 1, "unable to open device\n", "No HID devices",
         true, 0},
        {"display denied", {png}, "denied", 1, "unable to open device\n",
         "panelshow: Failed to open a device with path '/dev/hidraw0': Permission denied\n"
         "panelshow: this user may not open the display; install the udev rule "
         "70-panelshow.rules (see panelshow(1)), then run: udevadm control --reload-rules && "
         "udevadm trigger\n",
         false, 0},
        {"no argument", {}, "", 1, usage, "", false, 1},
        {"two arguments", {png, png}, "", 1, usage, "", false, 1},
        {"upper-case extension", {dir + "/photo.JPG"}, "", 1, "\n", file_type + lower_case_hint,
         false, 1},
        {"dot in a directory", {dir + "/archive.d/picture"}, "", 1, "\n", file_type, false, 1},
        {"no dot", {"picture"}, "", 1, "\n", file_type, false, 1},
        {"unknown extension", {png + ".bmp"}, "", 1, "\n", file_type, false, 1},
        {"missing png", {dir + "/missing.png"}, "", 1, "\n",
         "pngdecode: error: No such file or directory\n", false, 1},
        {"empty png", {scratch_file("run-empty", "empty.png", {})}, "", 1, "\n",
         "pngdecode: error: Read Error\n", false, 1},
        {"cut png", {scratch_file("run-cut", "cut.png", cut_png)}, "", 1, "\n",
         "pngdecode: error: Read Error\n", false, 1},
        {"jpeg named png", {scratch_file("run-jpeg", "photo.png", {0xFF, 0xD8, 0xFF, 0xE0, 0, 16,
                                                                    'J', 'F', 'I', 'F', 0})},
         "", 1, "\n", "pngdecode: error: Not a PNG file\n", false, 1},
        {"png through ascii mode", {scratch_file("run-ascii", "ascii.png", ascii_png)}, "", 1,
         "\n", "pngdecode: error: PNG file corrupted by ASCII conversion\n", false, 1},
        {"directory named png", {scratch_dir("run-dir.png")}, "", 1, "\n",
         "pngdecode: error: Read Error\n", false, 1},
    };
    for (const Case& c : cases) {
        const PanelRun run = run_on_panel(c.args, {.fault = c.fault});
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.out, c.out) << c.name;
        if (c.err_part) {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << c.name << ": " << run.err;
        } else {
            EXPECT_EQ(run.err, c.err) << c.name;
        }
        const auto writes = run.writes();
        EXPECT_EQ(writes.size(), c.writes) << c.name;
        if (!writes.empty()) {
            EXPECT_EQ(writes[0].bytes[1], command_hello) << c.name;
        }
        EXPECT_TRUE(run.errors().empty()) << c.name;
    }
}

TEST(Run, FailedWritesAreCountedAndDoNotStopTheStream)
{
    const PanelRun run = run_on_panel({TEST_CARD_PNG}, {.fault = "write:100,2521"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "\n" + prompt);
    EXPECT_EQ(run.err, "panelshow: 2 of 2521 reports were not written to the display\n");
    const auto writes = run.writes();
    ASSERT_EQ(writes.size(), reports_per_run);
    for (std::size_t k = 0; k < writes.size(); ++k) {
        EXPECT_EQ(writes[k].failed, k + 1 == 100 || k + 1 == 2521) << "write " << k + 1;
    }
    // Every report after the failed one still carries its own part of the frame.
    EXPECT_EQ(writes[100].bytes[2], 61);
    EXPECT_EQ(writes[2519].bytes[2], 2);
}

TEST(Run, ThreeFailedWritesInARowMeanTheDisplayIsGone)
{
    const PanelRun run = run_on_panel({TEST_CARD_PNG}, {.fault = "write:50,100,101,102"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "panelshow: the display stopped taking reports; 2423 of 2521 reports were "
                       "not written to the display\n");
    EXPECT_EQ(run.writes().size(), 102u);  // nothing is tried after the third failure in a row
    EXPECT_EQ(run.calls.back().call, "exit");
}

// A key can be several bytes; all of them are the run's, and none may reach the shell's next
// command line (after Up, bash would run "[A").
TEST(Run, TheKeyWaitLeavesNothingOnTheTerminal)
{
    const struct {
        const char* name;
        std::string keys;
    } cases[] = {
        {"Up", "\x1b[A"},
        {"F5", "\x1b[15~"},
        {"a character of two bytes in UTF-8", "\xc3\xa9"},
        {"a character of three bytes in UTF-8", "\xe2\x82\xac"},
        {"a paste", "rm -rf x\n\x1b[A\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TerminalRun run = run_on_terminal(c.keys);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // The terminal turns each \n into \r\n; no key is echoed.
        EXPECT_EQ(run.shown, "\r\n" + prompt.substr(0, prompt.size() - 1) + "\r\n");
        EXPECT_TRUE(run.settings_kept);
        EXPECT_EQ(std::string(run.left_over.begin(), run.left_over.end()), "");
    }
}

TEST(Run, OutputNobodyReadsDoesNotStopTheFrame)
{
    const PanelRun run = run_on_panel({TEST_CARD_PNG}, {.stdout_closed = true});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    expect_whole_frame_sent(run.writes(), expected_frame(load_png(TEST_CARD_PNG)));
    ASSERT_GE(run.calls.size(), 2u);
    EXPECT_EQ(run.calls[run.calls.size() - 2].call, "close");
    EXPECT_EQ(run.calls.back().call, "exit");
}

// A FIFO is read once, to its end, while its writer hands the picture over: more of it than
// the pipe holds at once. The frame is the one the same bytes give from a regular file.
TEST(Run, PngAndJpegAreReadFromAFifoToTheirEnd)
{
    const std::string dir = scratch_dir("run-fifo");
    const Bytes noise = noise_bytes(240 * 320 * 3, 11);
    write_rgb_png(dir + "/noise.png", 240, 320, noise);
    write_file(dir + "/noise.jpg", encode_jpeg({240, 320, JpegColour::ycc, noise}));
    for (const std::string name : {"noise.png", "noise.jpg"}) {
        SCOPED_TRACE(name);
        const Bytes file = read_file(dir + "/" + name);
        ASSERT_GT(file.size(), std::size_t{64} << 10);
        const std::string fifo = dir + "/fifo-" + name;
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const FifoRun fed = run_on_fed_fifo(fifo, file);
        const PanelRun& run = fed.run;
        EXPECT_TRUE(fed.fed_whole) << "the writer lost its reader";
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        const PanelRun regular = run_on_panel({dir + "/" + name});
        EXPECT_EQ(frame_from_writes(run.writes()), frame_from_writes(regular.writes()));
        EXPECT_EQ(run.writes().size(), reports_per_run);
    }
}

// A FIFO nobody writes to holds the run in its open(), after the hello: SIGTERM ends it as the
// signal, as it would have before panelshow caught signals, with nothing sent after the hello.
TEST(Run, ASignalWhileTheFileWaitsForAWriterEndsTheRunByIt)
{
    const std::string dir = scratch_dir("run-fifo-signal");
    // The last is told by its content: the waiting is for its first bytes.
    for (const std::string name :
         {"waiting.png", "waiting.jpg", "waiting.gif", "waiting.webp", "waiting.heic", "waiting"}) {
        SCOPED_TRACE(name);
        const std::string fifo = dir + "/" + name;
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const bool by_content = name == "waiting";
        StartedRun started = start_on_panel(by_content ? std::vector<std::string>{"-n", "-t", "auto", fifo}
                                                       : std::vector<std::string>{"-n", fifo});
        ASSERT_TRUE(wait_until_waiting_for_fifo(
            started.pid, std::filesystem::path(PANELSHOW_BINARY).filename()));
        kill(started.pid, SIGTERM);
        const PanelRun run = finish_run(started);
        EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
        EXPECT_EQ(run.writes().size(), 1u);
        if (by_content) {
            EXPECT_EQ(run.err, "");
        }
    }
}

TEST(Run, TheKeyWaitNeverHangsOnInput)
{
    for (const std::string input : {"", "x", "\n\n\n"}) {
        const PanelRun run = run_on_panel({TEST_CARD_PNG}, {.stdin_text = input});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "\n" + prompt);
    }
}
