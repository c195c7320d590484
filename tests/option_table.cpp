// Prints the command line's option table for the completion's test, one option a line:
//   NAME<TAB>SHORT<TAB>VALUES
// SHORT is the letter or "-"; VALUES the values taken by name, space-separated, "*" for any
// text, or nothing for an option that takes no value.

#include <cstdio>

#include "options.h"

int main()
{
    for (const OptionSpec& o : option_table()) {
        std::printf("%s\t%c\t", o.name, o.short_name != 0 ? o.short_name : '-');
        if (o.values != nullptr) {
            for (const char* const* v = o.values; *v != nullptr; ++v) {
                std::printf(v == o.values ? "%s" : " %s", *v);
            }
        } else if (o.value_name != nullptr) {
            std::fputs("*", stdout);
        }
        std::fputs("\n", stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
