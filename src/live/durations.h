#pragma once
// Durations and sizes as the options, the commands and the themes write them.

// The longest interval a show takes: far beyond any photo frame's wish, and far inside a
// timespec.
inline constexpr long long longest_interval_ms = 1000LL * 3600 * 1000;

// N, Ns, Nm or Nh, N a positive decimal such as 0.5: in whole milliseconds, at least one.
bool parse_interval(const char* text, long long& ms);

// N, NK, NM or NG (powers of 1024), N a whole number: a size in bytes, at least one.
bool parse_size(const char* text, long long& bytes);
