#pragma once

// Prints the prompt and waits for one key on a terminal; otherwise takes one byte of standard
// input, and goes on at once at its end or when it is closed. SIGINT, SIGTERM or SIGHUP ends
// the wait too; the terminal's settings are put back either way, and set again for the wait
// when the run is stopped (Ctrl-Z) and brought back.
void wait_for_key();
