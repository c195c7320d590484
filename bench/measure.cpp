// Runs one command and reports its wall time, CPU time and peak resident memory.
//
//   measure RESULT_FILE COMMAND [ARGS...]
//
// RESULT_FILE gets one line: "wall_seconds cpu_seconds peak_rss_kib exit_status" (a signal
// shows as 128 + its number). Standard streams pass to the command as they are.
//
// Why a program of its own rather than the Python runner: at exec the kernel carries the old
// address space's peak RSS over to the new program, so a child forked from Python would report
// at least Python's own size. Forked from this small program, the floor is a megabyte or two.

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: measure RESULT_FILE COMMAND [ARGS...]\n", stderr);
        return 2;
    }
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("measure: fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        std::perror("measure: exec");
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("measure: wait4");
            return 2;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);

    const double wall = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FILE* result = std::fopen(argv[1], "w");
    if (result == nullptr) {
        std::perror("measure: result file");
        return 2;
    }
    std::fprintf(result, "%.6f %.6f %ld %d\n", wall, cpu, usage.ru_maxrss, code);
    return std::fclose(result) == 0 ? 0 : 2;
}
