#include "live/control_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using nlohmann::json;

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
    return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

bool address_of(const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Writes what can be written now; a peer gone is dead.
void flush(ControlClient& client)
{
    while (!client.out.empty() && !client.dead) {
        const ssize_t wrote = send(client.fd, client.out.data(), client.out.size(),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote > 0) {
            client.out.erase(0, static_cast<std::size_t>(wrote));
        } else if (wrote < 0 && errno == EINTR) {
            continue;
        } else {
            client.dead = wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
            break;
        }
    }
    if (client.closing && client.out.empty() && !client.dead) {
        // What the peer still sends is dropped here, so that the close does not reset the
        // connection before the peer has read the last reply.
        shutdown(client.fd, SHUT_WR);
        char rest[read_chunk];
        for (int i = 0; i < 16 && read(client.fd, rest, sizeof rest) > 0; ++i) {
        }
        client.dead = true;
    }
    if (client.out.size() > most_queued) {
        client.dead = true;
    }
}

void queue(ControlClient& client, const json& message)
{
    client.out += as_line(message);
}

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

void take_request(ControlClient& client, const std::string& line, const CarryOut& carry_out)
{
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
    while (!client.closing && taken < most_read_a_turn) {
        const ssize_t got = read(client.fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0) {
            client.closing = true;  // done sending: what it asked is still answered
            return;
        }
        if (got < 0) {
            client.dead = errno != EAGAIN && errno != EWOULDBLOCK;
            return;
        }
        taken += static_cast<std::size_t>(got);
        client.in.append(chunk, static_cast<std::size_t>(got));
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
        if (client.in.size() > longest_request) {
            answer(client, nullptr, "line too long");
            client.closing = true;
        }
    }
}

void accept_connections(ControlSocket& control)
{
    for (;;) {
        const int fd = accept4(control.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;  // EAGAIN: all taken; EMFILE and the like: the next wake-up tries again
        }
        if (control.clients.size() >= most_connections) {
            send(fd, too_many_connections, sizeof too_many_connections - 1,
                 MSG_NOSIGNAL | MSG_DONTWAIT);
            close(fd);
            continue;
        }
        control.clients.push_back(std::make_unique<ControlClient>(fd));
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
    if (lstat(path.c_str(), &status) == 0 && status.st_dev == device && status.st_ino == inode) {
        unlink(path.c_str());
    }
}

bool open_control_socket(ControlSocket& control, const std::string& path)
{
    sockaddr_un address;
    if (!address_of(path, address)) {
        std::fprintf(stderr, "panelshow: %s: too long for a socket's path\n", path.c_str());
        return false;
    }
    struct stat status;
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
        const int error = errno;
        if (probe >= 0) {
            close(probe);
        }
        if (connected == 0 || error == EAGAIN) {
            std::fprintf(stderr, "panelshow: %s: already in use\n", path.c_str());
            return false;
        }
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
        control.listener = -1;
        return false;
    }
    control.path = path;
    control.device = status.st_dev;
    control.inode = status.st_ino;
    return true;
}

void add_control_fds(ControlSocket& control, std::vector<pollfd>& fds)
{
    std::erase_if(control.clients, [](const auto& client) { return client->dead; });
    control.first_poll = fds.size();
    if (control.listener < 0) {
        return;
    }
    fds.push_back({control.listener, POLLIN, 0});
    for (const auto& client : control.clients) {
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
        if ((ready & (POLLIN | POLLHUP | POLLERR)) != 0 && !client.closing) {
            read_requests(client, carry_out);
        }
        if ((ready & (POLLHUP | POLLERR)) != 0 && (ready & POLLIN) == 0) {
            client.dead = true;
        }
        flush(client);
    }
    if ((fds[control.first_poll].revents & POLLIN) != 0) {
        accept_connections(control);
    }
}

void tell_control_event(ControlSocket& control, const ShowEvent& event)
{
    const std::string line = as_line(event_message(event));
    for (const auto& client : control.clients) {
        if (client->subscribed && !client->dead) {
            client->out += line;
            flush(*client);
        }
    }
}

int send_control_command(const std::string& path, const std::vector<std::string>& words)
{
    sockaddr_un address;
    if (!address_of(path, address)) {
        std::fprintf(stderr, "panelshow: %s: too long for a socket's path\n", path.c_str());
        return 1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "panelshow: %s: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0) {
            close(fd);
        }
        return 1;
    }
    const bool subscribing = !words.empty() && words[0] == "subscribe";
    const std::string request = as_line({{"command", words}, {"request_id", 1}});
    bool replied = false;
    int status = 1;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        std::string in;
        char chunk[4096];
        for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR);) {
            in.append(chunk, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
            for (std::size_t end; (end = in.find('\n')) != std::string::npos;) {
                const json message = json::parse(in.substr(0, end), nullptr, false);
                in.erase(0, end + 1);
                if (!message.is_object()) {
                    continue;
                }
                if (message.contains("event")) {
                    // subscribe: the events follow the reply, one a line, until the show ends
                    std::printf("%s", as_line(message).c_str());
                    std::fflush(stdout);
                    continue;
                }
                if (replied) {
                    continue;
                }
                replied = true;
                const std::string error = message.value("error", std::string("no reply"));
                if (error != "success") {
                    std::fprintf(stderr, "panelshow: %s\n", error.c_str());
                    close(fd);
                    return 1;
                }
                if (message.contains("data") && !message["data"].is_null()) {
                    std::printf("%s", as_line(message["data"]).c_str());
                }
                std::fflush(stdout);
                status = 0;
                if (!subscribing) {
                    close(fd);
                    return status;
                }
            }
        }
    }
    if (!replied) {
        std::fprintf(stderr, "panelshow: %s: no reply\n", path.c_str());
    }
    close(fd);
    return status;
}
