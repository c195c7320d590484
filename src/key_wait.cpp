#include "key_wait.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "interrupts.h"

namespace {

constexpr std::array wait_signals_list = {SIGINT, SIGTERM, SIGHUP, SIGCONT};

volatile std::sig_atomic_t continued = 0;

void on_continue(int)
{
    continued = 1;
}

// Waits for one byte. SIGINT, SIGTERM or SIGHUP ends the wait. After Ctrl-Z the shell puts the
// terminal back as it likes it, so SIGCONT (fg) sets `raw` again, or one key would no longer
// do. The signals come in only while ppoll waits, so none is missed between a check and it.
void read_one_byte(const termios* raw)
{
    sigset_t wait_signals, saved_mask;
    sigemptyset(&wait_signals);
    for (const int signal_number : wait_signals_list) {
        sigaddset(&wait_signals, signal_number);
    }
    sigprocmask(SIG_BLOCK, &wait_signals, &saved_mask);
    sigset_t waiting_mask = saved_mask;
    for (const int signal_number : wait_signals_list) {
        sigdelset(&waiting_mask, signal_number);
    }
    struct sigaction on_cont {}, saved_cont;
    on_cont.sa_handler = on_continue;
    sigemptyset(&on_cont.sa_mask);
    sigaction(SIGCONT, &on_cont, &saved_cont);
    continued = 0;

    pollfd input = {STDIN_FILENO, POLLIN, 0};
    while (interrupting_signal() == 0) {
        if (continued != 0) {
            continued = 0;
            if (raw != nullptr) {
                tcsetattr(STDIN_FILENO, TCSANOW, raw);
            }
        }
        if (ppoll(&input, 1, nullptr, &waiting_mask) < 0 && errno == EINTR) {
            continue;
        }
        // A byte, the end of the input, or an error: either way the wait is over.
        unsigned char byte;
        static_cast<void>(read(STDIN_FILENO, &byte, 1));
        break;
    }
    sigaction(SIGCONT, &saved_cont, nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
}

}  // namespace

void wait_for_key()
{
    std::fputs("Press any key to continue . . . ", stdout);
    std::fflush(stdout);

    // On a terminal, one key is enough: no Enter, no echo. The settings are put back after.
    termios saved;
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    termios raw;
    bool raw_mode = false;
    if (terminal) {
        raw = saved;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        raw_mode = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    read_one_byte(raw_mode ? &raw : nullptr);
    if (raw_mode) {
        // An arrow or function key, a non-ASCII character or a paste is several bytes, of
        // which one was read: TCSAFLUSH drops the rest, or the shell would run them.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    std::fputs("\n", stdout);
}
