// What a decode worker adds to a slideshow's picture: a request through the load server, a
// worker forked for it, and its frame handed back through the shared mapping, against the same
// work done in the loop's own process. The work only fills a whole frame, as a decode ends by
// doing, so what is left is the worker's own cost. Wall time a picture (median and 90th
// percentile of ROUNDS), and CPU a picture: the loop's, the server's and the workers' together
// (getrusage, the server reaped at the end). Beside them the floor under any worker on this
// machine: a bare fork, _exit and waitpid.
//
//   worker_start [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "live/background_load.h"

namespace {

using Clock = std::chrono::steady_clock;

int fill_frame(const DecodeRequest&, PanelFrame& frame, std::string& text)
{
    frame.assign(panel_frame_size, 0x5a);
    text.clear();
    return 0;
}

double cpu_ms(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double load_average()
{
    double load = -1;
    if (std::FILE* file = std::fopen("/proc/loadavg", "re")) {
        if (std::fscanf(file, "%lf", &load) != 1) {
            load = -1;
        }
        std::fclose(file);
    }
    return load;
}

double at(std::vector<double> times, double fraction)
{
    std::sort(times.begin(), times.end());
    return times[static_cast<std::size_t>(fraction * double(times.size() - 1))];
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    const DecodeRequest request{"/pictures/one.png", 0, 1, ""};
    std::vector<double> here_ms;
    std::vector<double> worker_ms;
    volatile unsigned char seen = 0;  // what the loop reads of each frame, kept

    double cpu_before = cpu_ms(RUSAGE_SELF);
    for (int i = 0; i < rounds; ++i) {
        const Clock::time_point start = Clock::now();
        PanelFrame frame;
        std::string text;
        fill_frame(request, frame, text);
        LoadResult result{0, frame, text};  // the copy the loop takes of a worker's frame
        seen = result.frame[static_cast<std::size_t>(i) % panel_frame_size];
        here_ms.push_back(ms_since(start));
    }
    const double here_cpu = (cpu_ms(RUSAGE_SELF) - cpu_before) / rounds;

    // The floor under any worker on this machine: a process forked, ended and reaped.
    std::vector<double> fork_ms;
    cpu_before = cpu_ms(RUSAGE_SELF);
    double children_before = cpu_ms(RUSAGE_CHILDREN);
    for (int i = 0; i < rounds; ++i) {
        const Clock::time_point start = Clock::now();
        const pid_t child = fork();
        if (child == 0) {
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        fork_ms.push_back(ms_since(start));
    }
    const double fork_cpu =
        (cpu_ms(RUSAGE_SELF) - cpu_before + cpu_ms(RUSAGE_CHILDREN) - children_before) / rounds;

    cpu_before = cpu_ms(RUSAGE_SELF);
    children_before = cpu_ms(RUSAGE_CHILDREN);
    {
        BackgroundLoad load;
        if (!start_load_server(load, fill_frame)) {
            std::fprintf(stderr, "worker_start: no load server\n");
            return 1;
        }
        for (int i = 0; i < rounds; ++i) {
            const Clock::time_point start = Clock::now();
            if (!start_background_load(load, request)) {
                std::fprintf(stderr, "worker_start: no worker\n");
                return 1;
            }
            pollfd done = {load.done_fd, POLLIN, 0};
            while (poll(&done, 1, -1) < 0) {
            }
            const LoadResult result = finish_background_load(load);
            if (result.code != 0) {
                std::fprintf(stderr, "worker_start: the worker answered %d\n", result.code);
                return 1;
            }
            seen = result.frame[static_cast<std::size_t>(i) % panel_frame_size];
            worker_ms.push_back(ms_since(start));
        }
    }  // the server ends and is reaped, its workers' time with its own
    const double worker_cpu =
        (cpu_ms(RUSAGE_SELF) - cpu_before + cpu_ms(RUSAGE_CHILDREN) - children_before) / rounds;

    std::printf("| way | wall ms (median) | wall ms (90th) | CPU ms a picture |\n");
    std::printf("|---|---|---|---|\n");
    std::printf("| in the loop's process | %.3f | %.3f | %.3f |\n", at(here_ms, 0.5),
                at(here_ms, 0.9), here_cpu);
    std::printf("| through a worker | %.3f | %.3f | %.3f |\n", at(worker_ms, 0.5),
                at(worker_ms, 0.9), worker_cpu);
    std::printf("| fork, _exit and waitpid alone (the floor) | %.3f | %.3f | %.3f |\n",
                at(fork_ms, 0.5), at(fork_ms, 0.9), fork_cpu);
    std::printf("\nA worker adds %.3f ms of wall time (median) and %.3f ms of CPU a picture "
                "(target at most 2 ms); %d rounds, load average %.2f.\n",
                at(worker_ms, 0.5) - at(here_ms, 0.5), worker_cpu - here_cpu, rounds,
                load_average());
    return seen == 0x5a ? 0 : 1;
}
