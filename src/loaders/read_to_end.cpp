#include "loaders/read_to_end.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "interrupts.h"

namespace {

// Where the size is not known beforehand, the block starts at this and doubles.
constexpr std::size_t first_block_size = std::size_t{64} << 10;

// A file of many megabytes is read into fresh memory, where faulting in 4 KiB pages one by one
// costs more than the read itself; huge pages, where the kernel offers them, take that away.
unsigned char* allocate_file_block(std::size_t size)
{
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    if (size < huge_page || size > SIZE_MAX - huge_page) {
        return static_cast<unsigned char*>(std::malloc(size));
    }
    const std::size_t rounded = (size + huge_page - 1) / huge_page * huge_page;
    void* block = std::aligned_alloc(huge_page, rounded);
    if (block != nullptr) {
        madvise(block, rounded, MADV_HUGEPAGE);  // only advice: without it, ordinary pages
    }
    return static_cast<unsigned char*>(block);
}

// A signal that came between two reads is seen before the next: a writer that keeps the pipe
// full never lets a read fail with EINTR.
ssize_t read_some(int fd, unsigned char* into, std::size_t count, bool give_up_on_signal)
{
    ssize_t got = 0;
    do {
        if (give_up_on_signal && interrupting_signal() != 0) {
            errno = EINTR;
            return -1;
        }
        got = read(fd, into, count);
    } while (got < 0 && errno == EINTR && !give_up_on_signal);
    return got;
}

// What a failed read means.
StreamBytes::Outcome read_failure()
{
    return errno == EINTR ? StreamBytes::Outcome::interrupted : StreamBytes::Outcome::read_failed;
}

StreamBytes failed(StreamBytes::Outcome outcome, int error = 0, std::size_t wanted = 0)
{
    StreamBytes result;
    result.outcome = outcome;
    result.error = error;
    result.wanted = wanted;
    return result;
}

}  // namespace

StreamBytes read_to_end(int fd, std::size_t limit, bool give_up_on_signal)
{
    StreamBytes result;
    std::size_t capacity = 0;
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        // What is left from where the descriptor stands.
        const off_t position = std::max<off_t>(lseek(fd, 0, SEEK_CUR), 0);
        const std::uint64_t left =
            static_cast<std::uint64_t>(std::max<off_t>(status.st_size - position, 0));
        if (left > limit) {
            return failed(StreamBytes::Outcome::over_limit);
        }
        capacity = static_cast<std::size_t>(left);
    }
    if (capacity > 0) {
        result.bytes.reset(allocate_file_block(capacity));
        if (!result.bytes) {
            return failed(StreamBytes::Outcome::out_of_memory, 0, capacity);
        }
    }

    for (;;) {
        if (result.size < capacity) {
            const ssize_t got = read_some(fd, result.bytes.get() + result.size,
                                          capacity - result.size, give_up_on_signal);
            if (got < 0) {
                return failed(read_failure(), errno);
            }
            if (got == 0) {
                break;
            }
            result.size += static_cast<std::size_t>(got);
            continue;
        }

        // The block is full. A small read tells the end of the stream from more to come, so a
        // block that the size hint got right is never grown, nor copied, for nothing.
        unsigned char probe[4096];
        const ssize_t got = read_some(fd, probe, sizeof probe, give_up_on_signal);
        if (got < 0) {
            return failed(read_failure(), errno);
        }
        if (got == 0) {
            break;
        }
        const auto more = static_cast<std::size_t>(got);
        if (more > limit - result.size) {
            return failed(StreamBytes::Outcome::over_limit);
        }
        capacity = capacity > limit / 2 ? limit : std::max(capacity * 2, first_block_size);
        capacity = std::clamp(capacity, result.size + more, limit);
        auto* grown = static_cast<unsigned char*>(std::realloc(result.bytes.get(), capacity));
        if (grown == nullptr) {
            return failed(StreamBytes::Outcome::out_of_memory, 0, capacity);
        }
        static_cast<void>(result.bytes.release());  // realloc has taken the old block
        result.bytes.reset(grown);
        std::memcpy(result.bytes.get() + result.size, probe, more);
        result.size += more;
    }
    if (result.size == 0) {
        result.bytes.reset();  // a file that said it had bytes and had none
    }
    return result;
}

StreamBytes read_file_to_end(const char* path, std::size_t limit)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return failed(read_failure(), errno);  // a FIFO's open waits for a writer
    }
    StreamBytes read = read_to_end(fd, limit);
    close(fd);
    return read;
}
