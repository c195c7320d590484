#pragma once
// The Immich API key: from --immich-key-file or the environment, never the command line, and
// never printed.

#include <string>

inline constexpr const char* immich_key_variable = "PANELSHOW_IMMICH_KEY";
inline constexpr long largest_key_file = 4096;

// The key from `file` (its first line), else from the environment. False: one line said why
// (the file is no regular file, unreadable or too large, or there is no key at all).
bool read_immich_key(const std::string& file, std::string& key);
