#pragma once
// A picture decoded apart from the live loop, so that the loop keeps hearing signals, keys and
// the folders while a large file decodes. The decode runs in a worker process of its own, forked
// for it: what the loaders print goes to that process's standard error (a slideshow catches it
// there for its one line, apart from the loop's own messages), and a decode no longer wanted (a
// stop, or a picture stepped over) is ended at once instead of waited for. The frame and a short
// text come back through a shared mapping; the loop learns the end by a pipe that hangs up.

#include <functional>
#include <string>

#include <sys/types.h>

#include "frame/panel_frame.h"

struct BackgroundLoad {
    pid_t pid = -1;
    int done_fd = -1;          // hangs up when the worker ends; -1 when none runs
    int shared_fd = -1;        // the mapping's memfd, made at the first start
    unsigned char* shared = nullptr;
    BackgroundLoad() = default;
    BackgroundLoad(const BackgroundLoad&) = delete;
    BackgroundLoad& operator=(const BackgroundLoad&) = delete;
    ~BackgroundLoad();
};

// What a worker hands back: `code` its own (0 to 125), or -1 when it did not end by itself (a
// crash in a decoder); the frame it filled, and its text.
struct LoadResult {
    int code = -1;
    PanelFrame frame;
    std::string text;
};

// The worker fills `frame` and `text` and answers a code; it runs with the loop's signals
// blocked and ends without the process's exit handlers. False when no worker could be started;
// the caller then does the work itself.
bool start_background_load(BackgroundLoad& load,
                           const std::function<int(PanelFrame& frame, std::string& text)>& work);

bool load_running(const BackgroundLoad& load);

// After done_fd hung up: the worker's result, and the load is idle again.
LoadResult finish_background_load(BackgroundLoad& load);

// Ends a worker no longer wanted, at once.
void abandon_background_load(BackgroundLoad& load);

#ifdef PANELSHOW_TEST_HOOKS
// Built with the tests only: with PANELSHOW_TEST_HOLD_DECODE=DIR, a worker about to decode a
// picture named NAME makes DIR/decoding-NAME, and waits while DIR/hold-NAME exists.
void hold_decode_for_tests(const std::string& path);
#endif
