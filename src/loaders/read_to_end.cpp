#include "loaders/read_to_end.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

ReadOutcome read_to_end(int fd, std::size_t limit, ReadBytes& read)
{
    // A regular file says its size: one block of it (and one byte more, to see the end), and
    // one too large is refused unread. Anything else grows by doubling; realloc moves large
    // blocks by remapping them, not by copying.
    constexpr std::size_t first_block = 64 * 1024;
    std::size_t capacity = first_block;
    if (struct stat status; fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                            status.st_size >= 0) {
        // What is left of it from where the descriptor stands.
        const off_t at = lseek(fd, 0, SEEK_CUR);
        const auto file_size =
            static_cast<std::uint64_t>(status.st_size - (at > 0 && at <= status.st_size ? at : 0));
        if (file_size > limit) {
            return ReadOutcome::too_large;
        }
        capacity = std::max<std::size_t>(capacity, static_cast<std::size_t>(file_size) + 1);
    }
    capacity = std::min(capacity, limit + 1);

    PixelBlock block(static_cast<unsigned char*>(std::malloc(capacity)));
    if (!block) {
        return ReadOutcome::no_memory;
    }
    std::size_t size = 0;
    for (;;) {
        if (size == capacity) {
            if (size > limit) {
                return ReadOutcome::too_large;
            }
            const std::size_t grown = std::min(capacity * 2, limit + 1);
            auto* larger = static_cast<unsigned char*>(std::realloc(block.get(), grown));
            if (larger == nullptr) {
                return ReadOutcome::no_memory;
            }
            block.release();
            block.reset(larger);
            capacity = grown;
        }
        const ssize_t n = ::read(fd, block.get() + size, capacity - size);
        if (n < 0) {
            read.error = errno;
            return read.error == EINTR ? ReadOutcome::interrupted : ReadOutcome::failed;
        }
        if (n == 0) {
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    if (size > limit) {
        return ReadOutcome::too_large;
    }
    read.bytes = std::move(block);
    read.size = size;
    return ReadOutcome::whole;
}
