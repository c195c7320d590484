#include "live/background_load.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::size_t text_room = 8192;
constexpr std::size_t shared_size = panel_frame_size + sizeof(std::size_t) + text_room;

bool make_shared(BackgroundLoad& load)
{
    if (load.shared != nullptr) {
        return true;
    }
    load.shared_fd = memfd_create("panelshow-load", MFD_CLOEXEC);
    if (load.shared_fd < 0 || ftruncate(load.shared_fd, shared_size) != 0) {
        return false;
    }
    void* const map =
        mmap(nullptr, shared_size, PROT_READ | PROT_WRITE, MAP_SHARED, load.shared_fd, 0);
    if (map == MAP_FAILED) {
        return false;
    }
    load.shared = static_cast<unsigned char*>(map);
    return true;
}

// Waits for the worker, which has ended or been killed; its code, or -1.
int reap(BackgroundLoad& load)
{
    int status = 0;
    pid_t got;
    do {
        got = waitpid(load.pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    load.pid = -1;
    close(load.done_fd);
    load.done_fd = -1;
    return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr int worker_failed = 126;  // the worker's own code for "no result", as a shell's

}  // namespace

BackgroundLoad::~BackgroundLoad()
{
    abandon_background_load(*this);
    if (shared != nullptr) {
        munmap(shared, shared_size);
    }
    if (shared_fd >= 0) {
        close(shared_fd);
    }
}

bool start_background_load(BackgroundLoad& load,
                           const std::function<int(PanelFrame& frame, std::string& text)>& work)
{
    abandon_background_load(load);
    int ends[2];
    if (!make_shared(load) || pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t pid = fork();
    if (pid < 0) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if (pid == 0) {
        close(ends[0]);
        // A stop is the loop's to take: the worker is ended by SIGKILL when not wanted.
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            std::signal(signal_number, SIG_IGN);
        }
        PanelFrame frame;
        std::string text;
        int code = work(frame, text);
        if (frame.size() == panel_frame_size) {
            std::memcpy(load.shared, frame.data(), panel_frame_size);
        } else {
            code = code == 0 ? worker_failed : code;
        }
        const std::size_t length = std::min(text.size(), text_room);
        std::memcpy(load.shared + panel_frame_size, &length, sizeof length);
        std::memcpy(load.shared + panel_frame_size + sizeof length, text.data(), length);
        std::fflush(nullptr);
        _exit(code);
    }
    close(ends[1]);
    load.pid = pid;
    load.done_fd = ends[0];
    return true;
}

bool load_running(const BackgroundLoad& load)
{
    return load.pid > 0;
}

LoadResult finish_background_load(BackgroundLoad& load)
{
    LoadResult result;
    if (!load_running(load)) {
        return result;
    }
    result.code = reap(load);
    if (result.code < 0 || result.code == worker_failed) {
        result.code = -1;
        return result;
    }
    result.frame.assign(load.shared, load.shared + panel_frame_size);
    std::size_t length = 0;
    std::memcpy(&length, load.shared + panel_frame_size, sizeof length);
    result.text.assign(reinterpret_cast<const char*>(load.shared + panel_frame_size + sizeof length),
                       std::min(length, text_room));
    return result;
}

void abandon_background_load(BackgroundLoad& load)
{
    if (!load_running(load)) {
        return;
    }
    kill(load.pid, SIGKILL);
    reap(load);
}

#ifdef PANELSHOW_TEST_HOOKS
void hold_decode_for_tests(const std::string& path)
{
    const char* dir = std::getenv("PANELSHOW_TEST_HOLD_DECODE");
    if (dir == nullptr) {
        return;
    }
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string marker = std::string(dir) + "/decoding-" + name;
    const std::string hold = std::string(dir) + "/hold-" + name;
    const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        close(fd);
    }
    struct stat status;
    while (stat(hold.c_str(), &status) == 0) {
        usleep(10'000);
    }
}
#endif
