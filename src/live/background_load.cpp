/*
 * Decodes pictures in child processes, so that the live loop need not wait on them. The loop forks
 * a server and sends it requests down one pipe; for each request the server forks a worker, which
 * leaves the frame and its text in memory shared with the loop, and the worker's exit code comes
 * back down a second pipe. The server answers a request once, and the loop takes that answer
 * before it sends the next request or reads the shared memory. A load's done_fd is set while an
 * answer is due.
 */
#include "live/background_load.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::size_t text_room = 8192;
// The frame comes first, then the text's length, then the text; run_worker and
// finish_background_load both count on these offsets.
constexpr std::size_t shared_size = panel_frame_size + sizeof(std::size_t) + text_room;
constexpr int worker_failed = 126;  // the worker's own code for "no result", as a shell's

// A request's fixed part on the server's pipe; `path_length` abandon means "end the worker".
struct RequestHead {
    long index;
    long count;
    std::uint32_t path_length;
};
constexpr std::uint32_t abandon = UINT32_MAX;
constexpr std::uint32_t longest_path = 1 << 20;

// The mapping must exist before the fork for the children to inherit it; it outlives a server and
// serves the next one.
bool make_shared(BackgroundLoad& load)
{
    if (load.shared != nullptr) {
        return true;
    }
    // The descriptor goes at once: the mapping is what the server's workers write into.
    const Descriptor memory(memfd_create("panelshow-load", MFD_CLOEXEC));
    if (memory.fd < 0 || ftruncate(memory.fd, shared_size) != 0) {
        return false;
    }
    void* const map = mmap(nullptr, shared_size, PROT_READ | PROT_WRITE, MAP_SHARED, memory.fd, 0);
    if (map == MAP_FAILED) {
        return false;
    }
    load.shared = static_cast<unsigned char*>(map);
    return true;
}

bool read_whole(int fd, void* data, std::size_t size)
{
    auto* at = static_cast<unsigned char*>(data);
    while (size > 0) {
        const ssize_t got = read(fd, at, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_whole(int fd, const void* data, std::size_t size)
{
    const auto* at = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t put = write(fd, at, size);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        at += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// Every descriptor from 3 up is closed but those in `keep`.
void close_all_but(std::initializer_list<int> keep)
{
    // Sorted, so that the gaps can be closed as ranges: keeping 5 and 8 closes 3 to 4, 6 to 7, and
    // 9 upwards. An inherited pipe end left open would hide an end of file from its reader.
    std::vector<int> kept(keep);
    std::sort(kept.begin(), kept.end());
    unsigned first = 3;
    for (const int fd : kept) {
        if (fd >= static_cast<int>(first)) {
            if (fd > static_cast<int>(first)) {
                close_range(first, static_cast<unsigned>(fd) - 1, 0);
            }
            first = static_cast<unsigned>(fd) + 1;
        }
    }
    close_range(first, ~0U, 0);
}

// A process of the server's ends with the process that started it, and leaves stops to it: a
// worker no longer wanted is ended by SIGKILL.
void become_helper(pid_t parent)
{
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
        std::signal(signal_number, SIG_IGN);
    }
    // Asked for before the parent is checked: a parent dying after this line brings the signal,
    // one that died earlier shows as a changed parent id.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(0);  // it ended before the line above
    }
}

// Gives 0 to 255 for a normal exit and -1 for a process ended by a signal.
int reap(pid_t pid)
{
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Nothing is written to `end`: it is held open so that its closing, however the worker ends, tells
// the server.
[[noreturn]] void run_worker(const LoadWork& work, const DecodeRequest& request,
                             unsigned char* shared, int end, pid_t server)
{
    close_all_but({end});
    become_helper(server);
    PanelFrame frame;
    std::string text;
    int code = work(request, frame, text);
    if (frame.size() == panel_frame_size) {
        std::memcpy(shared, frame.data(), panel_frame_size);
    } else {
        code = code == 0 ? worker_failed : code;
    }
    const std::size_t length = std::min(text.size(), text_room);
    std::memcpy(shared + panel_frame_size, &length, sizeof length);
    std::memcpy(shared + panel_frame_size + sizeof length, text.data(), length);
    std::fflush(nullptr);
    // _exit leaves out the exit handlers and static destructors inherited from the loop, which
    // also means the flush above must be done by hand.
    _exit(code);
}

// One decode: a worker forked for `request`, waited for or ended when the loop abandons it.
// False when the loop has gone.
bool serve_request(const LoadWork& work, const DecodeRequest& request, unsigned char* shared,
                   int requests, int answers)
{
    int ends[2] = {-1, -1};
    pid_t worker = -1;
    if (pipe2(ends, O_CLOEXEC) == 0) {
        std::fflush(nullptr);
        const pid_t server = getpid();
        worker = fork();
        if (worker == 0) {
            run_worker(work, request, shared, ends[1], server);
        }
        // With the server's own copy open, the worker's end would never show on ends[0].
        close(ends[1]);
    }
    // Stays -1 when no worker could be started, so the loop still gets its answer.
    int code = -1;
    bool loop_there = true;
    if (worker > 0) {
        pollfd watched[2] = {{ends[0], POLLIN, 0}, {requests, POLLIN, 0}};
        for (;;) {
            if (poll(watched, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                kill(worker, SIGKILL);
                break;
            }
            // Looked at first: a worker that has finished counts as finished, and an abandon
            // arriving with it stays in the pipe for run_server to skip.
            if (watched[0].revents != 0) {
                break;  // the worker's end of the pipe went with it
            }
            if (watched[1].revents != 0) {
                RequestHead head{};
                loop_there = read_whole(requests, &head, sizeof head);
                kill(worker, SIGKILL);  // nothing but an abandon comes while a worker runs
                break;
            }
        }
        // Reaped before the answer goes out, so the worker is no longer writing to the shared
        // memory when the loop reads it.
        code = reap(worker);
        close(ends[0]);
    } else if (ends[0] >= 0) {
        close(ends[0]);
    }
    return write_whole(answers, &code, sizeof code) && loop_there;
}

[[noreturn]] void run_server(const LoadWork& work, unsigned char* shared, int requests,
                             int answers, pid_t loop)
{
    close_all_but({requests, answers});
    become_helper(loop);
    for (;;) {
        RequestHead head{};
        if (!read_whole(requests, &head, sizeof head)) {
            _exit(0);  // the loop has ended
        }
        if (head.path_length == abandon) {
            continue;  // its worker had ended already, and was answered
        }
        if (head.path_length > longest_path) {
            _exit(1);
        }
        DecodeRequest request;
        request.index = head.index;
        request.count = head.count;
        request.path.resize(head.path_length);
        if (!read_whole(requests, request.path.data(), head.path_length) ||
            !serve_request(work, request, shared, requests, answers)) {
            _exit(0);
        }
    }
}

// The pipes close before the wait; the other way round the server would go on reading and the wait
// would not end.
void stop_server(BackgroundLoad& load)
{
    load.requests.reset();  // the server's end of file: it ends, and its worker with it
    load.answers.reset();
    load.done_fd = -1;
    if (load.server > 0) {
        reap(load.server);
        load.server = -1;
    }
}

}  // namespace

BackgroundLoad::~BackgroundLoad()
{
    stop_server(*this);
    if (shared != nullptr) {
        munmap(shared, shared_size);
    }
}

// `work` reaches the server as the fork's copy of the loop's memory; what the loop changes there
// later is not seen until the server is started again.
bool start_load_server(BackgroundLoad& load, LoadWork work)
{
    stop_server(load);
    int requests[2];
    int answers[2];
    if (!make_shared(load) || pipe2(requests, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(answers, O_CLOEXEC) != 0) {
        close(requests[0]);
        close(requests[1]);
        return false;
    }
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t loop = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        run_server(work, load.shared, requests[0], answers[1], loop);
    }
    // The child's ends are closed here, or the loop would not see end of file when the server
    // dies.
    close(requests[0]);
    close(answers[1]);
    load.requests.reset(requests[1]);
    load.answers.reset(answers[0]);
    if (pid < 0) {
        load.requests.reset();
        load.answers.reset();
        return false;
    }
    load.server = pid;
    return true;
}

bool start_background_load(BackgroundLoad& load, const DecodeRequest& request)
{
    // Takes any answer still due and sees the worker gone, so the next answer belongs to this
    // request.
    abandon_background_load(load);
    if (load.server <= 0 || request.path.size() > longest_path) {
        return false;
    }
    const RequestHead head{request.index, request.count,
                           static_cast<std::uint32_t>(request.path.size())};
    if (!write_whole(load.requests.fd, &head, sizeof head) ||
        !write_whole(load.requests.fd, request.path.data(), request.path.size())) {
        stop_server(load);  // gone: from now on the loop does the work itself
        return false;
    }
    // A borrowed copy of the answers descriptor, not a second owner: it becomes readable when the
    // answer is there, and -1 means nothing is running.
    load.done_fd = load.answers.fd;
    return true;
}

bool load_running(const BackgroundLoad& load)
{
    return load.done_fd >= 0;
}

// Blocks until the answer arrives, unless done_fd is already readable. A negative code or
// worker_failed gives the default result.
LoadResult finish_background_load(BackgroundLoad& load)
{
    LoadResult result;
    if (!load_running(load)) {
        return result;
    }
    load.done_fd = -1;
    int code = -1;
    if (!read_whole(load.answers.fd, &code, sizeof code)) {
        stop_server(load);
        return result;
    }
    if (code < 0 || code == worker_failed) {
        return result;
    }
    result.code = code;
    // Copied out, as the next decode writes over the same memory.
    result.frame.assign(load.shared, load.shared + panel_frame_size);
    std::size_t length = 0;
    std::memcpy(&length, load.shared + panel_frame_size, sizeof length);
    result.text.assign(reinterpret_cast<const char*>(load.shared + panel_frame_size + sizeof length),
                       std::min(length, text_room));
    return result;
}

// The answer is read and thrown away, or it would be taken for the next request's. Should the
// worker have ended by itself, its answer is the one read and the server skips the abandon.
void abandon_background_load(BackgroundLoad& load)
{
    if (!load_running(load)) {
        return;
    }
    const RequestHead head{0, 0, abandon};
    int code = -1;
    // The answer comes once the worker has gone, ended now or by itself just before.
    if (!write_whole(load.requests.fd, &head, sizeof head) ||
        !read_whole(load.answers.fd, &code, sizeof code)) {
        stop_server(load);
    }
    load.done_fd = -1;
}

#ifdef PANELSHOW_TEST_HOOKS
void hold_decode_for_tests(const std::string& path)
{
    const char* dir = std::getenv("PANELSHOW_TEST_HOLD_DECODE");
    if (dir == nullptr) {
        return;
    }
    // Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole name.
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string marker = std::string(dir) + "/decoding-" + name;
    const std::string hold = std::string(dir) + "/hold-" + name;
    // Written under another name and renamed, so the marker appears with its process id already in
    // it.
    const std::string written = marker + ".part";
    if (FILE* file = std::fopen(written.c_str(), "we")) {
        std::fprintf(file, "%ld\n", static_cast<long>(getpid()));
        std::fclose(file);
        std::rename(written.c_str(), marker.c_str());
    }
    struct stat status;
    while (stat(hold.c_str(), &status) == 0) {
        usleep(10'000);
    }
}
#endif
