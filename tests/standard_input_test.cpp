// Standard input's picture: read to its end within a limit, its type told by its first bytes.

#include <gtest/gtest.h>

#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "loaders/standard_input.h"
#include "support/files.h"

TEST(StandardInput, TheTypeComesFromTheFirstBytes)
{
    struct Case {
        Bytes head;
        ImageLoader expected;
    };
    const Case cases[] = {
        {{0xFF, 0xD8, 0xFF}, load_jpeg_image_with},
        {{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}, load_jpeg_image_with},
        {{0xFF, 0xD8}, nullptr},
        {{0xFF, 0xD9, 0xFF}, nullptr},
        {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, load_png_image_with},
        {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A}, nullptr},
        {{0x89, 'P', 'N', 'G', '\n', 0x1A, '\n', 0}, nullptr},  // a text-mode transfer's work
        {{'G', 'I', 'F', '8', '7', 'a'}, load_gif_image_with},
        {{'G', 'I', 'F', '8', '9', 'a', 1, 0}, load_gif_image_with},
        {{'G', 'I', 'F', '8', '8', 'a'}, nullptr},
        {{'G', 'I', 'F', '8', '9'}, nullptr},
        {{'g', 'i', 'f', '8', '9', 'a'}, nullptr},
        {{'R', 'I', 'F', 'F', 0x24, 0, 0, 0, 'W', 'E', 'B', 'P'}, load_webp_image_with},
        {{'R', 'I', 'F', 'F', 0x24, 0, 0, 0, 'W', 'E', 'B'}, nullptr},
        {{'R', 'I', 'F', 'F', 0x24, 0, 0, 0, 'W', 'A', 'V', 'E'}, nullptr},
        {{'R', 'I', 'F', 'X', 0x24, 0, 0, 0, 'W', 'E', 'B', 'P'}, nullptr},
        {{0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1'},
         load_heif_image_with},
        {{0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0, 'm', 'p', '4', '1'},
         nullptr},
        {{}, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loader_for_bytes(c.head), c.expected) << testing::PrintToString(c.head);
    }
}

// The first box of an ISO base media file, "ftyp", names the brands a reader needs.
TEST(StandardInput, HeifAndAvifAreToldByTheirBrands)
{
    const auto ftyp = [](std::uint32_t size, const std::string& brands) {
        Bytes box = {static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                     static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
        const std::string rest = "ftyp" + brands;
        box.insert(box.end(), rest.begin(), rest.end());
        return box;
    };
    const std::string zero(4, '\0');
    struct Case {
        Bytes head;
        bool heif;
    };
    const Case cases[] = {
        {ftyp(24, "heic" + zero + "mif1heic"), true},  // an iPhone's
        {ftyp(32, "avif" + zero + "avifmif1miafMA1B"), true},
        {ftyp(28, "mif1" + zero + "mif1heix"), true},
        {ftyp(24, "isom" + zero + "isomavis"), true},    // compatible brand only
        {ftyp(28, "msf1" + zero + "msf1hevc" + "iso8"), true},
        {ftyp(0, "mp42" + zero + "mp41heic"), true},      // size 0: to the end of what there is
        {ftyp(24, "isom" + zero + "isommp41"), false},    // a video
        {ftyp(16, "mp42" + zero + "heic"), false},        // past the box's own end
        {ftyp(8, "heic" + zero), false},                  // too small to hold its fields
        {ftyp(1, "heic" + zero + "mif1heic"), false},     // a 64-bit size, not a real file's
        {ftyp(24, "HEIC" + zero + "MIF1"), false},
        {ftyp(24, "hei"), false},
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(has_heif_brand(c.head), c.heif) << testing::PrintToString(c.head);
    }
}

namespace {

using Outcome = StreamBytes::Outcome;

// `bytes` written into a pipe by another thread, read to its end with `limit`.
StreamBytes read_from_pipe(const Bytes& bytes, std::size_t limit)
{
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    std::thread writer([&] {
        // Small pieces: a pipe gives what is there, never the whole at once.
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t piece = std::min<std::size_t>(1000, bytes.size() - at);
            const ssize_t n = write(ends[1], bytes.data() + at, piece);
            if (n <= 0) {
                break;
            }
            at += static_cast<std::size_t>(n);
        }
        close(ends[1]);
    });
    StreamBytes read = read_to_end(ends[0], limit);
    close(ends[0]);  // a writer left with bytes gets EPIPE, not a hang
    writer.join();
    return read;
}

Bytes counting(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
    }
    return bytes;
}

}  // namespace

TEST(StandardInput, APipeIsReadToItsEndWithinTheLimit)
{
    signal(SIGPIPE, SIG_IGN);
    struct Case {
        std::size_t size, limit;
        Outcome expected;
    };
    const Case cases[] = {
        {0, 100, Outcome::whole},
        {1, 100, Outcome::whole},
        {100, 100, Outcome::whole},  // exactly the limit is allowed
        {101, 100, Outcome::over_limit},
        {300000, 300000, Outcome::whole},  // past the first block, grown more than once
        {300001, 300000, Outcome::over_limit},
        {65536, 1 << 20, Outcome::whole},  // exactly the first block
    };
    for (const Case& c : cases) {
        const Bytes bytes = counting(c.size);
        const StreamBytes read = read_from_pipe(bytes, c.limit);
        EXPECT_EQ(read.outcome, c.expected) << c.size << " of " << c.limit;
        if (c.expected == Outcome::whole) {
            ASSERT_EQ(read.size, c.size);
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), read.bytes.get()));
        } else {
            EXPECT_EQ(read.size, 0u);
        }
    }
}

TEST(StandardInput, AFileIsReadFromWhereItStandsAndOneTooLargeIsNotRead)
{
    const std::string path = scratch_dir("read-to-end-from-an-offset") + "/file";
    const Bytes bytes = counting(5000);
    write_file(path, bytes);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_to_end(fd, 4999).outcome, Outcome::over_limit);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "read although its size said no";

    ASSERT_EQ(lseek(fd, 1000, SEEK_SET), 1000);  // what is left fits
    const StreamBytes read = read_to_end(fd, 4000);
    EXPECT_EQ(read.outcome, Outcome::whole);
    ASSERT_EQ(read.size, 4000u);
    EXPECT_TRUE(std::equal(bytes.begin() + 1000, bytes.end(), read.bytes.get()));
    close(fd);

    const StreamBytes failed = read_to_end(-1, 10);
    EXPECT_EQ(failed.outcome, Outcome::read_failed);
    EXPECT_EQ(failed.error, EBADF);
}
