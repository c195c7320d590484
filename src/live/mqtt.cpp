#include "live/mqtt.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "escaped.h"
#include "live/mosquitto_library.h"
#include "live/said.h"
#include "live/picture_folders.h"
#include "live/durations.h"
#include "live/live_settings.h"

using nlohmann::json;

namespace {

// Every call goes through the library loaded on first use (mosquitto_library.h).
const MosquittoLibrary& mosq()
{
    return mosquitto_library();
}

using Clock = Mqtt::Clock;
constexpr int keepalive_seconds = 60;
// libmosquitto's timers (the keepalive's ping, messages to send again) want a look about once
// a second from an external loop.
constexpr std::chrono::seconds misc_every{1};
constexpr std::chrono::seconds longest_backoff{60};
// A connection that lasts this long was no flap: the next loss is tried again after a second.
constexpr std::chrono::seconds steady_connection{60};
// A broker that takes the connection and says nothing to the login this long is given up on
// (libmosquitto alone would wait one and a half keepalives, and then say "Unknown error").
constexpr std::chrono::seconds login_answer_within{10};
// A command on its topic is a few words: a payload longer is refused unread, as the control
// socket refuses a line longer.
constexpr std::size_t longest_command = longest_request;
constexpr std::chrono::minutes refusals_every{1};
constexpr std::size_t longest_password_file = 4096;
// A node is the name's slug, this long at most, and a hash of the whole name.
constexpr std::size_t longest_slug = 32;
constexpr std::size_t node_hash_length = 8;
constexpr int quality = 1;  // at least once: a button press is not lost in a reconnect
constexpr char password_variable[] = "PANELSHOW_MQTT_PASSWORD";

struct BrokerUrl {
    bool tls = false;
    std::string user;
    std::string host;
    int port = 0;
};

bool parse_port(const std::string& text, int& port)
{
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    port = std::atoi(text.c_str());
    return port > 0 && port < 65536;
}

// mqtt://[USER@]HOST[:PORT], mqtts://...; HOST may be [IPv6].
bool parse_url(const std::string& url, BrokerUrl& broker)
{
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        broker.tls = true;
        rest = url.substr(8);
    } else {
        return false;
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    const std::size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        broker.user = rest.substr(0, at);
        rest.erase(0, at + 1);
    }
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos || (close + 1 < rest.size() && rest[close + 1] != ':')) {
            return false;
        }
        broker.host = rest.substr(1, close - 1);
        port = close + 1 < rest.size() ? rest.substr(close + 2) : "";
        if (close + 1 < rest.size() && port.empty()) {
            return false;
        }
    } else {
        const std::size_t colon = rest.find(':');
        broker.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) {
                return false;
            }
        }
    }
    broker.port = broker.tls ? 8883 : 1883;
    return !broker.host.empty() && (at == std::string::npos || !broker.user.empty()) &&
           broker.host.find_first_of("/@ ") == std::string::npos &&
           (port.empty() || parse_port(port, broker.port));
}

// The password file's first line; the file is read once, at the start. A regular file only,
// opened without blocking (a FIFO named by mistake must not hold the show deaf to signals) and
// read no further than a password's file may be long. False: said why. A device is not even
// opened, as opening one may do something.
bool read_password(const std::string& file, std::string& password)
{
    const std::string shown = printable_name(file);
    struct stat status;
    const int fd = stat(file.c_str(), &status) != 0 ? -1
                   : S_ISREG(status.st_mode)
                       ? open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                       : -2;
    if (fd == -1) {
        say_problem("cannot read the MQTT password from %s: %s", shown.c_str(),
                    std::strerror(errno));
        return false;
    }
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (fd >= 0) {
            close(fd);
        }
        say_problem("--mqtt-password-file %s is not a regular file", shown.c_str());
        return false;
    }
    std::string text(longest_password_file + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (got > longest_password_file) {
        std::fill(text.begin(), text.end(), '\0');
        say_problem("--mqtt-password-file %s is over 4 KiB: not a password's file", shown.c_str());
        return false;
    }
    password.assign(text, 0, std::min(text.find('\n'), got));
    std::fill(text.begin(), text.end(), '\0');
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    return true;
}

// FNV-1a: short, and the same on every machine and in every version.
std::uint32_t name_hash(const std::string& name)
{
    std::uint32_t hash = 2166136261u;
    for (const char c : name) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return hash;
}

// Topics may not carry "+", "#" or "/" in a name, and Home Assistant's ids take letters,
// digits, "_" and "-": the node is a readable slug of the name and a hash of the name as it is,
// so that names that make the same slug ("a b" and "a+b", or two names in Chinese) are two
// devices.
std::string node_of(const std::string& name)
{
    std::string node;
    for (const char c : name) {
        if (node.size() == longest_slug) {
            break;
        }
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            node.push_back(c);
        } else if (c >= 'A' && c <= 'Z') {
            node.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (!node.empty() && node.back() != '_') {
            node.push_back('_');
        }
    }
    if (!node.empty() && node.back() != '_') {
        node.push_back('_');
    }
    char hash[node_hash_length + 1];
    std::snprintf(hash, sizeof hash, "%08x", static_cast<unsigned>(name_hash(name)));
    return (node.empty() ? std::string("frame_") : node) + hash;
}

std::string base(const Mqtt& mqtt)
{
    return "panelshow/" + mqtt.node;
}

void publish(Mqtt& mqtt, const std::string& topic, const std::string& payload)
{
    mosq().mosquitto_publish(mqtt.client, nullptr, topic.c_str(),
                             static_cast<int>(payload.size()), payload.data(), quality, true);
}

// One entity's retained config: Home Assistant makes the device and the entity from it.
void announce(Mqtt& mqtt, const char* component, const char* object, const char* title,
              json config)
{
    const std::string id = "panelshow_" + mqtt.node;
    config["name"] = title;
    config["unique_id"] = id + "_" + object;
    // The entity's id as Home Assistant proposes it, readable without the hash: a second frame
    // of the same slug gets "_2" from Home Assistant.
    const std::string slug = mqtt.node.substr(0, mqtt.node.size() - node_hash_length - 1);
    config["object_id"] = "panelshow_" + slug + "_" + object;
    config["availability_topic"] = base(mqtt) + "/availability";
    config["device"] = {{"identifiers", json::array({id})},
                        {"name", mqtt.name},
                        {"manufacturer", "panelshow"},
                        {"model", "240x320 USB panel"},
                        {"sw_version", PANELSHOW_VERSION}};
    // The project has no public home to name as support_url.
    config["origin"] = {{"name", "panelshow"}, {"sw_version", PANELSHOW_VERSION}};
    publish(mqtt, std::string("homeassistant/") + component + "/" + mqtt.node + "/" + object +
                      "/config",
            config.dump(-1, ' ', false, json::error_handler_t::replace));
}

// A dashboard's page as a select: its options are the pages' labels.
void announce_pages(Mqtt& mqtt)
{
    if (mqtt.pages.empty()) {
        return;
    }
    const std::string b = base(mqtt);
    announce(mqtt, "select", "page", "Page",
             {{"state_topic", b + "/page"}, {"command_topic", b + "/page/set"},
              {"options", mqtt.pages}, {"icon", "mdi:book-open-page-variant"}});
}

void announce_all(Mqtt& mqtt)
{
    const std::string b = base(mqtt);
    announce(mqtt, "sensor", "picture", "Picture",
             {{"state_topic", b + "/picture"},
              {"json_attributes_topic", b + "/picture/attributes"},
              {"icon", "mdi:image"}});
    announce(mqtt, "binary_sensor", "display", "Display attached",
             {{"state_topic", b + "/display"}, {"device_class", "connectivity"},
              {"entity_category", "diagnostic"}});
    if (!mqtt.slideshow) {
        return;
    }
    announce(mqtt, "button", "next", "Next", {{"command_topic", b + "/next/set"}});
    announce(mqtt, "button", "previous", "Previous", {{"command_topic", b + "/previous/set"}});
    announce(mqtt, "button", "wake", "Wake",
             {{"command_topic", b + "/wake/set"}, {"icon", "mdi:weather-sunny"}});
    announce(mqtt, "switch", "paused", "Paused",
             {{"state_topic", b + "/paused"}, {"command_topic", b + "/paused/set"},
              {"icon", "mdi:pause"}});
    announce(mqtt, "number", "interval", "Interval",
             {{"state_topic", b + "/interval"}, {"command_topic", b + "/interval/set"},
              {"min", 0.001}, {"max", longest_interval_ms / 1000}, {"step", 0.001},
              {"mode", "box"},
              {"unit_of_measurement", "s"}});
    announce(mqtt, "sensor", "count", "Pictures", {{"state_topic", b + "/count"}});
    announce(mqtt, "binary_sensor", "dark", "Dark", {{"state_topic", b + "/dark"}});
    announce_pages(mqtt);
}

// The reason alone from libmosquitto's and OpenSSL's lines: "Connection Refused: not
// authorised.", "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed".
std::string reason_of(const std::string& line)
{
    std::string reason = line.substr(line.rfind(':') + 1);
    reason.erase(0, std::min(reason.find_first_not_of(' '), reason.size()));
    if (!reason.empty() && reason.back() == '.') {
        reason.pop_back();
    }
    return reason.empty() ? line : reason;
}

// A refused command's line, or only counted when one was said less than a minute ago.
void say_refused(Mqtt& mqtt, const std::string& topic, const std::string& why)
{
    const Clock::time_point now = Clock::now();
    if (now < mqtt.refusals_quiet_until) {
        ++mqtt.refusals_unsaid;
        return;
    }
    say_problem("MQTT %s: %s", printable_name(topic).c_str(), why.c_str());
    mqtt.refusals_quiet_until = now + refusals_every;
}

void say_unsaid_refusals(Mqtt& mqtt)
{
    if (mqtt.refusals_unsaid > 0) {
        say_problem("MQTT: %zu more commands refused in the last minute", mqtt.refusals_unsaid);
        mqtt.refusals_unsaid = 0;
        mqtt.refusals_quiet_until = Clock::now() + refusals_every;
    }
}

// Each kind of trouble is said once, however many tries it lasts.
void tell(Mqtt& mqtt, Mqtt::Trouble trouble, const std::string& line)
{
    if (mqtt.told != trouble) {
        say_problem("%s", line.c_str());
        mqtt.told = trouble;
    }
}

void on_connect(mosquitto*, void* data, int result)
{
    Mqtt& mqtt = *static_cast<Mqtt*>(data);
    if (result != 0) {
        mqtt.answer_by = Clock::time_point::max();
        mqtt.refusal = reason_of(mosq().mosquitto_connack_string(result));
        tell(mqtt, Mqtt::Trouble::refused,
             "the MQTT broker " + mqtt.broker + " refused the connection (" + mqtt.refusal +
                 "); trying again");
        return;  // the broker closes the connection; the next try is scheduled then
    }
    if (mqtt.told != Mqtt::Trouble::none) {
        say_problem("the MQTT broker %s is back", mqtt.broker.c_str());
        mqtt.told = Mqtt::Trouble::none;
    }
    mqtt.connected = true;
    mqtt.connected_at = Clock::now();
    mqtt.answer_by = Clock::time_point::max();
    const std::string b = base(mqtt);
    mosq().mosquitto_subscribe(mqtt.client, nullptr, (b + "/+/set").c_str(), quality);
    mosq().mosquitto_subscribe(mqtt.client, nullptr, (b + "/command").c_str(), quality);
    for (const std::string& topic : mqtt.value_topics) {
        mosq().mosquitto_subscribe(mqtt.client, nullptr, topic.c_str(), quality);
    }
    announce_all(mqtt);
    publish(mqtt, b + "/availability", "online");
    mqtt.published.clear();  // the state is published again at the next look
}

// The next try, after the backoff; `why` said unless it is empty (said already). A broker that
// takes the connection and drops it at once keeps the backoff growing.
void schedule_retry(Mqtt& mqtt, const std::string& why)
{
    if (mqtt.connected && Clock::now() - mqtt.connected_at >= steady_connection) {
        mqtt.backoff = std::chrono::seconds(1);
    }
    mqtt.connected = false;
    mqtt.looking_up = false;
    mqtt.answer_by = Clock::time_point::max();
    if (mqtt.tls && !mqtt.tls_error.empty()) {
        tell(mqtt, Mqtt::Trouble::tls,
             "TLS with the MQTT broker " + mqtt.broker + " failed (" + mqtt.tls_error +
                 "); trying again");
    } else if (mqtt.refusal.empty() && !why.empty()) {  // a refusal is said as it comes
        tell(mqtt, Mqtt::Trouble::unreachable,
             "no MQTT broker at " + mqtt.broker + " (" + why + "); trying again");
    }
    mqtt.refusal.clear();
    mqtt.tls_error.clear();
    ++mqtt.tries;
    mqtt.retry_at = Clock::now() + mqtt.backoff;
    mqtt.backoff = std::min(mqtt.backoff * 2, longest_backoff);
}

// A network closed to the show is said with where to look: a service unit that sandboxes the
// show (PrivateNetwork=yes leaves no route, IPAddressDeny= refuses the connect,
// RestrictAddressFamilies= the socket) gives these.
// libmosquitto 2.0.11 words some of its codes "Unknown error.".
std::string error_text(int result)
{
    if (result == MOSQ_ERR_KEEPALIVE) {
        return "no answer from the broker within the keepalive";
    }
    if (result == MOSQ_ERR_MALFORMED_PACKET) {
        return "a malformed packet from the broker";
    }
    if (result != MOSQ_ERR_ERRNO) {
        return mosq().mosquitto_strerror(result);
    }
    const int error = errno;
    std::string text = std::strerror(error);
    if (error == ENETUNREACH || error == EAFNOSUPPORT || error == EPERM || error == EACCES) {
        text += "; a service unit's sandbox (PrivateNetwork=, IPAddressDeny=, "
                "RestrictAddressFamilies=) may keep the network from the show";
    }
    return text;
}

void connect_to(Mqtt& mqtt, LookupState found, const std::vector<std::string>& addresses,
                const std::string& error)
{
    mqtt.looking_up = false;
    if (found == LookupState::failed) {
        schedule_retry(mqtt, "cannot find " + mqtt.host + ": " + error);
        return;
    }
    // libmosquitto sends the host it is given as TLS's server name and checks the certificate
    // against it: over TLS it gets the name, which it looks up again itself (from the cache,
    // mostly, now that the name has answered); else the address, and it looks nothing up.
    const std::string& target =
        mqtt.tls ? mqtt.host : addresses[mqtt.tries % addresses.size()];
    mqtt.client_used = true;
    const int started =
        mosq().mosquitto_connect_async(mqtt.client, target.c_str(), mqtt.port, keepalive_seconds);
    if (started != MOSQ_ERR_SUCCESS) {
        schedule_retry(mqtt, error_text(started));
        return;
    }
    mqtt.answer_by = Clock::now() + login_answer_within;
}

bool new_client(Mqtt& mqtt, std::string& error);

void begin_try(Mqtt& mqtt)
{
    std::string error;
    if (mqtt.client_used && !new_client(mqtt, error)) {
        schedule_retry(mqtt, error);
        return;
    }
    std::vector<std::string> addresses;
    const LookupState found = start_lookup(mqtt.lookup, mqtt.host, addresses, error);
    mqtt.looking_up = found == LookupState::pending;
    if (!mqtt.looking_up) {
        connect_to(mqtt, found, addresses, error);
    }
}

void on_disconnect(mosquitto*, void* data, int result)
{
    Mqtt& mqtt = *static_cast<Mqtt*>(data);
    if (result != 0) {
        schedule_retry(mqtt, error_text(result));
    }
}

void on_log(mosquitto*, void* data, int level, const char* line)
{
    Mqtt& mqtt = *static_cast<Mqtt*>(data);
    if (level == MOSQ_LOG_ERR && !mqtt.connected && mqtt.tls_error.empty()) {
        mqtt.tls_error = reason_of(line);
    }
}

// A retained command is one published once for every start to come (a retained "quit" would
// end each), never meant now; a payload too long to be a command is not looked at. A value's
// topic (a dashboard's) is another matter: its retained message is its state.
void on_message(mosquitto*, void* data, const mosquitto_message* message)
{
    Mqtt& mqtt = *static_cast<Mqtt*>(data);
    const bool command = std::string_view(message->topic).rfind(base(mqtt) + "/", 0) == 0;
    if (command && message->retain) {
        say_refused(mqtt, message->topic, "a retained command is not carried out (publish it "
                                          "without retain)");
        return;
    }
    if (command && (message->payloadlen < 0 ||
                    static_cast<std::size_t>(message->payloadlen) > longest_command)) {
        say_refused(mqtt, message->topic, "over 64 KiB: refused unread");
        return;
    }
    const auto* bytes = static_cast<const char*>(message->payload);
    mqtt.received.emplace_back(message->topic,
                               std::string(bytes, bytes + std::max(message->payloadlen, 0)));
}

// The client for the next try, in place of the last one (kept if this one cannot be made): each
// try starts afresh, as libmosquitto 2.0.11 keeps a client's TLS context for its next connect
// and then refuses it when the trust store is OpenSSL's default ("MOSQ_OPT_SSL_CTX_WITH_DEFAULTS
// used without specifying cafile, capath or psk").
bool new_client(Mqtt& mqtt, std::string& error)
{
    mosquitto* client = mosq().mosquitto_new(("panelshow-" + mqtt.node).c_str(), true, &mqtt);
    if (client == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    const std::string will_topic = base(mqtt) + "/availability";
    mosq().mosquitto_will_set(client, will_topic.c_str(), 7, "offline", quality, true);
    if (!mqtt.user.empty()) {
        mosq().mosquitto_username_pw_set(client, mqtt.user.c_str(),
                                         mqtt.password ? mqtt.password->c_str() : nullptr);
    }
    if (mqtt.tls) {
        // OpenSSL's default verify paths: the system's CA certificates, or SSL_CERT_FILE and
        // SSL_CERT_DIR where they are set. The host name is checked as well.
        const int set = mosq().mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (set != MOSQ_ERR_SUCCESS) {
            error = std::string("cannot use TLS: ") + mosq().mosquitto_strerror(set);
            mosq().mosquitto_destroy(client);
            return false;
        }
    }
    mosq().mosquitto_connect_callback_set(client, on_connect);
    mosq().mosquitto_disconnect_callback_set(client, on_disconnect);
    mosq().mosquitto_message_callback_set(client, on_message);
    mosq().mosquitto_log_callback_set(client, on_log);
    if (mqtt.client != nullptr) {
        mosq().mosquitto_destroy(mqtt.client);
    }
    mqtt.client = client;
    mqtt.client_used = false;
    return true;
}

// The select's choice as `page N`: a label offered, else the payload as it is (a number).
json page_words(const Mqtt& mqtt, const std::string& payload)
{
    const auto label = std::find(mqtt.pages.begin(), mqtt.pages.end(), payload);
    if (label == mqtt.pages.end()) {
        return json::array({"page", payload});
    }
    return json::array({"page", label - mqtt.pages.begin() + 1});
}

// The label of the page on show, when it changed.
void publish_page(Mqtt& mqtt, const ShowStatus& status)
{
    if (status.index < 0 || static_cast<std::size_t>(status.index) >= mqtt.pages.size()) {
        return;
    }
    const std::string topic = base(mqtt) + "/page";
    const std::string& label = mqtt.pages[static_cast<std::size_t>(status.index)];
    const auto last = mqtt.published.find(topic);
    if (last == mqtt.published.end() || last->second != label) {
        mqtt.published[topic] = label;
        publish(mqtt, topic, label);
    }
}

// A message on a command topic as the words of a command.
json words_of(const Mqtt& mqtt, const std::string& topic, const std::string& payload)
{
    const std::string b = base(mqtt) + "/";
    if (topic.rfind(b, 0) != 0) {
        return nullptr;
    }
    const std::string what = topic.substr(b.size());
    if (what == "command") {
        return command_words(payload);
    }
    if (what == "next/set" || what == "previous/set" || what == "wake/set") {
        return json::array({what.substr(0, what.find('/'))});
    }
    if (what == "paused/set") {
        return json::array({payload == "ON" ? "pause" : payload == "OFF" ? "resume" : ""});
    }
    if (what == "interval/set") {
        return json::array({"set-interval", payload});
    }
    if (what == "page/set") {
        return page_words(mqtt, payload);
    }
    return nullptr;
}

void take_messages(Mqtt& mqtt, const CarryOut& carry_out)
{
    auto received = std::move(mqtt.received);
    mqtt.received.clear();
    for (const auto& [topic, payload] : received) {
        if (mqtt.on_value && std::find(mqtt.value_topics.begin(), mqtt.value_topics.end(),
                                       topic) != mqtt.value_topics.end()) {
            mqtt.on_value(topic, payload);
            continue;
        }
        const json words = words_of(mqtt, topic, payload);
        if (words.is_null()) {
            continue;
        }
        std::string error;
        const std::optional<Command> command = parse_command(words, error);
        if (command && command->name == CommandName::subscribe) {
            continue;  // the state topics are MQTT's events
        }
        if (command) {
            error = carry_out(*command).error;
        }
        if (error != "success") {
            say_refused(mqtt, topic, error);
        }
    }
}

// Seconds to the millisecond, as the interval is kept: "30", "1234.5", "0.001".
std::string seconds_text(long long ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
    std::string seconds = text;
    seconds.erase(seconds.find_last_not_of('0') + 1);
    if (seconds.back() == '.') {
        seconds.pop_back();
    }
    return seconds;
}

std::string local_time_text(std::int64_t seconds)
{
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm local{};
    char text[32] = "";
    if (seconds > 0 && localtime_r(&when, &local) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    }
    return text;
}

}  // namespace

Mqtt::~Mqtt()
{
    say_unsaid_refusals(*this);
    if (client == nullptr) {
        return;
    }
    if (connected) {
        // A clean disconnect sends no last will: "offline" is said first.
        publish(*this, base(*this) + "/availability", "offline");
        for (int i = 0; i < 20 && mosq().mosquitto_want_write(client); ++i) {
            pollfd out = {mosq().mosquitto_socket(client), POLLOUT, 0};
            if (poll(&out, 1, 50) <= 0 ||
                mosq().mosquitto_loop_write(client, 1) != MOSQ_ERR_SUCCESS) {
                break;
            }
        }
        mosq().mosquitto_disconnect(client);
    }
    mosq().mosquitto_destroy(client);
    mosq().mosquitto_lib_cleanup();
    if (password) {
        std::fill(password->begin(), password->end(), '\0');
    }
}

int start_mqtt(Mqtt& mqtt, const MqttSettings& settings)
{
    BrokerUrl url;
    if (!parse_url(settings.url, url)) {
        std::fprintf(stderr,
                     "panelshow: invalid value '%s' for --mqtt (expected "
                     "mqtt://[USER@]HOST[:PORT] or mqtts://...)\n",
                     settings.url.c_str());
        return 1;
    }
    std::string password;
    if (!settings.password_file.empty()) {
        if (!read_password(settings.password_file, password)) {
            return usage_status;
        }
        mqtt.password = std::move(password);
    } else if (const char* from_environment = std::getenv(password_variable)) {
        mqtt.password = from_environment;
    }
    if (mqtt.password && url.user.empty()) {
        say_problem("an MQTT password needs a user: mqtt://USER@%s",
                     url.host.c_str());
        return 1;
    }
    mqtt.name = settings.name;
    if (mqtt.name.empty()) {
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        mqtt.name = host;
    }
    mqtt.node = node_of(mqtt.name);
    mqtt.slideshow = settings.slideshow;
    mqtt.date_fallback = settings.date_fallback;
    mqtt.host = url.host;
    mqtt.port = url.port;
    mqtt.tls = url.tls;
    mqtt.user = url.user;
    mqtt.broker = (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) +
                  ":" + std::to_string(url.port);

    if (const std::string& failure = mosq().failure; !failure.empty()) {
        say_problem("cannot start MQTT: %s", failure.c_str());
        return 1;
    }
    mosq().mosquitto_lib_init();
    std::string error;
    if (!new_client(mqtt, error)) {
        say_problem("cannot start MQTT: %s", error.c_str());
        mosq().mosquitto_lib_cleanup();
        return 1;
    }
    begin_try(mqtt);
    mqtt.misc_at = Clock::now() + misc_every;
    return 0;
}

void add_mqtt_fds(Mqtt& mqtt, std::vector<pollfd>& fds)
{
    mqtt.poll_index = static_cast<std::size_t>(-1);
    mqtt.lookup_index = static_cast<std::size_t>(-1);
    if (mqtt.looking_up) {
        mqtt.lookup_index = fds.size();
        fds.push_back({lookup_ready_fd(), POLLIN, 0});
    }
    const int socket = mqtt.client != nullptr ? mosq().mosquitto_socket(mqtt.client) : -1;
    if (socket < 0) {
        return;
    }
    mqtt.poll_index = fds.size();
    const bool to_write = mosq().mosquitto_want_write(mqtt.client);
    fds.push_back({socket, static_cast<short>(POLLIN | (to_write ? POLLOUT : 0)), 0});
}

void serve_mqtt(Mqtt& mqtt, const std::vector<pollfd>& fds, const CarryOut& carry_out)
{
    if (mqtt.client == nullptr) {
        return;
    }
    if (mqtt.looking_up && mqtt.lookup_index < fds.size() &&
        (fds[mqtt.lookup_index].revents & POLLIN) != 0) {
        std::vector<std::string> addresses;
        std::string error;
        const LookupState found = lookup_answer(mqtt.lookup, addresses, error);
        if (found != LookupState::pending) {
            connect_to(mqtt, found, addresses, error);
        }
    }
    if (mqtt.poll_index < fds.size()) {
        const short ready = fds[mqtt.poll_index].revents;
        int result = MOSQ_ERR_SUCCESS;
        if ((ready & (POLLIN | POLLHUP | POLLERR)) != 0) {
            result = mosq().mosquitto_loop_read(mqtt.client, 16);
        }
        if (result == MOSQ_ERR_SUCCESS && (ready & POLLOUT) != 0) {
            result = mosq().mosquitto_loop_write(mqtt.client, 16);
        }
        if (result != MOSQ_ERR_SUCCESS && mosq().mosquitto_socket(mqtt.client) < 0 &&
            Clock::now() >= mqtt.retry_at) {
            schedule_retry(mqtt, error_text(result));  // lost while connecting
        }
    }
    const Clock::time_point now = Clock::now();
    if (!mqtt.connected && now >= mqtt.answer_by && mosq().mosquitto_socket(mqtt.client) >= 0) {
        // The broker took the connection and says nothing: it is closed with its client.
        std::string error;
        new_client(mqtt, error);
        tell(mqtt, Mqtt::Trouble::silent,
             "no answer from the MQTT broker " + mqtt.broker + " to the login; trying again");
        schedule_retry(mqtt, "");
    }
    if (now >= mqtt.misc_at) {
        mosq().mosquitto_loop_misc(mqtt.client);
        mqtt.misc_at = now + misc_every;
    }
    if (now >= mqtt.refusals_quiet_until) {
        say_unsaid_refusals(mqtt);
    }
    if (!mqtt.connected && !mqtt.looking_up && mosq().mosquitto_socket(mqtt.client) < 0 &&
        now >= mqtt.retry_at) {
        begin_try(mqtt);
    }
    take_messages(mqtt, carry_out);
}

void publish_mqtt_status(Mqtt& mqtt, const ShowStatus& status)
{
    if (!mqtt.connected) {
        return;
    }
    if (status.path != mqtt.taken_for) {
        mqtt.taken_for = status.path;
        mqtt.taken = status.path.empty() ? ""
                     : status.listed_taken
                         ? local_time_text(*status.listed_taken)
                         : local_time_text(date_taken(status.path, mqtt.date_fallback));
    }
    const std::string b = base(mqtt);
    // A name is published as UTF-8, as MQTT's text and JSON must be: escaped as in messages.
    const std::string path = printable_name(status.path);
    const std::size_t slash = path.rfind('/');
    const std::pair<std::string, std::string> state[] = {
        {b + "/picture", slash == std::string::npos ? path : path.substr(slash + 1)},
        {b + "/picture/attributes", json{{"path", path}, {"taken", mqtt.taken}}.dump()},
        {b + "/display", status.display_attached ? "ON" : "OFF"},
        {b + "/paused", status.paused ? "ON" : "OFF"},
        {b + "/interval", seconds_text(status.interval_ms)},
        {b + "/count", std::to_string(status.count)},
        {b + "/dark", status.dark ? "ON" : "OFF"},
    };
    for (const auto& [topic, payload] : state) {
        if (!mqtt.slideshow && topic != b + "/picture" && topic != b + "/picture/attributes" &&
            topic != b + "/display") {
            continue;
        }
        const auto last = mqtt.published.find(topic);
        if (last == mqtt.published.end() || last->second != payload) {
            mqtt.published[topic] = payload;
            publish(mqtt, topic, payload);
        }
    }
    publish_page(mqtt, status);
}

void listen_for_values(Mqtt& mqtt, std::vector<std::string> topics)
{
    if (mqtt.connected) {
        for (const std::string& topic : topics) {
            if (std::find(mqtt.value_topics.begin(), mqtt.value_topics.end(), topic) ==
                mqtt.value_topics.end()) {
                mosq().mosquitto_subscribe(mqtt.client, nullptr, topic.c_str(), quality);
            }
        }
    }
    mqtt.value_topics = std::move(topics);
}

void offer_pages(Mqtt& mqtt, std::vector<std::string> labels)
{
    if (labels == mqtt.pages) {
        return;
    }
    mqtt.pages = std::move(labels);
    if (mqtt.connected) {
        announce_pages(mqtt);
        mqtt.published.erase(base(mqtt) + "/page");  // the page's label, told again
    }
}

std::chrono::milliseconds mqtt_wait(const Mqtt& mqtt)
{
    using std::chrono::milliseconds;
    if (mqtt.client == nullptr) {
        return milliseconds::max();
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point at = std::min(mqtt.misc_at, mqtt.answer_by);
    if (mqtt.refusals_unsaid > 0) {
        at = std::min(at, mqtt.refusals_quiet_until);
    }
    if (!mqtt.looking_up && !mqtt.connected && mosq().mosquitto_socket(mqtt.client) < 0) {
        at = std::min(at, mqtt.retry_at);
    }
    return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(at - now));
}

bool mqtt_url_valid(const std::string& url)
{
    BrokerUrl broker;
    return parse_url(url, broker);
}
