#pragma once
// --control PATH: a Unix stream socket that scripts talk to, one JSON object a line each way, in
// the manner of mpv's JSON IPC. A request {"command": ["next"], "request_id": 7} gets
// {"request_id": 7, "error": "success", "data": ...}; a connection that sent ["subscribe"] also
// gets the show's events. The socket is driven from the loop's ppoll: no thread, no write that
// blocks, and a client that never reads is dropped rather than waited for.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/types.h>

#include "live/commands.h"

inline constexpr std::size_t longest_request = 64 * 1024;  // a line longer is refused
inline constexpr std::size_t most_queued = 1024 * 1024;    // a client this far behind is dropped
inline constexpr std::size_t most_connections = 16;
// A connection that has not subscribed is closed when it has sent nothing for this long, and
// the one idle longest makes room for a new one when all are taken.
inline constexpr std::chrono::milliseconds longest_idle{60'000};
// The most a reply to --send may be.
inline constexpr std::size_t longest_reply = 16 * 1024 * 1024;

// What a socket's path must be: not empty and short enough for sockaddr_un.
inline constexpr char socket_path_expected[] = "a socket's path, at most 107 bytes";
bool socket_path_fits(const std::string& path);

struct ControlClient {
    int fd = -1;
    std::string in;        // what came, up to a line's end
    std::string out;       // replies and events not yet written
    bool subscribed = false;
    bool closing = false;  // nothing more is read; closed once `out` is written
    bool dead = false;     // closed at the next look
    std::chrono::steady_clock::time_point heard;  // when it last sent something

    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;
    explicit ControlClient(int descriptor) : fd(descriptor) {}
    ~ControlClient();
};

struct ControlSocket {
    std::string path;
    int listener = -1;
    dev_t device = 0;  // the socket made at path, to remove only ours
    ino_t inode = 0;
    std::vector<std::unique_ptr<ControlClient>> clients;
    std::size_t first_poll = 0;  // where its descriptors are in the loop's pollfd array
    std::chrono::milliseconds idle_limit = longest_idle;  // shorter in a test (control_socket.cpp)

    ControlSocket() = default;
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;
    ~ControlSocket();  // closes every connection and removes the socket
};

// Makes the socket at `path`, mode 0600. A path that is something else than a socket is left
// alone, and one that someone listens on is in use: said in one line, false.
bool open_control_socket(ControlSocket& control, const std::string& path);

// Adds the listener's and the connections' descriptors to the loop's.
void add_control_fds(ControlSocket& control, std::vector<pollfd>& fds);

// What the loop does with a command: carries it out and answers.
using CarryOut = std::function<Reply(const Command& command)>;

// Takes what is ready among `fds` (as ppoll left them): new connections, requests (each carried
// out and answered in turn), and queued replies that can now be written.
void serve_control_socket(ControlSocket& control, const std::vector<pollfd>& fds,
                          const CarryOut& carry_out);

// How long the loop may sleep before a connection has been idle too long.
std::chrono::milliseconds control_wait(const ControlSocket& control);

// Tells an event to every connection that subscribed.
void tell_control_event(ControlSocket& control, const ShowEvent& event);

// --send PATH COMMAND [ARG...]: one request, the reply's data on standard output (0) or its
// error on standard error (1). No reply within `timeout` (a show stopped, or another program at
// PATH) is said in one line (1); a reply that is no reply of ours is refused, whatever it holds.
int send_control_command(const std::string& path, const std::vector<std::string>& words,
                         std::chrono::milliseconds timeout);
