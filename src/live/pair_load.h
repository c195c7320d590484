#pragma once
// The decode of a frame of two pictures, in a slideshow's decode worker (live/pairing.h says
// which pictures may share a frame).

#include <string>

#include "caption_text.h"
#include "frame/panel_frame.h"
#include "frame/picture_settings.h"
#include "live/pairing.h"

// Decodes the picture at `path` and, when it fits a half, the candidates in turn until one
// does: `frame` holds the two, or the first alone; `answer` says what was found
// (pack_pair_answer). False when the first cannot be shown: the caller's own decode says why.
bool load_pair_frame(const PictureSettings& settings, const std::string& path, CaptionPlace place,
                     const std::vector<PairCandidate>& candidates, PanelFrame& frame,
                     std::string& answer);
