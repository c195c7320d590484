#pragma once
// A picture decoded apart from the live loop, so that the loop keeps hearing signals, keys and
// the folders while a large file decodes. The decode runs in a worker process of its own: what
// the loaders print goes to that process's standard error, and a decode no longer wanted (a stop,
// or a picture stepped over) is ended at once instead of waited for. The frame and a short text
// come back through a shared mapping.
//
// The workers are not forked by the loop, which may by then hold the display, its lock, control
// clients' sockets and the MQTT connection, and may have threads (a host name's lookup): a
// worker forked from it would hold all of those until it ends. A server forked once at the
// start, while the process holds none of them and has no thread, forks the workers instead; it
// and its workers hold nothing but their own pipes.

#include <functional>
#include <string>

#include <sys/types.h>

#include "descriptor.h"
#include "frame/panel_frame.h"

// What one decode is about: the picture's path, and for a caption its place in a show.
struct DecodeRequest {
    std::string path;
    long index = 0;
    long count = 0;
};

// The worker fills `frame` and `text` and answers a code (0 to 125); it runs with the loop's
// signals ignored and ends without the process's exit handlers.
using LoadWork =
    std::function<int(const DecodeRequest& request, PanelFrame& frame, std::string& text)>;

struct BackgroundLoad {
    pid_t server = -1;
    Descriptor requests;  // to the server
    Descriptor answers;   // from it: one code for each request
    int done_fd = -1;     // answers' while a decode is under way; -1 when none runs
    unsigned char* shared = nullptr;
    BackgroundLoad() = default;
    BackgroundLoad(const BackgroundLoad&) = delete;
    BackgroundLoad& operator=(const BackgroundLoad&) = delete;
    ~BackgroundLoad();
};

// Forks the server that runs `work` for every request; to be called before the process opens
// the display or a socket or starts a thread. False when it could not be started: every start
// then fails, and the caller does the work itself.
bool start_load_server(BackgroundLoad& load, LoadWork work);

// What a worker hands back: `code` its own (0 to 125), or -1 when it did not end by itself (a
// crash in a decoder); the frame it filled, and its text.
struct LoadResult {
    int code = -1;
    PanelFrame frame;
    std::string text;
};

// Starts a worker on `request` (one under way is ended first). False when no worker could be
// started; the caller then does the work itself.
bool start_background_load(BackgroundLoad& load, const DecodeRequest& request);

bool load_running(const BackgroundLoad& load);

// After done_fd became readable: the worker's result, and the load is idle again.
LoadResult finish_background_load(BackgroundLoad& load);

// Ends a worker no longer wanted, at once.
void abandon_background_load(BackgroundLoad& load);

#ifdef PANELSHOW_TEST_HOOKS
// Built with the tests only: with PANELSHOW_TEST_HOLD_DECODE=DIR, a worker about to decode a
// picture named NAME makes DIR/decoding-NAME, which holds its process id, and waits while
// DIR/hold-NAME exists.
void hold_decode_for_tests(const std::string& path);
#endif
