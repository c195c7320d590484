#pragma once
// How a picture is laid onto the panel beyond the plain stretch: orientation, fit, resampling,
// dithering and the background. The defaults are the plain run: stretched to 240 x 320, nearest
// sample, no dithering, black under transparent pixels.

#include "frame/caption_settings.h"
#include "loaders/loader.h"

enum class Fit { stretch, contain, cover };
enum class Resample { nearest, area };
enum class Dither { none, ordered, diffusion };

struct PictureSettings {
    bool exif = false;         // turn and mirror a JPEG as its EXIF orientation says
    int rotation = 0;          // then a clockwise turn: 0, 90, 180 or 270 degrees
    bool rotate_auto = false;  // instead: 90 degrees when the picture is wider than tall
    Fit fit = Fit::stretch;
    Resample resample = Resample::nearest;
    Dither dither = Dither::none;
    Rgb background{};          // outside a contain box and under transparent pixels
    bool background_blur = false;  // instead: the picture itself, blurred and darker, around the box
    bool icc = false;          // convert from the picture's colour profile to sRGB
    CaptionSettings caption;   // text written on the frame, for the viewer

    friend bool operator==(const PictureSettings&, const PictureSettings&) = default;
};
