/*
 * Swaps file descriptor 2 for a temporary file while the action runs, then puts it back and reads
 * the file, also catching output that bypasses C++ streams.
 */
#include "support/stderr_capture.h"

#include <cstdio>
#include <stdexcept>

#include <unistd.h>

namespace {

void restore_stderr(int saved)
{
    // Flushed while descriptor 2 is still the capture, or buffered text would escape it.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
}

}  // namespace

std::string capture_stderr(const std::function<void()>& action)
{
    std::FILE* capture = std::tmpfile();
    if (capture == nullptr) {
        throw std::runtime_error("tmpfile failed");
    }
    // Text buffered earlier must reach the old target, not the capture.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    if (saved < 0 || dup2(fileno(capture), STDERR_FILENO) < 0) {
        std::fclose(capture);
        throw std::runtime_error("cannot redirect standard error");
    }
    try {
        action();
    } catch (...) {
        restore_stderr(saved);
        std::fclose(capture);
        throw;
    }
    restore_stderr(saved);

    std::string text;
    std::rewind(capture);
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, capture)) > 0) {
        text.append(chunk, got);
    }
    std::fclose(capture);
    return text;
}
