/* Plays the display inside the test guest: reads every report the HID gadget receives and
 * writes it to FILE, one line per report: "LENGTH HEX".
 *
 *   recorder DEVICE FILE [LIMIT]
 *
 * With LIMIT it stops reading after that many reports, as a display that hangs would; the
 * gadget then holds a few more and the host's writes start to time out.
 * SIGUSR1 ends the recording: what the gadget still holds is read without waiting for more,
 * then the recorder exits. FILE appears only once DEVICE is open, so the caller can wait for
 * it before the first report is sent. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t finishing = 0;

static void on_finish(int signal_number)
{
    (void)signal_number;
    finishing = 1;
}

static void fail(const char* what)
{
    fprintf(stderr, "recorder: %s: %s\n", what, strerror(errno));
    exit(2);
}

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: recorder DEVICE FILE [LIMIT]\n");
        return 2;
    }
    const long limit = argc == 4 ? strtol(argv[3], NULL, 10) : -1;

    /* SIGUSR1 is only let in while waiting, so a report is never cut off by it. */
    sigset_t blocked, waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, &waiting);
    sigdelset(&waiting, SIGUSR1);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_finish;
    sigaction(SIGUSR1, &action, NULL);

    const int device = open(argv[1], O_RDONLY);
    if (device < 0) {
        fail(argv[1]);
    }
    FILE* out = fopen(argv[2], "w");
    if (out == NULL) {
        fail(argv[2]);
    }

    long count = 0;
    unsigned char report[4096];
    for (;;) {
        const int reading = finishing || limit < 0 || count < limit;
        /* Once finishing, the reports the host has written are already held by the gadget. */
        const struct timespec drain_wait = {0, 200 * 1000 * 1000};
        struct pollfd ready = {device, POLLIN, 0};
        const int r = ppoll(&ready, reading ? 1 : 0, finishing ? &drain_wait : NULL, &waiting);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll");
        }
        if (r == 0) {
            if (finishing) {
                break;
            }
            continue;
        }
        const ssize_t n = read(device, report, sizeof report);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            fail("read");
        }
        fprintf(out, "%zd ", n);
        for (ssize_t i = 0; i < n; ++i) {
            fprintf(out, "%02x", report[i]);
        }
        fputc('\n', out);
        fflush(out);
        ++count;
    }
    if (fclose(out) != 0) {
        fail(argv[2]);
    }
    return 0;
}
