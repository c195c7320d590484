#include "live/said.h"

#include <cstdarg>
#include <cstdio>

namespace {

// A line longer than this is kept cut short: the status is not a log.
constexpr std::size_t longest_kept_line = 1024;

std::string last;

}  // namespace

void say_problem(const char* format, ...)
{
    char line[longest_kept_line];
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    // The whole line goes out, however long: formatted again, not cut.
    va_start(arguments, format);
    std::fputs("panelshow: ", stderr);
    std::vfprintf(stderr, format, arguments);
    std::fputs("\n", stderr);
    va_end(arguments);
    last = line;
}

std::string last_said()
{
    return last;
}
