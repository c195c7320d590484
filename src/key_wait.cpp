#include "key_wait.h"

#include <cerrno>
#include <cstdio>

#include <termios.h>
#include <unistd.h>

#include "interrupts.h"

namespace {

// SIGINT, SIGTERM or SIGHUP ends the wait (the handlers do not restart the read).
void read_one_byte()
{
    unsigned char byte;
    while (interrupting_signal() == 0 && read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace

void wait_for_key()
{
    std::fputs("Press any key to continue . . . ", stdout);
    std::fflush(stdout);

    // On a terminal, one key is enough: no Enter, no echo. The settings are put back after.
    termios saved;
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    bool raw_mode = false;
    if (terminal) {
        termios raw = saved;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        raw_mode = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    read_one_byte();
    if (raw_mode) {
        // An arrow or function key, a non-ASCII character or a paste is several bytes, of
        // which one was read: TCSAFLUSH drops the rest, or the shell would run them.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    std::fputs("\n", stdout);
}
