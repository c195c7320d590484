/*
 * Fetches the API key from the file named or, when none is named, from the environment variable.
 * Each failure prints one line to stderr that never holds the key, and leaves `key` empty.
 */
#include "live/immich/immich_key.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor.h"
#include "escaped.h"

bool read_immich_key(const std::string& file, std::string& key)
{
    key.clear();
    if (file.empty()) {
        const char* from_environment = std::getenv(immich_key_variable);
        if (from_environment == nullptr || *from_environment == '\0') {
            std::fprintf(stderr,
                         "panelshow: Immich needs an API key: --immich-key-file FILE or %s\n",
                         immich_key_variable);
            return false;
        }
        // Taken whole: the cut at a line end below applies to the file only.
        key = from_environment;
        return true;
    }
    const std::string name = printable_name(file);
    // Opened without blocking: a FIFO put there is refused, not waited on.
    Descriptor fd;
    // O_NOCTTY keeps a terminal named here from becoming the controlling one. The type is then
    // checked on the open descriptor, so it is that of the very file read.
    fd.fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat status {};
    if (fd.fd < 0 || fstat(fd.fd, &status) != 0) {
        std::fprintf(stderr, "panelshow: cannot read the Immich key from %s: %s\n", name.c_str(),
                     std::strerror(errno));
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        std::fprintf(stderr, "panelshow: --immich-key-file %s is not a regular file\n",
                     name.c_str());
        return false;
    }
    if (status.st_size > largest_key_file) {
        std::fprintf(stderr, "panelshow: --immich-key-file %s is larger than %ld bytes\n",
                     name.c_str(), largest_key_file);
        return false;
    }
    char text[largest_key_file + 1];
    // Bounded by the buffer, not by the size fstat gave, so a file that has grown since cannot
    // overrun it.
    const ssize_t got = read(fd.fd, text, sizeof text);
    if (got < 0) {
        std::fprintf(stderr, "panelshow: cannot read the Immich key from %s: %s\n", name.c_str(),
                     std::strerror(errno));
        return false;
    }
    key.assign(text, static_cast<std::size_t>(got));
    std::memset(text, 0, sizeof text);
    // Keeps the first line: "abc\n" gives "abc". Without a line end find_first_of gives npos, and
    // the min keeps the whole text.
    key.resize(std::min(key.find_first_of("\r\n"), key.size()));
    if (key.empty()) {
        std::fprintf(stderr, "panelshow: --immich-key-file %s holds no key\n", name.c_str());
        return false;
    }
    return true;
}
