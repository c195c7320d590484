/*
 * Joins the control socket and MQTT into one set of descriptors and one stream of status for a
 * live loop. After open_remote, a turn builds remote.fds, the loop polls that same vector, and
 * serve_remote reads the results from it, so it must not be rebuilt between the poll and the
 * serving. Commands from either way in go to the one carry_out, and tell_status compares each
 * status with the last one told.
 */
#include "live/remote.h"

#include <algorithm>

#include "live/said.h"

namespace {

// The show's end asked from outside is said, so that a show that ends with status 0 by itself
// tells why.
CarryOut telling_quit(const CarryOut& carry_out, const char* from)
{
    // Holds carry_out by reference, so the wrapper may be called only while the caller's function
    // lives. A refused quit is not said.
    return [&carry_out, from](const Command& command) {
        Reply reply = carry_out(command);
        if (command.name == CommandName::quit && reply.error == "success") {
            say_problem("quit by a command %s", from);
        }
        return reply;
    };
}

}  // namespace

int open_remote(Remote& remote, const LiveSettings& command)
{
    const RemoteSettings& settings = command.remote;
    if (!settings.control.empty() && !open_control_socket(remote.socket, settings.control)) {
        return 1;
    }
    if (!settings.mqtt.empty()) {
        remote.mqtt = std::make_unique<Mqtt>();
        const MqttSettings mqtt = {settings.mqtt, settings.mqtt_password_file,
                                   settings.mqtt_name,
                                   command.slideshow || !command.dashboard.empty(),
                                   command.picture.caption.date_fallback};
        return start_mqtt(*remote.mqtt, mqtt);
    }
    return 0;
}

std::vector<pollfd>& remote_fds(Remote& remote, std::initializer_list<pollfd> own)
{
    // Starts afresh at each call, which overwrites what an earlier returned reference shows.
    remote.fds.assign(own);
    add_control_fds(remote.socket, remote.fds);
    if (remote.mqtt) {
        add_mqtt_fds(*remote.mqtt, remote.fds);
    }
    return remote.fds;
}

void serve_remote(Remote& remote, const CarryOut& carry_out)
{
    serve_control_socket(remote.socket, remote.fds,
                         telling_quit(carry_out, "on the control socket"));
    if (remote.mqtt) {
        serve_mqtt(*remote.mqtt, remote.fds, telling_quit(carry_out, "over MQTT"));
    }
}

std::function<void()> serve_while_sending(Remote& remote, CarryOut carry_out)
{
    // Looked at once, here, so open_remote must have run before.
    if (remote.socket.listener < 0 && remote.mqtt == nullptr) {
        return {};
    }
    return [&remote, carry_out = std::move(carry_out)] {
        // The loop builds its own set again before it waits: these are only the remote's.
        std::vector<pollfd>& fds = remote_fds(remote, {});
        // A timeout of 0 returns at once, so the frame under way is not held up when nothing has
        // come in.
        if (!fds.empty() && poll(fds.data(), fds.size(), 0) > 0) {
            serve_remote(remote, carry_out);
        }
    };
}

void tell_status(Remote& remote, const ShowStatus& status)
{
    // The first status has nothing to be compared with: it gives no events, but goes to MQTT.
    if (remote.told_once) {
        for (const ShowEvent& event : events_between(remote.told, status)) {
            tell_control_event(remote.socket, event);
        }
    }
    if (remote.mqtt) {
        publish_mqtt_status(*remote.mqtt, status);
    }
    remote.told = status;
    remote.told_once = true;
}

std::chrono::milliseconds remote_wait(const Remote& remote)
{
    const std::chrono::milliseconds socket = control_wait(remote.socket);
    // The nearer deadline wins: 500 ms for the socket and 200 ms for MQTT give 200 ms.
    return remote.mqtt ? std::min(socket, mqtt_wait(*remote.mqtt)) : socket;
}
