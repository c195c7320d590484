#pragma once
// Filling the panel's box from the picture's window (frame/picture.h); the rest of the panel
// shows the background. Both take every pixel by the colour rules of panel_frame.h.

#include "frame/picture.h"

// Box pixel (i, j) takes source column floor(window_start + i / (box_length / window_length))
// and the row likewise, in double precision in that form: over the whole picture stretched to
// the whole panel this is scale_to_panel's rule.
ScaledFrame resample_nearest(const PictureView& view, const Layout& layout, Rgb background);

// Box pixel (i, j) is the mean of the source area its footprint covers, partly covered source
// pixels weighted by the part covered, rounded to nearest. Exact: the footprints' edges are
// whole fractions (AxisLayout), so the sums are integers.
ScaledFrame resample_area(const PictureView& view, const Layout& layout, Rgb background);

// The same over straight RGBA or BGRA (`blue_first`), each pixel composed onto `background` as
// it is read: a program's pixels are resampled where they lie, never copied whole.
ScaledFrame resample_nearest_composed(const PictureView& view, const Layout& layout,
                                      Rgb background, bool blue_first);
ScaledFrame resample_area_composed(const PictureView& view, const Layout& layout, Rgb background,
                                   bool blue_first);
