#pragma once
// The last problem said: the live modes say their problems on standard error, one line each, and
// the status tells the last of them.

#include <string>

// Prints "panelshow: " and the line made of `format` on standard error, and keeps the line.
void say_problem(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The last line said, without "panelshow: " and its newline; empty when none.
std::string last_said();
