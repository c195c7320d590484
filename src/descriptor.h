#pragma once
// A file descriptor with one owner, closed when the owner goes.

#include <utility>

#include <unistd.h>

struct Descriptor {
    int fd = -1;  // -1: none

    Descriptor() = default;
    explicit Descriptor(int opened) noexcept : fd(opened) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        reset(std::exchange(other.fd, -1));
        return *this;
    }
    ~Descriptor() { reset(); }

    // Closes the one held, if any, and holds `opened` instead.
    void reset(int opened = -1) noexcept
    {
        if (fd >= 0 && fd != opened) {
            close(fd);
        }
        fd = opened;
    }
};
