#include "escaped.h"
#include "picture_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <strings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/picture.h"
#include "loaders/content_type.h"
#include "loaders/read_to_end.h"
#include "options.h"

namespace {

struct Extension {
    const char* text;
    ImageLoader load;
};

// In the order the type message names them.
const Extension extensions[] = {
    {".jpeg", load_jpeg_image_with}, {".jpg", load_jpeg_image_with},
    {".gif", load_gif_image_with},   {".png", load_png_image_with},
    {".webp", load_webp_image_with}, {".heic", load_heif_image_with},
    {".heif", load_heif_image_with}, {".avif", load_heif_image_with},
};

}  // namespace

// Chosen by the text from the last "." of the whole argument, compared case-sensitively.
ImageLoader loader_for(const char* path)
{
    const char* dot = std::strrchr(path, '.');
    if (dot == nullptr) {
        return nullptr;
    }
    for (const Extension& extension : extensions) {
        if (std::strcmp(dot, extension.text) == 0) {
            return extension.load;
        }
    }
    return nullptr;
}

ImageLoader loader_of_type(PictureType type)
{
    switch (type) {
    case PictureType::jpeg:
        return load_jpeg_image_with;
    case PictureType::png:
        return load_png_image_with;
    case PictureType::gif:
        return load_gif_image_with;
    case PictureType::webp:
        return load_webp_image_with;
    case PictureType::heif:
        return load_heif_image_with;
    case PictureType::by_name:
    case PictureType::by_content:
        break;
    }
    return nullptr;
}

void report_unsupported_name(const char* path)
{
    std::fputs("Must be of file type .jpeg .jpg .gif .png .webp .heic .heif or .avif\n", stderr);
    const char* dot = std::strrchr(path, '.');
    if (dot == nullptr) {
        return;
    }
    for (const Extension& extension : extensions) {
        if (strcasecmp(dot, extension.text) == 0) {
            std::fputs("panelshow: the type is told by the extension in lower case; "
                       "--type auto tells it by the content\n",
                       stderr);
            return;
        }
    }
}

void report_unknown_content(const char* path)
{
    std::fprintf(stderr, "panelshow: %s holds no %s picture\n", printable_name(path).c_str(),
                 content_types_text);
}

ImageLoader loader_by_content(const char* path, StreamBytes& whole)
{
    // A FIFO holds the open until a writer comes; a signal then ends the run, said by it.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "panelshow: %s: %s\n", printable_name(path).c_str(), std::strerror(errno));
        }
        return nullptr;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        std::fprintf(stderr, "panelshow: %s: %s\n", printable_name(path).c_str(), std::strerror(errno));
        close(fd);
        return nullptr;
    }
    ImageLoader load = nullptr;
    if (S_ISREG(status.st_mode)) {
        unsigned char head[content_head_bytes];
        const ssize_t got = pread(fd, head, sizeof head, 0);
        close(fd);
        if (got < 0) {
            std::fprintf(stderr, "panelshow: %s: %s\n", printable_name(path).c_str(), std::strerror(errno));
            return nullptr;
        }
        load = loader_for_bytes({head, static_cast<std::size_t>(got)});
    } else {
        whole = read_to_end(fd, max_picture_file_bytes, /*give_up_on_signal=*/true);
        close(fd);
        if (whole.outcome == StreamBytes::Outcome::interrupted) {
            return nullptr;
        }
        if (whole.outcome != StreamBytes::Outcome::whole) {
            const int error = whole.outcome == StreamBytes::Outcome::over_limit      ? EFBIG
                              : whole.outcome == StreamBytes::Outcome::out_of_memory ? ENOMEM
                                                                                     : whole.error;
            std::fprintf(stderr, "panelshow: %s: %s\n", printable_name(path).c_str(), std::strerror(error));
            return nullptr;
        }
        load = loader_for_bytes({whole.bytes.get(), whole.size});
    }
    if (load == nullptr) {
        report_unknown_content(path);
    }
    return load;
}


ImageLoader loader_for_command(const CommandLine& command, LoadRequest& request,
                               StreamBytes& whole)
{
    request.path = command.file;
    ImageLoader load = nullptr;
    switch (command.type) {
    case PictureType::by_name:
        load = loader_for(command.file);
        if (load == nullptr) {
            report_unsupported_name(command.file);
        }
        return load;
    case PictureType::by_content:
        load = loader_by_content(command.file, whole);
        if (load != nullptr && whole.bytes) {
            request.in_memory = true;
            request.bytes = {whole.bytes.get(), whole.size};
        }
        return load;
    default:
        return loader_of_type(command.type);
    }
}

namespace {

enum class FileRead { whole, missing, not_regular, not_picture, failed };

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
        unsigned char head[content_head_bytes];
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
    StreamBytes read;
    std::string why;
    switch (read_regular_file(command.file, read, why)) {
    case FileRead::whole:
        break;
    case FileRead::missing:
        return PictureLoad::missing;
    case FileRead::not_regular:
        std::fprintf(stderr, "panelshow: %s is not a regular file\n",
                     printable_name(command.file).c_str());
        return PictureLoad::failed;
    case FileRead::not_picture:  // not asked for
    case FileRead::failed:
        std::fprintf(stderr, "panelshow: %s: %s\n", printable_name(command.file).c_str(),
                     why.c_str());
        return PictureLoad::failed;
    }
    LoadRequest request;
    request.path = command.file;
    request.bytes = {read.bytes.get(), read.size};
    request.in_memory = true;
    // A file caught half-written must not replace the picture on show.
    request.refuse_incomplete = true;
    ask_loader_for(command.picture, request);
    const ImageLoader load = command.type == PictureType::by_name      ? loader_for(command.file)
                             : command.type == PictureType::by_content ? loader_for_bytes(request.bytes)
                                                                       : loader_of_type(command.type);
    if (load == nullptr && command.type == PictureType::by_content) {
        report_unknown_content(command.file);
    }
    DecodedImage image;
    const bool loaded = load != nullptr && load(request, image);
    std::fputs(image.said.c_str(), stderr);
    if (!loaded) {
        return PictureLoad::failed;
    }
    frame = make_panel_frame(image, command.picture, command.file,
                             caption_lines(command.picture.caption, request));
    return PictureLoad::shown;
}

ContentLoad load_frame_by_content(const char* path, const PictureSettings& settings,
                                  PanelFrame& frame, std::string& why, CaptionPlace place)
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
        why = std::move(image.said);
        return ContentLoad::failed;
    }
    // The show has no line for a decoder's warnings or a colour profile it cannot use.
    frame = make_panel_frame(image, settings, nullptr,
                             caption_lines(settings.caption, request, place));
    return ContentLoad::shown;
}

ContentLoad decode_by_content(const char* path, const PictureSettings& settings,
                              DecodedImage& image, std::string& why)
{
    StreamBytes read;
    ImageLoader load = nullptr;
    switch (read_regular_file(path, read, why, &load)) {
    case FileRead::whole:
        break;
    case FileRead::missing:
        return ContentLoad::failed;
    case FileRead::not_regular:
        why = "not a regular file";
        return ContentLoad::failed;
    case FileRead::not_picture:
        why = "not a picture panelshow reads";
        return ContentLoad::not_a_picture;
    case FileRead::failed:
        return ContentLoad::failed;
    }
    LoadRequest request;
    request.path = path;
    request.bytes = {read.bytes.get(), read.size};
    request.in_memory = true;
    request.refuse_incomplete = true;
    ask_loader_for(settings, request);
    if (!load(request, image)) {
        why = std::move(image.said);
        while (!why.empty() && why.back() == '\n') {
            why.pop_back();
        }
        return ContentLoad::failed;
    }
    return ContentLoad::shown;
}
