#pragma once
// Reading an open file, pipe or terminal to its end, whatever its reported size says.

#include <cstddef>

#include "loaders/loader.h"

// The most bytes of a picture read whole into memory (standard input, a GIF file, the watched
// file): no picture the panel can show needs more, and /dev/zero or a FIFO may never end.
inline constexpr std::size_t max_picture_file_bytes = std::size_t{1} << 30;  // 1 GiB

struct StreamBytes {
    enum class Outcome {
        whole,          // bytes and size hold everything up to the end of the stream
        read_failed,    // read() failed: error holds its errno
        out_of_memory,  // a block of `wanted` bytes could not be had
        over_limit,     // the stream holds more than the limit
        interrupted,    // a signal came, and the caller asked to give up then
    };
    Outcome outcome = Outcome::whole;
    PixelBlock bytes;  // malloc'd, released with free(); empty when size is 0
    std::size_t size = 0;
    int error = 0;
    std::size_t wanted = 0;
};

// Reads from `fd` until the end of the stream, at most `limit` bytes. A regular file's size
// is taken as the first block's size only: pipes, FIFOs and /proc files report 0, sysfs files
// 4096, and a file may grow or shrink while it is read. Only the bytes read are ever returned;
// on any outcome but `whole` the block is released. A regular file larger than the limit is
// refused unread. A read that a signal interrupts is tried again, unless give_up_on_signal:
// standard input may be a terminal or a producer that never ends, which only a signal stops,
// so then a signal the run caught (interrupting_signal()) ends the reading before the next read
// too, however fast the bytes come.
StreamBytes read_to_end(int fd, std::size_t limit, bool give_up_on_signal = false);

// read_to_end of the file at `path`, opened for reading and closed again. A file that cannot be
// opened gives read_failed with the open's errno (ENOENT: there is no such file), or
// interrupted when a signal came while the open waited (a FIFO without a writer).
StreamBytes read_file_to_end(const char* path, std::size_t limit);
