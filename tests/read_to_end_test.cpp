// read_to_end over pipes, regular files and /proc files: everything up to the end of the
// stream, whatever the size the file system reports, and never more than the limit.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "loaders/read_to_end.h"
#include "support/files.h"

namespace {

using Outcome = StreamBytes::Outcome;

// The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256 is
// 131 * 256 + 1, which wraps to 1. A lost or doubled chunk of 256 bytes therefore shows in the
// comparison.
Bytes pattern(std::size_t count)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 131 + i / 251);
    }
    return bytes;
}

Bytes contents(const StreamBytes& read)
{
    // A size of 0 leaves the pointer alone, which is null after over_limit.
    return read.size == 0 ? Bytes{} : Bytes(read.bytes.get(), read.bytes.get() + read.size);
}

// The writer hands the bytes over in uneven pieces, as a program writing to a pipe does.
StreamBytes read_pipe(const Bytes& bytes, std::size_t limit)
{
    int ends[2];
    if (pipe(ends) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // The writer needs its own thread, because a write blocks once the pipe is full; 3 MiB written
    // before the reading starts would never finish.
    std::thread writer([&bytes, fd = ends[1]] {
        for (std::size_t at = 0, piece = 1; at < bytes.size(); piece = piece * 3 + 1) {
            // The counts run 2, 5, 14, 41 and so on, held to at most 70000 by the modulo and cut
            // to what is left.
            const std::size_t count = std::min(piece % 70000 + 1, bytes.size() - at);
            const ssize_t put = write(fd, bytes.data() + at, count);
            if (put <= 0) {
                break;  // the reader has gone
            }
            at += static_cast<std::size_t>(put);
        }
        // Closing the write end gives the reader its end of stream; left open, a read that stays
        // within the limit would wait forever.
        close(fd);
    });
    StreamBytes read = read_to_end(ends[0], limit);
    // The read end is closed before the join: if reading stopped early, the writer may be blocked
    // on a full pipe, and the join would wait for it without end.
    close(ends[0]);
    writer.join();
    return read;
}

StreamBytes read_path(const std::string& path, std::size_t limit)
{
    const int fd = open(path.c_str(), O_RDONLY);
    // An open that fails throws, so that it is not mistaken for a read_failed outcome.
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    StreamBytes read = read_to_end(fd, limit);
    close(fd);
    return read;
}

}  // namespace

TEST(ReadToEnd, ReadsEverythingUpToTheLimit)
{
    const std::string file = scratch_dir("read-to-end") + "/file";
    const struct {
        const char* name;
        bool through_pipe;
        std::size_t size;
        std::size_t limit;
        Outcome outcome;
    } cases[] = {
        {"empty pipe", true, 0, SIZE_MAX, Outcome::whole},
        {"pipe, a few bytes", true, 13, SIZE_MAX, Outcome::whole},
        {"pipe, more than it holds at once: the block grows", true, 3 << 20, SIZE_MAX,
         Outcome::whole},
        {"pipe at the limit", true, 5000, 5000, Outcome::whole},
        {"pipe one byte past the limit", true, 5001, 5000, Outcome::over_limit},
        {"pipe, a byte when none may come", true, 1, 0, Outcome::over_limit},
        {"empty file", false, 0, SIZE_MAX, Outcome::whole},
        {"file", false, 300000, SIZE_MAX, Outcome::whole},
        {"file at the limit", false, 300000, 300000, Outcome::whole},
        {"file one byte past the limit", false, 300001, 300000, Outcome::over_limit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = pattern(c.size);
        if (!c.through_pipe) {
            write_file(file, bytes);
        }
        const StreamBytes read = c.through_pipe ? read_pipe(bytes, c.limit)
                                                : read_path(file, c.limit);
        EXPECT_EQ(read.outcome, c.outcome);
        if (c.outcome == Outcome::whole) {
            EXPECT_EQ(read.size, bytes.size());
            EXPECT_TRUE(contents(read) == bytes);
        } else {
            // Past the limit nothing is handed back, not even the part that fits: 5001 bytes
            // against a limit of 5000 give size 0 and a null block.
            EXPECT_EQ(read.size, 0u);
            EXPECT_EQ(read.bytes, nullptr);
        }
    }
}

// /proc files report a size of 0 and sysfs files 4096, whatever they hold.
TEST(ReadToEnd, FilesWhoseReportedSizeIsWrong)
{
    for (const std::string path : {"/proc/version", "/proc/self/cmdline",
                                   "/sys/devices/system/cpu/online"}) {
        SCOPED_TRACE(path);
        // Only the sysfs path may be skipped; a /proc path that cannot be read fails the test
        // below.
        if (path.starts_with("/sys/") && access(path.c_str(), R_OK) != 0) {
            continue;  // a container may have no sysfs
        }
        std::ifstream stream(path, std::ios::binary);
        const Bytes expected{std::istreambuf_iterator<char>(stream), {}};
        // An empty expectation would let a reader pass that believes the reported size of 0.
        ASSERT_FALSE(expected.empty());
        const StreamBytes read = read_path(path, SIZE_MAX);
        ASSERT_EQ(read.outcome, Outcome::whole);
        EXPECT_EQ(contents(read), expected);
    }
}

TEST(ReadToEnd, AFailedReadGivesItsReason)
{
    // On Linux open() accepts a directory for reading and read() refuses it, so the error comes
    // out of read_to_end and not as read_path's exception.
    const std::string dir = scratch_dir("read-to-end-dir");
    const StreamBytes from_directory = read_path(dir, SIZE_MAX);
    EXPECT_EQ(from_directory.outcome, Outcome::read_failed);
    EXPECT_EQ(from_directory.error, EISDIR);

    // Page 0 of a process is never mapped: reading its memory there fails.
    const StreamBytes from_memory = read_path("/proc/self/mem", SIZE_MAX);
    EXPECT_EQ(from_memory.outcome, Outcome::read_failed);
    EXPECT_EQ(from_memory.error, EIO);
    EXPECT_EQ(from_memory.bytes, nullptr);
}
