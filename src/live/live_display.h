#pragma once
// The display as the live modes (--watch, --slideshow) keep it: opened when it comes, said once
// and waited for when it goes, checked at each wake-up, and the lock taken for each frame so
// that a one-shot run can take its turn between two frames. The loops wait in one ppoll(2) on an
// inotify descriptor that also watches the directories the display nodes live in.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>

#include <sys/inotify.h>
#include <sys/types.h>
#include <time.h>

#include "descriptor.h"
#include "display/display_link.h"
#include "display/display_lock.h"
#include "frame/panel_frame.h"

struct SplitPath {
    std::string directory;
    std::string name;
};

// "a/b/c" gives "a/b" and "c"; a name without "/" is in ".".
SplitPath split_path(const std::string& path);

// The node a display was opened on, to tell when it is gone or replaced by a new one.
struct NodeIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const NodeIdentity&, const NodeIdentity&) = default;
};

struct LiveDisplay {
    using Clock = std::chrono::steady_clock;

    std::string device;  // --device: empty for the first display
    int events = -1;     // the loop's inotify descriptor, to which the nodes' directories are added

    DisplayLink link;  // open while link.device is set
    NodeIdentity node;
    bool node_known = false;
    int node_watch = -1;  // the node's directory, once a display was opened; events wake the loop

    PanelFrame last_sent;  // what the display shows of ours; empty when nothing
    // The display's frame count (display_lock.h) once last_sent was sent: another run that drew
    // since has moved it on, and then the same picture put on show again is sent again.
    std::uint64_t frames_after_sending = 0;
    bool told_waiting = false;
    // A display that opens but takes no reports is lost again at every look: it is said once,
    // until a frame goes through.
    bool told_lost = false;
    Clock::time_point waiting_since{};  // when the display went, or the first look found none
    // A display that just failed is tried again at the next tick, not at once when a file
    // event wakes the loop. A time rather than a flag cleared once a turn: a frame that fails
    // late in a turn must still wait one tick, not two (on the real USB stack a display bound
    // again was otherwise found two seconds after it was back).
    Clock::time_point look_again_at{};

    // Another run holds the display's lock: the frame waits, tried again on the loop's tick.
    bool lock_busy = false;
    bool told_lock_wait = false;  // said once a wait
    bool send_again = false;  // the frame waiting was put on show anew
    DisplayClaim claim;       // this live run's, while the display is open
    long other_live_run = 0;  // the process id of another live run showing on the display
    // Called every few reports while a frame is sent (send_frame), so that the loop answers what
    // it is asked meanwhile; it may change what is on show, never the display.
    std::function<void()> meanwhile;
};

// Another live mode was found showing on the display (said): the run is to end with status 1.
bool another_live_run(const LiveDisplay& d);

// Watches the directory where a panel's node will appear; the node a display is opened on adds
// its own directory.
void watch_display_nodes(LiveDisplay& d);

bool display_open(const LiveDisplay& d);
void forget_display(LiveDisplay& d);

// Once a turn: a display whose node went is lost (said once), and without a display one is
// looked for when its time has come. `nothing_shown_yet`: no frame will tell that a display that
// opens takes reports.
void keep_display(LiveDisplay& d, bool nothing_shown_yet);

// Sends `frame` unless the display already shows it: the lock, a hello, the frame. `again`: the
// picture was put on show anew, and is sent even when it is the one sent last if another run
// has drawn on the display since. While another panelshow holds the display the frame waits
// (said once a wait), and the loop tries again on its tick, hearing signals and keys meanwhile.
// The frame itself is never cut short. A frame with holes loses the display.
void show_on_display(LiveDisplay& d, const PanelFrame& frame, bool again = false);

// An inotify event that may be the node's directory going away.
void note_display_event(LiveDisplay& d, const inotify_event& event);

// How long the loop may sleep when nothing wakes it, as far as the display goes.
const timespec* display_wait(const LiveDisplay& d);
