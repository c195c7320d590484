/*
 * Points fd 2 at an unnamed temporary file while an action runs, then puts it back and returns the
 * file's contents.
 */
#include "support/capture_stderr.h"

#include <cstdio>
#include <stdexcept>

#include <unistd.h>

namespace {

// Puts fd 2 back however the action ends.
struct RestoreStderr {
    int saved;
    ~RestoreStderr()
    {
        // Flushed while fd 2 still leads to the file; later, buffered text would reach the real
        // standard error.
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
};

}  // namespace

std::string capture_stderr(std::function<void()> action)
{
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        throw std::runtime_error("capture_stderr: no temporary file");
    }
    // Text buffered before the action belongs to the old destination.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    if (saved < 0) {
        std::fclose(file);
        throw std::runtime_error("capture_stderr: cannot duplicate standard error");
    }
    {
        const RestoreStderr restore{saved};
        dup2(fileno(file), STDERR_FILENO);
        action();
    }
    std::string text;
    // fd 2 shared this file's offset, which the action's output has moved forward.
    std::rewind(file);
    char chunk[4096];
    std::size_t count = 0;
    while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, count);
    }
    std::fclose(file);
    return text;
}
