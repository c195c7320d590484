// panelshow: put one picture on the 240 x 320 USB panel display.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "caption_text.h"
#include "display/delivery.h"
#include "display/display_link.h"
#include "display/display_lock.h"
#include "frame/picture.h"
#include "interrupts.h"
#include "key_wait.h"
#include "live/control_socket.h"
#include "live/dashboard.h"
#include "loaders/loader.h"
#include "loaders/standard_input.h"
#include "options.h"
#include "picture_file.h"
#include "render.h"
#include "escaped.h"
#include "live/slideshow.h"
#include "versions.h"
#include "live/watch.h"

namespace {

// hid_init failed: nothing is printed, and the status is seen as 255.
constexpr int hid_library_status = -1;

void report_open_failure(const std::string& reason)
{
    std::fputs("unable to open device\n", stdout);
    std::fflush(stdout);
    if (!reason.empty()) {
        std::fprintf(stderr, "panelshow: %s\n", reason.c_str());
    }
    hint_at_permissions(reason);
}

// What --help, --version and --list print is their whole result, so output that could not be
// written (a full disk, a reader gone) fails them; a run's lines beside the frame are different.
int written_or_failed()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "panelshow: cannot write to standard output: %s\n",
                     std::strerror(errno));
        return 1;
    }
    return 0;
}

// --list: one line per attached panel on standard output.
int list_attached_displays()
{
    if (!init_hid_library()) {
        return hid_library_status;
    }
    const std::vector<DisplayInfo> displays = list_displays();
    exit_hid_library();
    if (interrupting_signal() != 0) {
        end_by_signal(interrupting_signal());
    }
    if (displays.empty()) {
        std::fputs("panelshow: no display attached\n", stderr);
        return 1;
    }
    for (const DisplayInfo& display : displays) {
        std::printf("%s\n", list_line(display).c_str());
    }
    return written_or_failed();
}

// What a signal that came during the run leaves to do: the frame under way, if any, is done.
[[noreturn]] void end_interrupted(DisplayLink& link, DisplayLock& lock)
{
    if (link.device != nullptr) {
        close_display(link);
    }
    exit_hid_library();
    unlock_display(lock);
    end_by_signal(interrupting_signal());
}

// Takes the lock on the node of the display the command chooses, before the display is opened:
// a run that waits its turn opens the display as it is then. One unplugged and plugged in again
// meanwhile has a new node, which is locked in its turn. Answers the displays attached once the
// lock is held (or cannot be had).
std::vector<DisplayInfo> lock_chosen_display(const CommandLine& command, DisplayLink& link,
                                             DisplayLock& lock)
{
    for (;;) {
        const std::vector<DisplayInfo> displays = list_displays();
        const std::string node = chosen_display_path(command.device, displays);
        const LockOutcome outcome = lock_display(node, lock);
        if (outcome == LockOutcome::interrupted) {
            end_interrupted(link, lock);
        }
        if (outcome != LockOutcome::held || !lock.waited) {
            return displays;
        }
        const std::vector<DisplayInfo> now = list_displays();
        if (lock_is_on(lock, chosen_display_path(command.device, now))) {
            return now;
        }
    }
}

// Open the display, greet it, load the picture, send the frame, wait for a key. A picture on
// standard input is read first, so a slow program feeding it holds no display.
int show_picture(const CommandLine& command, int argc, const char* program)
{
    const bool from_standard_input = command.file != nullptr && std::strcmp(command.file, "-") == 0;
    InputPicture input;
    if (from_standard_input && !read_standard_input(input, loader_of_type(command.type))) {
        if (interrupting_signal() != 0) {
            end_by_signal(interrupting_signal());
        }
        return 1;
    }

    if (!init_hid_library()) {
        return hid_library_status;
    }
    // Declared in this order, so that on an early return the display is closed before its lock
    // is given back, as at the end of the run.
    DisplayLock lock;
    DisplayLink link;
    const std::vector<DisplayInfo> displays = lock_chosen_display(command, link, lock);
    std::string reason;
    if (!open_display(command.device, displays, link, reason)) {
        report_open_failure(reason);
        return 1;
    }
    if (command.device.empty() && displays.size() > 1) {
        std::fprintf(stderr, "panelshow: %zu displays attached; showing on %s (choose one with --device)\n",
                     displays.size(), printable_name(link.path).c_str());
    }

    send_hello(link);
    std::fputs("\n", stdout);

    if (command.plain && argc != 2) {
        std::fputs("Usage Error: Incorrect number of arguments\n\n", stdout);
        std::printf("Usage:\n\t%s <text_file_name>\n", program);
        return 1;
    }

    // The type message and any line of the loader's come after the empty line.
    std::fflush(stdout);
    const PictureSource source =
        from_standard_input
            ? PictureSource{.path = standard_input_name,
                            .in_memory = true,
                            .bytes = {input.read.bytes.get(), input.read.size},
                            .held = &input.read,
                            .loader = input.load}
            : PictureSource{.path = command.file};
    Delivery delivery;
    {
        Rendered rendered = render(source, {.picture = command.picture,
                                            .type = command.type,
                                            .reading = Reading::by_the_loader,
                                            .say_at_once = true,
                                            .heed_signals = true});
        if (rendered.outcome != RenderOutcome::rendered) {
            report_render_problem(rendered, command.file);
            // What the loader said may be the signal's doing; before the frame, the display
            // only had a hello.
            if (interrupting_signal() != 0) {
                end_interrupted(link, lock);
            }
            return 1;
        }
        delivery = deliver(link, lock, std::span<const unsigned char, panel_frame_size>(rendered.frame),
                           Greeting::sent_already);
    }  // the frame goes here, before the device is closed

    close_display(link);
    exit_hid_library();
    unlock_display(lock);

    if (delivery.reports_not_written > 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "panelshow: %s\n", delivery_problem(delivery).c_str());
    }

    // Standard input is spent on the picture: there is no key to wait for.
    if (interrupting_signal() == 0 && !command.no_pause && !from_standard_input) {
        wait_for_key();
    }
    if (interrupting_signal() != 0) {
        end_by_signal(interrupting_signal());
    }
    return delivery.reports_not_written > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Output nobody reads (`panelshow photo.png | true`) must not stop the frame; a failed
    // write to standard output is then only a lost line.
    std::signal(SIGPIPE, SIG_IGN);

    const std::optional<CommandLine> command = parse_command_line(argc, argv);
    if (!command) {
        return usage_status;
    }
    if (command->help) {
        print_help(stdout);
        return written_or_failed();
    }
    if (command->version) {
        print_versions(stdout);
        return written_or_failed();
    }
    if (!command->send.empty()) {
        return send_control_command(command->send[0],
                                    {command->send.begin() + 1, command->send.end()},
                                    std::chrono::milliseconds(command->send_timeout_ms));
    }
    // SIGHUP reads a slideshow's folders again; it stops any other run.
    catch_interrupts(command->slideshow ? Hangup::is_asked_for : Hangup::stops);
    if (command->list) {
        return list_attached_displays();
    }
    if (command->watch) {
        return watch_picture(*command, [&command](PanelFrame& frame) {
            return load_picture_frame(*command, frame);
        });
    }
    if (command->slideshow) {
        return run_slideshow(*command);
    }
    if (!command->dashboard.empty()) {
        return run_dashboard(*command);
    }
    return show_picture(*command, argc, argc > 0 ? argv[0] : "panelshow");
}
