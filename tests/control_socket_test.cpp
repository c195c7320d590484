// Remote control through --control: the command table in-process, then the socket end to end on
// the virtual panel: every command, pause with the interval's clock, events, bad requests, the
// connection limit, a client that never reads, what may already be at PATH, and --send.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include "live/commands.h"
#include "support/live_run.h"

using nlohmann::json;

namespace {

// A slideshow of red, green and blue that stays an hour on each, commanded on its socket. An empty
// file beside them is no picture of the show.
struct ControlledShow : LiveRun {
    // `clock`: the show's time from the start, as set_clock has it; empty: the real clock.
    explicit ControlledShow(const std::string& name, std::vector<std::string> options = {},
                            PanelRunOptions run = {}, const std::string& clock = "")
        : LiveRun(name)
    {
        if (!clock.empty()) {
            set_clock(clock);
        }
        put("1.png", flat_png("red"));
        put("2.png", flat_png("green"));
        put("3.png", flat_png("blue"));
        put("0.png", {});
        std::vector<std::string> args = {"--slideshow", "--interval", "1h", "--control", socket};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(pictures);
        start(args, run);
    }
};

std::string error_of(const json& reply)
{
    return reply.is_object() ? reply.value("error", "(none)") : "(no reply)";
}

// A socket file nobody listens on, as a run killed with SIGKILL leaves it.
void leave_stale_socket(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

}  // namespace

TEST(Commands, ParsedFromWords)
{
    struct Case {
        const char* words;
        const char* error;  // empty: taken
        CommandName name;
        long long interval_ms;
        long long wake_ms = default_wake_ms;
        long page = 0;
    };
    const Case cases[] = {
        {R"(["next"])", "", CommandName::next, 0},
        {R"(["set-interval", "90s"])", "", CommandName::set_interval, 90'000},
        {R"(["set-interval", 2.5])", "", CommandName::set_interval, 2'500},
        {R"(["set-interval", "0"])", invalid_arguments, CommandName::status, 0},
        {R"(["set-interval", -1])", invalid_arguments, CommandName::status, 0},
        {R"(["show"])", invalid_arguments, CommandName::status, 0},
        {R"(["show", 7])", invalid_arguments, CommandName::status, 0},
        {R"(["next", "extra"])", invalid_arguments, CommandName::status, 0},
        {R"(["dance"])", unknown_command, CommandName::status, 0},
        {R"([])", invalid_arguments, CommandName::status, 0},
        {R"("next")", invalid_arguments, CommandName::status, 0},
        {R"(["wake"])", "", CommandName::wake, 0, 600'000},
        {R"(["wake", "5m"])", "", CommandName::wake, 0, 300'000},
        {R"(["wake", 90])", "", CommandName::wake, 0, 90'000},
        {R"(["wake", "soon"])", invalid_arguments, CommandName::status, 0},
        {R"(["wake", "1m", "2m"])", invalid_arguments, CommandName::status, 0},
        {R"(["page", 2])", "", CommandName::page, 0, default_wake_ms, 2},
        {R"(["page", "12"])", "", CommandName::page, 0, default_wake_ms, 12},
        {R"(["page", 0])", invalid_arguments, CommandName::status, 0},
        {R"(["page", "-1"])", invalid_arguments, CommandName::status, 0},
        {R"(["page", "2nd"])", invalid_arguments, CommandName::status, 0},
        {R"(["page", 1.5])", invalid_arguments, CommandName::status, 0},
        {R"(["page"])", invalid_arguments, CommandName::status, 0},
        // A NUL would cut the path or the word short where the system reads it.
        {R"(["show", "p1.png\u0000junk"])", embedded_null, CommandName::status, 0},
        {R"(["set-interval", "5\u0000x"])", embedded_null, CommandName::status, 0},
        {R"(["next\u0000"])", embedded_null, CommandName::status, 0},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto command = parse_command(json::parse(c.words), error);
        EXPECT_EQ(command ? "" : error, std::string(c.error)) << c.words;
        if (command) {
            EXPECT_EQ(command->name, c.name) << c.words;
            EXPECT_EQ(command->interval_ms, c.interval_ms) << c.words;
            EXPECT_EQ(command->wake_ms, c.wake_ms) << c.words;
            EXPECT_EQ(command->page, c.page) << c.words;
        }
    }
    EXPECT_EQ(command_words("show /a b.jpg"), json({"show", "/a b.jpg"}));
    EXPECT_TRUE(taken_by_watch(CommandName::status));
    EXPECT_FALSE(taken_by_watch(CommandName::next));
}

TEST(Commands, EventsFromTheChangeOfStatus)
{
    ShowStatus before;
    before.path = "a.png";
    ShowStatus after = before;
    after.shown = 1;
    after.index = 2;
    after.count = 5;
    after.paused = true;
    after.display_attached = true;
    std::vector<std::string> told;
    for (const ShowEvent& event : events_between(before, after)) {
        told.push_back(event_message(event).dump());
    }
    EXPECT_EQ(told, (std::vector<std::string>{
                        R"({"event":"display","state":"attached"})",
                        R"({"count":5,"event":"shown","index":2,"path":"a.png"})",
                        R"({"event":"paused"})"}));
    EXPECT_TRUE(events_between(after, after).empty());
}

// Every command of a slideshow, each seen on the panel or in the status; a subscriber hears
// the events; quit ends the show as SIGTERM does and takes the socket away.
TEST(ControlSocket, EveryCommandOfASlideshow)
{
    ControlledShow show("control-commands");
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    const json first = wait_for_status(show.socket);
    EXPECT_EQ(first["mode"], "slideshow");
    EXPECT_EQ(first["index"], 0);
    EXPECT_EQ(first["count"], 3);
    EXPECT_EQ(first["paused"], false);
    EXPECT_EQ(first["display"], "attached");
    EXPECT_EQ(first["interval"], 3600.0);
    EXPECT_GT(first["seconds_to_next"].get<double>(), 3500);
    EXPECT_TRUE(first["last_problem"].is_null());

    struct stat status;
    ASSERT_EQ(stat(show.socket.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Nor is one made empty while the show runs.
    write_file(show.pictures + "/4.png", {});
    EXPECT_EQ(show.status()["count"], 3);

    ControlConnection listener(show.socket);
    ASSERT_EQ(error_of(listener.ask({"subscribe"})), "success");
    ControlConnection control(show.socket);

    // request_id comes back as given.
    ASSERT_TRUE(control.send_text(R"({"command": ["next"], "request_id": 7})" "\n"));
    EXPECT_EQ(control.reply(), json({{"request_id", 7}, {"error", "success"}, {"data", nullptr}}));
    ASSERT_TRUE(show.comes_to("green"));
    const json shown = json::parse(listener.line());
    EXPECT_EQ(shown["event"], "shown");
    EXPECT_EQ(shown["index"], 1);
    EXPECT_EQ(shown["count"], 3);
    EXPECT_NE(shown["path"].get<std::string>().find("2.png"), std::string::npos);

    struct Step {
        json words;
        std::string error;
        std::string colour;  // on the panel after it; empty: unchanged
    };
    const Step steps[] = {
        {{"previous"}, "success", "red"},
        {{"show", show.pictures + "/3.png"}, "success", "blue"},
        {{"show", show.pictures + "/../pictures/2.png"}, "success", "green"},
        {{"show", show.dir + "/nowhere.png"}, "no such picture in the show", ""},
        {{"set-interval", "nonsense"}, "invalid arguments", ""},
        {{"jump"}, "unknown command", ""},
        {{"page", "1"}, "not taken in this mode", ""},
        {{"rescan"}, "success", ""},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(error_of(control.ask(step.words)), step.error) << step.words;
        if (!step.colour.empty()) {
            EXPECT_TRUE(show.comes_to(step.colour)) << step.words;
        }
    }
    EXPECT_EQ(control.ask({"status"})["data"]["index"], 1);

    ASSERT_EQ(error_of(control.ask({"set-interval", "2m"})), "success");
    const json status_now = control.ask({"status"})["data"];
    EXPECT_EQ(status_now["interval"], 120.0);
    EXPECT_LE(status_now["seconds_to_next"].get<double>(), 120.0);

    ASSERT_EQ(error_of(control.ask({"pause"})), "success");
    ASSERT_EQ(error_of(control.ask({"resume"})), "success");
    // pause-toggle pauses a show that goes on, and resumes a paused one.
    ASSERT_EQ(error_of(control.ask({"pause-toggle"})), "success");
    EXPECT_EQ(control.ask({"status"})["data"]["paused"], true);
    ASSERT_EQ(error_of(control.ask({"pause-toggle"})), "success");
    EXPECT_EQ(control.ask({"status"})["data"]["paused"], false);
    std::vector<std::string> events;
    while (events.size() < 7) {
        const std::string line = listener.line();
        ASSERT_FALSE(line.empty()) << "events so far: " << events.size();
        events.push_back(json::parse(line)["event"]);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"shown", "shown", "shown", "paused", "resumed",
                                                "paused", "resumed"}));

    ASSERT_EQ(error_of(control.ask({"quit"})), "success");
    const PanelRun run = finish_run(show.started);
    show.started.pid = -1;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(std::filesystem::exists(show.socket));
    EXPECT_TRUE(listener.closed_by_peer());
}

// Paused, the interval's clock stands still: the time to the next picture is the same at every
// look; resumed, it runs on from there and the next picture comes when that time is up.
TEST(ControlSocket, PauseStopsTheIntervalsClock)
{
    ControlledShow show("control-pause");
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    ControlConnection control(show.socket);
    ASSERT_EQ(error_of(control.ask({"set-interval", "1.5"})), "success");
    ASSERT_EQ(error_of(control.ask({"pause"})), "success");
    const json paused = control.ask({"status"})["data"];
    EXPECT_EQ(paused["paused"], true);
    const double left = paused["seconds_to_next"].get<double>();
    EXPECT_GT(left, 0.5);
    EXPECT_LE(left, 1.5);
    // Past the whole interval (as the clock that counts it shows), nothing has moved.
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] {
        const json now = control.ask({"status"})["data"];
        EXPECT_EQ(now["seconds_to_next"].get<double>(), left);
        return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(1600);
    }));
    EXPECT_EQ(show.shown(), (std::vector<std::string>{"red"}));
    // next while paused shows the next picture and stays paused.
    ASSERT_EQ(error_of(control.ask({"next"})), "success");
    ASSERT_TRUE(show.comes_to("green"));
    EXPECT_EQ(control.ask({"status"})["data"]["paused"], true);

    ASSERT_EQ(error_of(control.ask({"resume"})), "success");
    const json resumed = control.ask({"status"})["data"];
    EXPECT_EQ(resumed["paused"], false);
    EXPECT_LE(resumed["seconds_to_next"].get<double>(), 1.5);
    ASSERT_TRUE(show.comes_to("blue"));
}


// A frame takes the display seconds (the virtual panel at the display's pace): what is asked
// meanwhile is answered while the frame goes, and a next asked then follows the frame.
TEST(ControlSocket, AnsweredWhileAFrameIsUnderWay)
{
    PanelRunOptions paced;
    paced.environment = {{"VIRTUAL_PANEL_PACE", "real"}};
    ControlledShow show("control-frame-under-way", {}, paced);
    const auto writes = [&show] {
        const auto calls = show.calls();
        return std::count_if(calls.begin(), calls.end(),
                             [](const PanelCall& call) { return call.call == "write"; });
    };
    ASSERT_TRUE(wait_until([&] { return writes() > 100; })) << show.said();
    ControlConnection control(show.socket);
    const json status = control.ask({"status"});
    const json next = control.ask({"next"});
    // Both answered before the first frame was whole: its 2521 reports take 2.5 s.
    EXPECT_TRUE(show.frames().empty()) << writes();
    EXPECT_EQ(error_of(status), "success");
    EXPECT_EQ(status["data"]["index"], 0) << status.dump();
    EXPECT_EQ(error_of(next), "success");
    ASSERT_TRUE(show.comes_to("green")) << show.said();
    EXPECT_EQ(show.shown(), (std::vector<std::string>{"red", "green"}));
}

// The key s on a terminal pauses and resumes, as the command does.
TEST(ControlSocket, KeySPausesOnATerminal)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    ControlledShow show("control-key", {}, {.stdin_path = terminal});
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    wait_for_status(show.socket);
    for (const bool paused : {true, false}) {
        ASSERT_EQ(write(master, "s", 1), 1);
        EXPECT_TRUE(wait_until([&] {
            ControlConnection control(show.socket);
            return control.ask({"status"})["data"]["paused"] == paused;
        })) << "paused " << paused;
    }
    close(master);
}

// A malformed line is answered and the connection stays; a line over 64 KiB is answered and
// the connection closed.
TEST(ControlSocket, BadLines)
{
    ControlledShow show("control-bad-lines");
    ASSERT_FALSE(wait_for_status(show.socket).is_null()) << show.said();
    ControlConnection control(show.socket);
    struct Case {
        std::string line, error;
    };
    const Case cases[] = {
        {"{not json", "malformed JSON"},
        {R"({"request_id": 3})", "invalid request"},
        {R"([1, 2])", "invalid request"},
        {R"({"command": "next"})", "invalid arguments"},
        {R"({"command": ["show", "p1.png\u0000junk"]})", "embedded null byte"},
        // Deep nesting is parsed without recursion, and never written back.
        {R"({"command": ["status"], "request_id": )" + std::string(30'000, '[') +
             std::string(30'000, ']') + "}",
         "invalid request"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(control.send_text(c.line + "\n"));
        EXPECT_EQ(error_of(control.reply()), c.error) << c.line.substr(0, 60);
    }
    EXPECT_EQ(error_of(control.ask({"status"})), "success");

    ASSERT_TRUE(control.send_text(std::string(70 * 1024, 'x')));
    EXPECT_EQ(error_of(control.reply()), "line too long");
    EXPECT_TRUE(control.closed_by_peer());
    EXPECT_EQ(error_of(ControlConnection(show.socket).ask({"status"})), "success");

    // A last request without its newline, then the end of what the client sends: answered.
    ControlConnection last(show.socket);
    ASSERT_TRUE(last.send_text(R"({"command": ["status"], "request_id": 9})"));
    ASSERT_EQ(shutdown(last.fd, SHUT_WR), 0);
    const json reply = last.reply();
    EXPECT_EQ(error_of(reply), "success");
    EXPECT_EQ(reply["request_id"], 9);
    EXPECT_TRUE(last.closed_by_peer());
}

// Sixteen connections at once. A seventeenth takes the place of the one idle the longest;
// when all sixteen are subscribers, it is told and closed.
TEST(ControlSocket, SixteenConnections)
{
    ControlledShow show("control-sixteen");
    ASSERT_FALSE(wait_for_status(show.socket).is_null()) << show.said();
    std::vector<ControlConnection> connections;
    for (int i = 0; i < 16; ++i) {
        connections.emplace_back(show.socket);
        ASSERT_EQ(error_of(connections.back().ask({i < 8 ? "subscribe" : "status"})), "success")
            << i;
    }
    ControlConnection seventeenth(show.socket);
    EXPECT_EQ(error_of(seventeenth.ask({"status"})), "success");
    EXPECT_TRUE(connections[8].closed_by_peer());  // the first that did not subscribe
    for (std::size_t i = 9; i < connections.size(); ++i) {
        EXPECT_EQ(error_of(connections[i].ask({"subscribe"})), "success") << i;
    }
    EXPECT_EQ(error_of(connections[0].ask({"status"})), "success");
    EXPECT_EQ(error_of(seventeenth.ask({"subscribe"})), "success");
    ControlConnection another(show.socket);
    EXPECT_EQ(error_of(another.reply()), "too many connections");
    EXPECT_TRUE(another.closed_by_peer());
}

// A connection that has sent nothing for a while (here 200 ms, a minute outside the tests) is
// closed; a subscriber stays.
TEST(ControlSocket, IdleConnectionsAreClosed)
{
    PanelRunOptions run;
    run.environment = {{"PANELSHOW_TEST_CONTROL_IDLE_MS", "200"}};
    ControlledShow show("control-idle", {}, run);
    ASSERT_FALSE(wait_for_status(show.socket).is_null()) << show.said();
    ControlConnection listener(show.socket);
    ASSERT_EQ(error_of(listener.ask({"subscribe"})), "success");
    ControlConnection silent(show.socket);
    ControlConnection asked(show.socket);
    ASSERT_EQ(error_of(asked.ask({"status"})), "success");
    EXPECT_TRUE(silent.closed_by_peer(std::chrono::seconds(10)));
    EXPECT_TRUE(asked.closed_by_peer(std::chrono::seconds(10)));
    // Older than both, and still served.
    EXPECT_EQ(error_of(listener.ask({"status"})), "success");
}

// A client that asks and asks and never reads its replies is dropped once 1 MiB waits for it;
// meanwhile the show goes on and answers others.
TEST(ControlSocket, AClientThatNeverReadsIsDropped)
{
    ControlledShow show("control-never-reads");
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    ControlConnection greedy(show.socket);
    ASSERT_EQ(fcntl(greedy.fd, F_SETFL, O_NONBLOCK), 0);
    const std::string request = R"({"command": ["status"]})" "\n";
    std::string burst;
    for (int i = 0; i < 256; ++i) {
        burst += request;
    }
    bool dropped = false;
    ASSERT_TRUE(wait_until([&] {
        const ssize_t wrote = send(greedy.fd, burst.data(), burst.size(), MSG_NOSIGNAL);
        dropped = wrote < 0 && (errno == EPIPE || errno == ECONNRESET);
        return dropped;
    })) << "still connected";
    ControlConnection other(show.socket);
    EXPECT_EQ(error_of(other.ask({"next"})), "success");
    EXPECT_TRUE(show.comes_to("green"));
}

// What is at PATH already: a file is never removed; a socket someone listens on is in use; one
// nobody listens on is replaced. --control needs a live mode.
TEST(ControlSocket, WhatIsAtThePathAlready)
{
    ControlledShow show("control-path");
    ASSERT_FALSE(wait_for_status(show.socket).is_null()) << show.said();
    const PanelRun in_use = run_on_panel({"--slideshow", "--control", show.socket, show.pictures});
    EXPECT_EQ(in_use.status, 1);
    EXPECT_EQ(in_use.err, "panelshow: " + show.socket + ": already in use\n");
    EXPECT_EQ(error_of(ControlConnection(show.socket).ask({"status"})), "success");

    const std::string file = show.dir + "/a-file";
    write_file(file, {'k', 'e', 'e', 'p'});
    const PanelRun on_file = run_on_panel({"--slideshow", "--control", file, show.pictures});
    EXPECT_EQ(on_file.status, 1);
    EXPECT_EQ(on_file.err, "panelshow: " + file + " exists and is not a socket; it is left alone\n");
    EXPECT_EQ(read_text(file), "keep");
    EXPECT_TRUE(on_file.writes().empty());

    const PanelRun not_live = run_on_panel({"--control", show.socket, show.pictures + "/1.png"});
    EXPECT_EQ(not_live.status, 2);
    EXPECT_NE(not_live.err.find("--control needs --slideshow or --watch"), std::string::npos);

    show.stop(SIGKILL);
    LiveRun again("control-path-again");
    again.put("1.png", flat_png("yellow"));
    leave_stale_socket(again.socket);
    EXPECT_EQ(run_send({again.socket, "status"}).status, 1);  // no listener
    again.start({"--slideshow", "--control", again.socket, again.pictures});
    EXPECT_EQ(wait_for_status(again.socket)["count"], 1) << again.said();
}

// --send: the reply's data on standard output and 0, or the error on standard error and 1;
// no socket or no listener, the system's reason and 1.
TEST(ControlSocket, SendIsTheClient)
{
    ControlledShow show("control-send");
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    wait_for_status(show.socket);
    const SendRun status = run_send({show.socket, "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(json::parse(status.out)["index"], 0);
    EXPECT_EQ(status.err, "");

    const SendRun next = run_send({show.socket, "next"});
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.out, "");
    EXPECT_TRUE(show.comes_to("green"));
    const SendRun interval = run_send({show.socket, "set-interval", "45"});
    EXPECT_EQ(interval.status, 0) << interval.err;
    EXPECT_EQ(json::parse(run_send({show.socket, "status"}).out)["interval"], 45.0);

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{show.socket, "show", "/no/such.png"}, "panelshow: no such picture in the show\n"},
        {{show.socket, "frobnicate"}, "panelshow: unknown command\n"},
        {{show.socket, "next", "now"}, "panelshow: invalid arguments\n"},
        {{show.dir + "/none.sock", "status"},
         "panelshow: " + show.dir + "/none.sock: No such file or directory\n"},
        {{show.dir + "/a-file", "status"}, "panelshow: " + show.dir + "/a-file: not a socket\n"},
        {{show.dir, "status"}, "panelshow: " + show.dir + ": not a socket\n"},
        {{show.dir + "/a-fifo", "status"}, "panelshow: " + show.dir + "/a-fifo: not a socket\n"},
    };
    write_file(show.dir + "/a-file", {'x'});
    ASSERT_EQ(mkfifo((show.dir + "/a-fifo").c_str(), 0600), 0);
    for (const Case& c : cases) {
        const SendRun run = run_send(c.args);
        EXPECT_EQ(run.status, 1) << c.args[1];
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}

// A program at PATH that is no show: it takes one connection, reads the request, answers `reply`
// and closes it, or keeps it open saying nothing more until the client goes; or it never takes
// a connection at all, as a show that is stopped.
enum class Fake { answers, holds, never_accepts };

struct FakeShow {
    int listener = -1;
    std::thread serving;

    FakeShow(const std::string& path, std::string reply, Fake fake)
    {
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener, 0), 0);
        if (fake == Fake::never_accepts) {
            return;
        }
        const bool hold = fake == Fake::holds;
        serving = std::thread([this, reply = std::move(reply), hold] {
            pollfd ready = {listener, POLLIN, 0};
            const int fd = poll(&ready, 1, static_cast<int>(live_deadline.count())) == 1
                               ? accept(listener, nullptr, nullptr)
                               : -1;
            char chunk[4096];
            std::string request;
            while (fd >= 0 && request.find('\n') == std::string::npos) {
                const ssize_t got = read(fd, chunk, sizeof chunk);
                if (got <= 0) {
                    break;
                }
                request.append(chunk, static_cast<std::size_t>(got));
            }
            for (std::size_t done = 0; fd >= 0 && done < reply.size();) {
                const ssize_t wrote =
                    send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
                if (wrote <= 0) {
                    break;
                }
                done += static_cast<std::size_t>(wrote);
            }
            while (fd >= 0 && hold && read(fd, chunk, sizeof chunk) > 0) {
            }
            if (fd >= 0) {
                close(fd);
            }
        });
    }
    FakeShow(const FakeShow&) = delete;
    ~FakeShow()
    {
        if (serving.joinable()) {
            serving.join();
        }
        close(listener);
    }
};

// --send against what is no show of ours: replies of the wrong type, nested deep, without end,
// or none at all, each refused in one line (or printed, for a deep one) within its time.
TEST(ControlSocket, SendTakesOnlyAReply)
{
    const std::string dir = scratch_dir("send-fake-shows");
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    struct Case {
        std::string what, reply;
        Fake fake;
        std::vector<std::string> options;
        int status;
        std::string out, err;  // err after "panelshow: PATH: "
    };
    const Case cases[] = {
        {"a number for the error", R"({"error":5})" "\n", Fake::answers, {}, 1, "",
         "malformed reply"},
        {"null", "null\n", Fake::answers, {}, 1, "", "malformed reply"},
        {"an array", R"(["success"])" "\n", Fake::answers, {}, 1, "", "malformed reply"},
        {"no error", R"({"data":1})" "\n", Fake::answers, {}, 1, "", "malformed reply"},
        {"data nested 100,000 deep", R"({"error":"success","data":)" + deep + "}\n",
         Fake::answers, {}, 0, deep + "\n", ""},
        {"17 MiB without a line's end", std::string(17 << 20, 'x'), Fake::answers, {}, 1, "",
         "reply too long"},
        {"nothing, then the end", "", Fake::answers, {}, 1, "", "no reply"},
        {"silence", "", Fake::holds, {"--send-timeout", "0.3"}, 1, "", "no reply within 0.3 s"},
        {"a show that is stopped", "", Fake::never_accepts, {"--send-timeout=0.3"}, 1, "",
         "no reply within 0.3 s"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string path = dir + "/" + std::to_string(i) + ".sock";
        FakeShow fake(path, c.reply, c.fake);
        // A backlog of none, taken by a first client: the next waits in connect.
        std::optional<ControlConnection> first;
        if (c.fake == Fake::never_accepts) {
            first.emplace(path);
        }
        const SendRun run = run_send({path, "status"}, c.options);
        EXPECT_EQ(run.status, c.status) << c.what;
        EXPECT_TRUE(run.out == c.out) << c.what << ": " << run.out.substr(0, 80);
        EXPECT_EQ(run.err, c.err.empty() ? "" : "panelshow: " + path + ": " + c.err + "\n")
            << c.what;
    }
}

// --watch takes status, quit and subscribe; the slideshow's commands (and wake) are refused.
TEST(ControlSocket, InAWatch)
{
    LiveRun watch("control-watch");
    watch.put("1.png", flat_png("cyan"));
    // Its folders are made as needed, for the user only.
    watch.socket = watch.dir + "/run/panelshow/control.sock";
    watch.start({"--watch", "--control", watch.socket, watch.pictures + "/1.png"});
    ASSERT_TRUE(watch.comes_to("cyan")) << watch.said();
    const json status = wait_for_status(watch.socket);
    struct stat folder;
    ASSERT_EQ(stat((watch.dir + "/run/panelshow").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(status["mode"], "watch");
    EXPECT_EQ(status["path"], watch.pictures + "/1.png");
    ControlConnection control(watch.socket);
    ASSERT_EQ(error_of(control.ask({"subscribe"})), "success");
    for (const char* word : {"next", "previous", "pause", "resume", "rescan", "wake"}) {
        EXPECT_EQ(error_of(control.ask({word})), "not in a slideshow") << word;
    }
    EXPECT_EQ(error_of(control.ask({"page", "1"})), "not in a slideshow");
    EXPECT_EQ(error_of(control.ask({"set-interval", "5"})), "not in a slideshow");
    write_file(watch.pictures + "/1.png", flat_png("magenta"));
    ASSERT_TRUE(watch.comes_to("magenta"));
    EXPECT_EQ(json::parse(control.line())["event"], "shown");
    ASSERT_EQ(error_of(control.ask({"quit"})), "success");
    const PanelRun run = finish_run(watch.started);
    watch.started.pid = -1;
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(std::filesystem::exists(watch.socket));
}

// The display lost and attached again, told to a subscriber and in the status; the dark hours
// in the status.
TEST(ControlSocket, DisplayAndDarkHours)
{
    ControlledShow show("control-display");
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    wait_for_status(show.socket);
    ControlConnection listener(show.socket);
    ASSERT_EQ(error_of(listener.ask({"subscribe"})), "success");
    unplug_virtual_display(show.panel_dir, 0);
    EXPECT_EQ(json::parse(listener.line(), nullptr, false),
              json({{"event", "display"}, {"state", "lost"}}));
    EXPECT_EQ(ControlConnection(show.socket).ask({"status"})["data"]["display"], "lost");
    plug_virtual_display(show.panel_dir, 0);
    EXPECT_EQ(json::parse(listener.line(), nullptr, false),
              json({{"event", "display"}, {"state", "attached"}}));

    // Started within the dark hours (on a clock the test sets): dark, nothing shown, nothing
    // due; light, and the status and a subscriber say so; dark again.
    ControlledShow dark("control-dark", {"--blank", "11:00-13:00"}, {}, "12:00:00");
    ASSERT_TRUE(dark.comes_to("black")) << dark.said();
    const json status = dark.status();
    EXPECT_EQ(status["dark"], true);
    EXPECT_TRUE(status["path"].is_null());  // nothing shown yet
    EXPECT_TRUE(status["seconds_to_next"].is_null());
    ControlConnection told(dark.socket);
    ASSERT_EQ(error_of(told.ask({"subscribe"})), "success");
    dark.set_clock("13:00:00");
    ASSERT_TRUE(dark.comes_to("red")) << dark.said();
    const json light = dark.status();
    EXPECT_EQ(light["dark"], false);
    EXPECT_EQ(light["index"], 0);
    EXPECT_GT(light["seconds_to_next"].get<double>(), 3500);
    dark.set_clock("11:00:00");
    ASSERT_TRUE(dark.comes_to("black")) << dark.said();
    EXPECT_EQ(dark.status()["dark"], true);
    std::vector<std::string> events;
    for (std::string line; events.size() < 3 && !(line = told.line()).empty();) {
        events.push_back(json::parse(line)["event"]);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"light", "shown", "dark"}));
}

// In the dark hours (on a clock the test sets) next, previous and show say until when; wake
// lights the frame for its time (10 minutes unless told) or until the dark hours end, whichever
// comes first: from --send, the socket and the key w.
TEST(ControlSocket, WakeLightsTheDarkHours)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    ControlledShow show("control-wake", {"--blank", "11:00-13:00"}, {.stdin_path = ptsname(master)},
                        "12:00:00");
    ASSERT_TRUE(show.comes_to("black")) << show.said();
    ControlConnection control(show.socket);
    const std::string dark = "dark until 13:00 (wake lights the frame)";
    for (const json& words : {json{"next"}, json{"previous"}, json{"show", show.pictures + "/2.png"}}) {
        EXPECT_EQ(error_of(control.ask(words)), dark) << words;
    }
    const SendRun refused = run_send({show.socket, "next"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "panelshow: " + dark + "\n");
    EXPECT_EQ(show.shown(), (std::vector<std::string>{"black"}));

    const SendRun woken = run_send({show.socket, "wake", "30m"});
    EXPECT_EQ(woken.status, 0) << woken.err;
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    EXPECT_EQ(show.status()["dark"], false);
    EXPECT_EQ(error_of(control.ask({"next"})), "success");
    ASSERT_TRUE(show.comes_to("green"));
    show.set_clock("12:29:59");
    EXPECT_EQ(show.status()["dark"], false);
    show.set_clock("12:30:00");
    ASSERT_TRUE(show.comes_to("black")) << show.said();

    ASSERT_EQ(write(master, "w", 1), 1);
    ASSERT_TRUE(show.comes_to("blue")) << show.said();
    show.set_clock("12:39:59");
    EXPECT_EQ(show.status()["dark"], false);
    show.set_clock("12:40:00");
    ASSERT_TRUE(show.comes_to("black")) << show.said();

    // Woken for an hour, but the dark hours end first: the next ones are dark from their start.
    ASSERT_EQ(error_of(control.ask({"wake", "1h"})), "success");
    ASSERT_TRUE(show.comes_to("red")) << show.said();
    show.set_clock("13:00:00");
    EXPECT_EQ(show.status()["dark"], false);
    show.set_clock("11:00:00");
    ASSERT_TRUE(show.comes_to("black")) << show.said();
    EXPECT_EQ(show.status()["dark"], true);
    close(master);
}
