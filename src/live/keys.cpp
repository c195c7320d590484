#include "live/keys.h"

#include <csignal>

#include <unistd.h>

TerminalKeys::TerminalKeys()
{
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) {
        return;
    }
    terminal = true;
    // A show started in the background of its terminal would be stopped by a change of the
    // settings (SIGTTOU), and has no keys to take anyway.
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    if (foreground >= 0 && foreground != getpgrp()) {
        return;
    }
    keys = saved;
    keys.c_lflag &= ~tcflag_t(ICANON | ECHO);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    raw = tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0;
    listening = raw;
}

TerminalKeys::~TerminalKeys()
{
    if (!raw) {
        return;
    }
    // A show put in the background since would be stopped by SIGTTOU here, not ended.
    sigset_t stop_output, was;
    sigemptyset(&stop_output);
    sigaddset(&stop_output, SIGTTOU);
    sigprocmask(SIG_BLOCK, &stop_output, &was);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);  // keys typed but not taken are dropped
    sigprocmask(SIG_SETMASK, &was, nullptr);
}

void keys_again(const TerminalKeys& keys)
{
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    if (keys.raw && (foreground < 0 || foreground == getpgrp())) {
        tcsetattr(STDIN_FILENO, TCSANOW, &keys.keys);
    }
}

Key take_key(std::string& bytes)
{
    while (!bytes.empty()) {
        const char c = bytes[0];
        if (c != '\x1b') {
            bytes.erase(0, 1);
            if (c == 'n' || c == ' ') {
                return Key::next;
            }
            if (c == 'p') {
                return Key::previous;
            }
            if (c == 'q') {
                return Key::quit;
            }
            if (c == 's') {
                return Key::pause;
            }
            if (c == 'w') {
                return Key::wake;
            }
            continue;
        }
        // ESC [ params final, or ESC O final: Right is C, Left is D.
        if (bytes.size() < 2) {
            return Key::none;
        }
        if (bytes[1] != '[' && bytes[1] != 'O') {
            bytes.erase(0, 1);  // Escape alone, then another key
            continue;
        }
        std::size_t end = 2;
        while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7e)) {
            ++end;
        }
        if (end == bytes.size()) {
            return Key::none;
        }
        const char ending = bytes[end];
        bytes.erase(0, end + 1);
        if (ending == 'C') {
            return Key::next;
        }
        if (ending == 'D') {
            return Key::previous;
        }
    }
    return Key::none;
}
