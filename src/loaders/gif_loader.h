#pragma once
// The GIF loader's own routines, beside load_gif_image (loader.h).

#include <cstddef>
#include <memory>

#include "loaders/loader.h"

// Statuses the GIF loader reports, in the numbering GIF decoders commonly use.
inline constexpr int gif_insufficient_frame_data = -1;
inline constexpr int gif_frame_data_error = -2;
inline constexpr int gif_insufficient_data = -3;
inline constexpr int gif_data_error = -4;
inline constexpr int gif_insufficient_memory = -5;

// Releases a file's bytes: unmapped when they were mapped, freed when they were read.
struct FileBytesRelease {
    std::size_t mapped_size = 0;  // 0: the bytes were malloc'd
    void operator()(unsigned char* bytes) const noexcept;
};
using FileBytes = std::unique_ptr<unsigned char[], FileBytesRelease>;

// A whole file in memory; bytes is empty when size is 0.
struct FileBuffer {
    FileBytes bytes;  // a private, writable mapping of a regular file, else a malloc'd copy
    std::size_t size = 0;
};

// Reads the whole file in one go. Does not come back on failure: prints the reason
// (perror on the path, or the size that could not be allocated) and ends the process with
// status 1.
FileBuffer read_whole_file(const char* path);

// One line on standard error: "<context> failed: <status text>".
void report_gif_status(const char* context, int status);
