#include "interrupts.h"

#include <csignal>
#include <cstdio>

#include <unistd.h>

namespace {

volatile std::sig_atomic_t received = 0;
volatile std::sig_atomic_t hangup_asked_for = 0;
volatile std::sig_atomic_t hangups = 0;

// Only async-signal-safe work: a flag, or for a second signal its default action. A SIGHUP the
// kernel sends is the terminal hanging up, whatever the mode makes of one sent by kill.
void on_interrupt(int signal_number, siginfo_t* info, void*)
{
    if (signal_number == SIGHUP && hangup_asked_for != 0 &&
        (info == nullptr || info->si_code != SI_KERNEL)) {
        hangups = 1;
        return;
    }
    if (received != 0) {
        std::signal(signal_number, SIG_DFL);
        raise(signal_number);  // blocked in its own handler: it ends the process on return
        return;
    }
    received = signal_number;
}

}  // namespace

void catch_interrupts(Hangup hangup)
{
    hangup_asked_for = hangup == Hangup::is_asked_for ? 1 : 0;
    struct sigaction action {};
    action.sa_sigaction = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGHUP);
    action.sa_flags = SA_SIGINFO;  // no SA_RESTART: a blocked flock or read returns EINTR
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

void stop_as_hangup()
{
    if (received == 0) {
        received = SIGHUP;
    }
}

int interrupting_signal()
{
    return received;
}

bool hangup_came()
{
    const bool came = hangups != 0;
    hangups = 0;
    return came;
}

void end_by_signal(int signal_number)
{
    std::fflush(nullptr);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);  // not reached while the default action is to terminate
}
