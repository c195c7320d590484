#pragma once
// One picture at a time on a display: an exclusive advisory lock (flock) on its node, taken
// before the hello and given back after the end report. Runs on other displays never wait, and
// the lock goes with its process, however that ends.

#include <string>

// The open descriptor that holds the lock; closing it gives the lock back.
struct DisplayLock {
    int fd = -1;
    DisplayLock() = default;
    DisplayLock(const DisplayLock&) = delete;
    DisplayLock& operator=(const DisplayLock&) = delete;
    ~DisplayLock();
};

enum class LockOutcome {
    held,
    interrupted,  // a signal that stops the run came while waiting
    unavailable,  // no path, or the node cannot be opened: the run goes on without the lock
};

// Takes the lock on the node at `path`. When another run holds it, says once on standard error
// "panelshow: waiting for another panelshow on PATH" and waits.
LockOutcome lock_display(const std::string& path, DisplayLock& lock);
void unlock_display(DisplayLock& lock);
