#pragma once

#include <functional>
#include <string>

// Runs action with standard error (file descriptor 2) sent to a temporary file and returns
// what was written there, so tests can check a library's own messages.
std::string capture_stderr(const std::function<void()>& action);
