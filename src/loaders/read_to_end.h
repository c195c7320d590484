#pragma once
// Reading a descriptor to its end into memory: standard input, a pipe, a FIFO, a file.

#include <cstddef>

#include "loaders/loader.h"

struct ReadBytes {
    PixelBlock bytes;  // malloc'd, `size` bytes; empty when size is 0
    std::size_t size = 0;
    int error = 0;  // errno of a failed read
};

enum class ReadOutcome {
    whole,        // everything up to the end is in `read`
    too_large,    // more than `limit` bytes: nothing kept
    no_memory,
    failed,       // read(2) failed: errno says why
    interrupted,  // a signal came (the process's handlers do not restart reads)
};

// Reads from `fd` until its end, keeping at most `limit` bytes.
ReadOutcome read_to_end(int fd, std::size_t limit, ReadBytes& read);
