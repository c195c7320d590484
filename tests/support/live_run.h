#pragma once
// A live run (--slideshow or --watch) in the background on a virtual panel of its own, one wait
// for what it does, and a client of its control socket. Every wait has a deadline and ends as
// soon as what it waits for is seen: a test never sleeps a fixed time to see nothing happen.

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/panel_run.h"

inline constexpr std::chrono::milliseconds live_deadline{30'000};

// Polls `done` until it holds (true) or the deadline passes (false).
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = live_deadline);

// Whether the run `pid` has ended within `limit`, without reaping it (finish_run does).
bool ended_within(pid_t pid, std::chrono::milliseconds limit);

// A 4 x 4 PNG of one colour of the palette (red, green, blue, white, yellow, cyan, magenta,
// black), that colour, and the palette's colour a frame shows in its middle.
Bytes flat_png(const std::string& colour);
Rgb rgb_of(const std::string& colour);
std::string colour_of(const Bytes& frame);

struct LiveRun {
    std::string dir;
    std::string pictures;  // dir/pictures, the slideshow's folder
    std::string panel_dir;
    std::string socket;    // dir/control.sock, for --control
    // dir/clock/now, a folder of its own: once set_clock has written it, a run started after
    // keeps to the time it says (PANELSHOW_TEST_CLOCK_FILE) instead of the real clock.
    std::string clock;
    StartedRun started;

    explicit LiveRun(const std::string& name);
    LiveRun(const LiveRun&) = delete;
    ~LiveRun();  // a run still going is killed

    void put(const std::string& name, const Bytes& bytes) const;  // under pictures, folders made
    // panelshow with `args` as they are (the test names --slideshow or --watch).
    void start(const std::vector<std::string>& args, PanelRunOptions options = {});
    // --slideshow OPTIONS, and the pictures folder unless OPTIONS name it.
    void start_slideshow(std::vector<std::string> options, PanelRunOptions run = {});
    // The show's time, "HH:MM:SS" or "Www HH:MM:SS", written aside and renamed in.
    void set_clock(const std::string& time) const;

    std::vector<PanelCall> calls() const;  // the panel's log as it stands
    std::vector<Bytes> frames() const;     // the frames taken whole, in order
    std::vector<std::string> shown() const;  // their colours
    std::string last() const;  // the last frame's colour; empty before the first
    bool shows(std::size_t count) const;  // waits until `count` frames have been taken
    bool comes_to(const std::string& colour) const;  // waits until the last frame is `colour`
    // Waits until `colour` comes in a frame from now on, for a show that runs fast: a look at
    // the panel may take longer than a picture stays.
    bool comes_later(const std::string& colour) const;
    std::string said() const;
    bool says(const std::string& text) const;
    // The data of a status asked on the control socket now; null when none came.
    nlohmann::json status() const;

    // While the panel's hold file exists it takes no report: a frame under way stays so.
    void hold() const;
    bool frame_held() const;  // waits until a write waits
    void release() const;

    void signal(int signal_number) const;
    bool ends(std::chrono::milliseconds limit) const;  // ends within `limit`, by itself
    PanelRun finish();  // waits for the end
    PanelRun stop(int signal_number = SIGTERM);
};

// One connection to a control socket.
struct ControlConnection {
    int fd = -1;
    std::string pending;  // read past the last line taken

    ControlConnection() = default;
    explicit ControlConnection(const std::string& path);  // fd < 0 when the connect failed
    ControlConnection(const ControlConnection&) = delete;
    ControlConnection(ControlConnection&& other) noexcept;
    ControlConnection& operator=(ControlConnection&& other) noexcept;
    ~ControlConnection();

    bool send_text(const std::string& text) const;
    // The next line, without its newline; empty at the end of the connection or the deadline.
    std::string line(std::chrono::milliseconds limit = live_deadline);
    // The next line that is a reply (events are passed over), as JSON; null when none came.
    nlohmann::json reply(std::chrono::milliseconds limit = live_deadline);
    // {"command": words} sent, its reply read.
    nlohmann::json ask(const nlohmann::json& words);
    bool closed_by_peer(std::chrono::milliseconds limit = live_deadline);
};

// Waits until the socket at `path` answers a status, and gives that status's data.
nlohmann::json wait_for_status(const std::string& path);

// `panelshow OPTIONS... --send ARGS...`: its status and what it printed.
struct SendRun {
    int status = -1;
    std::string out;
    std::string err;
};
SendRun run_send(const std::vector<std::string>& args,
                 const std::vector<std::string>& options = {});
