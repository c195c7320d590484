#pragma once
// One frame onto an open display, the same for the one-shot run, the live modes and the library:
// the hello, the data reports and the end report, counted on the display's lock, and what came
// of it. Taking the lock is the caller's (take_lock): each waits its own way.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "display/display_link.h"
#include "display/display_lock.h"

// Whether the hello that begins a frame is still to be sent.
enum class Greeting {
    send_now,      // the lock is held: the hello, then at once the frame
    sent_already,  // the one-shot run greets the display before it decodes the picture
};

struct Delivery {
    enum class Outcome {
        sent,          // every report was written
        reports_lost,  // some were not, and the display still takes them
        display_gone,  // the display stopped taking reports
    };
    Outcome outcome = Outcome::sent;
    int reports_not_written = 0;  // of reports_per_run, the hello's counted
    std::uint64_t frames_on_display = 0;  // the display's frame count with this one (count_frame)
};

// Sends `frame` on `link` under `lock` (held, or unavailable: the frame still goes). The frame is
// never cut short; `meanwhile` is called between reports as send_frame says.
Delivery deliver(DisplayLink& link, DisplayLock& lock,
                 std::span<const unsigned char, panel_frame_size> frame, Greeting greeting,
                 const std::function<void()>& meanwhile = {});

// The words for a display that stopped taking reports, the live modes' as well.
inline constexpr char display_stopped_text[] = "the display stopped taking reports";

// What a delivery that lost reports says, without "panelshow: " and the newline: "N of 2521
// reports were not written to the display", after display_stopped_text when it is gone.
std::string delivery_problem(const Delivery& delivery);
