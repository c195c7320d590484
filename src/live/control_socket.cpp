/*
 * Serves commands on a Unix stream socket, one JSON object a line, inside the caller's poll loop,
 * and holds the sending side that a second process uses. In each turn add_control_fds drops
 * finished connections and lists the rest, the caller polls, and serve_control_socket reads
 * requests, hands commands to the caller's carry_out, sends replies and accepts newcomers. Replies
 * and events collect in a connection's `out`, which flush empties as far as the peer takes it. A
 * connection in trouble is marked `dead` and removed later, as its place in the list must match
 * its place among the polled descriptors until the turn is served.
 */
#include "live/control_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "descriptor.h"
#include "escaped.h"
#include "live/resume.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The client owns its descriptor: erasing it from the list is what closes the connection.
ControlClient::~ControlClient()
{
    close(fd);
}


namespace {

constexpr std::size_t read_chunk = 16 * 1024;
constexpr std::size_t most_read_a_turn = 256 * 1024;  // one busy client does not hold the loop
constexpr char too_many_connections[] = "{\"error\": \"too many connections\"}\n";

// Invalid UTF-8 in a file name is sent replaced, not refused.
std::string as_line(const json& message)
{
    // Compact output escapes any newline inside a string, so the one added here is the line's only
    // one and can serve as the message's end.
    return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

static_assert(sizeof sockaddr_un::sun_path == 108, "socket_path_expected names the length");

sockaddr_un address_of(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The count includes the terminating NUL. A path longer than the field is cut to fit, so it
    // should have passed socket_path_fits first.
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path));
    return address;
}

// `value` as dump() writes it on one line, without recursion: a reply nested however deep does
// not run out of stack.
std::string flat_dump(const json& value)
{
    constexpr auto replace = json::error_handler_t::replace;
    // One container still being written: `at` is the next child to write. The stack of these
    // replaces the calls a recursive writer would make.
    struct Level {
        const json* container;
        json::const_iterator at;
    };
    std::vector<Level> levels;
    std::string text;
    const json* next = &value;
    for (;;) {
        // Each pass first writes the value in `next`, opening a level if it has children, then
        // moves the innermost level one step on. For {"a":[1,2]} the pieces come out as {, "a":,
        // [, 1, a comma, 2, ] and }.
        if (next != nullptr) {
            if (next->is_structured() && !next->empty()) {
                text += next->is_object() ? '{' : '[';
                levels.push_back({next, next->cbegin()});
            } else {
                text += next->dump(-1, ' ', false, replace);  // a scalar, [] or {}
            }
            next = nullptr;
        }
        if (levels.empty()) {
            return text;
        }
        Level& level = levels.back();
        if (level.at == level.container->cend()) {
            text += level.container->is_object() ? '}' : ']';
            levels.pop_back();
            continue;
        }
        if (level.at != level.container->cbegin()) {
            text += ',';
        }
        if (level.container->is_object()) {
            // The key is made a json string of its own so that it is quoted, escaped and cleaned
            // of bad UTF-8 just as values are.
            text += json(level.at.key()).dump(-1, ' ', false, replace) + ':';
        }
        next = &*level.at;
        // Moved on before the child is written: opening the child may grow `levels` and leave the
        // reference `level` dangling.
        ++level.at;
    }
}

// Writes what can be written now; a peer gone is dead.
void flush(ControlClient& client)
{
    while (!client.out.empty() && !client.dead) {
        // Neither flag may go: without MSG_NOSIGNAL a peer that has left would raise SIGPIPE, and
        // without MSG_DONTWAIT the call's not blocking would rest on the descriptor's own mode.
        const ssize_t wrote = send(client.fd, client.out.data(), client.out.size(),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote > 0) {
            client.out.erase(0, static_cast<std::size_t>(wrote));
        } else if (wrote < 0 && errno == EINTR) {
            continue;
        } else {
            // A full socket buffer is no failure. The rest stays in `out`, and add_control_fds
            // asks for POLLOUT until it is gone.
            client.dead = wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
            break;
        }
    }
    if (client.closing && client.out.empty() && !client.dead) {
        // What the peer still sends is dropped here, so that the close does not reset the
        // connection before the peer has read the last reply.
        shutdown(client.fd, SHUT_WR);
        // The descriptor does not block, so the loop ends when nothing is waiting; 16 reads of 16
        // KiB bound it at 256 KiB against a peer that keeps sending.
        char rest[read_chunk];
        for (int i = 0; i < 16 && read(client.fd, rest, sizeof rest) > 0; ++i) {
        }
        client.dead = true;
    }
    // Tested after the sending, so that what counts is what the peer has failed to take, not the
    // size of one reply that went out.
    if (client.out.size() > most_queued) {
        client.dead = true;
    }
}

// Appends only; nothing is sent until the connection is flushed.
void queue(ControlClient& client, const json& message)
{
    client.out += as_line(message);
}

// A null `request_id` leaves the key out, for requests whose id could not be read. `data` goes
// with success alone, and is then present even when null.
void answer(ControlClient& client, const json* request_id, const std::string& error,
            const json& data = nullptr)
{
    json reply = json::object();
    if (request_id != nullptr) {
        reply["request_id"] = *request_id;
    }
    reply["error"] = error;
    if (error == "success") {
        reply["data"] = data;
    }
    queue(client, reply);
}

// Each way through gives exactly one answer, so a client can match replies to its lines by order
// even without ids.
void take_request(ControlClient& client, const std::string& line, const CarryOut& carry_out)
{
    // Told not to throw, the parser returns a discarded value for bad text.
    const json request = json::parse(line, nullptr, false);
    if (request.is_discarded()) {
        answer(client, nullptr, "malformed JSON");
        return;
    }
    // A request_id is echoed as it came: a number or a string, nothing nested to write back.
    const json* request_id = nullptr;
    if (request.is_object() && request.contains("request_id")) {
        request_id = &request["request_id"];
        if (!request_id->is_number() && !request_id->is_string()) {
            answer(client, nullptr, "invalid request");
            return;
        }
    }
    if (!request.is_object() || !request.contains("command")) {
        answer(client, request_id, "invalid request");
        return;
    }
    std::string error;
    const std::optional<Command> command = parse_command(request["command"], error);
    if (!command) {
        answer(client, request_id, error);
        return;
    }
    // Handled here and not by carry_out, as it changes this connection and not the show. The reply
    // is queued before any later event, so the subscriber reads it first.
    if (command->name == CommandName::subscribe) {
        client.subscribed = true;
        answer(client, request_id, "success");
        return;
    }
    const Reply reply = carry_out(*command);
    answer(client, request_id, reply.error, reply.data);
}

// Reads what came and answers each whole line.
void read_requests(ControlClient& client, const CarryOut& carry_out)
{
    std::size_t taken = 0;
    char chunk[read_chunk];
    // The limit is looked at before each read, so a turn may pass it by just under one chunk.
    // Unread bytes stay in the kernel and make the next poll return at once.
    while (!client.closing && taken < most_read_a_turn) {
        const ssize_t got = read(client.fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0) {
            // Done sending: what it asked is still answered, a last line without its end too.
            client.closing = true;
            // Complete lines were removed as they were answered, so what is left is the unfinished
            // last one. It is taken even though no newline came; a blank one gets no answer.
            std::string last = std::move(client.in);
            if (!last.empty() && last.back() == '\r') {
                last.pop_back();
            }
            if (last.find_first_not_of(" \t") != std::string::npos) {
                take_request(client, last, carry_out);
            }
            return;
        }
        if (got < 0) {
            // Running out of data is the normal end of a turn; any other error ends the
            // connection.
            client.dead = errno != EAGAIN && errno != EWOULDBLOCK;
            return;
        }
        taken += static_cast<std::size_t>(got);
        // Any bytes renew the idle time, even part of a line; replies sent do not.
        client.heard = Clock::now();
        client.in.append(chunk, static_cast<std::size_t>(got));
        // `start` steps over each answered line and the buffer is cut once after the loop. From
        // "a\nb\nc" the lines a and b are taken, `start` ends at 4, and "c" waits for more.
        std::size_t start = 0;
        for (std::size_t end; (end = client.in.find('\n', start)) != std::string::npos;
             start = end + 1) {
            std::string line = client.in.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.size() > longest_request) {
                answer(client, nullptr, "line too long");
                client.closing = true;
                return;
            }
            if (line.find_first_not_of(" \t") != std::string::npos) {
                take_request(client, line, carry_out);
            }
            if (client.out.size() > most_queued) {
                return;  // a client asking and never reading: dropped by flush
            }
        }
        client.in.erase(0, start);
        // What remains is a line without its end. It is refused as soon as it is too long, so a
        // peer that sends no newline cannot make the buffer grow without limit.
        if (client.in.size() > longest_request) {
            answer(client, nullptr, "line too long");
            client.closing = true;
        }
    }
}

// A connection that waits for nothing: it has not subscribed, and has no request under way nor
// reply to take.
bool idle(const ControlClient& client)
{
    return !client.subscribed && !client.dead && client.in.empty() && client.out.empty();
}

// Closes the connection idle the longest, for a new one; false when none is idle.
bool make_room(ControlSocket& control)
{
    // The order puts idle connections before busy ones, and among equals the one heard longest ago
    // first. If the first is not idle, none is.
    const auto oldest = std::min_element(
        control.clients.begin(), control.clients.end(), [](const auto& a, const auto& b) {
            return idle(*a) != idle(*b) ? idle(*a) : a->heard < b->heard;
        });
    if (oldest == control.clients.end() || !idle(**oldest)) {
        return false;
    }
    // This shifts the list, so it must not happen while serve_control_socket is still pairing
    // clients with polled entries.
    control.clients.erase(oldest);
    return true;
}

void accept_connections(ControlSocket& control)
{
    for (;;) {
        // The flags are given anew because Linux does not pass the listener's on to an accepted
        // socket; read_requests counts on a descriptor that does not block.
        const int fd = accept4(control.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;  // EAGAIN: all taken; EMFILE and the like: the next wake-up tries again
        }
        if (control.clients.size() >= most_connections && !make_room(control)) {
            // Sent as far as it goes, without waiting: the newcomer is closed either way. The
            // length leaves out the literal's NUL.
            send(fd, too_many_connections, sizeof too_many_connections - 1,
                 MSG_NOSIGNAL | MSG_DONTWAIT);
            close(fd);
            continue;
        }
        control.clients.push_back(std::make_unique<ControlClient>(fd));
        // Idle time counts from the accept, so a peer that connects and says nothing is closed as
        // well.
        control.clients.back()->heard = Clock::now();
    }
}

}  // namespace

ControlSocket::~ControlSocket()
{
    for (const auto& client : clients) {
        flush(*client);  // a last reply (to quit) goes out if it can
    }
    clients.clear();
    if (listener < 0) {
        return;
    }
    close(listener);
    struct stat status;
    // The path is removed only while it still names the socket bound by this object; another file
    // put there since has a different device or inode and stays.
    if (lstat(path.c_str(), &status) == 0 && status.st_dev == device && status.st_ino == inode) {
        unlink(path.c_str());
    }
}

bool open_control_socket(ControlSocket& control, const std::string& path)
{
    sockaddr_un address = address_of(path);
#ifdef PANELSHOW_TEST_HOOKS
    // PANELSHOW_TEST_CONTROL_IDLE_MS: a test sees an idle connection closed without a minute's wait.
    if (const char* idle_ms = std::getenv("PANELSHOW_TEST_CONTROL_IDLE_MS")) {
        control.idle_limit = milliseconds(std::atol(idle_ms));
    }
#endif
    make_parent_folders(path);
    struct stat status;
    // lstat does not follow links, so a symbolic link at the path counts as not a socket and is
    // left alone.
    if (lstat(path.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            std::fprintf(stderr, "panelshow: %s exists and is not a socket; it is left alone\n",
                         path.c_str());
            return false;
        }
        // A socket someone listens on is in use; one nobody does is left from a run that died.
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int connected =
            probe < 0 ? -1 : connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Kept before close can overwrite errno.
        const int error = errno;
        if (probe >= 0) {
            close(probe);
        }
        if (connected == 0 || error == EAGAIN) {
            std::fprintf(stderr, "panelshow: %s: already in use\n", path.c_str());
            return false;
        }
        // A refused connection is the one sign that nobody listens, so any other error leaves the
        // file in place. The message names the connect error or, when that was a refusal, the
        // reason the unlink failed.
        if (error != ECONNREFUSED || unlink(path.c_str()) != 0) {
            std::fprintf(stderr, "panelshow: %s: %s\n", path.c_str(),
                         std::strerror(error != ECONNREFUSED ? error : errno));
            return false;
        }
    }
    control.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (control.listener < 0) {
        std::fprintf(stderr, "panelshow: cannot make a socket: %s\n", std::strerror(errno));
        return false;
    }
    // Only the user who runs the show may command it: the mode is right from the start.
    const mode_t mask = umask(0177);
    const int bound = bind(control.listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int error = errno;
    umask(mask);
    if (bound != 0 || listen(control.listener, static_cast<int>(most_connections)) != 0 ||
        lstat(path.c_str(), &status) != 0) {
        std::fprintf(stderr, "panelshow: cannot make the socket %s: %s\n", path.c_str(),
                     std::strerror(bound != 0 ? error : errno));
        close(control.listener);
        // With -1 the destructor and the polling functions treat the socket as not open, and the
        // closed number is not used again.
        control.listener = -1;
        return false;
    }
    control.path = path;
    // The identity the destructor compares before it removes the path.
    control.device = status.st_dev;
    control.inode = status.st_ino;
    return true;
}

bool socket_path_fits(const std::string& path)
{
    // Strictly less leaves room for the terminating NUL: 107 bytes at most. A NUL inside would
    // name another, shorter path.
    return !path.empty() && path.size() < sizeof sockaddr_un::sun_path &&
           path.find('\0') == std::string::npos;
}

void add_control_fds(ControlSocket& control, std::vector<pollfd>& fds)
{
    const Clock::time_point now = Clock::now();
    // Removal is done here, before the descriptors are listed, so that list and poll entries
    // agree. Subscribers are spared the idle limit, since they may rightly say nothing for hours.
    std::erase_if(control.clients, [&](const auto& client) {
        return client->dead || (!client->subscribed && now - client->heard >= control.idle_limit);
    });
    // The listener's place in `fds`, with the clients following in list order. Without a listener
    // it equals the size, which serve_control_socket takes as nothing to do.
    control.first_poll = fds.size();
    if (control.listener < 0) {
        return;
    }
    fds.push_back({control.listener, POLLIN, 0});
    for (const auto& client : control.clients) {
        // A closing connection is not polled for input, as its end of file would wake the loop
        // again and again. POLLOUT is asked for only with something queued, since a socket with
        // free space reports it at once.
        const short events = static_cast<short>((client->closing ? 0 : POLLIN) |
                                                (client->out.empty() ? 0 : POLLOUT));
        fds.push_back({client->fd, events, 0});
    }
}

void serve_control_socket(ControlSocket& control, const std::vector<pollfd>& fds,
                          const CarryOut& carry_out)
{
    if (control.listener < 0 || control.first_poll >= fds.size()) {
        return;
    }
    // Only the connections that were polled: the list is the same as when they were added.
    const std::size_t polled = std::min(control.clients.size(), fds.size() - control.first_poll - 1);
    for (std::size_t i = 0; i < polled; ++i) {
        ControlClient& client = *control.clients[i];
        const short ready = fds[control.first_poll + 1 + i].revents;
        // A hang-up is read too: the peer may have sent requests before it left, and reading finds
        // its end of file.
        if ((ready & (POLLIN | POLLHUP | POLLERR)) != 0 && !client.closing) {
            read_requests(client, carry_out);
        }
        // While POLLIN is set there may be more to read, so the connection is kept for another
        // turn; a hang-up without it has nothing left.
        if ((ready & (POLLHUP | POLLERR)) != 0 && (ready & POLLIN) == 0) {
            client.dead = true;
        }
        flush(client);
    }
    // Accepting comes last: newcomers have no entry in `fds`, and making room for one may erase a
    // client the loop above would still index.
    if ((fds[control.first_poll].revents & POLLIN) != 0) {
        accept_connections(control);
    }
}

milliseconds control_wait(const ControlSocket& control)
{
    // Stays at the maximum when no connection can run out, which tells the caller that this socket
    // sets no limit to its wait.
    milliseconds wait = milliseconds::max();
    const Clock::time_point now = Clock::now();
    for (const auto& client : control.clients) {
        if (!client->subscribed) {
            // Rounded up, so that the loop does not wake a fraction of a millisecond early, find
            // nothing to close and spin: 0.4 ms left gives 1. A time already past gives 0.
            const auto until = std::chrono::ceil<milliseconds>(client->heard + control.idle_limit - now);
            wait = std::min(wait, std::max(until, milliseconds(0)));
        }
    }
    return wait;
}

void tell_control_event(ControlSocket& control, const ShowEvent& event)
{
    const std::string line = as_line(event_message(event));
    for (const auto& client : control.clients) {
        if (client->subscribed && !client->dead) {
            client->out += line;
            // Sent at once instead of at the next turn. flush may mark the client dead but does
            // not remove it, so the loop over the list stays valid.
            flush(*client);
        }
    }
}

// Sends one command and waits for its reply, answering the process's exit code: 0 for success, 1
// for any failure, with the reason on standard error. The data goes to standard output. For
// subscribe it goes on printing events until the connection ends.
int send_control_command(const std::string& path, const std::vector<std::string>& words,
                         milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    const std::string name = printable_name(path);
    const auto no_reply_in_time = [&] {
        std::fprintf(stderr, "panelshow: %s: no reply within %g s\n", name.c_str(),
                     static_cast<double>(timeout.count()) / 1000);
        return 1;
    };
    const auto malformed = [&] {
        std::fprintf(stderr, "panelshow: %s: malformed reply\n", name.c_str());
        return 1;
    };
    const Descriptor connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = connection.fd;
    // A show that is stopped, its backlog full, would hold connect and send for good.
    const timeval limit = {static_cast<time_t>(timeout.count() / 1000),
                           static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    const sockaddr_un address = address_of(path);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Kept before stat can change errno.
        const int error = errno;
        struct stat status;
        // How a send timeout that ran out during connect shows itself.
        if (error == EAGAIN || error == EINPROGRESS) {
            return no_reply_in_time();
        }
        // Linux refuses a connection to an ordinary file just as to a socket nobody listens on;
        // the stat tells the two apart for a clearer message.
        if (error == ECONNREFUSED && stat(path.c_str(), &status) == 0 &&
            !S_ISSOCK(status.st_mode)) {
            std::fprintf(stderr, "panelshow: %s: not a socket\n", name.c_str());
        } else {
            std::fprintf(stderr, "panelshow: %s: %s\n", name.c_str(), std::strerror(error));
        }
        return 1;
    }
    const bool subscribing = !words.empty() && words[0] == "subscribe";
    const std::string request = as_line({{"command", words}, {"request_id", 1}});
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        if (errno == EAGAIN) {
            return no_reply_in_time();
        }
        std::fprintf(stderr, "panelshow: %s: %s\n", name.c_str(), std::strerror(errno));
        return 1;
    }
    std::string in;
    std::size_t scanned = 0;  // `in` holds no line's end before this
    bool replied = false;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        const std::size_t end = in.find('\n', scanned);
        if (end == std::string::npos) {
            // The next search starts where this one ended, so a long reply arriving in many chunks
            // is not scanned from its start each time.
            scanned = in.size();
            if (in.size() > longest_reply) {
                std::fprintf(stderr, "panelshow: %s: reply too long\n", name.c_str());
                return 1;
            }
            // Once the reply came, a subscriber's events come when they come.
            if (!replied) {
                // Worked out anew on each pass, so a reply that trickles in cannot stretch the
                // time allowed.
                const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
                pollfd ready = {fd, POLLIN, 0};
                const int polled =
                    left.count() <= 0
                        ? 0
                        : poll(&ready, 1, static_cast<int>(std::min<long long>(
                                              left.count(), std::numeric_limits<int>::max())));
                if (polled < 0 && errno == EINTR) {
                    continue;
                }
                if (polled == 0) {
                    return no_reply_in_time();
                }
            }
            const ssize_t got = read(fd, chunk.data(), chunk.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // The end of the connection or a read error; whether it counts as failure depends on
            // `replied`, below the loop.
            if (got <= 0) {
                break;
            }
            in.append(chunk.data(), static_cast<std::size_t>(got));
            continue;
        }
        const json message = json::parse(std::string_view(in).substr(0, end), nullptr, false);
        in.erase(0, end + 1);
        // The remaining bytes have moved to the front and may already hold another whole line, so
        // the search starts over.
        scanned = 0;
        if (!message.is_object()) {
            return malformed();
        }
        // Looked at before the reply's checks, as an event carries no "error" and would be taken
        // for a malformed reply.
        if (message.contains("event")) {
            // subscribe: the events follow the reply, one a line, until the show ends
            std::printf("%s\n", flat_dump(message).c_str());
            // Into a pipe, standard output is buffered in blocks; without this a listening program
            // would get events late and in bunches.
            std::fflush(stdout);
            continue;
        }
        if (replied) {
            continue;
        }
        const auto error = message.find("error");
        if (error == message.end() || !error->is_string()) {
            return malformed();
        }
        replied = true;
        if (*error != "success") {
            std::fprintf(stderr, "panelshow: %s\n",
                         printable_name(error->get_ref<const std::string&>()).c_str());
            return 1;
        }
        const auto data = message.find("data");
        // Commands with nothing to tell answer null data, and then nothing is printed.
        if (data != message.end() && !data->is_null()) {
            std::printf("%s\n", flat_dump(*data).c_str());
        }
        std::fflush(stdout);
        if (!subscribing) {
            return 0;
        }
    }
    // After a reply this point is a subscriber's normal end, when the show closes the connection,
    // and gives 0.
    if (!replied) {
        std::fprintf(stderr, "panelshow: %s: no reply\n", name.c_str());
        return 1;
    }
    return 0;
}
