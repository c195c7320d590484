#pragma once
// --watch: keep FILE on the display, showing it again whenever it is rewritten or replaced,
// and again on a display that comes back, until SIGINT, SIGTERM or SIGHUP (then status 0).

#include "options.h"

int watch_picture(const CommandLine& command);
