/*
 * Keeps pictures and lists in two subfolders of one cache folder, and deletes pictures once their
 * total size passes a limit. open_photo_cache must come first: it picks the folder, counts the
 * pictures already there and trims them. The later calls build their paths from that folder, and
 * while it is empty they keep and find nothing. Pictures and lists are both written through
 * write_whole, which renames a finished file into place. A picture's modification time stands for
 * when it was last shown: picture_shown sets it, and trim deletes the oldest first. Lists are
 * neither counted nor trimmed.
 */
#include "live/immich/photo_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor.h"
#include "escaped.h"
#include "live/said.h"

namespace {

constexpr const char* pictures_folder = "/pictures";
constexpr const char* lists_folder = "/lists";
constexpr const char* temporary_mark = ".part-";

// EEXIST also comes when a plain file has the name, so the path is checked to be a folder; a link
// to a folder will do.
bool make_folder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat status;
        return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    }
    return false;
}

// Makes `path` and the folders above it that are missing.
bool make_folders(const std::string& path)
{
    // Starts past the leading "/": for "/a/b/c" it makes "/a", then "/a/b". Failures here are
    // passed over, since the last make_folder fails if a folder above is missing.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        make_folder(path.substr(0, slash));
    }
    return make_folder(path);
}

// Takes a variable only when it holds an absolute path, else tries the next; empty when none does.
// The unit's folder is used as it is, the shared ones get a folder of our own below them.
std::string cache_folder()
{
    if (const char* unit = std::getenv("CACHE_DIRECTORY"); unit != nullptr && unit[0] == '/') {
        // A unit's CacheDirectory= may list several, separated by ":": the first is ours.
        const std::string first(unit, std::strcspn(unit, ":"));
        return first;
    }
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/panelshow";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::string(home) + "/.cache/panelshow";
    }
    return {};
}

// The checksum's base64 as a name: "+" and "/" turned, padding dropped; anything else hashed.
std::string checksum_name(const std::string& checksum)
{
    std::string name;
    for (const char c : checksum) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            name.push_back(c);
        } else if (c == '+' || c == '/') {
            // A "/" would split the path. "ab+/cd==" becomes "ab-_cd".
            name.push_back(c == '+' ? '-' : '_');
        } else if (c != '=') {
            return std::to_string(std::hash<std::string>{}(checksum));
        }
    }
    // The name is joined to the id, ".jpg" and the temporary mark, so a long one is replaced by
    // its hash to stay within a file name's length.
    return name.size() > 128 ? std::to_string(std::hash<std::string>{}(checksum)) : name;
}

bool write_all(int fd, std::string_view text)
{
    std::size_t written = 0;
    // write may take only part of the text, so it goes on from where that ended; an interrupted
    // call is tried again, and a write of nothing counts as failed rather than looping for ever.
    while (written < text.size()) {
        const ssize_t wrote = write(fd, text.data() + written, text.size() - written);
        if (wrote <= 0) {
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<std::size_t>(wrote);
    }
    return true;
}

// Writes what `next` gives, a part at a time until it gives false, to `path` through a
// temporary file beside it.
bool write_whole(const std::string& path, const std::function<bool(std::string& part)>& next)
{
    // Beside the target, so that the rename stays within one file system and replaces an older
    // file in one step; the process id keeps two runs from sharing a temporary file.
    const std::string temporary = path + temporary_mark + std::to_string(getpid());
    Descriptor fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.fd < 0) {
        return false;
    }
    std::string part;
    // The part given along with false is still written: keep_picture hands over its whole picture
    // that way.
    for (bool more = true; more;) {
        part.clear();
        more = next(part);
        if (!write_all(fd.fd, part)) {
            unlink(temporary.c_str());
            return false;
        }
    }
    fd.reset();
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

struct KeptFile {
    std::string path;
    long long size = 0;
    timespec shown{};
};

std::vector<KeptFile> kept_pictures(const std::string& folder)
{
    std::vector<KeptFile> files;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return files;
    }
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        KeptFile file;
        file.path = folder + "/" + entry->d_name;
        struct stat status;
        // lstat does not follow links, so a link is neither counted nor deleted by trim.
        if (lstat(file.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            continue;
        }
        // As listing deletes temporary files, trim may run only after write_whole has renamed its
        // own.
        if (std::strstr(entry->d_name, temporary_mark) != nullptr) {
            unlink(file.path.c_str());  // left by a run that ended while writing
            continue;
        }
        file.size = status.st_size;
        file.shown = status.st_mtim;
        files.push_back(std::move(file));
    }
    closedir(dir);
    return files;
}

void trim(PhotoCache& cache, const std::string& keep)
{
    if (cache.used <= cache.limit) {
        return;
    }
    std::vector<KeptFile> files = kept_pictures(cache.folder + pictures_folder);
    std::sort(files.begin(), files.end(), [](const KeptFile& a, const KeptFile& b) {
        return a.shown.tv_sec != b.shown.tv_sec ? a.shown.tv_sec < b.shown.tv_sec
                                                : a.shown.tv_nsec < b.shown.tv_nsec;
    });
    // Counted afresh from the disk: the running count adds a picture's size again when it is
    // rewritten under the same path.
    cache.used = 0;
    for (const KeptFile& file : files) {
        cache.used += file.size;
    }
    // With a limit of 100 and sizes 40, 50 and 30, oldest first, the 120 drops to 80 after one
    // file and the loop ends. The picture in `keep` stays even when it alone is over the limit,
    // and a file that cannot be deleted stays counted.
    for (const KeptFile& file : files) {
        if (cache.used <= cache.limit) {
            break;
        }
        if (file.path != keep && unlink(file.path.c_str()) == 0) {
            cache.used -= file.size;
        }
    }
}

// Removes the folder of this run's cache and what is in it.
void remove_run_folder(const std::string& folder)
{
    // rmdir removes only empty folders, so the files go first, then the two subfolders, then the
    // folder itself.
    for (const char* below : {pictures_folder, lists_folder}) {
        const std::string path = folder + below;
        if (DIR* dir = opendir(path.c_str())) {
            while (const dirent* entry = readdir(dir)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                    unlink((path + "/" + entry->d_name).c_str());
                }
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    }
    rmdir(folder.c_str());
}

}  // namespace

PhotoCache::~PhotoCache()
{
    // The flag is set only for a folder made by mkdtemp; a lasting cache is left for the next run.
    if (for_this_run && !folder.empty()) {
        remove_run_folder(folder);
    }
}

bool open_photo_cache(PhotoCache& cache, long long limit)
{
    cache.limit = limit;
    std::string folder = cache_folder();
    if (folder.empty() || !make_folders(folder + pictures_folder) ||
        !make_folder(folder + lists_folder)) {
        // Copied at once, as the calls below may change errno.
        const std::string why = folder.empty() ? "no HOME" : std::strerror(errno);
        const char* temporary = std::getenv("TMPDIR");
        std::string run_folder = std::string(temporary != nullptr && temporary[0] == '/'
                                                 ? temporary : "/tmp") + "/panelshow-XXXXXX";
        // mkdtemp writes the name it chose over the X's, so run_folder holds the real path
        // afterwards.
        if (mkdtemp(run_folder.data()) == nullptr || !make_folder(run_folder + pictures_folder) ||
            !make_folder(run_folder + lists_folder)) {
            say_problem("no cache for Immich's pictures at %s (%s), nor in a temporary folder",
                        folder.empty() ? "~/.cache" : printable_name(folder).c_str(), why.c_str());
            cache.folder.clear();
            return false;
        }
        say_problem("no cache for Immich's pictures at %s (%s); kept in %s for this run",
                    folder.empty() ? "~/.cache" : printable_name(folder).c_str(), why.c_str(),
                    printable_name(run_folder).c_str());
        folder = run_folder;
        cache.for_this_run = true;
    }
    cache.folder = folder;
    cache.used = 0;
    for (const KeptFile& file : kept_pictures(folder + pictures_folder)) {
        cache.used += file.size;
    }
    // The limit may be lower than the last run's. The empty `keep` matches no path, so no picture
    // is spared.
    trim(cache, {});
    return true;
}

std::string cached_picture_path(const PhotoCache& cache, const std::string& id,
                                const std::string& checksum)
{
    if (cache.folder.empty()) {
        return {};
    }
    // A changed checksum gives another path; the picture under the old one stays until trim
    // reaches it.
    return cache.folder + pictures_folder + "/" + id + "-" + checksum_name(checksum) + ".jpg";
}

bool is_cached(const PhotoCache& cache, const std::string& id, const std::string& checksum)
{
    const std::string path = cached_picture_path(cache, id, checksum);
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

bool keep_picture(PhotoCache& cache, const std::string& id, const std::string& checksum,
                  std::string_view bytes)
{
    const std::string path = cached_picture_path(cache, id, checksum);
    if (path.empty() || !write_whole(path, [bytes](std::string& part) {
            part = bytes;
            return false;
        })) {
        return false;
    }
    cache.used += static_cast<long long>(bytes.size());
    // The new picture is named as the one to spare, so that the caller finds it there after a true
    // result.
    trim(cache, path);
    return true;
}

void picture_shown(const std::string& path)
{
    // Null times mean now. A missing file is not created, and a failure only leaves the picture
    // its older place in the order.
    utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

void keep_list(const PhotoCache& cache, const std::string& name,
               const std::function<bool(std::string& part)>& next)
{
    if (!cache.folder.empty()) {
        // The result is dropped: when writing fails, the earlier list is still in place, as only
        // the rename replaces it.
        write_whole(cache.folder + lists_folder + "/" + name, next);
    }
}

void read_kept_list(const PhotoCache& cache, const std::string& name,
                    const std::function<bool(std::string_view line)>& each)
{
    if (cache.folder.empty()) {
        return;
    }
    // O_NONBLOCK keeps the open from waiting for a writer should the name be a pipe; the check
    // below then turns away what is not a regular file.
    Descriptor fd(open((cache.folder + lists_folder + "/" + name).c_str(),
                       O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status;
    if (fd.fd < 0 || fstat(fd.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return;
    }
    std::string pending;
    char chunk[65536];
    for (ssize_t got; (got = read(fd.fd, chunk, sizeof chunk)) > 0;) {
        pending.append(chunk, static_cast<std::size_t>(got));
        std::size_t from = 0;
        // A line cut by the end of a chunk waits in `pending`: "ab\ncd" then "e\n" give "ab" and
        // "cde". Text after the last newline is not handed over, so each line must end in one. The
        // view given to `each` holds only during that call.
        for (std::size_t end; (end = pending.find('\n', from)) != std::string::npos; from = end + 1) {
            if (!each(std::string_view(pending).substr(from, end - from))) {
                return;
            }
        }
        pending.erase(0, from);
    }
}
