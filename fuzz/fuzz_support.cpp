/*
 * Gives the loader fuzz targets two ways to hand over an input, a path that reads back the bytes
 * or a request that carries them in memory, and one set of checks for a plain loader call. The
 * path way reuses one memory file for the whole process, so an input's file lasts only until the
 * next call replaces its contents. A picture that loads goes on through the frame conversion.
 */
#include "fuzz_support.h"

#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "frame/panel_frame.h"

const char* input_as_file(std::span<const std::uint8_t> data)
{
    static int fd = -1;
    static std::string path;
    if (fd < 0) {
        fd = memfd_create("fuzz-input", MFD_CLOEXEC);
        FUZZ_CHECK(fd >= 0);
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    // Without this a short input would keep the tail of a longer one before it: 10 bytes after 50
    // would read back as 50.
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = pwrite(fd, data.data() + done, data.size() - done,
                                 static_cast<off_t>(done));
        FUZZ_CHECK(n > 0);
        done += static_cast<std::size_t>(n);
    }
    return path.c_str();
}

void load_and_check(LoaderFunction load, std::span<const std::uint8_t> data, int max_channels)
{
    // No valid load can give this value, as sizes and channels start at 1, so any write on failure
    // shows.
    constexpr int untouched = -7;
    DecodedImage image;
    image.width = image.height = image.channels = untouched;
    const bool loaded =
        load(input_as_file(data), image.pixels, image.width, image.height, image.channels, nullptr);
    if (!loaded) {
        FUZZ_CHECK(!image.pixels);
        FUZZ_CHECK(image.width == untouched && image.height == untouched &&
                   image.channels == untouched);
        return;
    }
    FUZZ_CHECK(image.pixels);
    FUZZ_CHECK(image.width >= 1 && image.height >= 1);
    FUZZ_CHECK(image.channels >= 1 && image.channels <= max_channels);

    // Every byte the picture claims must be there (AddressSanitizer sees a short block).
    std::size_t size = 0;
    FUZZ_CHECK(pixel_block_size(image.width, image.height, image.channels, size));
    unsigned sum = 0;
    for (std::size_t i = 0; i < size; ++i) {
        sum += image.pixels[i];
    }
    // The volatile store keeps the compiler from dropping the sum, and the reads with it.
    volatile unsigned keep = sum;
    (void)keep;

    const ScaledFrame scaled = scale_to_panel(image);
    FUZZ_CHECK(scaled.size() == scaled_frame_size);
    FUZZ_CHECK(pack_rgb565(scaled).size() == panel_frame_size);
}

PictureSettings photo_settings_picked_by(std::span<const std::uint8_t> data, unsigned& pick)
{
    PictureSettings settings;
    settings.exif = true;
    settings.icc = true;
    settings.resample = Resample::area;
    // The choices are peeled off like digits: 100 gives fit 1, dither 33 % 3 = 0 and rotate_auto
    // 11 % 2 = 1. Targets take theirs from pick / 18 up.
    pick = data.empty() ? 0 : data.back();
    settings.fit = static_cast<Fit>(pick % 3);
    settings.dither = static_cast<Dither>(pick / 3 % 3);
    settings.rotate_auto = pick / 9 % 2 == 1;
    return settings;
}

LoadRequest request_from_memory(const char* path, std::span<const std::uint8_t> data,
                                const PictureSettings& settings)
{
    LoadRequest request;
    request.path = path;
    request.bytes = data;
    request.in_memory = true;
    ask_loader_for(settings, request);
    return request;
}
