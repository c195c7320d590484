#include "picture_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // Only a regular file can be watched for new versions. A FIFO put in its place would hold
    // the watcher in open() until a writer came, and a device may never end.
    const int fd = open(command.file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return PictureLoad::missing;
        }
        std::fprintf(stderr, "panelshow: %s: %s\n", command.file, std::strerror(errno));
        return PictureLoad::failed;
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        std::fprintf(stderr, "panelshow: %s is not a regular file\n", command.file);
        return PictureLoad::failed;
    }
    StreamBytes read = read_to_end(fd, max_picture_file_bytes);
    close(fd);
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
        std::fprintf(stderr, "panelshow: %s: %s\n", command.file, std::strerror(read.error));
        return PictureLoad::failed;
    }
    LoadRequest request;
    request.path = command.file;
    request.bytes = {read.bytes.get(), read.size};
    request.in_memory = true;
    // A file caught half-written must not replace the picture on show.
    request.refuse_incomplete = true;
    ask_loader_for(command.picture, request);
    DecodedImage image;
    if (load == nullptr || !load(request, image)) {
        return PictureLoad::failed;
    }
    frame = make_panel_frame(image, command.picture, command.file);
    return PictureLoad::shown;
}
