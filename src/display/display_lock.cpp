#include "display/display_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "escaped.h"
#include "interrupts.h"

namespace {

// Writable by every user on Debian (1777), and emptied at boot, when the displays' nodes are
// made afresh.
constexpr char shared_count_directory[] = "/run/lock";

// Where what is kept of a node (its frame count, its claim) goes, with `suffix`.
std::string kept_beside(const struct stat& node, const std::string& path, const char* suffix)
{
    if (S_ISCHR(node.st_mode)) {
        return std::string(shared_count_directory) + "/panelshow-display-" +
               std::to_string(major(node.st_rdev)) + "." + std::to_string(minor(node.st_rdev)) +
               suffix;
    }
    return path + suffix;
}

// Where the count of the locked node is kept; empty without the lock.
std::string count_path(const DisplayLock& lock)
{
    struct stat node;
    if (lock.node.fd < 0 || fstat(lock.node.fd, &node) != 0) {
        return "";
    }
    return kept_beside(node, lock.path, ".frames");
}

// The count file, made when it is not there yet, readable and writable by every user whatever
// the umask, as runs of several users share a display. Links are not followed.
int open_count_for_writing(const std::string& path)
{
    constexpr int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    int fd = open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            fchmod(fd, 0666);
        } else if (errno == EEXIST) {
            fd = open(path.c_str(), flags);
        }
    }
    return fd;
}

// The count as decimal text; a file that holds none counts 0.
std::uint64_t read_count(int fd)
{
    char text[24] = {};
    if (pread(fd, text, sizeof text - 1, 0) <= 0) {
        return 0;
    }
    return std::strtoull(text, nullptr, 10);
}

// Waits in flock for as long as it takes; a signal ends the wait unless `wait_on` says wait on.
TakeOutcome wait_for_lock(int fd, const LockWait& wait)
{
    if (wait.wait_on != nullptr && !wait.wait_on()) {
        return TakeOutcome::interrupted;  // came before the wait began
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return TakeOutcome::unavailable;
        }
        if (wait.wait_on == nullptr || !wait.wait_on()) {
            return TakeOutcome::interrupted;
        }
    }
    if (wait.wait_on != nullptr && !wait.wait_on()) {
        return TakeOutcome::interrupted;  // came with the lock: the caller is stopping
    }
    return TakeOutcome::held;
}

// A wait with a bound. flock cannot be given one: the lock is tried again whenever a descriptor
// of the node is closed (which is how a holder gives it back), and at least every
// `look_again_ms` for a holder that unlocks without closing.
constexpr int look_again_ms = 250;

TakeOutcome wait_for_lock_until(int fd, const std::string& path, const LockWait& wait)
{
    const Descriptor events(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (events.fd >= 0) {
        inotify_add_watch(events.fd, path.c_str(), IN_CLOSE | IN_DELETE_SELF | IN_ATTRIB);
    }
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return TakeOutcome::held;
        }
        if (errno != EWOULDBLOCK) {
            return TakeOutcome::unavailable;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long waited_ms = (now.tv_sec - start.tv_sec) * 1000LL +
                                    (now.tv_nsec - start.tv_nsec) / 1'000'000;
        if (waited_ms >= wait.timeout_ms) {
            return TakeOutcome::timed_out;
        }
        pollfd watched{events.fd, POLLIN, 0};
        const int ready = poll(&watched, 1,
                               static_cast<int>(std::min<long long>(wait.timeout_ms - waited_ms,
                                                                    look_again_ms)));
        if (ready < 0 && errno == EINTR && (wait.wait_on == nullptr || !wait.wait_on())) {
            return TakeOutcome::interrupted;
        }
        if (ready > 0) {
            char drained[4096];
            while (read(events.fd, drained, sizeof drained) > 0) {
            }
        }
    }
}

}  // namespace

TakeOutcome take_lock(const std::string& path, DisplayLock& lock, const LockWait& wait)
{
    unlock_display(lock);
    lock.waited = false;
    lock.path = path;
    if (path.empty()) {
        return TakeOutcome::unavailable;
    }
    // flock needs a real descriptor (not O_PATH). On a hidraw node a reader opening is harmless:
    // it only queues input reports, which the panel never sends.
    lock.node.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (lock.node.fd < 0) {
        return TakeOutcome::unavailable;
    }
    if (flock(lock.node.fd, LOCK_EX | LOCK_NB) == 0) {
        return TakeOutcome::held;
    }
    if (errno != EWOULDBLOCK || !wait.wait || wait.timeout_ms == 0) {
        const bool busy = errno == EWOULDBLOCK;
        unlock_display(lock);
        return busy ? TakeOutcome::busy : TakeOutcome::unavailable;
    }
    lock.waited = true;
    if (wait.before_waiting != nullptr) {
        wait.before_waiting(path);
    }
    TakeOutcome outcome = wait.timeout_ms < 0 ? wait_for_lock(lock.node.fd, wait)
                                              : wait_for_lock_until(lock.node.fd, path, wait);
    if (outcome != TakeOutcome::held) {
        unlock_display(lock);
    }
    return outcome;
}

LockOutcome lock_display(const std::string& path, DisplayLock& lock)
{
    LockWait wait;
    wait.wait = true;
    wait.before_waiting = [](const std::string& node) {
        std::fflush(stdout);
        std::fprintf(stderr, "panelshow: waiting for another panelshow on %s\n",
                     printable_name(node).c_str());
    };
    // The interrupt handlers do not restart calls, so a signal ends the wait.
    wait.wait_on = [] { return interrupting_signal() == 0; };
    switch (take_lock(path, lock, wait)) {
    case TakeOutcome::held:
        return LockOutcome::held;
    case TakeOutcome::interrupted:
        return LockOutcome::interrupted;
    case TakeOutcome::busy:
    case TakeOutcome::timed_out:
    case TakeOutcome::unavailable:
        break;
    }
    return LockOutcome::unavailable;
}

TryOutcome try_lock_display(const std::string& path, DisplayLock& lock)
{
    switch (take_lock(path, lock, LockWait{})) {
    case TakeOutcome::held:
        return TryOutcome::held;
    case TakeOutcome::busy:
        return TryOutcome::busy;
    case TakeOutcome::timed_out:
    case TakeOutcome::interrupted:
    case TakeOutcome::unavailable:
        break;
    }
    return TryOutcome::unavailable;
}

void unlock_display(DisplayLock& lock)
{
    lock.node.reset();
}

bool lock_is_on(const DisplayLock& lock, const std::string& path)
{
    struct stat held, now;
    return lock.node.fd >= 0 && !path.empty() && fstat(lock.node.fd, &held) == 0 &&
           stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

std::uint64_t frames_on_display(const DisplayLock& lock)
{
    const std::string path = count_path(lock);
    if (path.empty()) {
        return 0;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return 0;
    }
    const std::uint64_t count = read_count(fd);
    close(fd);
    return count;
}

std::uint64_t count_frame(DisplayLock& lock)
{
    const std::string path = count_path(lock);
    if (path.empty()) {
        return 0;
    }
    const int fd = open_count_for_writing(path);
    if (fd < 0) {
        return frames_on_display(lock);  // not ours to write (a read-only /run): as it stands
    }
    // The count only grows, so the new text is never shorter than the old.
    const std::uint64_t count = read_count(fd) + 1;
    const std::string text = std::to_string(count) + "\n";
    const bool written = pwrite(fd, text.data(), text.size(), 0) == ssize_t(text.size());
    close(fd);
    return written ? count : count - 1;  // as it stands
}

DisplayClaim::~DisplayClaim()
{
    release_display_claim(*this);
}

long claim_display(const std::string& path, DisplayClaim& claim)
{
    if (claim.fd >= 0 && claim.path == path) {
        return 0;
    }
    release_display_claim(claim);
    struct stat node;
    if (path.empty() || stat(path.c_str(), &node) != 0) {
        return 0;
    }
    // Only this descriptor is ever opened on the claim file in this process: closing another
    // would give the record lock back.
    const int fd = open_count_for_writing(kept_beside(node, path, ".live"));
    if (fd < 0) {
        return 0;  // nowhere to keep a claim: the run goes on as before
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &whole) == 0) {
        claim.fd = fd;
        claim.path = path;
        return 0;
    }
    struct flock holder {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    const bool told = fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
    close(fd);
    return told && holder.l_pid > 0 ? holder.l_pid : (told ? -1 : 0);
}

void release_display_claim(DisplayClaim& claim)
{
    if (claim.fd >= 0) {
        close(claim.fd);
        claim.fd = -1;
    }
    claim.path.clear();
}
