#pragma once

#include <string>
#include <vector>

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
