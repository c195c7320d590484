/*
 * Appends one formatted line to a message string, measuring it with a first vsnprintf pass and
 * writing it with a second.
 */
#include "loaders/loader.h"

#include <cstdarg>
#include <cstdio>

void say(std::string& said, const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list again;
    // The measuring pass uses up `arguments`, so the writing pass needs its own copy.
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    if (length > 0) {
        const std::size_t start = said.size();
        said.resize(start + static_cast<std::size_t>(length) + 1);
        std::vsnprintf(said.data() + start, static_cast<std::size_t>(length) + 1, format, again);
        said.back() = '\n';  // where vsnprintf put its terminating zero
    }
    va_end(again);
}
