#pragma once
// Runs the built panelshow end to end on the virtual panel and reads back what it did.

#include <string>
#include <utility>

#include <sys/types.h>
#include <vector>

#include "frame/panel_frame.h"
#include "support/files.h"

// One line of the virtual panel's log.
struct PanelCall {
    int display = 0;     // with several displays, the "[N] " that starts the line; else 0
    std::string call;    // init, open, write, close, exit, error
    std::string detail;  // for open: the ids; for error: the text
    Bytes bytes;         // for write: the bytes handed to hid_write
    bool failed = false; // for write: the fault made it fail
};

struct PanelRun {
    int status = -1;  // exit status, 0 to 255
    std::string out;
    std::string err;
    std::vector<PanelCall> calls;
    std::string snapshot;  // path of the snapshot PNG, if one was asked for
    long peak_memory_kb = 0;  // the run's largest resident set

    std::vector<PanelCall> writes() const;
    std::vector<std::string> errors() const;  // the panel's complaints
};

struct PanelRunOptions {
    std::string fault;       // VIRTUAL_PANEL_FAULT
    std::string stdin_text;  // fed to standard input, then end of file
    std::string stdin_path;  // standard input opened from this path instead (a file, a terminal)
    bool snapshot = false;
    bool stdout_closed = false;  // standard output is a pipe whose reader has gone
    int displays = 1;        // VIRTUAL_PANEL_DISPLAYS
    // VIRTUAL_PANEL_DIR, where the displays' nodes (and so their locks) are; empty: a directory
    // of the run's own, so that runs of parallel tests never wait for each other.
    std::string panel_dir;
    std::string log;         // VIRTUAL_PANEL_LOG, to share one between runs; empty: the run's own
    std::string raise;       // VIRTUAL_PANEL_RAISE
    std::vector<std::pair<std::string, std::string>> environment;  // more variables, set
    // The run may read only what the files' modes let it, as root too (the tests may run as
    // root, whom a mode of 000 does not stop).
    bool bound_by_file_modes = false;
};

// args are the arguments after the program name.
PanelRun run_on_panel(const std::vector<std::string>& args, const PanelRunOptions& options = {});

// A run on the FIFO at `fifo` while a child process writes `file` into it, as a producer would.
struct FifoRun {
    PanelRun run;
    bool fed_whole = false;  // the child handed over every byte
};
FifoRun run_on_fed_fifo(const std::string& fifo, const Bytes& file);

// A run started and not yet waited for.
struct StartedRun {
    pid_t pid = -1;
    std::string dir;  // its stdout and stderr files are here
    std::string log;
    PanelRun run;     // what is known before it ends (the snapshot path)
};

StartedRun start_on_panel(const std::vector<std::string>& args,
                          const PanelRunOptions& options = {});
// Waits for the run to end; calls come from its log (the shared one, when it was shared).
PanelRun finish_run(StartedRun& started);

// The nodes VIRTUAL_PANEL_DIR holds for `displays` displays: DIR/hidraw0, DIR/hidraw1, ...
std::string panel_node(const std::string& panel_dir, int index);

// The virtual panel's log as it stands, while a run may still be adding to it: whole lines only.
std::vector<PanelCall> read_panel_log(const std::string& path);

// The frames the panel took whole, in order: a hello, data reports that add up to the frame,
// and the end report, none of them failed.
std::vector<Bytes> frames_shown(const std::vector<PanelCall>& calls);

// The panel's complaints among the calls.
std::vector<std::string> errors_in(const std::vector<PanelCall>& calls);

// Unplugs display `index` (from 0) of the panel in `panel_dir`, or plugs it in again with a
// new node, as a replug makes one.
void unplug_virtual_display(const std::string& panel_dir, int index);
void plug_virtual_display(const std::string& panel_dir, int index);

// The frame bytes carried by the data reports of a run, each report taken for its count.
Bytes frame_from_writes(const std::vector<PanelCall>& writes);

// What the panel should receive for a decoded picture.
Bytes expected_frame(const DecodedImage& image);

// The colour the panel shows at (x, y) of a frame: each RGB565 field widened to 8 bits by bit
// replication, as the virtual panel's snapshot has it.
Rgb shown_on_panel(const Bytes& frame, int x, int y);

// A decoded picture made from bytes, as a loader would hand it over.
DecodedImage make_image(int width, int height, int channels, const Bytes& pixels);
