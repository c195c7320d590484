#pragma once
// --dashboard THEME: values sampled at the theme's interval and drawn as its widgets, a page at
// a time, a mode of the live loop (live/live_loop.h). A frame goes to the display only when
// what is drawn has changed. The theme is read again when its file changes; one with a fault
// keeps the last good one on show, its fault said.

#include "live/live_settings.h"

// Until SIGINT, SIGTERM or SIGHUP, a quit command or the key q (status 0); 2 when the theme
// has a fault at the start (said as THEME:LINE:COLUMN: what), before the display is touched.
int run_dashboard(const LiveSettings& command);
