#include "display/display_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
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

}  // namespace

LockOutcome lock_display(const std::string& path, DisplayLock& lock)
{
    unlock_display(lock);
    lock.waited = false;
    lock.path = path;
    if (path.empty()) {
        return LockOutcome::unavailable;
    }
    // flock needs a real descriptor (not O_PATH). On a hidraw node a reader opening is harmless:
    // it only queues input reports, which the panel never sends.
    lock.node.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (lock.node.fd < 0) {
        return LockOutcome::unavailable;
    }
    if (flock(lock.node.fd, LOCK_EX | LOCK_NB) == 0) {
        return LockOutcome::held;
    }
    if (errno != EWOULDBLOCK) {
        unlock_display(lock);
        return LockOutcome::unavailable;
    }
    lock.waited = true;
    std::fflush(stdout);
    std::fprintf(stderr, "panelshow: waiting for another panelshow on %s\n",
                 printable_name(path).c_str());
    // The interrupt handlers do not restart calls, so a signal ends the wait.
    while (interrupting_signal() == 0 && flock(lock.node.fd, LOCK_EX) != 0) {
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

TryOutcome try_lock_display(const std::string& path, DisplayLock& lock)
{
    unlock_display(lock);
    lock.waited = false;
    lock.path = path;
    if (path.empty()) {
        return TryOutcome::unavailable;
    }
    lock.node.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (lock.node.fd < 0) {
        return TryOutcome::unavailable;
    }
    if (flock(lock.node.fd, LOCK_EX | LOCK_NB) == 0) {
        return TryOutcome::held;
    }
    const bool busy = errno == EWOULDBLOCK;
    unlock_display(lock);
    return busy ? TryOutcome::busy : TryOutcome::unavailable;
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
