#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

using Bytes = std::vector<unsigned char>;

// A fresh, empty directory for one test, below the build tree.
std::string scratch_dir(const std::string& name);

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& bytes);
std::string read_text(const std::string& path);

// Two lower- or upper-case hex digits a byte, as the virtual panel and the recorder log them.
Bytes from_hex(const std::string& hex);

// Waits, up to 10 s, until the file at `path` exists and holds `text`.
bool wait_for_text(const std::string& path, const std::string& text);

// `count` bytes of reproducible noise: the same seed, the same bytes.
Bytes noise_bytes(std::size_t count, unsigned seed);

// A child process that writes `bytes` into the FIFO at `path` once a reader opens it.
pid_t feed_fifo(const std::string& path, const Bytes& bytes);
// After the reader is done: true when the child handed over every byte. A child still waiting
// for a reader is let go first.
bool fifo_fed_whole(pid_t feeder, const std::string& path);

// Waits, up to 10 s, until process `pid` is blocked in the system call numbered `number`
// (/proc/PID/syscall), e.g. in an open() that waits for a FIFO's writer.
bool wait_until_in_system_call(pid_t pid, long number);

// Waits, up to 10 s, until process `pid`, running `program` (its executable's file name), is
// blocked opening a FIFO that has no writer: the kernel's wait_for_partner, where /proc tells
// it; else in an openat of `program` itself, not of whatever set it up before its exec.
bool wait_until_waiting_for_fifo(pid_t pid, const std::string& program);
