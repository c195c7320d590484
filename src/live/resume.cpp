/*
 * Remembers the picture on show across runs, in a small file holding a header line and an escaped
 * path. At the start read_place_file sorts the file into missing, ours, earlier form or foreign,
 * and begin_where_left moves the show to the path found once the pictures are listed. From then on
 * keep_resume rewrites the file as pictures change. s.resume_written holds the path known to be in
 * the file, which spares writing it again.
 */
#include "live/resume.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "escaped.h"
#include "live/picture_folders.h"
#include "live/said.h"
#include "live/slideshow_state.h"

namespace {

// The place file: our own first line, then the path of the picture on show with C escapes
// (\\, \n and \xHH for the other control bytes), so that any path comes back as it was.
constexpr std::string_view place_header = "# panelshow slideshow place\n";
// A path is at most PATH_MAX bytes, each escaped to at most four.
constexpr std::size_t longest_place_file = place_header.size() + 4 * PATH_MAX + 1;

// The result holds no raw newline, so the path always fills exactly one line. Bytes from 0x80 up,
// as in UTF-8 names, pass unchanged.
std::string escaped_place(const std::string& path)
{
    std::string out;
    for (const unsigned char c : path) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            // Room for the backslash, x, two digits and the closing NUL: byte 0x1B becomes \x1b.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The escapes undone; false for text that escaped_place would not have written.
bool unescaped_place(std::string_view text, std::string& path)
{
    path.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            path += text[i];
            continue;
        }
        // Steps onto the character after the backslash; a backslash that ends the text has none.
        if (++i == text.size()) {
            return false;
        }
        if (text[i] == '\\') {
            path += '\\';
        } else if (text[i] == 'n') {
            path += '\n';
        } else if (text[i] == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            path += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            // Skips the two digits; the loop's own step then passes the x.
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

void keep_resume(Slideshow& s)
{
    // Cleared even if the write fails: the next try comes with the next picture put on show.
    s.resume_due = false;
    const std::string& file = s.settings.resume;
    if (file.empty() || s.list.on_show == s.resume_written) {
        return;
    }
    // In the same folder as the file, since rename cannot cross file systems.
    std::string temporary = file + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    bool kept = fd >= 0;
    if (kept) {
        const std::string text =
            std::string(place_header) + escaped_place(s.list.on_show) + "\n";
        // The bytes reach the disk before the rename gives them the file's name; a short write
        // counts as failed.
        kept = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
               fsync(fd) == 0;
        // close comes first in the condition, so the descriptor is released after a failed write
        // too.
        kept = close(fd) == 0 && kept;
        kept = kept && std::rename(temporary.c_str(), file.c_str()) == 0;
        if (!kept) {
            // unlink may change errno, which the message below still needs.
            const int error = errno;
            unlink(temporary.c_str());
            errno = error;
        }
    }
    if (kept) {
        s.resume_written = s.list.on_show;
        s.told_resume = false;
    } else if (!s.told_resume) {
        // Said once for a run of failures; a write that succeeds arms it again.
        say_problem("cannot keep the picture on show in %s: %s",
                     printable_name(file).c_str(), std::strerror(errno));
        s.told_resume = true;
    }
}

bool read_place_file(const std::string& file, PlaceFile& place)
{
    struct stat status;
    if (stat(file.c_str(), &status) != 0) {
        // No file yet is a good start: true, with place.exists left false.
        if (errno == ENOENT) {
            return true;
        }
        say_problem("--resume %s: %s", printable_name(file).c_str(),
                     std::strerror(errno));
        return false;
    }
    place.exists = true;
    const int fd = S_ISREG(status.st_mode)
                       ? open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                       : -1;
    // Looked at again through the descriptor, as the path may have come to name something else
    // since stat.
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (fd >= 0) {
            close(fd);
        }
        say_problem("--resume %s is not a regular file",
                     printable_name(file).c_str());
        return false;
    }
    // One byte more than the longest place, so a file that is too long shows itself by filling it.
    // With a PATH_MAX of 4096 the limit is 28 + 16384 + 1 = 16413 bytes.
    std::string text(longest_place_file + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    text.resize(got);
    const bool one_line =
        !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1 &&
        text.find('\0') == std::string::npos;
    // Tested before the one-line form, because the header alone would pass for a path on one line.
    if (text.size() <= longest_place_file && text.compare(0, place_header.size(), place_header) == 0) {
        std::string_view rest(text);
        rest.remove_prefix(place_header.size());
        // Ours even if the second line is damaged: the path stays empty, the show begins as usual
        // and the file is written anew.
        place.ours = true;
        if (!rest.empty() && rest.back() == '\n' && rest.find('\n') == rest.size() - 1) {
            rest.remove_suffix(1);
            if (!unescaped_place(rest, place.path)) {
                place.path.clear();
            }
        }
        return true;
    }
    // The path as it stands, with no escapes undone, plus its newline. Whether it really is a
    // place is settled later by names_a_file_of_the_show.
    if (one_line && text.size() <= PATH_MAX + 1) {
        place.old_form = true;
        place.path = text.substr(0, text.size() - 1);
        return true;
    }
    std::fprintf(stderr,
                 "panelshow: --resume %s is not a slideshow place file; it is left as it is\n",
                 printable_name(file).c_str());
    return false;
}

void make_parent_folders(const std::string& file)
{
    std::string folder;
    // Begins at 1 to pass over the root's slash: /a/b/c makes /a, then /a/b, and leaves c to be
    // written as the file.
    for (std::size_t slash = file.find('/', 1); slash != std::string::npos;
         slash = file.find('/', slash + 1)) {
        folder = file.substr(0, slash);
        mkdir(folder.c_str(), 0700);  // already there, or not ours to make: the write will say
    }
}

void begin_where_left(Slideshow& s, const PlaceFile& place)
{
    // A place of the earlier form is written again in ours at the first picture.
    if (!place.path.empty() && begin_at(s.list, place.path) && !place.old_form) {
        // Already in the file, so keep_resume writes nothing when this picture goes on show first.
        s.resume_written = place.path;
    }
}

// Keeps a stray one-line text file from being overwritten as a place: when this is false,
// run_slideshow ends before anything is written. The pictures must be listed before the call.
bool names_a_file_of_the_show(const Slideshow& s, const std::string& path)
{
    if (find_picture(s.list, path) >= 0) {
        return true;
    }
    for (const std::string given : s.settings.paths) {
        // An empty PATH would turn into "/" below and match every absolute path.
        if (given.empty()) {
            continue;
        }
        // The closing slash keeps /pics from matching /pics2/a.jpg.
        const std::string folder = given.back() == '/' ? given : given + "/";
        if (path.compare(0, folder.size(), folder) == 0 || path == given) {
            return true;
        }
    }
    return false;
}
