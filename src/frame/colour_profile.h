#pragma once
// From a picture's own colours to the panel's, taken as an sRGB display: littleCMS, intent
// perceptual (for the matrix profiles cameras write, the same as relative colorimetric).
//
// A description that cannot be read or built, or that does not fit the picture's pixels, gets
// one warning on standard error naming the picture and the reason, and the picture is shown as
// its numbers are.

#include "frame/picture.h"

// The box of `scaled` (3 bytes a pixel), resampled from a picture of `channels` channels with
// this description, converted in place. The margins hold the background, already sRGB.
void convert_box_to_srgb(ScaledFrame& scaled, const Layout& layout,
                         const ColourDescription& colour, int channels, const char* name);

// A CMYK picture (Adobe's inverted samples, as libjpeg delivers them) whose description is a
// CMYK profile: the picture converted through it, whole, into RGB, as the plain CMYK rule cannot
// follow the profile after resampling. False when there is no such profile, or it cannot be used
// (then warned about once, here).
bool convert_cmyk_picture(const DecodedImage& image, const char* name, DecodedImage& converted);
