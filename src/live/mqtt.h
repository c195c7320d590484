#pragma once
// --mqtt URL: the show on an MQTT broker, as Home Assistant finds it. Discovery (retained config
// under homeassistant/) makes one device of the frame: buttons next, previous and wake, a switch
// paused, a number interval, sensors picture and count, binary sensors dark and display, and for
// a dashboard a select of its page. The state is retained; availability is "online" while the
// show runs and "offline" when it ends, or, by the last will, when it dies. libmosquitto is driven from the loop's ppoll through its
// socket as its external loop is meant to be (reads and writes when the socket is ready, its
// timers once a second): no thread of ours, and a broker that goes away never holds the show
// up; the broker's name is looked up in the background (live/host_lookup.h) before each try,
// its answer heard in the same ppoll.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>

#include "frame/caption_settings.h"
#include "live/commands.h"
#include "live/control_socket.h"
#include "live/host_lookup.h"

struct MqttSettings {
    std::string url;            // mqtt://[USER@]HOST[:PORT] or mqtts://...
    std::string password_file;  // else PANELSHOW_MQTT_PASSWORD; never the command line
    std::string name;           // the device's name; empty: the host name
    bool slideshow = true;      // --watch has no pictures to step through
    DateFallback date_fallback = DateFallback::none;  // `taken` of an undated picture
};

struct mosquitto;

struct Mqtt {
    using Clock = std::chrono::steady_clock;

    // What keeps the show from its broker, said once each time it changes.
    enum class Trouble { none, unreachable, refused, tls, silent };

    mosquitto* client = nullptr;
    bool client_used = false;  // it has tried to connect: the next try takes a new one
    std::string host;
    int port = 0;
    bool tls = false;
    std::string user;
    std::optional<std::string> password;  // for each try's client; never said
    std::string broker;      // HOST:PORT, for what is said
    std::string name;        // as Home Assistant shows it
    std::string node;        // the name as topics and ids may carry it, one for each name
    bool slideshow = true;
    DateFallback date_fallback = DateFallback::none;
    bool connected = false;
    Trouble told = Trouble::none;
    HostLookup lookup;       // the broker's name, before each try
    bool looking_up = false;
    std::size_t tries = 0;   // a name of several addresses: each try takes the next
    std::string refusal;     // this try's: the broker's answer to the login
    std::string tls_error;   // this try's: the first error libmosquitto logged
    std::chrono::seconds backoff{1};
    Clock::time_point retry_at{};  // when a broker lost is tried again
    // This try's: when the broker's answer to the login is due.
    Clock::time_point answer_by = Clock::time_point::max();
    Clock::time_point connected_at{};  // a connection that lasts starts the backoff afresh
    Clock::time_point misc_at{};   // the keepalive's next look
    std::size_t poll_index = static_cast<std::size_t>(-1);
    std::size_t lookup_index = static_cast<std::size_t>(-1);
    std::vector<std::pair<std::string, std::string>> received;  // topic and payload
    // Refused commands: one line, then a count once a minute, so that a flood of them cannot
    // flood standard error.
    Clock::time_point refusals_quiet_until{};
    std::size_t refusals_unsaid = 0;
    std::map<std::string, std::string> published;  // state topics as last published
    std::string taken_for;  // the picture whose date taken is in `taken`
    std::string taken;
    // Topics whose messages are values to show (a dashboard's), not commands: each message
    // heard on one goes to on_value.
    std::vector<std::string> value_topics;
    std::function<void(const std::string& topic, const std::string& payload)> on_value;
    // A dashboard's pages as its select entity offers them; none for the other modes.
    std::vector<std::string> pages;

    Mqtt() = default;
    Mqtt(const Mqtt&) = delete;
    Mqtt& operator=(const Mqtt&) = delete;
    ~Mqtt();  // "offline", then a clean disconnect
};

// Whether --mqtt's URL reads as mqtt://[USER@]HOST[:PORT] or mqtts://...: checked with the
// other options, before anything is done.
bool mqtt_url_valid(const std::string& url);

// Reads the URL and the password and starts connecting; a broker not there yet is tried again
// in the background. 0, or the status to end with, said why: usage_status for a password file
// that is not one (a FIFO, a folder, a device, over 4 KiB), 1 for other problems.
int start_mqtt(Mqtt& mqtt, const MqttSettings& settings);

void add_mqtt_fds(Mqtt& mqtt, std::vector<pollfd>& fds);

// Reads, writes and keeps the connection alive; commands on the command topics are carried out.
void serve_mqtt(Mqtt& mqtt, const std::vector<pollfd>& fds, const CarryOut& carry_out);

// Publishes what changed of the status.
void publish_mqtt_status(Mqtt& mqtt, const ShowStatus& status);

// Listens on `topics` for values from now on (subscribed at once when connected, and again
// on every connection), besides the command topics.
void listen_for_values(Mqtt& mqtt, std::vector<std::string> topics);

// The pages Home Assistant's select offers from now on (announced again when they change); a
// choice is carried out as `page N`, and the state is the label of the page on show.
void offer_pages(Mqtt& mqtt, std::vector<std::string> labels);

// How long the loop may sleep as far as MQTT goes.
std::chrono::milliseconds mqtt_wait(const Mqtt& mqtt);
