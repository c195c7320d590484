#include "live/said.h"

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Noted {
    dev_t device = 0;  // what standard error was when noting began
    ino_t inode = 0;
    std::string line;  // being said
    std::string last;  // the last whole one
};
Noted noted;

bool still_standard_error()
{
    struct stat status;
    return fstat(STDERR_FILENO, &status) == 0 && status.st_dev == noted.device &&
           status.st_ino == noted.inode;
}

ssize_t write_through(void*, const char* bytes, std::size_t size)
{
    const bool ours = still_standard_error();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = write(STDERR_FILENO, bytes + done, size - done);
        if (wrote <= 0) {
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    for (std::size_t i = 0; ours && i < size; ++i) {
        if (bytes[i] != '\n') {
            if (noted.line.size() < 1024) {
                noted.line.push_back(bytes[i]);
            }
        } else if (!noted.line.empty()) {
            noted.last = std::move(noted.line);
            noted.line.clear();
        }
    }
    return static_cast<ssize_t>(size);  // as stderr, a failed write is only a lost line
}

}  // namespace

void note_what_is_said()
{
    struct stat status;
    if (fstat(STDERR_FILENO, &status) != 0) {
        return;
    }
    std::FILE* through = fopencookie(nullptr, "w", {nullptr, write_through, nullptr, nullptr});
    if (through == nullptr) {
        return;
    }
    std::setvbuf(through, nullptr, _IONBF, 0);  // unbuffered, as stderr is
    std::fflush(stderr);
    noted.device = status.st_dev;
    noted.inode = status.st_ino;
    stderr = through;  // the old stream stays open on fd 2, unused
}

std::string last_said()
{
    std::string line = noted.last;
    if (line.rfind("panelshow: ", 0) == 0) {
        line.erase(0, 11);
    }
    return line;
}
