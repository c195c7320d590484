#include "picture_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame/picture.h"
#include "loaders/read_to_end.h"

// Chosen by the text from the last "." of the whole argument, compared case-sensitively.
ImageLoader loader_for(const char* path)
{
    const char* dot = std::strrchr(path, '.');
    if (dot == nullptr) {
        return nullptr;
    }
    if (std::strcmp(dot, ".jpeg") == 0 || std::strcmp(dot, ".jpg") == 0) {
        return load_jpeg_image_with;
    }
    if (std::strcmp(dot, ".gif") == 0) {
        return load_gif_image_with;
    }
    if (std::strcmp(dot, ".png") == 0) {
        return load_png_image_with;
    }
    return nullptr;
}


PictureLoad load_picture_frame(const CommandLine& command, PanelFrame& frame)
{
    const ImageLoader load = loader_for(command.file);
    StreamBytes read = read_file_to_end(command.file, max_picture_file_bytes);
    switch (read.outcome) {
    case StreamBytes::Outcome::whole:
        break;
    case StreamBytes::Outcome::out_of_memory:
        std::fprintf(stderr, "panelshow: %s: %s\n", command.file, std::strerror(ENOMEM));
        return PictureLoad::failed;
    case StreamBytes::Outcome::over_limit:
        std::fprintf(stderr, "panelshow: %s: %s\n", command.file, std::strerror(EFBIG));
        return PictureLoad::failed;
    case StreamBytes::Outcome::read_failed:
    case StreamBytes::Outcome::interrupted:
        if (read.error == ENOENT) {
            return PictureLoad::missing;
        }
        std::fprintf(stderr, "panelshow: %s: %s\n", command.file, std::strerror(read.error));
        return PictureLoad::failed;
    }
    LoadRequest request;
    request.path = command.file;
    request.bytes = {read.bytes.get(), read.size};
    request.in_memory = true;
    ask_loader_for(command.picture, request);
    DecodedImage image;
    if (load == nullptr || !load(request, image)) {
        return PictureLoad::failed;
    }
    frame = make_panel_frame(image, command.picture);
    return PictureLoad::shown;
}
