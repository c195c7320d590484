#pragma once
// Libraries opened on first use (dlopen) instead of with the program, so that a run which never
// needs one never pays for loading it: each one's functions are looked up once, typed from its
// own header by the caller.

#include <string>

// Opens the library `name` for good: it is never closed, as the libraries opened so keep threads
// or state of their own until the process ends. Null when it cannot be opened, `failure` then
// saying why ("cannot load NAME: ...").
void* open_for_good(const char* name, std::string& failure);

// `function` of the library `name` opened as `handle`. Null when it has none, `failure` then
// saying so ("NAME has no FUNCTION") unless it already says something.
void* look_up(void* handle, const char* name, const char* function, std::string& failure);
