/*
 * Reads and writes whole files, makes repeatable noise and watches other processes through /proc.
 * feed_fifo and fifo_fed_whole are a pair: the child's exit status carries the result from one to
 * the other, and the second call also reaps the child. The waiting functions poll at 10 ms
 * intervals and report a timeout by returning false.
 */
#include "support/files.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

std::string scratch_dir(const std::string& name)
{
    const std::filesystem::path dir = std::filesystem::path(TEST_SCRATCH_DIR) / name;
    // Removes what an earlier run left, so two tests that run together must not use the same name.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string read_text(const std::string& path)
{
    const Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

Bytes from_hex(const std::string& hex)
{
    Bytes bytes;
    // A last digit without a partner is dropped: "abc" gives the one byte 0xab.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

bool wait_for_text(const std::string& path, const std::string& text)
{
    for (int tries = 0; tries < 1000; ++tries) {
        // The access check comes first because read_text throws when the file cannot be opened.
        if (access(path.c_str(), R_OK) == 0 && read_text(path).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

Bytes noise_bytes(std::size_t count, unsigned seed)
{
    Bytes noise;
    noise.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Unsigned arithmetic wraps, which keeps the sequence defined. The low bits of such a
        // generator repeat quickly, so bits 16 to 23 are taken; seed 0 first becomes 12345, which
        // gives the byte 0.
        seed = seed * 1103515245 + 12345;
        noise.push_back(static_cast<unsigned char>(seed >> 16));
    }
    return noise;
}

pid_t feed_fifo(const std::string& path, const Bytes& bytes)
{
    const pid_t feeder = fork();
    // Also taken when fork fails: the caller gets -1, which fifo_fed_whole turns into false.
    if (feeder != 0) {
        return feeder;
    }
    // An ignored SIGPIPE would be inherited from the parent; with the default, a reader that
    // closes early kills the child, and that counts as not fed whole.
    std::signal(SIGPIPE, SIG_DFL);
    const int fd = open(path.c_str(), O_WRONLY);
    std::size_t at = 0;
    while (fd >= 0 && at < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + at, bytes.size() - at);
        if (put <= 0) {
            break;
        }
        at += static_cast<std::size_t>(put);
    }
    // _exit leaves out the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(at == bytes.size() ? 0 : 1);
}

bool fifo_fed_whole(pid_t feeder, const std::string& path)
{
    // A writer still waiting for its reader would wait for ever: this open lets it go on.
    close(open(path.c_str(), O_RDONLY | O_NONBLOCK));
    int status = 0;
    return feeder > 0 && waitpid(feeder, &status, 0) == feeder && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

bool wait_until_waiting_for_fifo(pid_t pid, const std::string& program)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    for (int tries = 0; tries < 1000; ++tries) {
        std::error_code error;
        // Before its exec the child still shows the parent's executable here. If the link cannot
        // be read, the name is empty and the loop tries again.
        const std::string exe = std::filesystem::read_symlink(proc + "/exe", error).filename();
        std::string wchan;
        std::ifstream(proc + "/wchan") >> wchan;
        long call = -1;
        std::ifstream(proc + "/syscall") >> call;
        if (exe == program && call == SYS_openat &&
            (wchan == "wait_for_partner" || wchan.empty() || wchan == "0")) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool wait_until_in_system_call(pid_t pid, long number)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    for (int tries = 0; tries < 1000; ++tries) {
        std::ifstream in(path);
        long now = -1;
        // For a process that is not blocked the file says "running"; the failed extraction then
        // stores 0, which can be a real call number, so the stream's state is tested too.
        if (in >> now && now == number) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
