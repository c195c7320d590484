#pragma once
// The GIF loader's own routines, beside load_gif_image (loader.h).

#include <cstddef>
#include <string>

#include "loaders/loader.h"

// Statuses the GIF loader reports, in the numbering GIF decoders commonly use.
inline constexpr int gif_insufficient_frame_data = -1;
inline constexpr int gif_frame_data_error = -2;
inline constexpr int gif_insufficient_data = -3;
inline constexpr int gif_data_error = -4;
inline constexpr int gif_insufficient_memory = -5;

// A whole file in memory; bytes is empty when size is 0.
struct FileBuffer {
    PixelBlock bytes;  // malloc'd, released with free() like a pixel block
    std::size_t size = 0;
    bool failed = false;       // nothing was read: `said` of read_whole_file says why
    bool interrupted = false;  // failed because a signal came while the file was opened
};

// Reads the file to its end (read_to_end), so FIFOs, pipes and /proc or /sys files read as
// they are. On failure one line is added to `said`, as perror words it on the path, or the size
// that could not be allocated. A signal that ends the wait for a FIFO's writer is `interrupted`
// as well: the run ends by it.
FileBuffer read_whole_file(const char* path, std::string& said);

// One line added to `said`: "<context> failed: <status text>".
void say_gif_status(std::string& said, const char* context, int status);
