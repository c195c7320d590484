#include "loaders/standard_input.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

template <std::size_t n>
bool starts_with(std::span<const unsigned char> bytes, const std::array<unsigned char, n>& head)
{
    return bytes.size() >= n && std::equal(head.begin(), head.end(), bytes.begin());
}

}  // namespace

ImageLoader loader_for_bytes(std::span<const unsigned char> bytes)
{
    static constexpr std::array<unsigned char, 3> jpeg = {0xFF, 0xD8, 0xFF};
    static constexpr std::array<unsigned char, 8> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static constexpr std::array<unsigned char, 6> gif87 = {'G', 'I', 'F', '8', '7', 'a'};
    static constexpr std::array<unsigned char, 6> gif89 = {'G', 'I', 'F', '8', '9', 'a'};
    if (starts_with(bytes, jpeg)) {
        return load_jpeg_image_with;
    }
    if (starts_with(bytes, png)) {
        return load_png_image_with;
    }
    if (starts_with(bytes, gif87) || starts_with(bytes, gif89)) {
        return load_gif_image_with;
    }
    return nullptr;
}

bool read_standard_input(InputPicture& picture)
{
    picture.read = read_to_end(STDIN_FILENO, max_picture_file_bytes, /*give_up_on_signal=*/true);
    switch (picture.read.outcome) {
    case StreamBytes::Outcome::whole:
        break;
    case StreamBytes::Outcome::over_limit:
        std::fputs("panelshow: standard input holds more than 1 GiB, more than a picture may be\n",
                   stderr);
        return false;
    case StreamBytes::Outcome::out_of_memory:
        std::fputs("panelshow: not enough memory to read standard input\n", stderr);
        return false;
    case StreamBytes::Outcome::read_failed:
        std::fprintf(stderr, "panelshow: cannot read standard input: %s\n", std::strerror(picture.read.error));
        return false;
    case StreamBytes::Outcome::interrupted:
        return false;
    }
    picture.load = loader_for_bytes({picture.read.bytes.get(), picture.read.size});
    if (picture.load == nullptr) {
        std::fputs("panelshow: standard input holds no JPEG, GIF or PNG picture\n", stderr);
        return false;
    }
    return true;
}

LoadRequest request_for(const InputPicture& picture)
{
    LoadRequest request;
    request.path = standard_input_name;
    request.in_memory = true;
    request.bytes = {picture.read.bytes.get(), picture.read.size};
    return request;
}
