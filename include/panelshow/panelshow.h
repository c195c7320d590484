/* libpanelshow: pictures on the 240 x 320 USB panel display (1fc9:100b) from any program.
 *
 *     #include <panelshow/panelshow.h>
 *     cc prog.c $(pkg-config --cflags --libs panelshow)
 *
 * A display is opened once and shown pictures on as often as wanted: a file (JPEG, GIF, PNG,
 * WebP, HEIC, AVIF), pixels in memory, or a ready frame. The picture options are the
 * panelshow command line's, with the same names, values and messages. Every picture becomes
 * the same frame the panelshow command sends for it.
 *
 * Errors: every call that can fail returns 0 or a negative PANELSHOW_ERROR_* code (or NULL),
 * and panelshow_last_error() then gives this thread's message for it, worded as the command
 * line words it (for a picture refused, the decoder's own lines, joined by newlines). The
 * codes come from what the system answered (errno), never from a message's words.
 *
 * Printing: the library itself prints nothing. The AV1 decoder that libheif loads for AVIF
 * (dav1d) may write lines of its own to standard error while it decodes a broken file; no
 * other decoder prints.
 *
 * Threads: a display handle is used by one thread at a time. Different handles, the render
 * calls, options objects not shared, and the enumeration may be used from any threads at
 * once. An options object may be read by several threads at once when no thread changes it.
 *
 * The library never ends the process, installs no signal handler, touches no terminal and
 * changes none of the process's file descriptors nor its settings (its locale above all). Displays are shared between programs: each
 * frame is sent while holding the display's lock, as the panelshow command does, so frames
 * from several programs never interleave.
 */
#ifndef PANELSHOW_PANELSHOW_H
#define PANELSHOW_PANELSHOW_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PANELSHOW_VERSION_MAJOR 1
#define PANELSHOW_VERSION_MINOR 0
#define PANELSHOW_VERSION_PATCH 0

/* The library's version as "MAJOR.MINOR.PATCH": that of the library loaded, which may be
 * newer than the PANELSHOW_VERSION_* macros the program was built with. */
const char *panelshow_version(void);

/* The display's frame: 240 x 320 pixels, portrait, rows from the top, each pixel RGB565 in
 * two bytes, high byte first. */
#define PANELSHOW_WIDTH 240
#define PANELSHOW_HEIGHT 320
#define PANELSHOW_FRAME_BYTES 153600

/* Error codes, all negative; 0 is success. */
#define PANELSHOW_ERROR_NO_DISPLAY (-1)   /* no display attached, or not the one asked for */
#define PANELSHOW_ERROR_ACCESS (-2)       /* the display may not be opened by this user */
#define PANELSHOW_ERROR_BUSY (-3)         /* PANELSHOW_NO_WAIT: another program is drawing */
#define PANELSHOW_ERROR_DISPLAY_LOST (-4) /* unplugged, or stopped taking reports */
#define PANELSHOW_ERROR_PICTURE (-5)      /* the picture cannot be read or decoded */
#define PANELSHOW_ERROR_ARGUMENT (-6)     /* a bad argument: a NULL, a size, an option */
#define PANELSHOW_ERROR_MEMORY (-7)       /* memory ran out */
#define PANELSHOW_ERROR_INTERNAL (-8)     /* a fault of the library itself */
#define PANELSHOW_ERROR_INTERRUPTED (-9)  /* a signal the program caught ended a wait */

/* The message of this thread's last failed call ("" before any failure). Valid until this
 * thread's next call into the library. */
const char *panelshow_last_error(void);

/* The name of an error code, such as "PANELSHOW_ERROR_BUSY"; "PANELSHOW_OK" for 0 and
 * "PANELSHOW_ERROR_UNKNOWN" for a code that is none of them. Never NULL. */
const char *panelshow_error_name(int code);

/* ---- Displays ------------------------------------------------------------------------- */

/* One attached display, as `panelshow --list` lists it. */
typedef struct panelshow_display_info {
    const char *path;   /* its node, such as /dev/hidraw3 */
    const char *serial; /* its serial number as --list prints it; "" when it gives none */
    struct panelshow_display_info *next;
} panelshow_display_info;

/* The attached displays, in the order the system lists them, into *list: NULL with 0 when none
 * is attached, NULL with a negative code when the list cannot be made. Free it with
 * panelshow_free_enumeration. */
int panelshow_list_displays(panelshow_display_info **list);

/* As panelshow_list_displays, NULL both when there are none (panelshow_last_error() then says
 * "no display attached") and when the list cannot be made. */
panelshow_display_info *panelshow_enumerate(void);
void panelshow_free_enumeration(panelshow_display_info *list);

typedef struct panelshow_display panelshow_display;

/* panelshow_open's flags. */
#define PANELSHOW_NO_WAIT 1u /* a show that finds another program drawing fails with BUSY */

/* Opens a display: `device` NULL for the first one, else what `panelshow --device` takes (a
 * node path or a serial number). Without PANELSHOW_NO_WAIT a show waits its turn while
 * another program draws on the display. On success *out is the handle; on failure it is NULL
 * and the result NO_DISPLAY, ACCESS, ARGUMENT or MEMORY. */
int panelshow_open(const char *device, unsigned flags, panelshow_display **out);

/* How long a show waits while another program draws on the display: -1 as long as it takes
 * (the default), 0 not at all (as PANELSHOW_NO_WAIT), else at most that many milliseconds;
 * then the show fails with BUSY, sending nothing. A signal the program catches ends a wait with
 * INTERRUPTED, sending nothing: any one in a wait with a bound, and in a wait without one a
 * signal whose handler does not restart calls (no SA_RESTART, as Python's Ctrl-C). */
int panelshow_set_lock_timeout(panelshow_display *display, int milliseconds);

/* Closes the display; NULL is fine. The picture on show stays. */
void panelshow_close(panelshow_display *display);

/* ---- Options -------------------------------------------------------------------------- */

typedef struct panelshow_options panelshow_options;

/* New options, those of `panelshow FILE` without any option. NULL when memory ran out.
 * Wherever options are taken, NULL means these. */
panelshow_options *panelshow_options_new(void);

/* Sets one option by its command-line long name and value, as `--NAME VALUE` does: "photo",
 * "exif" and "icc" take NULL; "fit" (stretch, contain, cover), "rotate" (0, 90, 180, 270,
 * auto), "resample" (nearest, area), "dither" (none, ordered, diffusion), "background"
 * (RRGGBB or #RRGGBB) and "type" (auto, jpeg, png, gif, webp, heif) take a value; so do the
 * caption's: "caption" (a template such as "{date}\n{place}"), "caption-date" (a strftime
 * format), "caption-date-fallback" (none, file), "caption-size" (6 to 80), "caption-position"
 * (bottom, top) and "font" (a fontconfig pattern). A caption on pixels has no file to fill its
 * fields from: its own text is written. Captions are written by the caption module installed
 * with the library; without it a captioned render fails with INTERNAL, its message naming every
 * place the module was looked for. Later settings override earlier ones, as later
 * options do. ARGUMENT for a name or value the command line refuses, with its message (such
 * as "invalid value 'x' for --fit (expected stretch, contain or cover)"). */
int panelshow_options_set(panelshow_options *options, const char *name, const char *value);

/* NULL is fine. */
void panelshow_options_free(panelshow_options *options);

/* The options panelshow_options_set takes, for bindings and help texts to list rather than
 * copy: `count` of them, each described by panelshow_option_info(0 .. count - 1) (NULL for
 * any other index). The descriptions live as long as the library. */
#define PANELSHOW_OPTION_FLAG 1   /* takes no value (NULL) */
#define PANELSHOW_OPTION_CHOICE 2 /* one of `values` */
#define PANELSHOW_OPTION_TEXT 3   /* a text of its own form, such as a colour */

typedef struct panelshow_option_description {
    const char *name;          /* as the command line's long option, such as "fit" */
    int kind;                  /* PANELSHOW_OPTION_* */
    const char *const *values; /* CHOICE: the values it takes, NULL-ended; else NULL */
    const char *value_name;    /* what the value is called in help, such as "MODE"; NULL: FLAG */
    const char *help;          /* one line, as `panelshow --help` says it */
} panelshow_option_description;

int panelshow_option_count(void);
const panelshow_option_description *panelshow_option_info(int index);

/* ---- Showing -------------------------------------------------------------------------- */

/* Pixel formats of panelshow_show_pixels and panelshow_render_pixels. */
#define PANELSHOW_RGB24 1  /* 3 bytes: red, green, blue */
#define PANELSHOW_RGBA32 2 /* 4 bytes: red, green, blue, alpha (straight, not premultiplied) */
#define PANELSHOW_BGRA32 3 /* 4 bytes: blue, green, red, alpha (straight) */
#define PANELSHOW_GREY8 4  /* 1 byte: grey */

/* The name of a pixel format, such as "PANELSHOW_RGB24"; NULL for a value that is none. The
 * formats run from 1 up and the error codes from -1 down, each without a gap, so that bindings
 * list them rather than copy them: by name until there is none (for a code,
 * panelshow_error_name's "PANELSHOW_ERROR_UNKNOWN"). */
const char *panelshow_pixel_format_name(int format);

/* Shows the picture file at `path` as `panelshow FILE` does with these options: its type told
 * by its content, whatever its name (as `--type auto`; `type` names one), stretched to the
 * frame unless `fit` says otherwise. PICTURE when it cannot be read or decoded; DISPLAY_LOST,
 * BUSY as for every show. */
int panelshow_show_file(panelshow_display *display, const char *path,
                        const panelshow_options *options);

/* Shows `width` x `height` pixels (each 1 to 16384) of `format`, rows from the top, `stride`
 * bytes from the start of one row to the next (at least width times the pixel's bytes). Alpha
 * is composed onto the `background` option (black by default) as a PNG's is. The options
 * "exif", "icc" and "type" mean nothing for pixels. */
int panelshow_show_pixels(panelshow_display *display, const void *pixels, int width, int height,
                          size_t stride, int format, const panelshow_options *options);

/* Sends a ready frame (PANELSHOW_FRAME_BYTES bytes of RGB565, high byte first) as it is. */
int panelshow_send_frame(panelshow_display *display,
                         const unsigned char frame[PANELSHOW_FRAME_BYTES]);

/* Every show takes the display's lock for its frame and finishes the frame it starts. With
 * PANELSHOW_NO_WAIT it fails with BUSY, sending nothing, while another program holds the lock.
 * A display unplugged (or no longer taking reports) fails the show with DISPLAY_LOST; the
 * next show looks for it again and shows on it once it is back, as `panelshow --watch` does. */

/* ---- Without a display ---------------------------------------------------------------- */

/* The frame panelshow_show_file would send, into `frame` (PANELSHOW_FRAME_BYTES bytes), for
 * previews and tests. Needs no display. */
int panelshow_render_file(const char *path, const panelshow_options *options,
                          unsigned char frame[PANELSHOW_FRAME_BYTES]);

/* The frame panelshow_show_pixels would send. */
int panelshow_render_pixels(const void *pixels, int width, int height, size_t stride, int format,
                            const panelshow_options *options,
                            unsigned char frame[PANELSHOW_FRAME_BYTES]);

#ifdef __cplusplus
}
#endif

#endif /* PANELSHOW_PANELSHOW_H */
