// --mqtt against a real broker: Debian's mosquitto, started here on 127.0.0.1 at a free port.
// Home Assistant's discovery, the state, the commands on the command topics, availability by
// a clean end and by the last will, a broker that goes away in the middle of a show, a login
// with a password, and mqtts with certificates made here by the openssl command.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fake_immich.h"
#include "support/live_run.h"

using nlohmann::json;

namespace {

constexpr char mosquitto_program[] = "/usr/sbin/mosquitto";
constexpr char user[] = "frame";
constexpr char password[] = "s3cr3t";

int free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool port_open(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return open;
}

// The lines of `text` with all of `parts` in them.
int lines_with(const std::string& text, const std::vector<std::string>& parts)
{
    int count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        count += std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
            return line.find(part) != std::string::npos;
        });
    }
    return count;
}

// mosquitto on loopback, nothing kept across a restart; anonymous unless `settings` say
// otherwise, which may add listeners.
struct Broker {
    std::string dir;
    int port = free_port();
    std::string settings;
    pid_t pid = -1;

    explicit Broker(const std::string& name, std::string more = "allow_anonymous true\n")
        : dir(scratch_dir(name)), settings(std::move(more))
    {
        start();
    }
    Broker(const Broker&) = delete;
    ~Broker() { stop(); }

    void start()
    {
        const std::string config = dir + "/mosquitto.conf";
        // As root, mosquitto reads its files as the user mosquitto, who may not read ours.
        const std::string text = "user root\npersistence false\nlistener " +
                                 std::to_string(port) + " 127.0.0.1\n" + settings;
        write_file(config, Bytes(text.begin(), text.end()));
        pid = fork();
        if (pid == 0) {
            const std::string log = dir + "/mosquitto.log";
            freopen(log.c_str(), "a", stderr);
            freopen(log.c_str(), "a", stdout);
            execl(mosquitto_program, mosquitto_program, "-c", config.c_str(), nullptr);
            _exit(127);
        }
        wait_until([&] { return port_open(port); });
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port); }
    std::string log() const
    {
        const Bytes bytes = read_file(dir + "/mosquitto.log");
        return std::string(bytes.begin(), bytes.end());
    }
};

// A client of the broker that keeps the last message of every topic it hears.
struct Listener {
    mosquitto* client = nullptr;
    std::map<std::string, std::string> heard;

    explicit Listener(const Broker& broker, bool logs_in = false)
    {
        mosquitto_lib_init();
        client = mosquitto_new(nullptr, true, this);
        // Many commands in a row go out at once, not 20 at a time as acknowledged.
        mosquitto_int_option(client, MOSQ_OPT_SEND_MAXIMUM, 65535);
        if (logs_in) {
            mosquitto_username_pw_set(client, user, password);
        }
        mosquitto_message_callback_set(client, [](mosquitto*, void* self,
                                                  const mosquitto_message* message) {
            const auto* bytes = static_cast<const char*>(message->payload);
            static_cast<Listener*>(self)->heard[message->topic] =
                std::string(bytes, bytes + message->payloadlen);
        });
        if (mosquitto_connect(client, "127.0.0.1", broker.port, 60) == MOSQ_ERR_SUCCESS) {
            mosquitto_subscribe(client, nullptr, "#", 1);
        }
    }
    Listener(const Listener&) = delete;
    ~Listener()
    {
        mosquitto_destroy(client);
        mosquitto_lib_cleanup();
    }
    std::string topic(const std::string& name)
    {
        mosquitto_loop(client, 0, 16);
        const auto found = heard.find(name);
        return found == heard.end() ? "" : found->second;
    }
    // Waits until `name` carries `payload`.
    bool hears(const std::string& name, const std::string& payload)
    {
        return wait_until([&] {
            mosquitto_loop(client, 5, 16);
            return topic(name) == payload;
        });
    }
    void send(const std::string& name, const std::string& payload, bool retained = false)
    {
        mosquitto_publish(client, nullptr, name.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, retained);
        // A long payload takes several writes.
        for (int i = 0; i < 10000 && mosquitto_want_write(client); ++i) {
            mosquitto_loop(client, 5, 16);
        }
        mosquitto_loop(client, 0, 16);
    }
    // The node of the frame named `name`, from its discovery: "panelshow/NODE/" as it is
    // heard; empty when no such frame was announced.
    std::string topics_of(const std::string& name = "Shelf frame")
    {
        std::string topics;
        wait_until([&] {
            mosquitto_loop(client, 5, 16);
            for (const auto& [topic, payload] : heard) {
                if (topic.rfind("homeassistant/", 0) != 0 || payload.empty()) {
                    continue;
                }
                const json config = json::parse(payload, nullptr, false);
                if (config.is_object() && config["device"]["name"] == name) {
                    const std::string availability = config["availability_topic"];
                    topics = availability.substr(0, availability.rfind('/') + 1);
                    return true;
                }
            }
            return false;
        });
        return topics;
    }
};

// The node of "panelshow/NODE/".
std::string node_of(const std::string& topics)
{
    return topics.substr(10, topics.size() - 11);
}

struct MqttShow : LiveRun {
    MqttShow(const std::string& name, const Broker& broker)
        : MqttShow(name, broker.url(), {}, {})
    {
    }
    // `url` with `more` options, the run's environment with `environment`, the frame named
    // `frame`.
    MqttShow(const std::string& name, const std::string& url, std::vector<std::string> more,
             std::vector<std::pair<std::string, std::string>> environment,
             const std::string& frame = "Shelf frame")
        : LiveRun(name)
    {
        put("1.png", flat_png("red"));
        put("2.png", flat_png("green"));
        put("3.png", flat_png("blue"));
        std::vector<std::string> args = {"--slideshow", "--interval", "1h", "--control",
                                         socket, "--mqtt", url, "--mqtt-name", frame};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(pictures);
        PanelRunOptions options;
        options.environment = std::move(environment);
        start(args, options);
    }
};

Bytes bytes_of(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// A show kept from its broker says why, once, goes on showing, and tries again: the broker's
// log has a line with all of `attempt` for each try, three tries at least (1 s, then 2 s
// apart).
void kept_out_goes_on(const MqttShow& show, const Broker& broker,
                      const std::vector<std::string>& attempt, const std::string& why)
{
    ASSERT_TRUE(show.says(why)) << show.said();
    ASSERT_TRUE(show.comes_to("red"));
    ControlConnection control(show.socket);
    EXPECT_EQ(control.ask({"next"})["error"], "success");
    EXPECT_TRUE(show.comes_to("green"));
    EXPECT_TRUE(wait_until([&] { return lines_with(broker.log(), attempt) >= 3; }))
        << broker.log();
    EXPECT_EQ(lines_with(show.said(), {"MQTT"}), 1) << show.said();
    EXPECT_EQ(control.ask({"status"})["data"]["last_problem"], why);
}

}  // namespace

// One device of eight entities, announced retained with the software's version; the state
// follows the show, and the command topics step, pause and set the interval over the whole
// range announced, kept to the millisecond. A name that is no UTF-8 is published escaped.
TEST(Mqtt, DiscoveryStateAndCommands)
{
    Broker broker("mqtt-discovery");
    MqttShow show("mqtt-discovery-show", broker);
    show.put("\xff.png", flat_png("yellow"));
    Listener listener(broker);
    const std::string topics = listener.topics_of();
    const std::string node = node_of(topics);
    ASSERT_TRUE(listener.hears(topics + "availability", "online")) << show.said();
    ASSERT_TRUE(show.comes_to("red"));
    // A readable slug of the name.
    EXPECT_EQ(node.rfind("shelf_frame_", 0), 0u) << node;

    struct Entity {
        std::string component, object;
        bool commanded, stated;
    };
    const Entity entities[] = {
        {"button", "next", true, false},        {"button", "previous", true, false},
        {"button", "wake", true, false},
        {"switch", "paused", true, true},       {"number", "interval", true, true},
        {"sensor", "picture", false, true},     {"sensor", "count", false, true},
        {"binary_sensor", "dark", false, true}, {"binary_sensor", "display", false, true},
    };
    for (const Entity& entity : entities) {
        const std::string topic =
            "homeassistant/" + entity.component + "/" + node + "/" + entity.object + "/config";
        ASSERT_TRUE(wait_until([&] { return !listener.topic(topic).empty(); })) << topic;
        const json config = json::parse(listener.topic(topic));
        EXPECT_EQ(config["unique_id"], "panelshow_" + node + "_" + entity.object);
        EXPECT_EQ(config["object_id"], "panelshow_shelf_frame_" + entity.object);
        EXPECT_EQ(config["availability_topic"], topics + "availability");
        EXPECT_EQ(config["device"]["name"], "Shelf frame");
        EXPECT_EQ(config["device"]["identifiers"], json({"panelshow_" + node}));
        EXPECT_EQ(config["device"]["sw_version"], PANELSHOW_VERSION);
        EXPECT_EQ(config["origin"],
                  json({{"name", "panelshow"}, {"sw_version", PANELSHOW_VERSION}}));
        EXPECT_EQ(config.value("entity_category", ""),
                  entity.object == "display" ? "diagnostic" : "")
            << topic;
        if (entity.object == "interval") {
            EXPECT_EQ(config["min"], 0.001);
            EXPECT_EQ(config["max"], 3'600'000);
        }
        EXPECT_EQ(config.contains("command_topic"), entity.commanded) << topic;
        EXPECT_EQ(config.contains("state_topic"), entity.stated) << topic;
        if (entity.commanded) {
            EXPECT_EQ(config["command_topic"], topics + entity.object + "/set");
        }
        if (entity.stated) {
            EXPECT_EQ(config["state_topic"], topics + entity.object);
        }
    }
    const std::pair<std::string, std::string> state[] = {
        {"picture", "1.png"}, {"count", "4"}, {"paused", "OFF"},
        {"interval", "3600"}, {"dark", "OFF"}, {"display", "ON"},
    };
    for (const auto& [object, payload] : state) {
        EXPECT_TRUE(listener.hears(topics + object, payload)) << object;
    }
    const json attributes = json::parse(listener.topic(topics + "picture/attributes"));
    EXPECT_EQ(attributes["path"], show.pictures + "/1.png");
    EXPECT_EQ(attributes["taken"], "") << "a picture without a date taken has none";

    struct Step {
        std::string topic, payload, colour, state_topic, state;
    };
    const Step steps[] = {
        {"next/set", "PRESS", "green", "picture", "2.png"},
        {"previous/set", "PRESS", "red", "picture", "1.png"},
        {"paused/set", "ON", "red", "paused", "ON"},
        {"interval/set", "1234.5", "red", "interval", "1234.5"},
        {"interval/set", "0.001", "red", "interval", "0.001"},
        {"interval/set", "3600000", "red", "interval", "3600000"},
        {"interval/set", "30", "red", "interval", "30"},
        {"paused/set", "OFF", "red", "paused", "OFF"},
        {"command", "show " + show.pictures + "/\xff.png", "yellow", "picture", "\\xff.png"},
        {"command", "show " + show.pictures + "/3.png", "blue", "picture", "3.png"},
    };
    for (const Step& step : steps) {
        listener.send(topics + step.topic, step.payload);
        EXPECT_TRUE(listener.hears(topics + step.state_topic, step.state)) << step.topic;
        EXPECT_TRUE(show.comes_to(step.colour)) << step.topic;
    }
    EXPECT_EQ(wait_for_status(show.socket)["interval"], 30.0);
    EXPECT_EQ(show.said(), "");

    // The end of the show says "offline" before it goes.
    EXPECT_EQ(show.stop().status, 0);
    EXPECT_TRUE(listener.hears(topics + "availability", "offline"));
}

// An Immich picture's date taken is the one its library lists, as its caption's {date} is.
TEST(Mqtt, TakenOfAnImmichPicture)
{
    Broker broker("mqtt-immich");
    FakeImmich fake("mqtt-immich-server");
    json library;
    library["assets"]["x"] =
        asset_of("yellow", {{"exif", {{"dateTimeOriginal", "2019-07-14T18:30:00.000Z"}}}});
    fake.write(library);
    ASSERT_TRUE(fake.start());
    Listener listener(broker);
    MqttShow show("mqtt-immich-show", broker.url(), {"--immich", fake.url(), "immich:all"},
                  {{"XDG_CACHE_HOME", fake.dir + "/cache"}, {"PANELSHOW_IMMICH_KEY", test_key}});
    const std::string topics = listener.topics_of();
    ASSERT_FALSE(topics.empty()) << show.said();
    ASSERT_TRUE(wait_until([&] { return show.status()["count"] == 4; })) << show.said();
    ControlConnection control(show.socket);
    EXPECT_EQ(control.ask({"show", "immich:asset/x"})["error"], "success");
    ASSERT_TRUE(show.comes_to("yellow")) << show.said();
    EXPECT_TRUE(listener.hears(topics + "picture/attributes",
                               R"({"path":"immich:asset/x","taken":"2019-07-14T18:30:00"})"))
        << listener.topic(topics + "picture/attributes");
    EXPECT_EQ(show.stop().status, 0);
}

// A show killed outright is "offline" by its last will. The broker is named by a name where
// "localhost" is 127.0.0.1 first, so that the lookup's answer is heard too.
TEST(Mqtt, LastWillWhenKilled)
{
    Broker broker("mqtt-will");
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    bool by_name = false;
    if (getaddrinfo("localhost", nullptr, &hints, &found) == 0) {
        char number[NI_MAXHOST] = "";
        getnameinfo(found->ai_addr, found->ai_addrlen, number, sizeof number, nullptr, 0,
                    NI_NUMERICHOST);
        by_name = std::string(number) == "127.0.0.1";
        freeaddrinfo(found);
    }
    MqttShow show("mqtt-will-show",
                  by_name ? "mqtt://localhost:" + std::to_string(broker.port) : broker.url(), {},
                  {});
    Listener listener(broker);
    const std::string topics = listener.topics_of();
    ASSERT_TRUE(listener.hears(topics + "availability", "online")) << show.said();
    show.stop(SIGKILL);
    EXPECT_TRUE(listener.hears(topics + "availability", "offline"));
}

// The broker goes away in the middle of a show: the show goes on, says it once, and when the
// broker is back announces itself again.
TEST(Mqtt, BrokerRestartedMidShow)
{
    Broker broker("mqtt-restart");
    MqttShow show("mqtt-restart-show", broker);
    std::string topics;
    {
        Listener listener(broker);
        topics = listener.topics_of();
        ASSERT_TRUE(listener.hears(topics + "availability", "online")) << show.said();
    }
    ASSERT_TRUE(show.comes_to("red"));
    broker.stop();
    ASSERT_TRUE(show.says("no MQTT broker at 127.0.0.1:" + std::to_string(broker.port)));
    ControlConnection control(show.socket);
    EXPECT_EQ(control.ask({"status"})["data"]["last_problem"].get<std::string>().rfind(
                  "no MQTT broker at 127.0.0.1:", 0),
              0u);
    ASSERT_EQ(control.ask({"next"})["error"], "success");
    EXPECT_TRUE(show.comes_to("green"));

    broker.start();  // nothing retained survived: all is announced again
    Listener listener(broker);
    EXPECT_TRUE(listener.hears(topics + "availability", "online")) << show.said();
    EXPECT_TRUE(listener.hears(topics + "picture", "2.png"));
    EXPECT_EQ(listener.topics_of(), topics);
    EXPECT_TRUE(show.says("the MQTT broker 127.0.0.1:" + std::to_string(broker.port) +
                          " is back"));
    const std::string said = show.said();
    EXPECT_EQ(said.find("no MQTT broker"), said.rfind("no MQTT broker")) << said;
    listener.send(topics + "next/set", "PRESS");
    EXPECT_TRUE(show.comes_to("blue"));
}

// What --mqtt refuses before anything is shown; a password is never said. A password file is
// a regular file of a password's length or nothing: a FIFO (which would hold the show deaf
// to signals in its open), a device that never ends, a folder, a file over 4 KiB.
TEST(Mqtt, BadSettings)
{
    LiveRun run("mqtt-bad");
    run.put("1.png", flat_png("red"));
    const std::string secret_file = run.dir + "/password";
    write_file(secret_file, {'s', '3', 'c', 'r', '3', 't', '\n'});
    const std::string fifo = run.dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string long_file = run.dir + "/long";
    write_file(long_file, Bytes(4097, 's'));
    const std::string user_url = "mqtt://frame@host";
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string said;
    };
    const Case cases[] = {
        {{"--mqtt", "http://host"}, 2, "invalid value 'http://host' for --mqtt"},
        {{"--mqtt", "mqtt://host:99999"}, 2, "invalid value 'mqtt://host:99999' for --mqtt"},
        {{"--mqtt", user_url, "--mqtt-password-file", run.dir + "/none"}, 2,
         "cannot read the MQTT password from " + run.dir + "/none"},
        {{"--mqtt", user_url, "--mqtt-password-file", fifo}, 2,
         "--mqtt-password-file " + fifo + " is not a regular file"},
        {{"--mqtt", user_url, "--mqtt-password-file", "/dev/zero"}, 2,
         "--mqtt-password-file /dev/zero is not a regular file"},
        {{"--mqtt", user_url, "--mqtt-password-file", run.dir}, 2,
         "--mqtt-password-file " + run.dir + " is not a regular file"},
        {{"--mqtt", user_url, "--mqtt-password-file", long_file}, 2,
         "--mqtt-password-file " + long_file + " is over 4 KiB"},
        {{"--mqtt", "mqtt://host", "--mqtt-password-file", secret_file}, 1,
         "an MQTT password needs a user"},
        {{"--mqtt-name", "x"}, 2, "--mqtt-name needs --slideshow or --watch"},
        // Far past a topic's 64 KiB once it is in one, as it used to be.
        {{"--mqtt", "mqtt://host", "--mqtt-name", std::string(65'530, 'n')}, 2,
         "(expected a name of at most 255 bytes)\nTry 'panelshow --help'"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.options;
        if (c.options[0] != "--mqtt-name") {
            args.insert(args.begin(), "--slideshow");
        }
        args.push_back(run.pictures);
        const PanelRun result = run_on_panel(args);
        EXPECT_EQ(result.status, c.status) << c.options.back().substr(0, 80);
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err.substr(0, 200);
        EXPECT_EQ(lines_with(result.err, {"panelshow: "}), 1) << result.err.substr(0, 200);
        EXPECT_EQ(result.err.find("s3cr3t"), std::string::npos);
        EXPECT_TRUE(result.writes().empty());
    }
}

// A broker that lets in only a user with a password: the password comes from the file, else
// from the environment; a wrong one is the broker's refusal, said once, and the show goes on.
TEST(Mqtt, PasswordLogin)
{
    const std::string dir = scratch_dir("mqtt-password");
    const std::string passwords = dir + "/passwords";
    ASSERT_EQ(std::system(("mosquitto_passwd -c -b " + passwords + " " + user + " " + password +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
    write_file(dir + "/right", bytes_of(std::string(password) + "\n"));
    write_file(dir + "/wrong", bytes_of("n0t-it\n"));
    Broker broker("mqtt-password-broker",
                  "allow_anonymous false\npassword_file " + passwords + "\n");
    const std::string url = "mqtt://" + std::string(user) + "@127.0.0.1:" +
                            std::to_string(broker.port);
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::vector<std::pair<std::string, std::string>> environment;
        bool logs_in;
    };
    const Case cases[] = {
        {"file", {"--mqtt-password-file", dir + "/right"}, {}, true},
        {"environment", {}, {{"PANELSHOW_MQTT_PASSWORD", password}}, true},
        {"file-first",
         {"--mqtt-password-file", dir + "/right"},
         {{"PANELSHOW_MQTT_PASSWORD", "n0t-it"}},
         true},
        {"wrong", {"--mqtt-password-file", dir + "/wrong"}, {}, false},
    };
    Listener listener(broker, true);
    for (const Case& c : cases) {
        MqttShow show("mqtt-password-" + c.name, url, c.options, c.environment);
        if (c.logs_in) {
            const std::string topics = listener.topics_of();
            EXPECT_TRUE(listener.hears(topics + "availability", "online")) << c.name
                                                                           << show.said();
            EXPECT_EQ(show.stop().status, 0);
            EXPECT_TRUE(listener.hears(topics + "availability", "offline")) << c.name;
        } else {
            kept_out_goes_on(show, broker, {"not authorised"},
                             "the MQTT broker 127.0.0.1:" + std::to_string(broker.port) +
                                 " refused the connection (not authorised); trying again");
        }
        EXPECT_EQ(show.said().find("n0t-it"), std::string::npos) << c.name;
        EXPECT_EQ(show.said().find(password), std::string::npos) << c.name;
    }
}

// mqtts against the CA that SSL_CERT_FILE names, with the name checked: a certificate for the
// broker's address signed by the CA is taken (an address, so that a machine without /etc/hosts
// runs it too); one for another name, or the CA left out (the system's
// certificates alone), is refused, said once, and the show goes on.
TEST(Mqtt, TlsChecksTheCertificateAndTheName)
{
    const std::string dir = scratch_dir("mqtt-tls");
    const std::string openssl = "openssl ";
    const std::string quiet = " >/dev/null 2>&1";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ASSERT_EQ(std::system((openssl + "req -x509" + key + " -keyout " + dir + "/ca.key -out " +
                           dir + "/ca.crt -days 2 -subj /CN=panelshow-test-ca" + quiet)
                              .c_str()),
              0);
    for (const std::string name : {"127.0.0.1", "elsewhere.invalid"}) {
        const std::string at = dir + "/" + name;
        const std::string kind = name == "127.0.0.1" ? "IP:" : "DNS:";
        write_file(at + ".ext", bytes_of("subjectAltName=" + kind + name + "\n"));
        ASSERT_EQ(std::system((openssl + "req" + key + " -keyout " + at + ".key -out " + at +
                               ".csr -subj /CN=" + name + quiet + " && " + openssl +
                               "x509 -req -in " + at + ".csr -CA " + dir + "/ca.crt -CAkey " +
                               dir + "/ca.key -CAcreateserial -days 2 -extfile " + at +
                               ".ext -out " + at + ".crt" + quiet)
                                  .c_str()),
                  0)
            << name;
    }
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    struct Case {
        std::string name, certificate;
        bool with_ca;
        std::string refusal;  // empty: connects
    };
    const Case cases[] = {
        {"trusted", "127.0.0.1", true, ""},
        {"other-name", "elsewhere.invalid", true, "host name verification failed"},
        {"no-ca", "127.0.0.1", false, "certificate verify failed"},
    };
    for (const Case& c : cases) {
        const int tls_port = free_port();
        const std::string at = dir + "/" + c.certificate;
        Broker broker("mqtt-tls-broker-" + c.name,
                      "allow_anonymous true\nlistener " + std::to_string(tls_port) +
                          " 127.0.0.1\ncafile " + dir + "/ca.crt\ncertfile " + at +
                          ".crt\nkeyfile " + at + ".key\n");
        std::vector<std::pair<std::string, std::string>> environment;
        if (c.with_ca) {
            environment.emplace_back("SSL_CERT_FILE", dir + "/ca.crt");
        }
        MqttShow show("mqtt-tls-" + c.name, "mqtts://127.0.0.1:" + std::to_string(tls_port),
                      {}, environment);
        if (c.refusal.empty()) {
            Listener listener(broker);
            const std::string topics = listener.topics_of();
            EXPECT_TRUE(listener.hears(topics + "availability", "online")) << show.said();
            EXPECT_FALSE(listener.topic("homeassistant/button/" + node_of(topics) +
                                        "/next/config")
                             .empty());
            EXPECT_EQ(show.said(), "");
        } else {
            // mosquitto says a handshake that failed as "New connection ..." and then the
            // error, or as "Client connection from ... failed: error", as it happens to come:
            // the error's line is the one each try has.
            kept_out_goes_on(show, broker, {"SSL routines"},
                             "TLS with the MQTT broker 127.0.0.1:" + std::to_string(tls_port) +
                                 " failed (" + c.refusal + "); trying again");
        }
    }
}

// Names that made one node ("客厅" and "卧室" were both "______") are two frames: each keeps its
// connection (one client's id no longer knocks the other off) and its own topics and ids.
TEST(Mqtt, NamesThatCollidedAreTwoFrames)
{
    Broker broker("mqtt-names");
    Listener listener(broker);
    const std::pair<std::string, std::string> pairs[] = {{"客厅", "卧室"}, {"a+b", "a b"}};
    for (const auto& [first_name, second_name] : pairs) {
        MqttShow first("mqtt-names-first", broker.url(), {}, {}, first_name);
        MqttShow second("mqtt-names-second", broker.url(), {}, {}, second_name);
        const std::string first_topics = listener.topics_of(first_name);
        const std::string second_topics = listener.topics_of(second_name);
        ASSERT_FALSE(first_topics.empty()) << first_name;
        EXPECT_NE(first_topics, second_topics) << first_name;
        ASSERT_TRUE(listener.hears(first_topics + "availability", "online"));
        ASSERT_TRUE(listener.hears(second_topics + "availability", "online"));
        ASSERT_TRUE(first.comes_to("red"));
        ASSERT_TRUE(second.comes_to("red"));
        listener.send(first_topics + "next/set", "PRESS");
        listener.send(first_topics + "next/set", "PRESS");
        EXPECT_TRUE(first.comes_to("blue"));
        listener.send(second_topics + "next/set", "PRESS");
        EXPECT_TRUE(second.comes_to("green"));
        EXPECT_EQ(wait_for_status(first.socket)["index"], 2);
        EXPECT_EQ(first.stop().status, 0);
        EXPECT_EQ(second.stop().status, 0);
    }
    EXPECT_EQ(lines_with(broker.log(), {"already connected"}), 0) << broker.log();
}

namespace {

// The most memory the run has held, from its status.
long peak_kib(pid_t pid)
{
    const Bytes bytes = read_file("/proc/" + std::to_string(pid) + "/status");
    const std::string status(bytes.begin(), bytes.end());
    const std::size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

}  // namespace

// What anyone who may publish can send: a retained quit (and next) meant for every start to
// come, a payload of megabytes of "[", JSON nested deep, a flood of bad commands. None of it is
// carried out, the show goes on answering, the memory stays, and the lines are one and a count.
// A quit from outside is said.
TEST(Mqtt, HostileCommands)
{
    Broker broker("mqtt-hostile");
    Listener listener(broker);
    std::string topics;
    {
        MqttShow earlier("mqtt-hostile-earlier", broker);
        topics = listener.topics_of();
        ASSERT_TRUE(listener.hears(topics + "availability", "online")) << earlier.said();
        ControlConnection control(earlier.socket);
        EXPECT_EQ(control.ask({"quit"})["error"], "success");
        ASSERT_TRUE(earlier.ends(live_deadline));
        EXPECT_EQ(earlier.finish().status, 0);
        EXPECT_EQ(earlier.said(), "panelshow: quit by a command on the control socket\n");
    }
    listener.send(topics + "command", "quit", true);
    listener.send(topics + "next/set", "PRESS", true);

    MqttShow show("mqtt-hostile-show", broker);
    ASSERT_TRUE(listener.hears(topics + "availability", "online")) << show.said();
    // One of the two retained is said, whichever comes first; the other is counted.
    ASSERT_TRUE(show.says("a retained command is not carried out (publish it without retain)"))
        << show.said();
    ASSERT_TRUE(show.comes_to("red"));

    const long peak_before = peak_kib(show.started.pid);
    std::string deep = std::string(20, '[') + "\"next\"" + std::string(20, ']');
    const std::string hostile[] = {std::string(4 << 20, '['), deep};
    for (const std::string& payload : hostile) {
        listener.send(topics + "command", payload);
    }
    constexpr int bad_commands = 50;
    for (int i = 0; i < bad_commands; ++i) {
        listener.send(topics + "command", "bogus");
    }
    // Each command is answered in its turn: the loop is not held up by what came before.
    listener.send(topics + "next/set", "PRESS");
    EXPECT_TRUE(show.comes_to("green")) << show.said() << broker.log();
    EXPECT_LT(peak_kib(show.started.pid) - peak_before, 32 * 1024);
    EXPECT_EQ(wait_for_status(show.socket)["index"], 1);

    listener.send(topics + "command", "quit");
    ASSERT_TRUE(show.ends(live_deadline));
    EXPECT_EQ(show.finish().status, 0);
    const std::string said = show.said();
    EXPECT_EQ(lines_with(said, {"panelshow: "}), 3) << said;
    EXPECT_EQ(lines_with(said, {"quit by a command over MQTT"}), 1) << said;
    EXPECT_EQ(lines_with(said, {"MQTT: " + std::to_string(bad_commands + 3) +
                                " more commands refused in the last minute"}),
              1)
        << said;
}

namespace {

// A broker that misbehaves: it takes connections and never answers the login (`silent`), or
// answers it and closes the connection at once. The times it took each connection are kept.
struct FakeBroker {
    bool silent;
    int port = free_port();
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> taken;
    std::thread thread;

    explicit FakeBroker(bool silent_) : silent(silent_)
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, 8);
        thread = std::thread([this] { serve(); });
    }
    FakeBroker(const FakeBroker&) = delete;
    ~FakeBroker()
    {
        stopping = true;
        thread.join();
        close(listener);
    }
    void serve()
    {
        std::vector<int> kept;
        while (!stopping) {
            pollfd ready = {listener, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0) {
                continue;
            }
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                taken.push_back(std::chrono::steady_clock::now());
            }
            if (silent) {
                kept.push_back(fd);
                continue;
            }
            char connect_packet[512];
            pollfd in = {fd, POLLIN, 0};
            if (poll(&in, 1, 5000) > 0 && read(fd, connect_packet, sizeof connect_packet) > 0) {
                const unsigned char accepted[] = {0x20, 0x02, 0x00, 0x00};
                (void)!write(fd, accepted, sizeof accepted);
            }
            close(fd);
        }
        for (const int fd : kept) {
            close(fd);
        }
    }
    std::size_t connections()
    {
        std::lock_guard<std::mutex> hold(lock);
        return taken.size();
    }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port); }
};

}  // namespace

// A broker that never answers the login is said to be silent well before libmosquitto's one and
// a half keepalives, and as that; one that takes the login and drops the connection at once is
// tried again at growing intervals (1, 2, 4 s), not every second forever.
TEST(Mqtt, BrokersThatMisbehave)
{
    FakeBroker silent(true);
    FakeBroker dropping(false);
    MqttShow silent_show("mqtt-silent", silent.url(), {}, {});
    MqttShow dropping_show("mqtt-dropping", dropping.url(), {}, {});
    EXPECT_TRUE(silent_show.says("no answer from the MQTT broker 127.0.0.1:" +
                                 std::to_string(silent.port) + " to the login; trying again"))
        << silent_show.said();
    ASSERT_TRUE(wait_until([&] { return dropping.connections() >= 4; }))
        << dropping_show.said();
    std::lock_guard<std::mutex> hold(dropping.lock);
    EXPECT_GE(dropping.taken[3] - dropping.taken[0], std::chrono::seconds(5))
        << dropping_show.said();
}

// With no network to reach (as in a service unit that sandboxes the show), the line says where
// to look. Run in a network namespace of its own, where the loopback is down; skipped where
// one cannot be made.
TEST(Mqtt, ClosedNetworkNamesTheSandbox)
{
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0) {
            _exit(77);
        }
        MqttShow show("mqtt-no-network", "mqtt://127.0.0.1:1883", {}, {});
        const bool said = show.says(
            "no MQTT broker at 127.0.0.1:1883 (Network is unreachable; a service unit's "
            "sandbox (PrivateNetwork=, IPAddressDeny=, RestrictAddressFamilies=) may keep the "
            "network from the show); trying again");
        const bool shows = show.comes_to("red");
        show.stop();
        _exit(said && shows ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no network namespace can be made here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// A dashboard's MQTT values: the messages on its theme's topics, a number where they read as
// one; and its pages turned from Home Assistant's button and chosen with its select, whose
// options follow the theme.
TEST(Mqtt, DashboardValuesAndPages)
{
    Broker broker("mqtt-dashboard");
    LiveRun run("mqtt-dashboard-run");
    const std::string theme = run.dir + "/theme.toml";
    const std::string text =
        "[mqtt.outside]\ntopic = \"home/outside/temperature\"\n"
        "[[page]]\nname = \"Outside\"\n[[page.widget]]\nkind = \"box\"\nx = 0\ny = 0\n"
        "width = 240\nheight = 320\ncolour = \"#ff0000\"\n[[page.widget]]\nkind = \"text\"\nx = 10\ny = 10\n"
        "text = \"{mqtt.outside} C\"\n"
        "[[page]]\n[[page.widget]]\nkind = \"box\"\nx = 0\ny = 0\nwidth = 240\nheight = 320\n"
        "colour = \"#00ff00\"\n";
    write_file(theme, bytes_of(text));
    run.start({"--dashboard", theme, "--control", run.socket, "--mqtt", broker.url(),
               "--mqtt-name", "Desk"});
    ASSERT_TRUE(run.comes_to("red")) << run.said();
    Listener home(broker);
    // Retained, as Home Assistant's statestream keeps its states: heard whenever the
    // dashboard subscribes.
    const std::string payload = "21.5";
    mosquitto_publish(home.client, nullptr, "home/outside/temperature",
                      static_cast<int>(payload.size()), payload.data(), 1, true);
    mosquitto_loop(home.client, 0, 16);
    EXPECT_TRUE(wait_until([&] {
        mosquitto_loop(home.client, 0, 16);
        return run.status()["values"]["mqtt.outside"] == 21.5;
    })) << run.said();
    EXPECT_TRUE(run.shows(2));
    const std::string topics = home.topics_of("Desk");
    const std::string select = "homeassistant/select/" + node_of(topics) + "/page/config";
    const auto options = [&] {
        const json config = json::parse(home.topic(select), nullptr, false);
        return config.is_object() ? config["options"] : json();
    };
    ASSERT_TRUE(wait_until([&] { return options() == json({"Outside", "2"}); })) << home.topic(select);
    EXPECT_EQ(json::parse(home.topic(select))["command_topic"], topics + "page/set");
    EXPECT_TRUE(home.hears(topics + "page", "Outside"));
    home.send(topics + "next/set", "PRESS");
    EXPECT_TRUE(run.comes_to("green")) << run.said();
    EXPECT_TRUE(home.hears(topics + "page", "2"));
    home.send(topics + "page/set", "Outside");
    EXPECT_TRUE(run.comes_to("red")) << run.said();
    EXPECT_TRUE(home.hears(topics + "page", "Outside"));

    // A third page: offered once the theme is read again, and chosen by its number.
    const std::string aside = theme + ".new";
    write_file(aside, bytes_of(text + "[[page]]\n[[page.widget]]\nkind = \"box\"\nx = 0\n"
                                      "y = 0\nwidth = 240\nheight = 320\ncolour = \"#0000ff\"\n"));
    std::filesystem::rename(aside, theme);
    ASSERT_TRUE(wait_until([&] { return options() == json({"Outside", "2", "3"}); }));
    home.send(topics + "page/set", "3");
    EXPECT_TRUE(run.comes_to("blue")) << run.said();
    EXPECT_TRUE(home.hears(topics + "page", "3"));
    EXPECT_EQ(run.stop().status, 0);
}

}  // namespace
