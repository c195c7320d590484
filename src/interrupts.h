#pragma once
// SIGINT and SIGTERM. The first asks the run to stop once the frame under way is finished, so
// the display is never left mid-frame; a second one ends the process at once. Calls that block
// (the lock wait, the key wait) are not restarted after either, so they can give up.

// Installs the handlers.
void catch_interrupts();

// The signal that asked the run to stop, or 0.
int interrupting_signal();

// Ends the process by that signal, as if it had never been caught: a shell sees 128 + its
// number (130, 143) and a service manager sees a stop by the signal. Output still buffered is
// written first.
[[noreturn]] void end_by_signal(int signal_number);
