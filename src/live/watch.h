#pragma once
// --watch: keep FILE on the display, showing it again whenever it is rewritten or replaced,
// and again on a display that comes back, until SIGINT, SIGTERM or SIGHUP (then status 0).

#include <functional>

#include "frame/panel_frame.h"
#include "live/live_settings.h"
#include "picture_file.h"

// Reads settings.file and makes its frame, as the caller renders a picture file.
using WatchLoad = std::function<PictureLoad(PanelFrame& frame)>;

int watch_picture(const LiveSettings& settings, const WatchLoad& load);
