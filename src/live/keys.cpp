#include "live/keys.h"

#include <csignal>
#include <cstring>
#include <iterator>

#include <unistd.h>

namespace {

// The key table, a row for each Key after none: the bytes that give it, the final byte of an
// escape sequence that gives it (Right is ESC [ C), and its command.
struct KeyEntry {
    Key key;
    const char* letters;
    char sequence_final;  // 0: none
    CommandName command;
    const char* names;  // for --help
};
constexpr KeyEntry key_table[] = {
    {Key::next, "n ", 'C', CommandName::next, "n, space or Right"},
    {Key::previous, "p", 'D', CommandName::previous, "p or Left"},
    {Key::quit, "q", 0, CommandName::quit, "q"},
    {Key::pause, "s", 0, CommandName::pause_toggle, "s"},
    {Key::wake, "w", 0, CommandName::wake, "w"},
};

}  // namespace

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
            for (const KeyEntry& entry : key_table) {
                if (c != '\0' && std::strchr(entry.letters, c) != nullptr) {
                    return entry.key;
                }
            }
            continue;
        }
        // ESC [ params final, or ESC O final.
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
        for (const KeyEntry& entry : key_table) {
            if (entry.sequence_final != 0 && ending == entry.sequence_final) {
                return entry.key;
            }
        }
    }
    return Key::none;
}

CommandName command_of_key(Key key)
{
    for (const KeyEntry& entry : key_table) {
        if (entry.key == key) {
            return entry.command;
        }
    }
    return CommandName::status;
}

std::vector<std::string> key_usages()
{
    std::vector<std::string> usages;
    for (const KeyEntry& entry : key_table) {
        usages.push_back(std::string(entry.names) + ' ' + command_word(entry.command));
    }
    return usages;
}
