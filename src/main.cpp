// panelshow: put one picture on the 240 x 320 USB panel display.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <hidapi.h>

#include "display/display_link.h"
#include "frame/picture.h"
#include "key_wait.h"
#include "loaders/loader.h"
#include "options.h"

namespace {

constexpr char udev_hint[] =
    "panelshow: this user may not open the display; install the udev rule 70-panelshow.rules "
    "(see panelshow(1)), then run: udevadm control --reload-rules && udevadm trigger\n";

void report_open_failure()
{
    std::fputs("unable to open device\n", stdout);
    std::fflush(stdout);
    const std::string reason = open_failure_reason();
    if (!reason.empty()) {
        std::fprintf(stderr, "panelshow: %s\n", reason.c_str());
    }
    if (reason.find("Permission denied") != std::string::npos) {
        std::fputs(udev_hint, stderr);
    }
}

// Chosen by the text from the last "." of the whole argument, compared case-sensitively.
ImageLoader loader_for(const char* path)
{
    const char* dot = std::strrchr(path, '.');
    if (dot == nullptr) {
        return nullptr;
    }
    if (std::strcmp(dot, ".jpeg") == 0 || std::strcmp(dot, ".jpg") == 0) {
        return load_jpeg_image_with;
    }
    if (std::strcmp(dot, ".gif") == 0) {
        return load_gif_image_with;
    }
    if (std::strcmp(dot, ".png") == 0) {
        return load_png_image_with;
    }
    return nullptr;
}

// Open the display, greet it, load the picture, send the frame, wait for a key.
int show_picture(const CommandLine& command, int argc, const char* program)
{
    // Output nobody reads (`panelshow photo.png | true`) must not stop the frame; a failed
    // write to standard output is then only a lost line.
    std::signal(SIGPIPE, SIG_IGN);

    if (hid_init() != 0) {
        return -1;
    }

    DisplayLink link;
    link.device = hid_open(panel_vendor_id, panel_product_id, nullptr);
    if (link.device == nullptr) {
        report_open_failure();
        return 1;
    }

    send_hello(link);
    std::fputs("\n", stdout);

    if (command.plain && argc != 2) {
        std::fputs("Usage Error: Incorrect number of arguments\n\n", stdout);
        std::printf("Usage:\n\t%s <text_file_name>\n", program);
        return 1;
    }
    const char* path = command.file;

    const ImageLoader load = loader_for(path);
    if (load == nullptr) {
        std::fflush(stdout);
        std::fputs("Must be of file type .jpeg .jpg .gif or .png\n", stderr);
        return 1;
    }

    {
        LoadRequest request;
        request.path = path;
        ask_loader_for(command.picture, request);
        DecodedImage image;
        std::fflush(stdout);
        if (!load(request, image)) {
            return 1;
        }
        const PanelFrame frame = make_panel_frame(image, command.picture);
        send_frame(link, std::span<const unsigned char, panel_frame_size>(frame));
    }  // the pixel buffers go here, before the device is closed

    hid_close(link.device);
    hid_exit();

    if (link.reports_not_written > 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "panelshow: %s%d of %zu reports were not written to the display\n",
                     display_gone(link) ? "the display stopped taking reports; " : "",
                     link.reports_not_written, reports_per_run);
    }

    if (!command.no_pause) {
        wait_for_key();
    }
    return link.reports_not_written > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::optional<CommandLine> command = parse_command_line(argc, argv);
    if (!command) {
        return usage_status;
    }
    if (command->help) {
        print_help(stdout);
        return 0;
    }
    return show_picture(*command, argc, argc > 0 ? argv[0] : "panelshow");
}
