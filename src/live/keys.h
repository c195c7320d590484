#pragma once
// The keys of the terminal a live run (a slideshow, a dashboard) runs on, and the parser that
// turns the bytes read from it into keys, each a row of the key table and a command.

#include <string>
#include <vector>

#include <termios.h>

#include "live/commands.h"

// Keys on a terminal: one at a time, not echoed. The settings are put back however the run
// ends: every way out of the live loop passes this record's end, as the signals only set flags.
struct TerminalKeys {
    bool raw = false;
    bool listening = false;  // until the terminal hangs up
    bool terminal = false;   // standard input is a terminal: its hangup ends the show
    termios saved{};
    termios keys{};
    std::string pending;  // the start of an escape sequence not read whole yet
    TerminalKeys();
    TerminalKeys(const TerminalKeys&) = delete;
    TerminalKeys& operator=(const TerminalKeys&) = delete;
    ~TerminalKeys();
};

// After Ctrl-Z the shell puts the terminal back as it likes it: brought back to the foreground
// (SIGCONT), the show sets it up for keys again.
void keys_again(const TerminalKeys& keys);

// A key of the key table (keys.cpp), by its row: each row is a command.
enum class Key { none, next, previous, quit, pause, wake };

// The first key in `bytes`, taking it out: n, space or Right; p or Left; s; q; w. Other keys and
// escape sequences go unheeded; an escape sequence cut short waits for its end.
Key take_key(std::string& bytes);

// The command a key gives (Key::none is none, and gives status).
CommandName command_of_key(Key key);

// Every key as --help lists it: "n, space or Right next".
std::vector<std::string> key_usages();
