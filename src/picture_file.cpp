#include "picture_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/picture.h"
#include "loaders/read_to_end.h"
#include "loaders/standard_input.h"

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


namespace {

enum class FileRead { whole, missing, not_regular, not_picture, failed };

// Enough of a file's start to tell a picture by.
constexpr std::size_t head_bytes = 64;

// Reads a regular file whole. On failed, `why` says what went wrong. With `by_content`, a file
// whose first bytes are no picture's is left there (a film in a photo folder is not read whole),
// and `*by_content` is the loader for the rest.
FileRead read_regular_file(const char* path, StreamBytes& read, std::string& why,
                           ImageLoader* by_content = nullptr)
{
    // Only a regular file can be watched for new versions. A FIFO put in its place would hold
    // the watcher in open() until a writer came, and a device may never end.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return errno == ENOENT ? FileRead::missing : FileRead::failed;
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return FileRead::not_regular;
    }
    if (by_content != nullptr) {
        unsigned char head[head_bytes];
        const ssize_t got = pread(fd, head, sizeof head, 0);
        *by_content = loader_for_bytes({head, got > 0 ? static_cast<std::size_t>(got) : 0});
        if (*by_content == nullptr) {
            close(fd);
            return FileRead::not_picture;
        }
    }
    read = read_to_end(fd, max_picture_file_bytes);
    close(fd);
    switch (read.outcome) {
    case StreamBytes::Outcome::whole:
        return FileRead::whole;
    case StreamBytes::Outcome::out_of_memory:
        why = std::strerror(ENOMEM);
        break;
    case StreamBytes::Outcome::over_limit:
        why = std::strerror(EFBIG);
        break;
    case StreamBytes::Outcome::read_failed:
    case StreamBytes::Outcome::interrupted:
        why = std::strerror(read.error);
        break;
    }
    return FileRead::failed;
}

}  // namespace

PictureLoad load_picture_frame(const CommandLine& command, PanelFrame& frame)
{
    const ImageLoader load = loader_for(command.file);
    StreamBytes read;
    std::string why;
    switch (read_regular_file(command.file, read, why)) {
    case FileRead::whole:
        break;
    case FileRead::missing:
        return PictureLoad::missing;
    case FileRead::not_regular:
        std::fprintf(stderr, "panelshow: %s is not a regular file\n", command.file);
        return PictureLoad::failed;
    case FileRead::not_picture:  // not asked for
    case FileRead::failed:
        std::fprintf(stderr, "panelshow: %s: %s\n", command.file, why.c_str());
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
    frame = make_panel_frame(image, command.picture);
    return PictureLoad::shown;
}

ContentLoad load_frame_by_content(const char* path, const PictureSettings& settings,
                                  PanelFrame& frame, std::string& why)
{
    StreamBytes read;
    ImageLoader load = nullptr;
    switch (read_regular_file(path, read, why, &load)) {
    case FileRead::whole:
        break;
    // A FIFO or device put in the folder, or a file gone since the folder said it was there.
    case FileRead::not_regular:
    case FileRead::missing:
    case FileRead::not_picture:
        return ContentLoad::not_a_picture;
    case FileRead::failed:
        return ContentLoad::failed;
    }
    const std::span<const unsigned char> bytes{read.bytes.get(), read.size};
    LoadRequest request;
    request.path = path;
    request.bytes = bytes;
    request.in_memory = true;
    request.refuse_incomplete = true;
    ask_loader_for(settings, request);
    DecodedImage image;
    if (!load(request, image)) {
        return ContentLoad::failed;
    }
    frame = make_panel_frame(image, settings);
    return ContentLoad::shown;
}
