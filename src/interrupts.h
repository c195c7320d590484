#pragma once
// SIGINT, SIGTERM and SIGHUP. The first asks the run to stop once the frame under way is
// finished, so the display is never left mid-frame; a second one ends the process at once.
// Calls that block (the lock wait, the key wait) are not restarted after any of them, so they
// can give up. SIGHUP is what closing the terminal or the SSH session sends: unless a mode asks
// for it as a signal of its own, it stops the run as the other two do. SIGQUIT keeps its
// default (a core, when the user asks for one).

// What SIGHUP means to the run.
enum class Hangup {
    stops,         // as SIGINT and SIGTERM
    is_asked_for,  // a SIGHUP sent by kill does not stop the run (hangup_came() tells of
                   // it); one the kernel sends, as the terminal hangs up, does
};

// Installs the handlers.
void catch_interrupts(Hangup hangup = Hangup::stops);

// The signal that asked the run to stop, or 0.
int interrupting_signal();

// The run's terminal hung up (its keys read end of file or EIO): the run stops as by SIGHUP.
void stop_as_hangup();

// With Hangup::is_asked_for: whether a SIGHUP came since the last call.
bool hangup_came();

// Ends the process by that signal, as if it had never been caught: a shell sees 128 + its
// number (129, 130, 143) and a service manager sees a stop by the signal. Output still buffered
// is written first.
[[noreturn]] void end_by_signal(int signal_number);
