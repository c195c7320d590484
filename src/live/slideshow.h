#pragma once
// --slideshow: the pictures of folders shown in turn on the display, picking up what is added,
// changed or removed, until SIGINT, SIGTERM or q (then status 0).

#include "live/live_settings.h"

int run_slideshow(const LiveSettings& command);
