/*
 * Fills a scratch directory with small JPEGs, runs a Python server on it as a child process and
 * reads its request log back. The two sides meet in that directory: write() puts library.json
 * there, start() waits for the port file, and requests() reads requests.log. The destructor kills
 * a child that is still running.
 */
#pragma once
// The fake Immich server of the tests (tests/fake_immich.py) as a process of its own, on
// loopback, serving the library a test writes; its pictures are flat colours, so that a frame
// tells which one it was.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/jpeg_fixtures.h"
#include "support/live_run.h"

extern char** environ;

inline constexpr const char* test_key = "test-key-0123";

// The fake server as a process of its own: stopped and started again on the same port.
struct FakeImmich {
    std::string dir;
    // Zero until start() reads a number back; stop() leaves it alone, so the next start() passes
    // the same number.
    int port = 0;
    pid_t pid = -1;

    explicit FakeImmich(const std::string& name) : dir(scratch_dir(name))
    {
        std::filesystem::create_directories(dir + "/pictures");
        for (const char* colour : {"red", "green", "blue", "white", "yellow", "cyan", "magenta"}) {
            const Rgb rgb = rgb_of(colour);
            JpegFixture jpeg{.width = 16, .height = 16};
            for (int i = 0; i < 16 * 16; ++i) {
                jpeg.samples.insert(jpeg.samples.end(), {rgb.r, rgb.g, rgb.b});
            }
            write_file(dir + "/pictures/" + colour + ".jpg", encode_jpeg(jpeg));
        }
    }
    // A copy would hold the same pid, and both destructors would try to kill it.
    FakeImmich(const FakeImmich&) = delete;
    ~FakeImmich() { stop(); }

    void write(nlohmann::json library) const
    {
        library["key"] = test_key;
        const std::string text = library.dump();
        write_file(dir + "/library.new", Bytes(text.begin(), text.end()));
        // The rename replaces the old library in one step, so a reader finds either the old text
        // or the new, not half of one.
        std::filesystem::rename(dir + "/library.new", dir + "/library.json");
    }

    bool start()
    {
        // A port file left from an earlier run would end the wait below before the new process is
        // ready.
        std::filesystem::remove(dir + "/port");
        const std::string port_text = std::to_string(port);
        const char* argv[] = {"python3", FAKE_IMMICH, "--dir", dir.c_str(), "--port",
                              port_text.c_str(), nullptr};
        if (posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            return false;
        }
        // On a timeout pid stays set, so stop() or the destructor still ends the child.
        if (!wait_until([&] { return std::filesystem::exists(dir + "/port"); })) {
            return false;
        }
        port = std::stoi(read_text(dir + "/port"));
        return true;
    }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            // Reaps the child, so that it does not stay a zombie; with pid at -1 a second stop()
            // does nothing.
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

    std::vector<std::string> requests(const std::string& start) const
    {
        std::vector<std::string> found;
        std::ifstream log(dir + "/requests.log");
        for (std::string line; std::getline(log, line);) {
            // A match at position 0 makes this a prefix test; a log that does not exist gives an
            // empty list.
            if (line.rfind(start, 0) == 0) {
                found.push_back(line);
            }
        }
        return found;
    }
};

inline nlohmann::json asset_of(const std::string& colour, nlohmann::json more = nlohmann::json::object())
{
    more["picture"] = colour + ".jpg";
    return more;
}
