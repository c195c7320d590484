// Slideshows of Immich's pictures, end to end on the virtual panel against a fake Immich server
// (tests/fake_immich.py, on loopback): its lists over pages, the sources, the cache that keeps
// the show going while the server is away, a slow server, hostile answers and the key. Each
// picture the fake serves is a flat colour, so a frame tells which one it was; every wait ends
// on something seen (a frame, a line said, a status, a request logged).

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "caption_text.h"
#include "live/immich/immich_api.h"
#include "live/immich/immich_library.h"
#include "support/jpeg_fixtures.h"
#include "support/live_run.h"

// Runs slideshows against a small Python server that the tests steer through a scratch folder: the
// library and pictures go in, the port and a log of requests come out. A typical test describes a
// library as JSON, writes it, starts the server, launches a show with its own cache folder, waits
// on the show's status or frames, then stops it and checks exit status and output. The tests of
// bad arguments and of captions need no server. The environment declared here is passed on to the
// Python process, so it sees the same PATH and settings as the tests.
extern char** environ;

namespace {

using json = nlohmann::json;

// Written into each fake library and put in the show's environment by with_cache(), so the two
// sides agree unless a test changes one of them. Tests also search the show's output for it.
constexpr const char* test_key = "test-key-0123";

// The fake server as a process of its own: stopped and started again on the same port.
struct FakeImmich {
    // Shared by the tests and the server process: library.json, pictures/, port, requests.log and
    // the hold and waiting files all live here, and outlast a stop().
    std::string dir;
    // 0 until the first start(). After that it holds the port the server reported, which the next
    // start() asks for again, so a show already running keeps a valid URL.
    int port = 0;
    // -1 while no server runs; stop() relies on this to know whether there is a child to end.
    pid_t pid = -1;

    // Prepares only the pictures, one per colour name. The library is left to write() and the
    // process to start().
    explicit FakeImmich(const std::string& name) : dir(scratch_dir(name))
    {
        std::filesystem::create_directories(dir + "/pictures");
        for (const char* colour : {"red", "green", "blue", "white", "yellow", "cyan", "magenta"}) {
            const Rgb rgb = rgb_of(colour);
            JpegFixture jpeg{.width = 16, .height = 16};
            // 16 x 16 is 256 pixels of three samples each, 768 in all; with one colour throughout,
            // the order of rows does not matter.
            for (int i = 0; i < 16 * 16; ++i) {
                jpeg.samples.insert(jpeg.samples.end(), {rgb.r, rgb.g, rgb.b});
            }
            write_file(dir + "/pictures/" + colour + ".jpg", encode_jpeg(jpeg));
        }
    }
    // A copy would hold the same pid, and its destructor would kill the server under the first
    // object.
    FakeImmich(const FakeImmich&) = delete;
    // Ends the server also when a failed ASSERT returns early from a test, so no Python process is
    // left behind.
    ~FakeImmich() { stop(); }

    // Takes the library by value: the key goes into this copy, and the caller can go on editing
    // its own and write it again.
    void write(json library) const
    {
        library["key"] = test_key;
        const std::string text = library.dump();
        write_file(dir + "/library.new", Bytes(text.begin(), text.end()));
        // A rename within one folder replaces the file in a single step, so a running server reads
        // either the old library or the new one, not half of one.
        std::filesystem::rename(dir + "/library.new", dir + "/library.json");
    }

    // Returns once the server has reported its port. False means that it could not be spawned or
    // that no port file came in time; in the second case pid is set and stop() still cleans up.
    bool start()
    {
        // A port file left by an earlier start would end the wait below at once, before the new
        // process is listening.
        std::filesystem::remove(dir + "/port");
        const std::string port_text = std::to_string(port);
        const char* argv[] = {"python3", FAKE_IMMICH, "--dir", dir.c_str(), "--port",
                              port_text.c_str(), nullptr};
        // Returns an error number rather than -1, so anything but 0 is a failure. The cast is
        // needed because the parameter is an array of plain char pointers.
        if (posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            return false;
        }
        if (!wait_until([&] { return std::filesystem::exists(dir + "/port"); })) {
            return false;
        }
        // The file is the only way to learn the port of a first start, which was asked for as 0.
        port = std::stoi(read_text(dir + "/port"));
        return true;
    }

    // Cuts the server off without warning, as an outage would. Can be called repeatedly: the pid
    // is reset, so the destructor does nothing after an explicit stop.
    void stop()
    {
        // The test matters: kill() with -1 would signal every process this user may signal.
        if (pid > 0) {
            kill(pid, SIGKILL);
            // Waiting reaps the child and makes sure that it is gone before a later start() asks
            // for the same port.
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    // Useful only after start(); before that the port is still 0.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

    // Gives the logged lines that begin with `start`, such as "POST /api/search/metadata", in the
    // order logged. The result is empty if there is no log yet.
    std::vector<std::string> requests(const std::string& start) const
    {
        std::vector<std::string> found;
        std::ifstream log(dir + "/requests.log");
        for (std::string line; std::getline(log, line);) {
            // Searching backwards from position 0 can match only at the very beginning of the
            // line, so a path quoted later in a line does not count.
            if (line.rfind(start, 0) == 0) {
                found.push_back(line);
            }
        }
        return found;
    }
};

// Adds the picture's file name to whatever else is given: "blue" with a favourite flag becomes
// {"favourite": true, "picture": "blue.jpg"}. The colour must be one the constructor made a
// picture for.
json asset_of(const std::string& colour, json more = json::object())
{
    more["picture"] = colour + ".jpg";
    return more;
}

// Puts the cache below `dir`. Two shows given the same folder share their cache, which the test of
// an absent server uses for its second show.
PanelRunOptions with_cache(const std::string& dir)
{
    PanelRunOptions options;
    // The order counts: the test of hostile answers replaces the key by its index, 1.
    options.environment = {{"XDG_CACHE_HOME", dir + "/cache"},
                           {"PANELSHOW_IMMICH_KEY", test_key}};
    return options;
}

// Gives -1 when the status is no object or has no count, so a wait that polls it simply tries
// again while the show is starting.
long shown_count(const LiveRun& show)
{
    const json status = show.status();
    return status.is_object() && status.contains("count") ? status["count"].get<long>() : -1;
}

// Counts matches that do not overlap, as the search resumes after each one: "aa" is found once in
// "aaa". `part` must not be empty, or the position would not advance.
std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) {
        ++count;
    }
    return count;
}

// An album of 2,500 pictures comes over three pages of a search, its name with "/", quotes and
// letters beyond ASCII as its owner wrote it; the key goes with every request.
TEST(ImmichShow, ListsEveryPageOfALargeAlbum)
{
    FakeImmich fake("immich-album");
    // The escapes are the UTF-8 bytes of an accented e. The slash tests that everything after the
    // first "album/" of the source is taken as the name.
    const std::string name = "Holidays / 2024 \"\xC3\xA9t\xC3\xA9\"";
    json library;
    json album_ids = json::array();
    // At 1,000 a page this makes pages of 1,000, 1,000 and 500, so the last one is only part full.
    for (int i = 0; i < 2500; ++i) {
        const std::string id = "a" + std::to_string(i);
        library["assets"][id] = asset_of("red");
        album_ids.push_back(id);
    }
    // A picture outside the wanted album: a search that ignored the album would list 2,501 instead
    // of 2,500.
    library["assets"]["other"] = asset_of("green");
    library["albums"] = {{{"id", "album-1"}, {"name", "Elsewhere"}, {"assets", {"other"}}},
                         {{"id", "album-2"}, {"name", name}, {"assets", album_ids}}};
    fake.write(library);
    ASSERT_TRUE(fake.start());
    LiveRun show("immich-album-show");
    show.start({"--slideshow", "--immich", fake.url(), "--control", show.socket,
                "immich:album/" + name},
               with_cache(show.dir));
    // The full count is reached only when the last page is in, so the log can be read from here on
    // without racing the searches.
    ASSERT_TRUE(wait_until([&] { return shown_count(show) == 2500; })) << show.said();
    EXPECT_TRUE(show.comes_to("red")) << show.said();
    const auto searches = fake.requests("POST /api/search/metadata");
    // Exactly three: the show must not ask for a fourth page after the short one.
    ASSERT_EQ(searches.size(), 3u);
    for (int page = 1; page <= 3; ++page) {
        // A logged line ends with the request's JSON body, so parsing starts at its first brace.
        const json body = json::parse(searches[page - 1].substr(searches[page - 1].find('{')));
        EXPECT_EQ(body["albumIds"], json::array({"album-2"}));
        EXPECT_EQ(body["page"], page);
        EXPECT_EQ(body["size"], 1000);
        EXPECT_EQ(body["type"], "IMAGE");
        EXPECT_EQ(body["withExif"], true);
    }
    EXPECT_EQ(fake.requests("GET /api/server/version").size(), 1u);
    EXPECT_EQ(show.stop().status, 0);
    // Counted after the stop, when the output is complete. The newline in the text pins the end of
    // the version.
    EXPECT_EQ(count_of(show.said(), "Immich at " + fake.url() + ", version 2.3.1\n"), 1u)
        << show.said();
    EXPECT_EQ(show.said().find(test_key), std::string::npos);
}

// Each source shows its own pictures; a favourite whose picture is gone (404) is passed over.
TEST(ImmichShow, FavouritesPeopleTagsAndMemories)
{
    FakeImmich fake("immich-sources");
    json library;
    // Each asset matches at most one of the sources below, so a frame of another colour means that
    // a source let in something it should not.
    library["assets"] = {
        {"fav", asset_of("blue", {{"favourite", true}})},
        {"fav-gone", {{"favourite", true}, {"picture", "missing.jpg"}}},
        {"ann", asset_of("green", {{"people", {"p-ann"}}})},
        {"sea", asset_of("cyan", {{"tags", {"t-sea"}}})},
        {"old", asset_of("yellow")},
    };
    library["people"] = {{{"id", "p-ann"}, {"name", "Ann"}}, {{"id", "p-bob"}, {"name", "Bob"}}};
    library["tags"] = {{{"id", "t-sea"}, {"name", "Sea"}}};
    library["memories"] = {{{"year", 2021}, {"assets", {"old"}}}};
    fake.write(library);
    ASSERT_TRUE(fake.start());
    struct Case {
        std::string source;
        std::string colour;
        long count;
    };
    // Favourites count 2, as the one without a picture is still listed; only blue can come on
    // show.
    const Case cases[] = {
        {"immich:favourites", "blue", 2},
        {"immich:person/Ann", "green", 1},
        {"immich:tag/Sea", "cyan", 1},
        {"immich:memories", "yellow", 1},
    };
    for (const Case& c : cases) {
        LiveRun show("immich-source");
        show.start({"--slideshow", "--interval", "0.1", "--immich", fake.url(), "--control",
                    show.socket, c.source},
                   with_cache(show.dir));
        ASSERT_TRUE(wait_until([&] { return shown_count(show) == c.count; })) << c.source;
        ASSERT_TRUE(show.comes_to(c.colour)) << c.source << show.said();
        // Looks at every frame so far, not just the last, so a wrong picture shown briefly is
        // caught too.
        for (const std::string& colour : show.shown()) {
            EXPECT_EQ(colour, c.colour) << c.source;
        }
        EXPECT_EQ(show.stop().status, 0);
    }
}

// The pictures shown are kept: with the server gone the show goes on with them (said once),
// and when it is back its lists come again, an asset deleted meanwhile leaving the show.
TEST(ImmichShow, GoesOnFromTheCacheWhileTheServerIsAway)
{
    FakeImmich fake("immich-away");
    json library;
    library["assets"] = {{"r", asset_of("red")}, {"g", asset_of("green")}};
    fake.write(library);
    ASSERT_TRUE(fake.start());
    LiveRun show("immich-away-show");
    show.start({"--slideshow", "--interval", "0.3", "--immich", fake.url(), "--control",
                show.socket, "immich:all"},
               with_cache(show.dir));
    // Both pictures must have been on show, and so be kept, before the server goes; otherwise the
    // show could not go on with two.
    ASSERT_TRUE(show.comes_later("red")) << show.said();
    ASSERT_TRUE(show.comes_later("green")) << show.said();

    fake.stop();
    ControlConnection control(show.socket);
    // The command succeeds although the server is gone: its answer does not depend on whether the
    // lists could be fetched.
    EXPECT_EQ(control.ask({"rescan"})["error"], "success");
    ASSERT_TRUE(show.says("cannot be reached")) << show.said();
    EXPECT_TRUE(show.comes_later("red"));
    EXPECT_TRUE(show.comes_later("green"));
    // Checked after both pictures have come round again, which gives a repeated message time to
    // appear.
    EXPECT_EQ(count_of(show.said(), "cannot be reached"), 1u) << show.said();
    EXPECT_TRUE(show.says("the show goes on with the 2 pictures kept")) << show.said();

    // One asset leaves and one joins, so the count stays 2 and cannot by itself tell the new list
    // from the old.
    library["assets"] = {{"r", asset_of("red")}, {"b", asset_of("blue")}};
    fake.write(library);
    ASSERT_TRUE(fake.start());
    EXPECT_EQ(control.ask({"rescan"})["error"], "success");
    ASSERT_TRUE(show.says("answers again")) << show.said();
    // Also waits for the deleted picture to leave the panel, since it may be the one on show when
    // the new list arrives.
    ASSERT_TRUE(wait_until([&] {
        const json status = show.status();
        return status.is_object() && status["count"] == 2 && status["path"] != "immich:asset/g";
    }));
    // Green was rightly shown earlier, so only frames from this index on are checked for it.
    const std::size_t from = show.frames().size();
    EXPECT_TRUE(show.comes_later("blue"));
    EXPECT_TRUE(show.comes_later("red"));
    const auto shown = show.shown();
    EXPECT_EQ(std::count(shown.begin() + static_cast<long>(from), shown.end(), "green"), 0);
    EXPECT_EQ(show.stop().status, 0);
    // Adds 1 for each .jpg file. Three are expected, red, green and blue: the deleted asset leaves
    // the show, but its picture stays in the cache.
    std::size_t kept = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(show.dir + "/cache/panelshow/pictures")) {
        kept += entry.path().extension() == ".jpg";
    }
    EXPECT_EQ(kept, 3u);

    // A show started while the server is away begins with the last lists and pictures kept.
    fake.stop();
    // Has a folder and socket of its own but is given the first show's cache, which is where its
    // list and pictures must come from.
    LiveRun again("immich-away-again");
    again.start({"--slideshow", "--interval", "0.3", "--immich", fake.url(), "--control",
                 again.socket, "immich:all"},
                with_cache(show.dir));
    ASSERT_TRUE(again.says("cannot be reached")) << again.said();
    EXPECT_TRUE(again.comes_later("blue")) << again.said();
    EXPECT_TRUE(again.comes_later("red")) << again.said();
    // The list kept is the latest one, red and blue, not all three pictures in the cache.
    EXPECT_EQ(shown_count(again), 2);
    EXPECT_EQ(again.stop().status, 0);
}

// While a picture is slow to come, the show answers its socket.
TEST(ImmichShow, AnswersItsSocketWhileAPictureIsSlow)
{
    FakeImmich fake("immich-slow");
    json library;
    library["assets"] = {{"slow", asset_of("magenta")}};
    fake.write(library);
    // Must exist before the server starts, or the picture could be served before the test has a
    // chance to look.
    write_file(fake.dir + "/hold-slow", {});
    ASSERT_TRUE(fake.start());
    LiveRun show("immich-slow-show");
    show.start({"--slideshow", "--immich", fake.url(), "--control", show.socket, "immich:all"},
               with_cache(show.dir));
    // This file tells that the picture has been asked for and is being held, so the status below
    // is taken in the middle of the download.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(fake.dir + "/waiting-slow"); }));
    const json status = show.status();
    ASSERT_TRUE(status.is_object());
    // The list is already in although its only picture is not.
    EXPECT_EQ(status["count"], 1);
    EXPECT_TRUE(status["path"].is_null()) << status;  // nothing on show yet
    // Lets the held picture go, so the same request can finish and reach the panel.
    std::filesystem::remove(fake.dir + "/hold-slow");
    EXPECT_TRUE(show.comes_to("magenta")) << show.said();
    EXPECT_EQ(show.stop().status, 0);
}

// Without a cache folder to be had (no home to write in), the pictures are kept in a temporary
// folder for the run, removed at its end.
TEST(ImmichShow, KeepsPicturesForTheRunWithoutACacheFolder)
{
    FakeImmich fake("immich-no-cache");
    json library;
    library["assets"] = {{"r", asset_of("red")}};
    fake.write(library);
    ASSERT_TRUE(fake.start());
    LiveRun show("immich-no-cache-show");
    // Made beforehand so that it can serve as TMPDIR, and so that its being empty at the end means
    // the show cleaned up.
    std::filesystem::create_directories(show.dir + "/tmp");
    PanelRunOptions options = with_cache(show.dir);
    // Replaces the whole environment, so the key is given again. A relative XDG_CACHE_HOME is not
    // used and the home's .cache is tried instead; below /dev/null no folder can be made, hence
    // "Not a directory".
    options.environment = {{"XDG_CACHE_HOME", "relative"}, {"HOME", "/dev/null"},
                           {"TMPDIR", show.dir + "/tmp"}, {"PANELSHOW_IMMICH_KEY", test_key}};
    show.start({"--slideshow", "--immich", fake.url(), "immich:all"}, options);
    ASSERT_TRUE(show.says("no cache for Immich's pictures at /dev/null/.cache/panelshow (Not a "
                          "directory); kept in " + show.dir + "/tmp/panelshow-"))
        << show.said();
    EXPECT_TRUE(show.comes_to("red")) << show.said();
    EXPECT_EQ(show.stop().status, 0);
    // Looked at only after the stop, as the temporary folder is needed while the show runs.
    EXPECT_TRUE(std::filesystem::is_empty(show.dir + "/tmp"));
}

// An answer of the wrong shape, size or place is one line, and the show goes on with what it
// has (here a folder's picture).
TEST(ImmichShow, HostileAnswersAreOneLineEach)
{
    // A null `hostile` leaves the search's answer alone; the case then differs only in its key.
    // The size case declares 10,000,000,000 bytes but sends one, so it must be refused on the
    // declared length.
    struct Case {
        json hostile;  // the search's answer
        std::string line;
        std::string key = test_key;
    };
    // Never closed, so it is not valid JSON either; the line expected shows that the depth is
    // judged before the end of the text is reached.
    const std::string deep(100'000, '[');
    const Case cases[] = {
        {{{"body", "<html>Bad gateway</html>"}}, "its search: its answer is not JSON"},
        {{{"body", deep}}, "its search: its answer nests too deep"},
        {{{"body", R"({"albums": {}, "assets": {"items": [{"id": 5}], "nextPage": null}})"}},
         "its search: its answer has a \"id\" that is not text"},
        {{{"body", R"({"assets": [1, 2]})"}}, "its search: its answer is not of the shape expected"},
        {{{"declared", 10'000'000'000LL}, {"body", "{"}},
         "its search: its answer is larger than 64 MiB"},
        {{{"redirect", "http://127.0.0.2:9/api/search/metadata"}},
         "its search: it answered a redirect to another host, not followed"},
        {json(), "refuses the API key (HTTP 401)", "another-key"},
    };
    FakeImmich fake("immich-hostile");
    // One server serves all the cases, each of which replaces the library while it runs.
    ASSERT_TRUE(fake.start());
    for (const Case& c : cases) {
        json library;
        library["assets"] = {{"r", asset_of("red")}};
        if (!c.hostile.is_null()) {
            library["hostile"]["/api/search/metadata"] = c.hostile;
        }
        fake.write(library);
        LiveRun show("immich-hostile-show");
        // The show's own picture, in a colour no asset here has, so white proves that the show
        // went on without the server's list.
        show.put("folder.png", flat_png("white"));
        PanelRunOptions options = with_cache(show.dir);
        // Index 1 is the key's entry in with_cache(). Only the show's side changes; the library
        // keeps test_key, so the last case is refused.
        options.environment[1].second = c.key;
        show.start_slideshow({"--immich", fake.url(), "--control", show.socket, "immich:all"},
                             options);
        ASSERT_TRUE(show.says(c.line)) << show.said();
        EXPECT_TRUE(show.comes_to("white"));
        EXPECT_TRUE(show.status().is_object());
        EXPECT_EQ(show.stop().status, 0);
        // The server's version, and the line.
        EXPECT_EQ(count_of(show.said(), "\n"), 2u) << show.said();
        // A refused key must not be repeated in the message about it.
        EXPECT_EQ(show.said().find("another-key"), std::string::npos);
    }
}

// The key never comes from the command line; a key file that is no small regular file, a
// missing key and sources the show cannot take end the run before the display is touched.
TEST(ImmichShow, KeyAndSourcesCheckedBeforeTheDisplay)
{
    const std::string dir = scratch_dir("immich-bad");
    // 5,000 bytes, above the limit of 4,096. The parentheses matter: braces would make a list of
    // two bytes.
    write_file(dir + "/big-key", Bytes(5000, 'k'));
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
    // run must notice what it is without waiting on it.
    ASSERT_EQ(mkfifo((dir + "/fifo-key").c_str(), 0600), 0);
    // No server is started for this address: each run must end before it would ask for anything.
    const std::string url = "http://127.0.0.1:9";
    struct Case {
        std::vector<std::string> args;
        std::string line;
        bool try_help;
    };
    const Case cases[] = {
        {{"--immich-key-file", dir + "/fifo-key"},
         "panelshow: --immich-key-file " + dir + "/fifo-key is not a regular file", false},
        {{"--immich-key-file", dir},
         "panelshow: --immich-key-file " + dir + " is not a regular file", false},
        {{"--immich-key-file", dir + "/big-key"},
         "panelshow: --immich-key-file " + dir + "/big-key is larger than 4096 bytes", false},
        {{}, "panelshow: Immich needs an API key: --immich-key-file FILE or PANELSHOW_IMMICH_KEY",
         false},
    };
    // These runs fail on the key, with one line and no hint about --help. The case without
    // arguments also passes no key in the environment.
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--slideshow", "--immich", url};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("immich:all");
        const PanelRun run = run_on_panel(args);
        EXPECT_EQ(run.status, 2) << c.line;
        EXPECT_EQ(run.err, c.line + "\n");
        EXPECT_TRUE(run.calls.empty()) << c.line;
    }
    // Errors in the arguments themselves, which add the hint about --help. No key is given in
    // these cases, yet none complains of it: the arguments are checked first. Likewise the bad
    // cache size is reported although --immich is missing as well.
    const Case usage[] = {
        {{"--immich", url, "immich:albums/x"},
         "panelshow: invalid Immich source 'immich:albums/x' (expected immich:album/NAME, "
         "immich:album-id/UUID, immich:favourites, immich:person/NAME, immich:tag/NAME, "
         "immich:memories or immich:all)", true},
        {{"--immich", url, "immich:album-id/../x"},
         "panelshow: invalid Immich source 'immich:album-id/../x' (expected immich:album/NAME, "
         "immich:album-id/UUID, immich:favourites, immich:person/NAME, immich:tag/NAME, "
         "immich:memories or immich:all)", true},
        {{"immich:favourites"}, "panelshow: immich: sources need --immich URL", true},
        {{"--immich", url, dir},
         "panelshow: --immich needs an immich: source to show, such as immich:favourites", true},
        {{"--immich", "ftp://host", "immich:all"},
         "panelshow: invalid value 'ftp://host' for --immich (expected http://HOST[:PORT] or "
         "https://...)", true},
        {{"--cache-size", "1T", "immich:all"},
         "panelshow: invalid value '1T' for --cache-size (expected N, NK, NM or NG, N a positive "
         "whole number)", true},
    };
    for (const Case& c : usage) {
        std::vector<std::string> args = {"--slideshow"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const PanelRun run = run_on_panel(args);
        EXPECT_EQ(run.status, 2) << c.line;
        EXPECT_EQ(run.err, c.line + "\nTry 'panelshow --help' for more information.\n");
        EXPECT_TRUE(run.calls.empty()) << c.line;
    }
}

// --order date follows the dates taken as Immich lists them.
TEST(ImmichShow, OrderByDateTaken)
{
    FakeImmich fake("immich-date");
    json library;
    // Builds an asset whose only detail is the date it was taken.
    const auto taken = [](const std::string& colour, const char* when) {
        return asset_of(colour, {{"exif", {{"dateTimeOriginal", when}}}});
    };
    // By date the order is b (2019), c (2020), a (2021): green, blue, red.
    library["assets"] = {{"a", taken("red", "2021-05-01T10:00:00.000Z")},
                         {"b", taken("green", "2019-05-01T10:00:00.000Z")},
                         {"c", taken("blue", "2020-05-01T10:00:00.000Z")}};
    fake.write(library);
    ASSERT_TRUE(fake.start());
    LiveRun show("immich-date-show");
    show.start({"--slideshow", "--order", "date", "--interval", "0.2", "--immich", fake.url(),
                "--control", show.socket, "immich:all"},
               with_cache(show.dir));
    ASSERT_TRUE(wait_until([&] { return shown_count(show) == 3; }));
    // Five frames leave enough after the first to find a green one and compare what follows it;
    // they also make begin() + 1 below valid.
    ASSERT_TRUE(show.shows(5)) << show.said();
    const auto shown = show.shown();
    // The first frame may come from the list before the server's; the rest are in date order.
    const std::vector<std::string> cycle = {"green", "blue", "red"};
    const auto start = std::find(shown.begin() + 1, shown.end(), "green");
    ASSERT_NE(start, shown.end());
    // Compares every frame from the first green on, going round the cycle: frames 0, 1, 2, 3 must
    // be green, blue, red, green.
    for (std::size_t i = 0; start + static_cast<long>(i) != shown.end(); ++i) {
        EXPECT_EQ(start[static_cast<long>(i)], cycle[i % 3]);
    }
    EXPECT_EQ(show.stop().status, 0);
}

// Captions take their fields from what Immich lists: exifInfo, the file's name, the album, the
// people and, for a memory, the years since.
TEST(ImmichCaptions, FieldsFromTheListedAsset)
{
    const std::string body = R"({"albums": {"count": 0, "facets": [], "items": [], "total": 0},
      "assets": {"count": 1, "facets": [], "nextCursor": null, "nextPage": null, "total": 1,
        "items": [{"id": "x-1", "checksum": "c2Vh+/w==", "type": "IMAGE",
          "originalFileName": "IMG_0042.JPG", "width": 4000, "height": 3000,
          "people": [{"id": "p", "name": "Ann"}, {"id": "q", "name": "Bob"}],
          "exifInfo": {"dateTimeOriginal": "2019-07-14T18:30:00.000Z", "city": "Lyon",
            "state": "Auvergne-Rh\u00f4ne-Alpes", "country": "France", "description": "Picnic",
            "make": "Canon", "model": "Canon EOS R5", "exposureTime": "1/250", "fNumber": 2.8,
            "iso": 100, "focalLength": 50, "orientation": null}}]}})";
    AssetPage page;
    std::string why;
    ASSERT_TRUE(read_asset_page(body, page, why)) << why;
    ASSERT_EQ(page.assets.size(), 1u);
    ImmichAsset asset = page.assets[0];
    // Album and year are not part of the listed item, so the test fills them in by hand.
    asset.album = "Summer";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900. Taking the year from the clock keeps "3 years ago" true whenever
    // the test runs: in 2025 it gives 2022.
    asset.year = local.tm_year + 1900 - 3;
    const ListedFields fields = caption_fields(asset);
    CaptionSettings settings;
    // Leaves out the seconds; the text expected keeps the listed 18:30 as it stands.
    settings.date_format = "%Y-%m-%d %H:%M";
    std::string error;
    ASSERT_TRUE(parse_caption_template(
        "{date}|{place}|{camera}|{exposure}|{name}|{album}|{folder}|{people}|{years_ago}|"
        "{description}",
        settings.lines, error));
    LoadRequest request;
    // No picture is read from this path, so the values must come from the listed fields: the name
    // is IMG_0042.JPG rather than x-1.jpg, and the folder is the album's name.
    request.path = "/nowhere/x-1.jpg";
    // Holds a pointer to `fields`, which must therefore outlive it.
    const CaptionPlace place{1, 1, &fields};
    const auto lines = caption_lines(settings, request, place);
    ASSERT_EQ(lines.size(), 1u);
    // The model already begins with the make, so "Canon" appears once, and the place joins city,
    // state and country with commas.
    EXPECT_EQ(lines[0],
              "2019-07-14 18:30|Lyon, Auvergne-Rh\u00f4ne-Alpes, France|Canon EOS R5|"
              "1/250 s \u00b7 f/2.8 \u00b7 ISO 100 \u00b7 50 mm|IMG_0042.JPG|Summer|Summer|"
              "Ann, Bob|3 years ago|Picnic");
    // One year must read "year", not "years".
    asset.year = local.tm_year + 1900 - 1;
    EXPECT_EQ(caption_fields(asset).years_ago, "1 year ago");
}

}  // namespace

namespace {

// A flat JPEG of `colour`, `width` x `height`, among the fake server's pictures.
void put_flat_jpeg(const FakeImmich& fake, const std::string& name, const std::string& colour,
                   int width, int height)
{
    const Rgb rgb = rgb_of(colour);
    JpegFixture jpeg{.width = width, .height = height};
    // Three samples a pixel: 48 x 32 gives 1,536 pixels and 4,608 samples.
    for (int i = 0; i < width * height; ++i) {
        jpeg.samples.insert(jpeg.samples.end(), {rgb.r, rgb.g, rgb.b});
    }
    write_file(fake.dir + "/pictures/" + name, encode_jpeg(jpeg));
}

// Allows for what JPEG coding and scaling do to a colour. Each channel may be off by up to 23: for
// 255 wanted, 232 passes and 231 does not.
bool near(Rgb shown, Rgb wanted)
{
    return std::abs(shown.r - wanted.r) < 24 && std::abs(shown.g - wanted.g) < 24 &&
           std::abs(shown.b - wanted.b) < 24;
}

}  // namespace

// --pair takes Immich's pictures as it takes files': the two landscape ones stacked once both
// are kept, the portrait one alone.
TEST(ImmichShow, PairsLandscapePictures)
{
    FakeImmich fake("immich-pair");
    put_flat_jpeg(fake, "wide-red.jpg", "red", 48, 32);
    put_flat_jpeg(fake, "tall-green.jpg", "green", 32, 48);
    put_flat_jpeg(fake, "wide-blue.jpg", "blue", 48, 32);
    json library;
    // Names the pictures directly, as asset_of() would look for a file called after the colour
    // alone.
    library["assets"] = {{"a", {{"picture", "wide-red.jpg"}}},
                         {"b", {{"picture", "tall-green.jpg"}}},
                         {"c", {{"picture", "wide-blue.jpg"}}}};
    fake.write(library);
    ASSERT_TRUE(fake.start());
    LiveRun show("immich-pair-show");
    show.start({"--slideshow", "--pair", "--interval", "0.3", "--immich", fake.url(),
                "--control", show.socket, "immich:all"},
               with_cache(show.dir));
    json paired;
    // Keeps the last status polled in `paired` for the checks below. A second path is text only
    // while two pictures share the panel; before that the wait goes on.
    ASSERT_TRUE(wait_until([&] {
        paired = show.status();
        return paired.is_object() && paired["second_path"].is_string();
    })) << show.said();
    // A set, because either landscape picture may come first.
    const std::set<std::string> both = {paired["path"], paired["second_path"]};
    EXPECT_EQ(both, (std::set<std::string>{"immich:asset/a", "immich:asset/c"}));
    const bool red_first = paired["path"] == "immich:asset/a";
    // Searches all frames so far, since the pair may already have left the panel. It takes one
    // point in each half, at heights 80 and 240: the picture under `path` must be the upper one,
    // `second_path` the lower.
    ASSERT_TRUE(wait_until([&] {
        for (const Bytes& frame : show.frames()) {
            if (near(shown_on_panel(frame, 120, 80), rgb_of(red_first ? "red" : "blue")) &&
                near(shown_on_panel(frame, 120, 240), rgb_of(red_first ? "blue" : "red"))) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_TRUE(show.comes_later("green"));
    EXPECT_EQ(show.stop().status, 0);
}
