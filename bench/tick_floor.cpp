// The floor under an idle watcher's CPU: a process that only wakes from ppoll(2) once a second,
// as a watcher with no display does, and does nothing else.
//
//   tick_floor SECONDS

#include <cstdlib>

#include <poll.h>

int main(int argc, char** argv)
{
    const long seconds = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
    const timespec tick = {1, 0};
    for (long i = 0; i < seconds; ++i) {
        ppoll(nullptr, 0, &tick, nullptr);
    }
    return 0;
}
