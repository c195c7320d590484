// The metadata reader on any bytes (a JPEG, PNG, WebP or HEIF file as exiv2 takes it), and the
// caption of what it found drawn on a frame.

#include <cstdint>
#include <string>
#include <vector>

#include "frame/caption.h"
#include "fuzz_support.h"
#include "loaders/picture_metadata.h"

namespace {

HARNESS_CHECK_CODE void check_text(const std::string& text)
{
    FUZZ_CHECK(clean_text(text, max_metadata_characters + 1) == text);
    std::size_t characters = 0;
    for (const char c : text) {
        characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    FUZZ_CHECK(characters <= max_metadata_characters);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const PictureMetadata metadata = read_picture_metadata({data, size});
    const std::vector<std::string> lines = {metadata.title, metadata.description, metadata.place,
                                            metadata.camera, metadata.exposure};
    for (const std::string& line : lines) {
        check_text(line);
    }
    if (metadata.taken) {
        FUZZ_CHECK(metadata.taken->tm_mon >= 0 && metadata.taken->tm_mon < 12);
    }
    // The found text written on a frame, turned as the last byte says.
    CaptionSettings settings;
    settings.lines.resize(1);
    settings.top = size > 0 && (data[size - 1] & 4) != 0;
    ScaledFrame frame(scaled_frame_size, 128);
    draw_caption(frame, lines, settings, size > 0 ? data[size - 1] & 3 : 0);
    FUZZ_CHECK(frame.size() == scaled_frame_size);
    return 0;
}
