// libpanelshow: the C interface over the core that the panelshow command runs on. Nothing of
// C++ crosses it: every call catches at the boundary and answers an error code.

#include "panelshow/panelshow.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "display/delivery.h"
#include "display/display_link.h"
#include "display/display_lock.h"
#include "frame/caption_module.h"
#include "frame/picture.h"
#include "options.h"
#include "render.h"

// Turns files, caller-owned pixels or ready frames into panel frames and sends them, through a
// plain C interface. A show checks its arguments, renders into a local frame and hands that to
// deliver, which reopens a lost display, takes the display's lock, checks that the device is still
// the same one and only then sends. Calls that can allocate run inside guarded, which turns
// exceptions into error codes, while fail and fail_without_memory leave the message in
// thread-local storage for panelshow_last_error. Handles carry no lock of their own; two
// process-wide mutexes cover opening or listing displays and making captioned frames.
#define PANELSHOW_API extern "C" __attribute__((visibility("default")))

// The body of the header's opaque type. Its member defaults are what a caller gets who sets
// nothing, so changing one changes what new options mean.
struct panelshow_options {
    PictureSettings picture;
    // By the first bytes, as a program's files are named as they come ("IMG_0001.JPG").
    PictureType type = PictureType::by_content;
};

// The body of the header's opaque handle. It outlives its connection: device and timeout_ms stay
// while link comes and goes, so a later show can look for the same display again.
struct panelshow_display {
    // Kept for reopening. With a path or serial number the same display is sought again; when
    // empty, whichever display is listed first at that moment is taken.
    std::string device;  // what was asked for: empty for the first display
    // 0 means not to wait at all, and a positive value is an upper bound in milliseconds. It is
    // read afresh for each frame.
    int timeout_ms = -1;  // how long a show waits for another program's frame; -1: no bound
    // link.device being null is the one sign of a closed link that deliver and lose_link go by.
    DisplayLink link;    // open while link.device is set; closed once the display is lost
    struct stat node{};  // the node it was opened on: a replugged display has a new one
    // False when stat on the node failed after opening. The replug checks in deliver are then
    // skipped, and a lost display shows itself only by a send that fails.
    bool node_known = false;
};

namespace {

// What hidapi keeps for the whole process (its error text above all) is not guarded by it.
std::mutex hid_mutex;

// The caption's fonts are loaded once and kept for the process, by code written for one
// thread: captioned frames are made one at a time.
std::mutex caption_mutex;

// Returns a held lock when the settings want a caption, else an empty one that locks nothing, so
// plain frames never wait for captioned ones. The caller must keep the result in a named variable:
// a discarded temporary would unlock at once.
std::unique_lock<std::mutex> hold_captions_if(const PictureSettings& settings)
{
    return settings.caption.wanted() ? std::unique_lock<std::mutex>(caption_mutex)
                                     : std::unique_lock<std::mutex>();
}

// One per thread, so a failure in one thread cannot replace the message another is about to read.
thread_local std::string last_error_text;
// A message that needs no memory, for when memory has run out: it stands in for the text.
thread_local const char* last_error_fixed = nullptr;

// Records the message and hands the code back, so that callers can write "return fail(...)".
// Building the message may itself throw, which is why callers run inside guarded.
int fail(int code, std::string message)
{
    // Cleared because panelshow_last_error prefers the fixed text; left set, an old out-of-memory
    // message would hide this one.
    last_error_fixed = nullptr;
    last_error_text = std::move(message);
    return code;
}

// Stores only the pointer, so the message must be a string literal or otherwise live as long as
// the thread may ask for it.
int fail_without_memory(int code, const char* message) noexcept
{
    last_error_fixed = message;
    return code;
}

// A caption asked for without the module that writes it is a failure, never a frame without
// its caption: 0, or the error naming every place the module was looked for.
int captions_missing(const PictureSettings& settings)
{
    // The wanted() test comes first, so a frame without a caption never asks for the module and
    // works where it is not installed.
    if (!settings.caption.wanted() || caption_functions() != nullptr) {
        return 0;
    }
    return fail(PANELSHOW_ERROR_INTERNAL,
                "captions cannot be written: " + caption_module().failure);
}

// Runs `call` so that no exception leaves the library: every string of a call, its messages
// too, is made inside.
template <typename Call>
int guarded(Call call) noexcept
{
    // The order of the handlers matters: std::bad_alloc derives from std::exception, so it must be
    // caught first to be answered as MEMORY and not INTERNAL.
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return fail_without_memory(PANELSHOW_ERROR_MEMORY, "not enough memory");
    } catch (const std::exception& e) {
        // Joining the texts allocates and can throw inside the handler. As the function is
        // noexcept, an exception escaping here would end the process, so a fixed message takes
        // over.
        try {
            return fail(PANELSHOW_ERROR_INTERNAL, std::string("internal error: ") + e.what());
        } catch (...) {
            return fail_without_memory(PANELSHOW_ERROR_INTERNAL, "internal error");
        }
    } catch (...) {
        return fail_without_memory(PANELSHOW_ERROR_INTERNAL, "internal error");
    }
}

// Gives a reference, never a copy: to the caller's options, which must stay alive and unchanged
// during the call, or to the shared defaults when options is NULL.
const PictureSettings& settings_of(const panelshow_options* options)
{
    static const PictureSettings plain;
    return options != nullptr ? options->picture : plain;
}

// Compares device and inode numbers, since a replugged display can come back under the same path.
// A path that can no longer be examined counts as a different node.
bool same_node(const std::string& path, const struct stat& node)
{
    struct stat now;
    return stat(path.c_str(), &now) == 0 && now.st_dev == node.st_dev && now.st_ino == node.st_ino;
}

// Opens the display the handle names. On failure the handle stays closed.
int open_link(panelshow_display& display)
{
    std::string reason;
    {
        // Held from initialisation through listing to opening, so that no other thread opening or
        // listing displays through this library comes in between. It is released before the error
        // message is made.
        const std::lock_guard<std::mutex> hold(hid_mutex);
        if (!init_hid_library()) {
            return fail(PANELSHOW_ERROR_NO_DISPLAY, "the HID library could not be initialised");
        }
        // Starts from an empty link so that open_error, read below, comes from this attempt and
        // not an earlier one.
        display.link = DisplayLink{};
        if (open_display(display.device, list_displays(), display.link, reason)) {
            // Remembers the node's identity straight after opening; deliver compares against it
            // before each frame.
            display.node_known = stat(display.link.path.c_str(), &display.node) == 0;
            return 0;
        }
    }
    // The node's own open says why, not hidapi's words, which follow the user's language.
    const bool denied = display.link.open_error == EACCES || display.link.open_error == EPERM;
    // Must come after denied is worked out, as it wipes open_error.
    display.link = DisplayLink{};
    return fail(denied ? PANELSHOW_ERROR_ACCESS : PANELSHOW_ERROR_NO_DISPLAY,
                reason.empty() ? "unable to open device" : "unable to open device: " + reason);
}

// Can be called on a link already closed. The node fields are left as they were, which does no
// harm because deliver reads them only with a link open, and open_link sets node_known anew.
void lose_link(panelshow_display& display)
{
    if (display.link.device != nullptr) {
        close_display(display.link);
    }
    display.link = DisplayLink{};
}

// One frame to the display: found again first when it was lost, then under its lock a hello
// and the frame, as the command sends them.
int deliver(panelshow_display& display, std::span<const unsigned char, panel_frame_size> frame)
{
    // A link can look open although its display was unplugged, so the node is compared first. If
    // it changed, the link is dropped and the next step reopens it within the same call: a display
    // already back gets this very frame.
    if (display.link.device != nullptr && display.node_known &&
        !same_node(display.link.path, display.node)) {
        lose_link(display);  // unplugged since the last frame, and maybe back on a new node
    }
    if (display.link.device == nullptr) {
        if (const int opened = open_link(display); opened != 0) {
            // Whatever code open_link gave, even ACCESS, becomes DISPLAY_LOST, because the handle
            // did once have a display. The inner reason survives in brackets: the new string is
            // fully built from the last error before fail overwrites it.
            return fail(PANELSHOW_ERROR_DISPLAY_LOST, std::string("the display was lost (") + panelshow_last_error() + ")");
        }
    }
    DisplayLock lock;
    LockWait wait;
    // The handle's one number becomes two fields: 0 gives wait false, -1 gives wait true with no
    // bound, and 250 gives wait true for at most 250 ms.
    wait.wait = display.timeout_ms != 0;
    wait.timeout_ms = display.timeout_ms;
    switch (take_lock(display.link.path, lock, wait)) {
    case TakeOutcome::busy:
        return fail(PANELSHOW_ERROR_BUSY, "another panelshow is drawing on " + display.link.path);
    case TakeOutcome::timed_out:
        return fail(PANELSHOW_ERROR_BUSY, "another panelshow is still drawing on " +
                                              display.link.path + " after " +
                                              std::to_string(display.timeout_ms) + " ms");
    case TakeOutcome::interrupted:
        return fail(PANELSHOW_ERROR_INTERRUPTED,
                    "a signal came while waiting for the display; nothing was sent");
    case TakeOutcome::held:
    case TakeOutcome::unavailable:  // no node to lock: the frame still goes, as the command's
        break;
    }
    // Checked a second time because the wait for the lock may have been long, and the display may
    // have been swapped meanwhile. Here the show fails without reopening; the next one finds the
    // link closed and looks again.
    if (display.node_known && !same_node(display.link.path, display.node)) {
        lose_link(display);  // went while this waited its turn
        return fail(PANELSHOW_ERROR_DISPLAY_LOST, "the display was unplugged");
    }
    // The overload working on a link and a held lock, not a recursive call.
    const Delivery delivery = deliver(display.link, lock, frame, Greeting::send_now);
    if (delivery.outcome == Delivery::Outcome::sent) {
        return 0;
    }
    // After a failed send the link is dropped whatever the cause, so the next show starts with a
    // fresh open. The frame itself is not tried again.
    lose_link(display);
    return fail(PANELSHOW_ERROR_DISPLAY_LOST, delivery_problem(delivery));
}

// Answers 0 for an unknown format, which render_pixels uses as its validity test. A new format
// needs a case here, in the mapping to HandedFormat and in panelshow_pixel_format_name.
int bytes_per_pixel(int format)
{
    switch (format) {
    case PANELSHOW_RGB24:
        return 3;
    case PANELSHOW_RGBA32:
    case PANELSHOW_BGRA32:
        return 4;
    case PANELSHOW_GREY8:
        return 1;
    }
    return 0;
}

// Fills frame only on success; on failure the message is already recorded and the code is
// returned.
int render_file(const char* path, const panelshow_options* options, PanelFrame& frame)
{
    if (path == nullptr) {
        return fail(PANELSHOW_ERROR_ARGUMENT, "no picture file given");
    }
    // Read whole first: the loaders then never open the file themselves. A library prints
    // nothing: no line for a decoder's warnings or a colour profile.
    if (const int missing = captions_missing(settings_of(options)); missing != 0) {
        return missing;
    }
    // Held until this function returns, thus over the rendering but not over the delivery: a show
    // waiting for its display does not block captions in other threads.
    const auto captions = hold_captions_if(settings_of(options));
    Rendered rendered =
        render({.path = path},
               {.picture = settings_of(options),
                .type = options != nullptr ? options->type : PictureType::by_content,
                .reading = Reading::whole});
    switch (rendered.outcome) {
    case RenderOutcome::rendered:
        frame = std::move(rendered.frame);
        return 0;
    case RenderOutcome::unreadable:
        // Memory running out while the file was read is told apart from a file that cannot be
        // read, since it says nothing about the picture.
        return fail(rendered.error == ENOMEM ? PANELSHOW_ERROR_MEMORY : PANELSHOW_ERROR_PICTURE,
                    render_problem(rendered, path));
    default:
        return fail(PANELSHOW_ERROR_PICTURE, render_problem(rendered, path));
    }
}

int render_pixels(const void* pixels, int width, int height, std::size_t stride, int format,
                  const panelshow_options* options, PanelFrame& frame)
{
    // The format is checked before the stride because the shortest valid stride depends on it.
    const int bytes = bytes_per_pixel(format);
    if (bytes == 0) {
        return fail(PANELSHOW_ERROR_ARGUMENT, "unknown pixel format " + std::to_string(format));
    }
    // Also bounds the arithmetic below: the longest row is 16384 x 4 = 65536 bytes.
    constexpr int most_pixels_a_side = 16384;
    if (width < 1 || height < 1 || width > most_pixels_a_side || height > most_pixels_a_side) {
        return fail(PANELSHOW_ERROR_ARGUMENT, "a picture of " + std::to_string(width) + " x " +
                                                  std::to_string(height) +
                                                  " pixels (each side 1 to 16384)");
    }
    // A row of 100 RGB24 pixels needs 300 bytes, so a stride of 299 is refused, while 320 is taken
    // as 20 bytes of padding after each row.
    if (stride < std::size_t(width) * bytes) {
        return fail(PANELSHOW_ERROR_ARGUMENT, "a stride of " + std::to_string(stride) +
                                                  " bytes is shorter than a row");
    }
    if (pixels == nullptr) {
        return fail(PANELSHOW_ERROR_ARGUMENT, "no pixels given");
    }
    // Read where they lie: a copy of a large picture would cost more than the picture.
    HandedPixels handed;
    // Only the pointer is passed on, so the caller's pixels must stay valid and unchanged until
    // the call returns.
    handed.data = static_cast<const unsigned char*>(pixels);
    handed.width = width;
    handed.height = height;
    handed.stride = stride;
    // Grey can be the fall-through because unknown formats were turned away at the top.
    handed.format = format == PANELSHOW_RGB24    ? HandedFormat::rgb
                    : format == PANELSHOW_RGBA32 ? HandedFormat::rgba
                    : format == PANELSHOW_BGRA32 ? HandedFormat::bgra
                                                 : HandedFormat::grey;
    // Pixels have no file: every field of the caption is empty, its own text is written.
    const PictureSettings& settings = settings_of(options);
    if (const int missing = captions_missing(settings); missing != 0) {
        return missing;
    }
    const auto captions = hold_captions_if(settings);
    // A named object because CaptionPlace takes its address; it has to outlive the caption_lines
    // call.
    const ListedFields no_fields;
    const std::vector<std::string> caption =
        settings.caption.wanted()
            ? caption_lines(settings.caption, LoadRequest{}, CaptionPlace{.listed = &no_fields})
            : std::vector<std::string>{};
    frame = make_panel_frame(handed, settings, caption);
    return 0;
}

// The picture options of the command line's table, described once for the program's lifetime.
const std::vector<panelshow_option_description>& option_descriptions()
{
    // Built on first use and never changed afterwards. panelshow_option_info hands out pointers
    // into this vector, so adding to it later could leave callers with dangling ones.
    static const std::vector<panelshow_option_description> described = [] {
        std::vector<panelshow_option_description> made;
        for (const OptionSpec& o : option_table()) {
            // Entries without a picture setter are not picture options, so they are left out. An
            // index here therefore need not match the entry's place in option_table.
            if (o.set_picture == nullptr) {
                continue;
            }
            // No value name means a flag, a value name with a list of values a choice, and a value
            // name alone free text.
            const int kind = o.value_name == nullptr ? PANELSHOW_OPTION_FLAG
                             : o.values != nullptr  ? PANELSHOW_OPTION_CHOICE
                                                    : PANELSHOW_OPTION_TEXT;
            // Positional: the order must follow the fields of panelshow_option_description. The
            // strings are not copied, so the table's texts must last as long as the library.
            made.push_back({o.name, kind, o.values, o.value_name, o.help});
        }
        return made;
    }();
    return described;
}

// The caller's buffer must hold panel_frame_size bytes; its length cannot be checked here. Returns
// 0 so that it can end a render call as its status.
int copy_out(const PanelFrame& frame, unsigned char* out)
{
    std::memcpy(out, frame.data(), panel_frame_size);
    return 0;
}

}  // namespace

PANELSHOW_API const char* panelshow_version(void)
{
    return PANELSHOW_VERSION;
}

PANELSHOW_API const char* panelshow_last_error(void)
{
    // Reading the message does not clear it, and a successful call does not either, so it means
    // something only after a call that failed.
    return last_error_fixed != nullptr ? last_error_fixed : last_error_text.c_str();
}

PANELSHOW_API const char* panelshow_error_name(int code)
{
    // Bindings list the codes by counting down until the unknown name appears, so a code added to
    // the header without a case here would cut their list short.
    switch (code) {
    case 0:
        return "PANELSHOW_OK";
    case PANELSHOW_ERROR_NO_DISPLAY:
        return "PANELSHOW_ERROR_NO_DISPLAY";
    case PANELSHOW_ERROR_ACCESS:
        return "PANELSHOW_ERROR_ACCESS";
    case PANELSHOW_ERROR_BUSY:
        return "PANELSHOW_ERROR_BUSY";
    case PANELSHOW_ERROR_DISPLAY_LOST:
        return "PANELSHOW_ERROR_DISPLAY_LOST";
    case PANELSHOW_ERROR_PICTURE:
        return "PANELSHOW_ERROR_PICTURE";
    case PANELSHOW_ERROR_ARGUMENT:
        return "PANELSHOW_ERROR_ARGUMENT";
    case PANELSHOW_ERROR_MEMORY:
        return "PANELSHOW_ERROR_MEMORY";
    case PANELSHOW_ERROR_INTERNAL:
        return "PANELSHOW_ERROR_INTERNAL";
    case PANELSHOW_ERROR_INTERRUPTED:
        return "PANELSHOW_ERROR_INTERRUPTED";
    }
    return "PANELSHOW_ERROR_UNKNOWN";
}

PANELSHOW_API int panelshow_list_displays(panelshow_display_info** list)
{
    return guarded([&] {
        if (list == nullptr) {
            return fail(PANELSHOW_ERROR_ARGUMENT, "no place for the list given");
        }
        *list = nullptr;
        // Filled under the mutex and turned into the C list after it is released, so other threads
        // wait only for the HID work.
        std::vector<DisplayInfo> displays;
        {
            const std::lock_guard<std::mutex> hold(hid_mutex);
            if (!init_hid_library()) {
                return fail(PANELSHOW_ERROR_NO_DISPLAY, "the HID library could not be initialised");
            }
            displays = list_displays();
        }
        panelshow_display_info* first = nullptr;
        // Points at the link to fill next: first itself for the first entry, then the next field
        // of the entry just added. This keeps the system's order without a special case for an
        // empty list.
        panelshow_display_info** next = &first;
        for (const DisplayInfo& d : displays) {
            // Zeroed memory matters: path, serial and next start as NULL, so a half-filled entry
            // can be freed and the list is always ended.
            auto* info = static_cast<panelshow_display_info*>(
                std::calloc(1, sizeof(panelshow_display_info)));
            if (info == nullptr) {
                panelshow_free_enumeration(first);
                return fail_without_memory(PANELSHOW_ERROR_MEMORY, "not enough memory");
            }
            *next = info;
            // The entry is linked in before its strings are made, so that freeing from first also
            // reaches it when strdup fails.
            next = &info->next;
            info->path = strdup(d.path.c_str());
            info->serial = strdup(printable_text(d.serial).c_str());
            if (info->path == nullptr || info->serial == nullptr) {
                panelshow_free_enumeration(first);
                return fail_without_memory(PANELSHOW_ERROR_MEMORY, "not enough memory");
            }
        }
        *list = first;
        return 0;
    });
}

PANELSHOW_API panelshow_display_info* panelshow_enumerate(void)
{
    panelshow_display_info* list = nullptr;
    if (panelshow_list_displays(&list) != 0) {
        return nullptr;
    }
    // Having no display is success for panelshow_list_displays, so the message that tells this
    // NULL from a failed listing is set here.
    if (list == nullptr) {
        guarded([] { return fail(PANELSHOW_ERROR_NO_DISPLAY, "no display attached"); });
    }
    return list;
}

PANELSHOW_API void panelshow_free_enumeration(panelshow_display_info* list)
{
    while (list != nullptr) {
        // Read before the entry is freed. The strings and entries come from strdup and calloc,
        // hence free and not delete.
        panelshow_display_info* next = list->next;
        std::free(const_cast<char*>(list->path));
        std::free(const_cast<char*>(list->serial));
        std::free(list);
        list = next;
    }
}

PANELSHOW_API int panelshow_open(const char* device, unsigned flags, panelshow_display** out)
{
    return guarded([&] {
        if (out == nullptr) {
            return fail(PANELSHOW_ERROR_ARGUMENT, "no place for the handle given");
        }
        *out = nullptr;
        // Any bit other than PANELSHOW_NO_WAIT is refused: flags of 3 leave 2 after the mask. A
        // program relying on a flag this library does not know gets an error instead of being
        // ignored.
        if ((flags & ~PANELSHOW_NO_WAIT) != 0) {
            return fail(PANELSHOW_ERROR_ARGUMENT, "unknown flags " + std::to_string(flags));
        }
        // The handle uses an empty name for "the first display", so an empty string from the
        // caller must not slip through as that.
        if (device != nullptr && device[0] == '\0') {
            return fail(PANELSHOW_ERROR_ARGUMENT,
                        "invalid value '' for --device (expected a hidraw path or a serial number)");
        }
        // Owned here until the display is open; when open_link fails, the handle is freed on
        // return and *out stays NULL.
        auto display = std::make_unique<panelshow_display>();
        display->device = device != nullptr ? device : "";
        display->timeout_ms = (flags & PANELSHOW_NO_WAIT) != 0 ? 0 : -1;
        if (const int opened = open_link(*display); opened != 0) {
            return opened;
        }
        *out = display.release();
        return 0;
    });
}

PANELSHOW_API int panelshow_set_lock_timeout(panelshow_display* display, int milliseconds)
{
    return guarded([&] {
        if (display == nullptr) {
            return fail(PANELSHOW_ERROR_ARGUMENT, "no display given");
        }
        if (milliseconds < -1) {
            return fail(PANELSHOW_ERROR_ARGUMENT,
                        "a lock timeout of " + std::to_string(milliseconds) +
                            " ms (expected -1, 0 or more)");
        }
        // Takes effect from the next frame and replaces what PANELSHOW_NO_WAIT chose at opening.
        display->timeout_ms = milliseconds;
        return 0;
    });
}

PANELSHOW_API void panelshow_close(panelshow_display* display)
{
    guarded([&] {
        if (display != nullptr) {
            // Closes the device before the handle goes; for a display already lost there is
            // nothing left to close.
            lose_link(*display);
            delete display;
        }
        return 0;
    });
}

PANELSHOW_API panelshow_options* panelshow_options_new(void)
{
    panelshow_options* options = nullptr;
    // The status is dropped, as NULL already tells of the failure; guarded has left the message.
    guarded([&] {
        options = new panelshow_options;
        return 0;
    });
    return options;
}

PANELSHOW_API int panelshow_options_set(panelshow_options* options, const char* name,
                                        const char* value)
{
    return guarded([&] {
        if (options == nullptr || name == nullptr) {
            return fail(PANELSHOW_ERROR_ARGUMENT, "no options or no option name given");
        }
        std::string message;
        // A NULL value is passed on unchecked because flags take none. Whether it suits the named
        // option is decided there, with the message to report.
        if (!set_picture_option(options->picture, options->type, name, value, message)) {
            return fail(PANELSHOW_ERROR_ARGUMENT, message);
        }
        return 0;
    });
}

PANELSHOW_API int panelshow_option_count(void)
{
    // The first call builds the descriptions and can run out of memory, so the result may be a
    // negative error code instead of a count.
    return guarded([] { return static_cast<int>(option_descriptions().size()); });
}

PANELSHOW_API const panelshow_option_description* panelshow_option_info(int index)
{
    const panelshow_option_description* found = nullptr;
    guarded([&] {
        const auto& described = option_descriptions();
        if (index < 0 || index >= static_cast<int>(described.size())) {
            return fail(PANELSHOW_ERROR_ARGUMENT, "no option " + std::to_string(index));
        }
        found = &described[static_cast<std::size_t>(index)];
        return 0;
    });
    return found;
}

PANELSHOW_API void panelshow_options_free(panelshow_options* options)
{
    delete options;
}

PANELSHOW_API int panelshow_render_file(const char* path, const panelshow_options* options,
                                        unsigned char frame[PANELSHOW_FRAME_BYTES])
{
    return guarded([&] {
        if (frame == nullptr) {
            return fail(PANELSHOW_ERROR_ARGUMENT, "no frame to render into given");
        }
        // Rendered into a local frame first, so the caller's buffer is left untouched when
        // rendering fails.
        PanelFrame rendered;
        const int status = render_file(path, options, rendered);
        return status != 0 ? status : copy_out(rendered, frame);
    });
}

PANELSHOW_API int panelshow_render_pixels(const void* pixels, int width, int height,
                                          size_t stride, int format,
                                          const panelshow_options* options,
                                          unsigned char frame[PANELSHOW_FRAME_BYTES])
{
    return guarded([&] {
        if (frame == nullptr) {
            return fail(PANELSHOW_ERROR_ARGUMENT, "no frame to render into given");
        }
        PanelFrame rendered;
        const int status = render_pixels(pixels, width, height, stride, format, options, rendered);
        return status != 0 ? status : copy_out(rendered, frame);
    });
}

PANELSHOW_API int panelshow_show_file(panelshow_display* display, const char* path,
                                      const panelshow_options* options)
{
    return guarded([&] {
        if (display == nullptr) {
            return fail(PANELSHOW_ERROR_ARGUMENT, "no display given");
        }
        PanelFrame frame;
        // Rendering comes before anything is done with the display, so a refused picture sends
        // nothing and the display's lock is not held during decoding.
        const int status = render_file(path, options, frame);
        return status != 0
                   ? status
                   : deliver(*display, std::span<const unsigned char, panel_frame_size>(frame));
    });
}

PANELSHOW_API int panelshow_show_pixels(panelshow_display* display, const void* pixels,
                                        int width, int height, size_t stride, int format,
                                        const panelshow_options* options)
{
    return guarded([&] {
        if (display == nullptr) {
            return fail(PANELSHOW_ERROR_ARGUMENT, "no display given");
        }
        PanelFrame frame;
        const int status = render_pixels(pixels, width, height, stride, format, options, frame);
        return status != 0
                   ? status
                   : deliver(*display, std::span<const unsigned char, panel_frame_size>(frame));
    });
}

PANELSHOW_API int panelshow_send_frame(panelshow_display* display,
                                       const unsigned char frame[PANELSHOW_FRAME_BYTES])
{
    return guarded([&] {
        if (display == nullptr || frame == nullptr) {
            return fail(PANELSHOW_ERROR_ARGUMENT, "no display or no frame given");
        }
        // Wraps the caller's memory without a copy; exactly panel_frame_size bytes are taken from
        // it, so a shorter buffer would be read past its end.
        return deliver(*display, std::span<const unsigned char, panel_frame_size>(
                                     frame, panel_frame_size));
    });
}

PANELSHOW_API const char* panelshow_pixel_format_name(int format)
{
    switch (format) {
    case PANELSHOW_RGB24:
        return "PANELSHOW_RGB24";
    case PANELSHOW_RGBA32:
        return "PANELSHOW_RGBA32";
    case PANELSHOW_BGRA32:
        return "PANELSHOW_BGRA32";
    case PANELSHOW_GREY8:
        return "PANELSHOW_GREY8";
    }
    // An unknown format is an answer here and not a failure: the thread's last error stays as it
    // was.
    return nullptr;
}
