// --mqtt against a real broker: Debian's mosquitto, started here on 127.0.0.1 at a free port.
// Home Assistant's discovery, the state, the commands on the command topics, availability by
// a clean end and by the last will, a broker that goes away in the middle of a show, a login
// with a password, and mqtts with certificates made here by the openssl command.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
    void send(const std::string& name, const std::string& payload)
    {
        mosquitto_publish(client, nullptr, name.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, false);
        mosquitto_loop(client, 0, 16);
    }
};

struct MqttShow : LiveRun {
    MqttShow(const std::string& name, const Broker& broker)
        : MqttShow(name, broker.url(), {}, {})
    {
    }
    // `url` with `more` options, the run's environment with `environment`.
    MqttShow(const std::string& name, const std::string& url, std::vector<std::string> more,
             std::vector<std::pair<std::string, std::string>> environment)
        : LiveRun(name)
    {
        put("1.png", flat_png("red"));
        put("2.png", flat_png("green"));
        put("3.png", flat_png("blue"));
        std::vector<std::string> args = {"--slideshow", "--interval", "1h", "--control",
                                         socket, "--mqtt", url, "--mqtt-name", "Shelf frame"};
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

const std::string topics = "panelshow/Shelf_frame/";

}  // namespace

// One device of eight entities, announced retained; the state follows the show, and the
// command topics step, pause and set the interval.
TEST(Mqtt, DiscoveryStateAndCommands)
{
    Broker broker("mqtt-discovery");
    MqttShow show("mqtt-discovery-show", broker);
    Listener listener(broker);
    ASSERT_TRUE(listener.hears(topics + "availability", "online")) << show.said();
    ASSERT_TRUE(show.comes_to("red"));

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
            "homeassistant/" + entity.component + "/Shelf_frame/" + entity.object + "/config";
        ASSERT_TRUE(wait_until([&] { return !listener.topic(topic).empty(); })) << topic;
        const json config = json::parse(listener.topic(topic));
        EXPECT_EQ(config["unique_id"], "panelshow_Shelf_frame_" + entity.object);
        EXPECT_EQ(config["availability_topic"], topics + "availability");
        EXPECT_EQ(config["device"]["name"], "Shelf frame");
        EXPECT_EQ(config["device"]["identifiers"], json({"panelshow_Shelf_frame"}));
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
        {"picture", "1.png"}, {"count", "3"}, {"paused", "OFF"},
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
        {"interval/set", "30", "red", "interval", "30"},
        {"paused/set", "OFF", "red", "paused", "OFF"},
        {"command", "show " + show.pictures + "/3.png", "blue", "picture", "3.png"},
    };
    for (const Step& step : steps) {
        listener.send(topics + step.topic, step.payload);
        EXPECT_TRUE(listener.hears(topics + step.state_topic, step.state)) << step.topic;
        EXPECT_TRUE(show.comes_to(step.colour)) << step.topic;
    }
    EXPECT_EQ(wait_for_status(show.socket)["interval"], 30.0);

    // The end of the show says "offline" before it goes.
    EXPECT_EQ(show.stop().status, 0);
    EXPECT_TRUE(listener.hears(topics + "availability", "offline"));
}

// A show killed outright is "offline" by its last will.
TEST(Mqtt, LastWillWhenKilled)
{
    Broker broker("mqtt-will");
    MqttShow show("mqtt-will-show", broker);
    Listener listener(broker);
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
    {
        Listener listener(broker);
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
    EXPECT_FALSE(listener.topic("homeassistant/button/Shelf_frame/next/config").empty());
    EXPECT_TRUE(show.says("the MQTT broker 127.0.0.1:" + std::to_string(broker.port) +
                          " is back"));
    const std::string said = show.said();
    EXPECT_EQ(said.find("no MQTT broker"), said.rfind("no MQTT broker")) << said;
    listener.send(topics + "next/set", "PRESS");
    EXPECT_TRUE(show.comes_to("blue"));
}

// What --mqtt refuses before anything is shown; a password is never said.
TEST(Mqtt, BadSettings)
{
    LiveRun run("mqtt-bad");
    run.put("1.png", flat_png("red"));
    const std::string secret_file = run.dir + "/password";
    write_file(secret_file, {'s', '3', 'c', 'r', '3', 't', '\n'});
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string said;
    };
    const Case cases[] = {
        {{"--mqtt", "http://host"}, 2, "invalid value 'http://host' for --mqtt"},
        {{"--mqtt", "mqtt://host:99999"}, 2, "invalid value 'mqtt://host:99999' for --mqtt"},
        {{"--mqtt", "mqtt://host", "--mqtt-password-file", run.dir + "/none"}, 1,
         "cannot read the MQTT password from " + run.dir + "/none"},
        {{"--mqtt", "mqtt://host", "--mqtt-password-file", secret_file}, 1,
         "an MQTT password needs a user"},
        {{"--mqtt-name", "x"}, 2, "--mqtt-name needs --slideshow or --watch"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.options;
        if (c.options[0] != "--mqtt-name") {
            args.insert(args.begin(), "--slideshow");
        }
        args.push_back(run.pictures);
        const PanelRun result = run_on_panel(args);
        EXPECT_EQ(result.status, c.status) << c.options[1];
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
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
            EXPECT_TRUE(listener.hears(topics + "availability", "online")) << show.said();
            EXPECT_TRUE(wait_until([&] {
                return !listener.topic("homeassistant/button/Shelf_frame/next/config").empty();
            }));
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

namespace {

// A dashboard's MQTT values: the messages on its theme's topics, a number where they read as
// one; and its pages turned from Home Assistant's button.
TEST(Mqtt, DashboardValuesAndPages)
{
    Broker broker("mqtt-dashboard");
    LiveRun run("mqtt-dashboard-run");
    const std::string theme = run.dir + "/theme.toml";
    const std::string text =
        "[mqtt.outside]\ntopic = \"home/outside/temperature\"\n"
        "[[page]]\n[[page.widget]]\nkind = \"box\"\nx = 0\ny = 0\nwidth = 240\nheight = 320\n"
        "colour = \"#ff0000\"\n[[page.widget]]\nkind = \"text\"\nx = 10\ny = 10\n"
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
    home.send("panelshow/Desk/next/set", "PRESS");
    EXPECT_TRUE(run.comes_to("green")) << run.said();
    EXPECT_EQ(run.stop().status, 0);
}

}  // namespace
