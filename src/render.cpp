/*
 * Takes a picture from a path or from memory to a panel frame. prepare settles the loader and
 * reads whatever bytes must be read first, decode runs the loader and takes the caption, and
 * render lays out the frame. The request only points at the bytes, so their owner has to live
 * until both the loader and the caption are done with them. A step that fails records its outcome
 * in the shared Rendered and returns false, which ends the run of steps; render_problem later
 * words that outcome.
 */
#include "render.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <strings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor.h"
#include "escaped.h"
#include "frame/picture.h"
#include "interrupts.h"
#include "loaders/content_type.h"

namespace {

// `text` holds the dot and is in lower case, because it is compared with the path from its last
// dot onwards.
struct Extension {
    const char* text;
    ImageLoader load;
};

// In the order unsupported_type_text names them.
const Extension extensions[] = {
    {".jpeg", load_jpeg_image_with}, {".jpg", load_jpeg_image_with},
    {".gif", load_gif_image_with},   {".png", load_png_image_with},
    {".webp", load_webp_image_with}, {".heic", load_heif_image_with},
    {".heif", load_heif_image_with}, {".avif", load_heif_image_with},
};

// Gives the size limit and lack of memory an errno of their own, so that render_problem can word
// an unreadable file through strerror whatever stopped the read.
int read_errno(const StreamBytes& read)
{
    switch (read.outcome) {
    case StreamBytes::Outcome::over_limit:
        return EFBIG;
    case StreamBytes::Outcome::out_of_memory:
        return ENOMEM;
    default:
        return read.error;
    }
}

// The file at `path` opened for a whole read, or for a look at its first bytes. What comes of
// it is in `rendered` when it fails.
struct OpenedFile {
    Descriptor fd;
    bool regular = false;
};

bool open_file(const char* path, Reading reading, OpenedFile& file, Rendered& rendered)
{
    // A FIFO opened by the one-shot run holds the open until a writer comes, and a signal then
    // ends the run; the live modes never wait for one.
    const int flags = O_RDONLY | O_CLOEXEC | (reading == Reading::regular_whole ? O_NONBLOCK : 0);
    file.fd.fd = open(path, flags);
    if (file.fd.fd < 0) {
        rendered.error = errno;
        // ENOENT becomes missing and EINTR interrupted; another error, such as EACCES, becomes
        // unreadable with its errno kept for the message.
        rendered.outcome = errno == ENOENT ? RenderOutcome::missing
                           : errno == EINTR ? RenderOutcome::interrupted
                                            : RenderOutcome::unreadable;
        return false;
    }
    struct stat status;
    if (fstat(file.fd.fd, &status) != 0) {
        rendered.error = errno;
        rendered.outcome = RenderOutcome::unreadable;
        return false;
    }
    // The check is made on the open descriptor, not the path, so the file checked is the one read
    // afterwards even if the path is replaced meanwhile.
    file.regular = S_ISREG(status.st_mode);
    if (!file.regular && reading == Reading::regular_whole) {
        rendered.outcome = RenderOutcome::not_regular;
        return false;
    }
    return true;
}

// The loader its first bytes tell, read where the file is.
bool tell_by_head(int fd, ImageLoader& load, Rendered& rendered)
{
    unsigned char head[content_head_bytes];
    // pread leaves the file offset at the start, so a read_whole that follows on the same
    // descriptor still gets the first bytes.
    const ssize_t got = pread(fd, head, sizeof head, 0);
    if (got < 0) {
        rendered.error = errno;
        rendered.outcome = RenderOutcome::unreadable;
        return false;
    }
    // Only the bytes actually read are passed on: a file of 3 bytes gives a span of 3, and an
    // empty file an empty span.
    load = loader_for_bytes({head, static_cast<std::size_t>(got)});
    if (load == nullptr) {
        rendered.outcome = RenderOutcome::not_a_picture;
        return false;
    }
    return true;
}

bool read_whole(int fd, bool give_up_on_signal, StreamBytes& read, Rendered& rendered)
{
    read = read_to_end(fd, max_picture_file_bytes, give_up_on_signal);
    if (read.outcome == StreamBytes::Outcome::whole) {
        return true;
    }
    // An interrupted read counts as interrupted only for a caller that heeds signals; for the
    // others it is one more unreadable file.
    rendered.outcome = read.outcome == StreamBytes::Outcome::interrupted && give_up_on_signal
                           ? RenderOutcome::interrupted
                           : RenderOutcome::unreadable;
    rendered.error = read_errno(read);
    return false;
}

// The loader and the request that reads the picture; `read` holds what had to be read whole.
bool prepare(const PictureSource& source, const RenderSettings& settings, LoadRequest& request,
             StreamBytes& read, ImageLoader& load, Rendered& rendered)
{
    request.path = source.path;
    // A loader the source brings wins over the type. With by_content it stays null for now and is
    // told from the bytes further down.
    load = source.loader;
    if (load == nullptr) {
        load = settings.type == PictureType::by_name ? loader_for(source.path)
                                                     : loader_of_type(settings.type);
        // This comes before the file is opened, so an unknown extension is reported as such even
        // when the file does not exist.
        if (load == nullptr && settings.type == PictureType::by_name) {
            rendered.outcome = RenderOutcome::unsupported_name;
            return false;
        }
    }
    bool read_first = false;
    if (source.in_memory) {
        request.in_memory = true;
        request.bytes = source.bytes;
    } else if (settings.reading == Reading::whole) {
        read = read_file_to_end(source.path, max_picture_file_bytes);
        if (read.outcome != StreamBytes::Outcome::whole) {
            rendered.error = read_errno(read);
            rendered.outcome = rendered.error == ENOENT ? RenderOutcome::missing
                                                         : RenderOutcome::unreadable;
            return false;
        }
        read_first = true;
    } else if (settings.reading == Reading::regular_whole || load == nullptr) {
        // Reached for a regular_whole read, or when the type is still unknown. A one-shot run that
        // knows its loader skips this, and the loader opens the path itself.
        OpenedFile file;
        if (!open_file(source.path, settings.reading, file, rendered)) {
            return false;
        }
        // A FIFO is not looked at here: pread cannot work on a pipe, so its type is told from the
        // whole bytes once they are read.
        if (load == nullptr && file.regular && !tell_by_head(file.fd.fd, load, rendered)) {
            return false;
        }
        // A regular file the one-shot run's loader opens itself, now that its type is known.
        read_first = settings.reading == Reading::regular_whole || !file.regular;
        // With by_the_loader, a regular file gives read_first false and a FIFO gives true; with
        // regular_whole it is always true.
        if (read_first && !read_whole(file.fd.fd, settings.heed_signals, read, rendered)) {
            return false;
        }
    }
    if (read_first) {
        request.in_memory = true;
        // The span points into the buffer `read` owns, so the caller must keep `read` until the
        // loader and the caption have finished.
        request.bytes = {read.bytes.get(), read.size};
    }
    // Still null for a picture told by content that was in memory, read with Reading::whole, or
    // came from a FIFO.
    if (load == nullptr) {
        load = loader_for_bytes(request.bytes);
        if (load == nullptr) {
            rendered.outcome = RenderOutcome::not_a_picture;
            return false;
        }
    }
    // A file caught half-written must not replace the picture on show.
    request.refuse_incomplete = settings.reading == Reading::regular_whole;
    ask_loader_for(settings.picture, request);
    return true;
}

void say_lines(const std::string& lines)
{
    if (!lines.empty()) {
        // Output still buffered for standard output goes first, so the two streams keep their
        // order when they share a terminal.
        std::fflush(stdout);
        std::fputs(lines.c_str(), stderr);
    }
}

// The road up to the decoded picture. With `caption`, the caption's lines are read from the
// picture before the bytes read for it go.
bool decode(const PictureSource& source, const RenderSettings& settings, DecodedImage& image,
            Rendered& rendered, std::vector<std::string>* caption)
{
    // The request borrows from `read`, so both live here for the whole of the load.
    LoadRequest request;
    StreamBytes read;
    ImageLoader load = nullptr;
    if (!prepare(source, settings, request, read, load, rendered)) {
        return false;
    }
    if (settings.say_at_once) {
        // Flushed before the load as well, so that anything written to standard error while
        // decoding comes after earlier output.
        std::fflush(stdout);
    }
    const bool loaded = load(request, image);
    if (settings.say_at_once) {
        say_lines(image.said);
    } else {
        rendered.said = std::move(image.said);
    }
    // A string that was moved from has no guaranteed content, so it is cleared; the image then
    // carries no lines that were already passed on.
    image.said.clear();
    // Tested only after the lines are handed over, so that a failed load keeps its explanation.
    if (!loaded) {
        rendered.outcome = RenderOutcome::failed;
        return false;
    }
    if (caption != nullptr) {
        *caption = caption_lines(settings.picture.caption, request, settings.place);
    }
    // The encoded bytes are released once the caption is read, so they do not take up memory while
    // the frame is made. From here on `request.bytes` must not be used.
    read = {};
    if (source.held != nullptr) {
        *source.held = {};
    }
    // Catches a signal that came during the load. The image is already filled by then, but false
    // is returned and render makes no frame.
    if (settings.heed_signals && interrupting_signal() != 0) {
        rendered.outcome = RenderOutcome::interrupted;
        return false;
    }
    rendered.outcome = RenderOutcome::rendered;
    return true;
}

}  // namespace

// Compares exactly: "a.tar.png" is looked up as ".png", while "photo.JPG" gives null. In
// "dir.d/photo" the last dot belongs to the folder, so ".d/photo" is compared and matches nothing.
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

// Also true for an extension already in lower case, so it tells of another case only after
// loader_for has given null.
bool names_a_type_in_another_case(const char* path)
{
    const char* dot = std::strrchr(path, '.');
    if (dot == nullptr) {
        return false;
    }
    for (const Extension& extension : extensions) {
        if (strcasecmp(dot, extension.text) == 0) {
            return true;
        }
    }
    return false;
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
    // These two name no format; prepare takes the null for by_content as a type to be told from
    // the bytes.
    case PictureType::by_name:
    case PictureType::by_content:
        break;
    }
    return nullptr;
}

bool decode_picture(const PictureSource& source, const RenderSettings& settings,
                    DecodedImage& image, Rendered& rendered)
{
    return decode(source, settings, image, rendered, nullptr);
}

Rendered render(const PictureSource& source, const RenderSettings& settings)
{
    Rendered rendered;
    std::vector<std::string> caption;
    {
        DecodedImage image;
        if (!decode(source, settings, image, rendered, &caption)) {
            return rendered;
        }
        // The path is passed only when messages are said at once, in keeping with the rule that
        // nothing is printed otherwise. The outcome stays as decode set it.
        rendered.frame = make_panel_frame(image, settings.picture,
                                          settings.say_at_once ? source.path : nullptr, caption);
    }  // the decoded picture goes here, before the frame is sent
    return rendered;
}

std::string render_problem(const Rendered& rendered, const char* path)
{
    // A null path is taken as an empty name, since a picture from memory may have none.
    const std::string name = printable_name(path != nullptr ? path : "");
    switch (rendered.outcome) {
    case RenderOutcome::rendered:
    case RenderOutcome::interrupted:
        return {};
    case RenderOutcome::unsupported_name:
        return unsupported_type_text;
    case RenderOutcome::missing:
        return name + ": " + std::strerror(ENOENT);
    case RenderOutcome::not_regular:
        return name + " is not a regular file";
    case RenderOutcome::not_a_picture:
        return name + " holds no " + content_types_text + " picture";
    case RenderOutcome::unreadable:
        return name + ": " + std::strerror(rendered.error);
    case RenderOutcome::failed:
        break;
    }
    // Only newlines at the end are dropped: "a\nb\n\n" becomes "a\nb". When the lines were said at
    // once `said` is empty, and the general sentence is returned.
    std::string why = rendered.said;
    while (!why.empty() && why.back() == '\n') {
        why.pop_back();
    }
    return why.empty() ? name + " cannot be read or decoded" : why;
}
