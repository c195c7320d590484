#pragma once
// One picture at a time on a display: an exclusive advisory lock (flock) on its node, taken
// before the display is opened and given back after the end report. Runs on other displays
// never wait, and the lock goes with its process, however that ends.
//
// Beside the lock, a count of the frames sent to the display by every run: a run that holds the
// lock and sends a frame counts it, so a run that drew earlier can tell whether its picture is
// still the one on show. The count of a display node (/dev/hidrawN) is kept in /run/lock, as
// /dev is not ours to write; that of a node that is a plain file (the virtual panel's) beside it.

#include <cstdint>
#include <string>

#include "descriptor.h"

// The open descriptor that holds the lock; closing it gives the lock back.
struct DisplayLock {
    Descriptor node;
    std::string path;     // the node locked
    bool waited = false;  // another run held it first: the display may have changed meanwhile
};

enum class LockOutcome {
    held,
    interrupted,  // a signal that stops the run came while waiting
    unavailable,  // no path, or the node cannot be opened: the run goes on without the lock
};

// How take_lock waits while another run holds the lock.
struct LockWait {
    bool wait = false;     // false: `busy` at once
    int timeout_ms = -1;   // with `wait`: how long at most; -1 for as long as it takes
    // Called once, when the lock is found held and the wait begins.
    void (*before_waiting)(const std::string& path) = nullptr;
    // After a signal interrupted the wait: whether to wait on. Null: the wait ends, the signal
    // is the caller's to act on.
    bool (*wait_on)() = nullptr;
};

enum class TakeOutcome { held, busy, timed_out, interrupted, unavailable };

// The one way the lock on the node at `path` is taken: open the node, try, and wait as `wait`
// says. Every other function here that takes the lock takes it through this one.
TakeOutcome take_lock(const std::string& path, DisplayLock& lock, const LockWait& wait);

// Takes the lock on the node at `path`. When another run holds it, says once on standard error
// "panelshow: waiting for another panelshow on PATH" and waits.
LockOutcome lock_display(const std::string& path, DisplayLock& lock);

// Takes the lock if it is free now, without a word: `busy` when another run holds it, and the
// caller tries again later, on its own clock.
enum class TryOutcome { held, busy, unavailable };
TryOutcome try_lock_display(const std::string& path, DisplayLock& lock);
void unlock_display(DisplayLock& lock);

// Whether the lock is held on the node now at `path` (not on one since unplugged or replaced).
bool lock_is_on(const DisplayLock& lock, const std::string& path);

// The frames sent to the display so far, by every run; 0 without the lock, or where no count
// can be kept. Read while holding the lock.
std::uint64_t frames_on_display(const DisplayLock& lock);

// Counts a frame sent (whole or not: the display no longer shows what it showed), and answers
// the count as frames_on_display would then. Called while holding the lock, after the frame;
// without the lock, or where the count cannot be written, nothing is counted.
std::uint64_t count_frame(DisplayLock& lock);

// For a program that draws through the library: without a word, waiting as `wait` says. A signal
// the program caught ends the wait (interrupted), so that its handler's work is done at once
// (a Python program's Ctrl-C).

// A live mode's (--slideshow, --watch) hold on a display for as long as it runs, beside the lock
// that one-shot runs take for each frame: two live modes on one display would only take turns
// with their pictures. A POSIX record lock on a file kept beside the frame count, so the holder
// can be named, and it goes with its process.
struct DisplayClaim {
    int fd = -1;
    std::string path;  // the node claimed
    DisplayClaim() = default;
    DisplayClaim(const DisplayClaim&) = delete;
    DisplayClaim& operator=(const DisplayClaim&) = delete;
    ~DisplayClaim();
};

// Claims the display at `path` for this run: 0 when it is ours (or no claim can be kept there),
// else the process id of the live run that holds it.
long claim_display(const std::string& path, DisplayClaim& claim);
void release_display_claim(DisplayClaim& claim);
