#pragma once
// What the loader fuzz targets share: handing the input to a loader as a file, a cap on the
// picture size a file may declare, and the checks every loaded picture must pass.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "frame/picture.h"
#include "loaders/loader.h"

// Stops the run with a finding; libFuzzer keeps the input that got here.
#define FUZZ_CHECK(condition)                                                          \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, \
                         #condition);                                                  \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

// For the harness's own checks: coverage feedback belongs to the code under test, and tracing
// every comparison of a check over 76800 pixels would cost more than the code it checks.
#if defined(__clang__)
#define HARNESS_CHECK_CODE __attribute__((no_sanitize("coverage")))
#else
#define HARNESS_CHECK_CODE
#endif

// Pictures declaring more pixels than this are skipped: a few bytes may declare 65535 x 65535,
// which the tool then really tries to decode, and a JPEG may pass over its picture 500 times.
// libjpeg-turbo's own fuzzers cap at the same megapixel.
inline constexpr std::uint64_t declared_pixel_cap = std::uint64_t{1} << 20;

// A path that reads back exactly these bytes: a memory file reached through /proc/self/fd, so
// the loaders open it by name like any other file.
const char* input_as_file(std::span<const std::uint8_t> data);

// Runs the loader on the input and checks the loader form's promises: on true a picture of at
// least 1 x 1 whose every byte can be read, which the frame conversion then takes; on false
// no out-parameter written. max_channels bounds what the format may deliver.
void load_and_check(LoaderFunction load, std::span<const std::uint8_t> data, int max_channels);

// The photo settings (--exif --icc --resample area) with the fit, the dithering and --rotate
// auto picked by the input's last byte, which is returned in `pick` for a target's own choices.
PictureSettings photo_settings_picked_by(std::span<const std::uint8_t> data, unsigned& pick);

// The request that decodes the input from memory under `settings`, named `path` in messages.
LoadRequest request_from_memory(const char* path, std::span<const std::uint8_t> data,
                                const PictureSettings& settings);
