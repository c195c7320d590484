/*
 * Drives a running panelshow from a test: starts it in a scratch directory, changes its pictures
 * and clock, and watches what it shows, says and answers. Frames are read again from the panel log
 * at each look and named by their nearest colour, and the waiting methods poll such looks through
 * wait_until. ControlConnection talks to the control socket in lines of JSON, and run_send runs
 * the program once as a sending client. A run goes from set-up through start to finish or stop,
 * and the destructor kills one that is still going.
 */
#include "support/live_run.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/png_fixtures.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Asks first and looks at the clock after, so a condition that already holds succeeds even with a
// limit of zero. The limit is not enforced inside done(), so a slow check can overrun it.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool ended_within(pid_t pid, std::chrono::milliseconds limit)
{
    return wait_until(
        [&] {
            // WNOWAIT leaves the ended child to be reaped later, so its exit status is still there
            // to collect. With WNOHANG, waitid also returns 0 when nothing has ended; the zeroed
            // si_pid tells that case apart.
            siginfo_t info{};
            return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == pid;
        },
        limit);
}

namespace {

struct Colour {
    const char* name;
    Rgb rgb;
};
constexpr Colour colours[] = {
    {"red", {255, 0, 0}},       {"green", {0, 255, 0}},    {"blue", {0, 0, 255}},
    {"white", {255, 255, 255}}, {"yellow", {255, 255, 0}}, {"cyan", {0, 255, 255}},
    {"magenta", {255, 0, 255}}, {"black", {0, 0, 0}},
};

}  // namespace

Rgb rgb_of(const std::string& colour)
{
    const auto found = std::find_if(std::begin(colours), std::end(colours),
                                    [&](const Colour& c) { return colour == c.name; });
    if (found == std::end(colours)) {
        throw std::invalid_argument("no colour " + colour);
    }
    return found->rgb;
}

Bytes flat_png(const std::string& colour)
{
    const Rgb rgb = rgb_of(colour);
    PngFixture fixture;
    fixture.width = 4;
    fixture.height = 4;
    // Sixteen pixels for the 4 x 4 picture, three bytes each.
    for (int i = 0; i < 16; ++i) {
        fixture.samples.insert(fixture.samples.end(), {rgb.r, rgb.g, rgb.b});
    }
    return encode_png(fixture);
}

// Judges the frame by the pixel at the middle of the panel. The smallest squared distance wins, so
// a colour need not come through exactly: (200, 30, 20) is 55² + 30² + 20² = 4325 from red and
// further from the rest.
std::string colour_of(const Bytes& frame)
{
    const Rgb shown = shown_on_panel(frame, panel_width / 2, panel_height / 2);
    const Colour* nearest = nullptr;
    // Above the largest possible distance, 3 * 255² = 195075, so the first colour is always taken
    // and nearest is never null.
    int best = 1 << 30;
    for (const Colour& c : colours) {
        const int dr = shown.r - c.rgb.r, dg = shown.g - c.rgb.g, db = shown.b - c.rgb.b;
        if (dr * dr + dg * dg + db * db < best) {
            best = dr * dr + dg * dg + db * db;
            nearest = &c;
        }
    }
    return nearest->name;
}

// The other paths are built from dir, so dir has to be declared before them in the class. The
// clock's directory is not made here; set_clock makes it when a test wants one.
LiveRun::LiveRun(const std::string& name)
    : dir(scratch_dir(name)), pictures(dir + "/pictures"), panel_dir(dir + "/panel"),
      socket(dir + "/control.sock"), clock(dir + "/clock/now")
{
    std::filesystem::create_directories(pictures);
    std::filesystem::create_directories(panel_dir);
}

LiveRun::~LiveRun()
{
    // finish sets the pid to -1, so a run already collected is not killed again.
    if (started.pid > 0) {
        kill(started.pid, SIGKILL);
        finish_run(started);
    }
}

void LiveRun::put(const std::string& name, const Bytes& bytes) const
{
    const std::string path = pictures + "/" + name;
    // The name may hold subdirectories, as in "album/one.png"; they are made as needed.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_file(path, bytes);
}

void LiveRun::start(const std::vector<std::string>& args, PanelRunOptions options)
{
    options.panel_dir = panel_dir;
    // The program is told of the clock file only if it exists by now, so a test that sets the time
    // has to call set_clock before start as well as for later changes.
    if (std::filesystem::exists(clock)) {
        options.environment.emplace_back("PANELSHOW_TEST_CLOCK_FILE", clock);
    }
    started = start_on_panel(args, options);
}

void LiveRun::start_slideshow(std::vector<std::string> options, PanelRunOptions run)
{
    options.insert(options.begin(), "--slideshow");
    // The pictures directory goes last unless the options already name it, so a test can choose
    // its place among them.
    if (std::find(options.begin(), options.end(), pictures) == options.end()) {
        options.push_back(pictures);
    }
    start(options, run);
}

void LiveRun::set_clock(const std::string& time) const
{
    const std::filesystem::path path(clock);
    std::filesystem::create_directories(path.parent_path());
    // Written beside the clock and renamed over it: within one directory the rename is atomic, so
    // a reader sees the old time or the new one, never half a file.
    const std::string aside = path.parent_path() / ".incoming";
    write_file(aside, Bytes(time.begin(), time.end()));
    std::filesystem::rename(aside, path);
}

std::vector<PanelCall> LiveRun::calls() const
{
    return read_panel_log(started.log);
}

std::vector<Bytes> LiveRun::frames() const
{
    return frames_shown(calls());
}

std::vector<std::string> LiveRun::shown() const
{
    std::vector<std::string> names;
    for (const Bytes& frame : frames()) {
        names.push_back(colour_of(frame));
    }
    return names;
}

std::string LiveRun::last() const
{
    const auto names = shown();
    return names.empty() ? "" : names.back();
}

bool LiveRun::shows(std::size_t count) const
{
    return wait_until([&] { return frames().size() >= count; });
}

bool LiveRun::comes_to(const std::string& colour) const
{
    return wait_until([&] { return last() == colour; });
}

bool LiveRun::comes_later(const std::string& colour) const
{
    // Counts the frames there are now and looks only past them, so a colour shown before the call
    // does not pass. The min keeps the start of the search inside the list if a later reading is
    // shorter.
    const std::size_t from = frames().size();
    return wait_until([&] {
        const auto names = shown();
        return std::find(names.begin() + static_cast<long>(std::min(from, names.size())),
                         names.end(), colour) != names.end();
    });
}

std::string LiveRun::said() const
{
    const std::string path = started.dir + "/stderr";
    return std::filesystem::exists(path) ? read_text(path) : "";
}

bool LiveRun::says(const std::string& text) const
{
    return wait_until([&] { return said().find(text) != std::string::npos; });
}

json LiveRun::status() const
{
    ControlConnection connection(socket);
    // Gives a null value when there is no connection or no data in the reply, so callers can poll
    // before the socket is up.
    const json reply = connection.fd >= 0 ? connection.ask({"status"}) : json();
    return reply.is_object() && reply.contains("data") ? reply["data"] : json();
}

void LiveRun::hold() const
{
    // An empty file is enough, as release undoes the hold by removing it.
    write_file(panel_dir + "/hold", {});
}

bool LiveRun::frame_held() const
{
    return wait_until([&] { return std::filesystem::exists(panel_dir + "/holding"); });
}

void LiveRun::release() const
{
    std::filesystem::remove(panel_dir + "/hold");
}

void LiveRun::signal(int signal_number) const
{
    kill(started.pid, signal_number);
}

bool LiveRun::ends(std::chrono::milliseconds limit) const
{
    return ended_within(started.pid, limit);
}

PanelRun LiveRun::finish()
{
    PanelRun run = finish_run(started);
    // Marks the run as collected, so the destructor leaves the pid alone.
    started.pid = -1;
    return run;
}

PanelRun LiveRun::stop(int signal_number)
{
    signal(signal_number);
    return finish();
}

ControlConnection::ControlConnection(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the field, so that the zeroed address keeps its closing null.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        // An fd of -1 stands for no connection; callers test it, as the constructor does not
        // throw.
        fd = -1;
    }
}

ControlConnection::ControlConnection(ControlConnection&& other) noexcept
    : fd(other.fd), pending(std::move(other.pending))
{
    // Leaves one owner of the descriptor, so it is closed once.
    other.fd = -1;
}

ControlConnection& ControlConnection::operator=(ControlConnection&& other) noexcept
{
    std::swap(fd, other.fd);  // what this one had is closed with the other
    std::swap(pending, other.pending);
    return *this;
}

ControlConnection::~ControlConnection()
{
    if (fd >= 0) {
        close(fd);
    }
}

bool ControlConnection::send_text(const std::string& text) const
{
    std::size_t done = 0;
    while (fd >= 0 && done < text.size()) {
        // A send may take only part of the text, so the loop goes on from what was taken.
        // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would end the
        // test program.
        const ssize_t wrote = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return fd >= 0;
}

// Returns one line without its newline and keeps what came after it in pending for the next call.
// An empty string means a timeout, a closed connection, a read error or an empty line.
std::string ControlConnection::line(std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    for (;;) {
        const std::size_t newline = pending.find('\n');
        if (newline != std::string::npos) {
            std::string taken = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            return taken;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd in = {fd, POLLIN, 0};
        if (fd < 0 || left.count() <= 0 || poll(&in, 1, static_cast<int>(left.count())) <= 0) {
            return "";
        }
        char chunk[4096];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            return "";
        }
        pending.append(chunk, static_cast<std::size_t>(got));
    }
}

json ControlConnection::reply(std::chrono::milliseconds limit)
{
    for (;;) {
        // Messages with an "event" key are dropped on the way to the reply. The limit is for each
        // line, so events that come first lengthen the whole wait.
        const std::string text = line(limit);
        if (text.empty()) {
            return nullptr;
        }
        // Parses without exceptions: bad text gives a discarded value, which is not an object and
        // so goes back to the caller.
        json message = json::parse(text, nullptr, false);
        if (!message.is_object() || !message.contains("event")) {
            return message;
        }
    }
}

json ControlConnection::ask(const json& words)
{
    // The words travel as one line, such as {"command":["status"]}.
    if (!send_text(json{{"command", words}}.dump() + "\n")) {
        return nullptr;
    }
    return reply();
}

bool ControlConnection::closed_by_peer(std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        // Waits in slices of 100 ms and throws away what it reads, so that data still queued does
        // not hide the end of the stream. Replies not yet taken are lost, so this belongs at the
        // end of a conversation.
        pollfd in = {fd, POLLIN, 0};
        if (poll(&in, 1, 100) > 0) {
            char chunk[4096];
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got == 0 || (got < 0 && errno == ECONNRESET)) {
                return true;
            }
        }
    }
    return false;
}

json wait_for_status(const std::string& path)
{
    json status;
    wait_until([&] {
        // Connects afresh at each try, since the socket may not exist yet when the first ones are
        // made. Only a successful reply with a path that is not null counts; after a timeout the
        // result is a null value.
        ControlConnection connection(path);
        const json reply = connection.fd >= 0 ? connection.ask({"status"}) : json();
        if (reply.is_object() && reply.value("error", "") == "success" &&
            !reply["data"]["path"].is_null()) {
            status = reply["data"];
            return true;
        }
        return false;
    });
    return status;
}

SendRun run_send(const std::vector<std::string>& args, const std::vector<std::string>& options)
{
    const std::string dir = scratch_dir("send-" + std::to_string(getpid()));
    const std::string out = dir + "/stdout", err = dir + "/stderr";
    const pid_t child = fork();
    if (child == 0) {
        // Output goes to files, not pipes, so the child cannot block on a full pipe while the
        // parent sits in waitpid.
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        std::vector<std::string> words = {PANELSHOW_BINARY};
        words.insert(words.end(), options.begin(), options.end());
        words.push_back("--send");
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words) {
            // The pointers lead into the strings of words, which must not change from here to
            // execv.
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
        // copied from the parent.
        _exit(127);
    }
    SendRun run;
    int status = 0;
    waitpid(child, &status, 0);
    // As a shell reports it: a child ended by SIGKILL (9) gives 128 + 9 = 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = read_text(out);
    run.err = read_text(err);
    return run;
}
