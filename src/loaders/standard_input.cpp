/*
 * Reads standard input to its end, settles the loader, and lends the bytes to a request that
 * decodes from memory; request_for has bytes to lend only after read_standard_input succeeds on
 * the same InputPicture.
 */
#include "loaders/standard_input.h"

#include <cstdio>
#include <cstring>

#include <unistd.h>

bool read_standard_input(InputPicture& picture, ImageLoader named)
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
        // The errno kept in the result, as later calls may have changed the global one.
        std::fprintf(stderr, "panelshow: cannot read standard input: %s\n", std::strerror(picture.read.error));
        return false;
    case StreamBytes::Outcome::interrupted:
        return false;
    }
    // A named loader is taken without a look at the bytes, so only detection can leave load null;
    // empty input reaches it as a null pointer and size 0.
    picture.load = named != nullptr ? named
                                    : loader_for_bytes({picture.read.bytes.get(), picture.read.size});
    if (picture.load == nullptr) {
        std::fprintf(stderr, "panelshow: standard input holds no %s picture\n", content_types_text);
        return false;
    }
    return true;
}

LoadRequest request_for(const InputPicture& picture)
{
    LoadRequest request;
    request.path = standard_input_name;
    request.in_memory = true;
    // Borrowed, not copied: the picture must outlive the request.
    request.bytes = {picture.read.bytes.get(), picture.read.size};
    return request;
}
