#include "display/display_lock.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "interrupts.h"

DisplayLock::~DisplayLock()
{
    unlock_display(*this);
}

LockOutcome lock_display(const std::string& path, DisplayLock& lock)
{
    unlock_display(lock);
    if (path.empty()) {
        return LockOutcome::unavailable;
    }
    // flock needs a real descriptor (not O_PATH). On a hidraw node a reader opening is harmless:
    // it only queues input reports, which the panel never sends.
    lock.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (lock.fd < 0) {
        return LockOutcome::unavailable;
    }
    if (flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
        return LockOutcome::held;
    }
    if (errno != EWOULDBLOCK) {
        unlock_display(lock);
        return LockOutcome::unavailable;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "panelshow: waiting for another panelshow on %s\n", path.c_str());
    // The interrupt handlers do not restart calls, so a signal ends the wait.
    while (interrupting_signal() == 0 && flock(lock.fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            unlock_display(lock);
            return LockOutcome::unavailable;
        }
    }
    if (interrupting_signal() != 0) {
        unlock_display(lock);
        return LockOutcome::interrupted;
    }
    return LockOutcome::held;
}

void unlock_display(DisplayLock& lock)
{
    if (lock.fd >= 0) {
        close(lock.fd);
        lock.fd = -1;
    }
}
