/*
 * Runs the built program under the virtual panel's launcher in a child process, then turns the
 * files it leaves behind into values a test can compare. start_on_panel returns while the child is
 * still running, and finish_run must follow once to reap it and collect status, output and log;
 * run_on_panel does both. The panel's log is the only account of what reached the display:
 * parse_log makes calls of its lines, and the frame functions rebuild pictures from the writes
 * among them. The rest supports this with display nodes that come and go, and with expected frames
 * and colours.
 */
#include "support/panel_run.h"

#include "display/report_protocol.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A line such as "[1] write 2 0001 failed" becomes display 1, call "write", two bytes and failed
// set. Without the bracket the display stays 0, and without the last word failed stays false.
std::vector<PanelCall> parse_log(const std::string& text)
{
    std::vector<PanelCall> calls;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        PanelCall call;
        if (line.rfind('[', 0) == 0) {
            const auto close = line.find("] ");
            if (close == std::string::npos) {
                throw std::runtime_error("log line without its display's number: " + line);
            }
            call.display = std::stoi(line.substr(1, close - 1));
            line.erase(0, close + 2);
        }
        const auto space = line.find(' ');
        call.call = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (call.call == "write") {
            std::istringstream fields(rest);
            std::size_t length = 0;
            std::string hex, failed;
            fields >> length >> hex >> failed;
            call.bytes = from_hex(hex);
            call.failed = failed == "failed";
            // The length is logged beside the hex, so a damaged line is caught here instead of
            // passing for a short report.
            if (call.bytes.size() != length) {
                throw std::runtime_error("log line disagrees with itself: " + line);
            }
        } else {
            call.detail = rest;
        }
        calls.push_back(call);
    }
    return calls;
}

// Joined with the process id in the directory's name, this keeps apart the runs of one test
// process and those of processes running side by side.
int unique_number()
{
    static int n = 0;
    return ++n;
}

}  // namespace

std::vector<PanelCall> PanelRun::writes() const
{
    std::vector<PanelCall> found;
    for (const auto& c : calls) {
        if (c.call == "write") {
            found.push_back(c);
        }
    }
    return found;
}

std::vector<std::string> PanelRun::errors() const
{
    return errors_in(calls);
}

FifoRun run_on_fed_fifo(const std::string& fifo, const Bytes& file)
{
    // The writer has to be going before the run, which would otherwise wait on a FIFO nobody
    // feeds. If it cannot start, the result keeps its defaults: status -1 and fed_whole false.
    const pid_t writer = feed_fifo(fifo, file);
    if (writer < 0) {
        return {};
    }
    FifoRun fed;
    fed.run = run_on_panel({fifo});
    fed.fed_whole = fifo_fed_whole(writer, fifo);
    return fed;
}

StartedRun start_on_panel(const std::vector<std::string>& args, const PanelRunOptions& options)
{
    StartedRun started;
    started.dir = scratch_dir("run-" + std::to_string(getpid()) + "-" +
                              std::to_string(unique_number()));
    const std::string& dir = started.dir;
    started.log = options.log.empty() ? dir + "/panel.log" : options.log;
    const std::string out = dir + "/stdout", err = dir + "/stderr", in = dir + "/stdin";
    const std::string panel_dir = options.panel_dir.empty() ? dir : options.panel_dir;
    // Standard input is a file, not a pipe: the run meets end of file after the text, and the
    // parent never has to feed it while it runs.
    write_file(in, Bytes(options.stdin_text.begin(), options.stdin_text.end()));
    if (options.snapshot) {
        started.run.snapshot = dir + "/snapshot.png";
    }

    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        const int in_fd = open(options.stdin_path.empty() ? in.c_str() : options.stdin_path.c_str(),
                               O_RDONLY);
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in_fd, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        int ends[2];
        // With the read end closed, the pipe has no reader, so the run's first write to standard
        // output fails with SIGPIPE or EPIPE. The stdout file was still created above, and
        // finish_run finds it empty.
        if (options.stdout_closed && pipe(ends) == 0) {
            close(ends[0]);
            dup2(ends[1], STDOUT_FILENO);
        }
        // An ignored signal stays ignored across exec, so a test process that ignores SIGPIPE
        // would hand that on.
        signal(SIGPIPE, SIG_DFL);  // as a shell starts it
        setenv("VIRTUAL_PANEL_LOG", started.log.c_str(), 1);
        setenv("VIRTUAL_PANEL_DIR", panel_dir.c_str(), 1);
        setenv("VIRTUAL_PANEL_DISPLAYS", std::to_string(options.displays).c_str(), 1);
        // Settings inherited from the test's own environment must not reach a run that did not ask
        // for them.
        unsetenv("VIRTUAL_PANEL_FAULT");
        unsetenv("VIRTUAL_PANEL_SNAPSHOT");
        unsetenv("VIRTUAL_PANEL_RAISE");
        if (!options.fault.empty()) {
            setenv("VIRTUAL_PANEL_FAULT", options.fault.c_str(), 1);
        }
        if (options.snapshot) {
            setenv("VIRTUAL_PANEL_SNAPSHOT", started.run.snapshot.c_str(), 1);
        }
        if (!options.raise.empty()) {
            setenv("VIRTUAL_PANEL_RAISE", options.raise.c_str(), 1);
        }
        // Set last and with overwriting, so a test can replace any of the variables above.
        for (const auto& [name, value] : options.environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        if (options.bound_by_file_modes) {
            // Gone from the bounding set, root's rights over file modes are not given back by
            // the exec.
            prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
            // Dropping takes a privilege that an ordinary user lacks; the calls then fail without
            // harm, as file modes bind that user already.
            prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
        }
        std::vector<std::string> words = {VIRTUAL_PANEL_LAUNCHER, PANELSHOW_BINARY};
        words.insert(words.end(), args.begin(), args.end());
        // argv points into the strings of words, which must stay unchanged until the exec.
        std::vector<char*> argv;
        for (auto& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when the exec failed. _exit skips the exit handlers and buffered output
        // copied from the parent, and 127 is the shell's status for a command it cannot find.
        _exit(127);
    }
    started.pid = child;
    return started;
}

PanelRun finish_run(StartedRun& started)
{
    PanelRun run = std::move(started.run);
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this child, where getrusage would give the largest of all
    // children reaped so far. Linux counts ru_maxrss in kilobytes.
    wait4(started.pid, &status, 0, &usage);
    started.pid = -1;
    run.peak_memory_kb = usage.ru_maxrss;
    // A run killed by a signal gets 128 plus its number, as in a shell: SIGKILL (9) gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = read_text(started.dir + "/stdout");
    run.err = read_text(started.dir + "/stderr");
    // A shared log may still be growing: other runs can be half-way through a line.
    run.calls = read_panel_log(started.log);
    return run;
}

PanelRun run_on_panel(const std::vector<std::string>& args, const PanelRunOptions& options)
{
    StartedRun started = start_on_panel(args, options);
    return finish_run(started);
}

std::string panel_node(const std::string& panel_dir, int index)
{
    return panel_dir + "/hidraw" + std::to_string(index);
}

std::vector<PanelCall> read_panel_log(const std::string& path)
{
    // A log not there yet, as just after a start, counts as no calls.
    if (access(path.c_str(), R_OK) != 0) {
        return {};
    }
    std::string text = read_text(path);
    // Cuts after the last newline: "open\nwri" leaves "open\n", and text with no newline leaves
    // nothing. parse_log could throw on a half-written line.
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    return parse_log(text);
}

// Collects data from a hello to an end report and keeps it only if no write failed and the size is
// exact. The display's number is not looked at, so calls of several displays have to be separated
// first.
std::vector<Bytes> frames_shown(const std::vector<PanelCall>& calls)
{
    std::vector<Bytes> frames;
    Bytes frame;
    bool greeted = false;
    for (const auto& c : calls) {
        if (c.call != "write" || c.bytes.size() < 2) {
            continue;
        }
        if (c.failed) {
            // Later data is still gathered, but the end report rejects it; only a new hello makes
            // a frame count again.
            greeted = false;  // this frame has a hole
            continue;
        }
        switch (c.bytes[1]) {
        case command_hello:
            greeted = true;
            frame.clear();
            break;
        case command_frame_data:
            // Byte 2 is the count of data bytes after it. A report that claims more than it
            // carries adds nothing, which leaves the frame short and so not counted.
            if (c.bytes.size() >= 3 && std::size_t{c.bytes[2]} + 3 <= c.bytes.size()) {
                frame.insert(frame.end(), c.bytes.begin() + 3, c.bytes.begin() + 3 + c.bytes[2]);
            }
            break;
        case command_end_of_frame:
            if (greeted && frame.size() == panel_frame_size) {
                frames.push_back(frame);
            }
            greeted = false;
            frame.clear();
            break;
        }
    }
    return frames;
}

std::vector<std::string> errors_in(const std::vector<PanelCall>& calls)
{
    std::vector<std::string> found;
    for (const auto& c : calls) {
        if (c.call == "error") {
            found.push_back(c.detail);
        }
    }
    return found;
}

void unplug_virtual_display(const std::string& panel_dir, int index)
{
    const std::string node = panel_node(panel_dir, index);
    // A rename keeps the same file behind the node, so a process that has it open still holds the
    // old one while the path is gone.
    if (std::rename(node.c_str(), (node + ".unplugged").c_str()) != 0) {
        throw std::runtime_error("cannot unplug " + node);
    }
}

void plug_virtual_display(const std::string& panel_dir, int index)
{
    const std::string node = panel_node(panel_dir, index);
    // The new node is made while the old file still exists, so the two cannot share an inode
    // number.
    write_file(node, {});
    std::remove((node + ".unplugged").c_str());
}

// Looser than frames_shown: hello, end and failure are ignored, and a count too large is cut to
// the bytes present. A 10-byte report claiming 9 gives 7.
Bytes frame_from_writes(const std::vector<PanelCall>& writes)
{
    Bytes frame;
    for (const auto& w : writes) {
        if (w.bytes.size() >= 3 && w.bytes[1] == 0x02) {
            const std::size_t count = w.bytes[2];
            frame.insert(frame.end(), w.bytes.begin() + 3,
                         w.bytes.begin() + 3 + std::min(count, w.bytes.size() - 3));
        }
    }
    return frame;
}

Bytes expected_frame(const DecodedImage& image)
{
    return pack_rgb565(scale_to_panel(image));
}

Rgb shown_on_panel(const Bytes& frame, int x, int y)
{
    // Rows follow each other at 2 bytes a pixel, high byte first. x must be below panel_width, as
    // a larger one lands in the next row; past the frame's end, at() throws.
    const std::size_t at = (std::size_t(y) * panel_width + std::size_t(x)) * 2;
    const unsigned v = unsigned(frame.at(at)) << 8 | frame.at(at + 1);
    const unsigned r = v >> 11, g = (v >> 5) & 63, b = v & 31;
    // Copying the top bits into the low ones makes full scale reach 255: red 31 gives 248 | 7 =
    // 255, and green 32 gives 128 | 2 = 130.
    return {static_cast<unsigned char>(r << 3 | r >> 2), static_cast<unsigned char>(g << 2 | g >> 4),
            static_cast<unsigned char>(b << 3 | b >> 2)};
}

// The bytes are copied, so pixels may go away afterwards. It should hold width x height x channels
// bytes, which is not checked here.
DecodedImage make_image(int width, int height, int channels, const Bytes& pixels)
{
    DecodedImage image;
    image.pixels = allocate_pixel_block(pixels.size());
    std::memcpy(image.pixels.get(), pixels.data(), pixels.size());
    image.width = width;
    image.height = height;
    image.channels = channels;
    return image;
}
