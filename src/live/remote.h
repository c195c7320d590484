#pragma once
// The ways in from outside that the live loops poll: the control socket and MQTT, behind one
// narrow interface. The loop adds their descriptors to its ppoll, hands what is ready to
// serve_remote with the one function that carries out commands, and tells the status after
// each turn; the events and MQTT's state come from the change in the status.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <poll.h>

#include "live/commands.h"
#include "live/control_socket.h"
#include "live/mqtt.h"
#include "live/live_settings.h"

struct Remote {
    ControlSocket socket;
    std::unique_ptr<Mqtt> mqtt;
    ShowStatus told;  // the status as last told
    bool told_once = false;
    std::vector<pollfd> fds;  // the loop's own first, then ours
};

// Opens what the command line asks for (--control, --mqtt): 0, or the status to end with, said
// why.
int open_remote(Remote& remote, const LiveSettings& command);

// The loop's descriptors followed by the remote's, for ppoll; `own` come first, in order.
std::vector<pollfd>& remote_fds(Remote& remote, std::initializer_list<pollfd> own);

// What ppoll found ready among the remote's descriptors: requests carried out and answered. A
// quit from outside is said on standard error, with where it came from.
void serve_remote(Remote& remote, const CarryOut& carry_out);

// What a live loop does while a frame is under way (LiveDisplay::meanwhile): what has come in
// since is carried out and answered at once, without waiting for the frame. Empty when nothing
// outside can ask (neither --control nor --mqtt).
std::function<void()> serve_while_sending(Remote& remote, CarryOut carry_out);

// The status after a turn: events to subscribers, state to MQTT.
void tell_status(Remote& remote, const ShowStatus& status);

// How long the loop may sleep as far as the remote goes.
std::chrono::milliseconds remote_wait(const Remote& remote);
