#pragma once
// What a piece of code writes on standard error, through stdio or straight to fd 2.

#include <functional>
#include <string>

std::string capture_stderr(std::function<void()> action);
