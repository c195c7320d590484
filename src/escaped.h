#pragma once
// Names and texts from outside made safe to print on a terminal: control characters and bytes
// that are no UTF-8 come out as escapes (\n, \t, \\, \xHH, \uHHHH), so a file named with an
// escape sequence cannot set a terminal's title or clear its screen. Ordinary names, ASCII or
// UTF-8, come out as they are.

#include <string>
#include <string_view>

// One character (a code point) escaped as needed, added to `out`.
void append_escaped(std::string& out, unsigned long c);

// Every byte beyond ASCII as \xHH, as --list shows a node's path.
std::string printable_bytes(std::string_view text);

// A file's name for a message: valid UTF-8 kept, control characters (C0, DEL, C1, the
// direction and line-separator marks) and invalid bytes escaped.
std::string printable_name(std::string_view name);
