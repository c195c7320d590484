#pragma once
// The last problem said: the live modes say their problems on standard error, one line each, and
// the status tells the last of them. Standard error keeps saying everything as before; only
// what reaches the process's own standard error counts (a loader's words caught aside do not).

#include <string>

// From now on standard error's lines are noted as they pass.
void note_what_is_said();

// The last whole line said, without its newline; empty when none.
std::string last_said();
