#include "frame/colour_profile.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include <lcms2.h>

namespace {

// littleCMS says what went wrong only through its log handler. The first message of a failed
// step is its reason; later ones follow from it.
thread_local std::string lcms_reason;

void keep_reason(cmsContext, cmsUInt32Number, const char* text)
{
    if (lcms_reason.empty() && text != nullptr) {
        lcms_reason = text;
    }
}

// A context of our own for every call into lcms, with its own log handler: the process's
// default context, and whatever handler a program that links us set on it, stay as they are.
cmsContext lcms()
{
    static const cmsContext context = [] {
        const cmsContext made = cmsCreateContext(nullptr, nullptr);
        cmsSetLogErrorHandlerTHR(made, keep_reason);
        return made;
    }();
    return context;
}

cmsContext listen_to_lcms()
{
    lcms_reason.clear();
    return lcms();
}

struct ProfileCloser {
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<std::remove_pointer_t<cmsHPROFILE>, ProfileCloser>;

struct TransformDeleter {
    void operator()(void* transform) const { cmsDeleteTransform(transform); }
};
using Transform = std::unique_ptr<std::remove_pointer_t<cmsHTRANSFORM>, TransformDeleter>;

struct CurveFreer {
    void operator()(cmsToneCurve* curve) const { cmsFreeToneCurve(curve); }
};

void warn(const char* name, const std::string& reason)
{
    if (name == nullptr) {
        return;
    }
    std::fprintf(stderr, "panelshow: %s: colour profile not used: %s\n", name,
                 reason.empty() ? "littleCMS gave no reason" : reason.c_str());
}

Profile profile_from(const Primaries& p)
{
    const cmsCIExyY white{p.white[0], p.white[1], 1.0};
    const cmsCIExyYTRIPLE primaries{{p.red[0], p.red[1], 1.0},
                                    {p.green[0], p.green[1], 1.0},
                                    {p.blue[0], p.blue[1], 1.0}};
    const TransferCurve& t = p.transfer;
    const cmsFloat64Number parameters[] = {t.g, t.a, t.b, t.c, t.d};
    const std::unique_ptr<cmsToneCurve, CurveFreer> curve(
        cmsBuildParametricToneCurve(lcms(), 4, parameters));
    if (!curve) {
        return nullptr;
    }
    cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
    return Profile(cmsCreateRGBProfileTHR(lcms(), &white, &primaries, curves));
}

Profile profile_from(const ColourDescription& colour)
{
    if (!colour.icc.empty()) {
        return Profile(cmsOpenProfileFromMemTHR(lcms(), colour.icc.data(),
                                                static_cast<cmsUInt32Number>(colour.icc.size())));
    }
    return profile_from(*colour.primaries);
}

// The pixels a profile is matched against.
enum class Pixels { rgb, grey, cmyk };

const char* pixels_name(Pixels pixels)
{
    switch (pixels) {
    case Pixels::rgb: return "RGB";
    case Pixels::grey: return "grey";
    case Pixels::cmyk: return "CMYK";
    }
    return "";
}

const char* profile_name(cmsUInt32Number space)
{
    switch (space) {
    case cmsSigRgbData: return "RGB pictures";
    case cmsSigGrayData: return "grey pictures";
    case cmsSigCmykData: return "CMYK pictures";
    default: return "pictures of another colour space";
    }
}

bool fits(cmsUInt32Number space, Pixels pixels)
{
    switch (space) {
    case cmsSigRgbData: return pixels == Pixels::rgb;
    case cmsSigGrayData: return pixels == Pixels::grey;
    case cmsSigCmykData: return pixels == Pixels::cmyk;
    default: return false;
    }
}

// One grey value and two bytes passed over: the grey pixels of a resampled RGB frame.
constexpr cmsUInt32Number grey_of_three =
    COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) | BYTES_SH(1) | EXTRA_SH(2);

// The transform from the description, for `pixels`, into 8-bit RGB, or null after the warning.
// `grey_looking`: RGB pixels that are all grey, which a grey profile fits too (a monochrome
// HEIF comes out of libheif as RGB).
Transform transform_to_srgb(const ColourDescription& colour, const char* name, Pixels pixels,
                            bool grey_looking)
{
    if (!colour.unreadable.empty()) {
        warn(name, colour.unreadable);
        return nullptr;
    }
    const cmsContext context = listen_to_lcms();
    const Profile profile = profile_from(colour);
    if (!profile) {
        warn(name, lcms_reason);
        return nullptr;
    }
    // As a number: a profile may name a colour space that is no value of lcms' enumeration.
    const cmsUInt32Number space = cmsGetColorSpace(profile.get());
    // Primaries without a profile (nclx, cHRM and gAMA) are for RGB and grey files alike.
    const bool from_primaries = colour.icc.empty();
    if (!fits(space, pixels) && !(space == cmsSigGrayData && grey_looking) &&
        !(from_primaries && pixels == Pixels::grey)) {
        warn(name, std::string("a profile for ") + profile_name(space) + ", not " +
                       pixels_name(pixels) + " ones");
        return nullptr;
    }
    const cmsUInt32Number input = space == cmsSigCmykData ? TYPE_CMYK_8_REV
                                  : space == cmsSigGrayData ? grey_of_three
                                                            : TYPE_RGB_8;
    const Profile srgb(cmsCreate_sRGBProfileTHR(context));
    Transform transform(srgb ? cmsCreateTransformTHR(context, profile.get(), input, srgb.get(),
                                                     TYPE_RGB_8, INTENT_PERCEPTUAL, 0)
                             : nullptr);
    if (!transform) {
        warn(name, lcms_reason);
    }
    return transform;
}

bool box_is_grey(const ScaledFrame& scaled, const Layout& layout)
{
    for (int j = 0; j < layout.down.box_length; ++j) {
        const unsigned char* at =
            scaled.data() + (std::size_t(layout.down.box_start + j) * panel_width +
                             std::size_t(layout.across.box_start)) * 3;
        for (int i = 0; i < layout.across.box_length; ++i, at += 3) {
            if (at[0] != at[1] || at[0] != at[2]) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

void convert_box_to_srgb(ScaledFrame& scaled, const Layout& layout,
                         const ColourDescription& colour, int channels, const char* name)
{
    if (colour.empty()) {
        return;
    }
    const Pixels pixels = channels == 4                             ? Pixels::cmyk
                          : channels == 1 || colour.grey_pixels ? Pixels::grey
                                                                : Pixels::rgb;
    const Transform transform = transform_to_srgb(
        colour, name, pixels, pixels == Pixels::rgb && box_is_grey(scaled, layout));
    if (!transform) {
        return;
    }
    const std::size_t row_bytes = std::size_t(layout.across.box_length) * 3;
    ScaledFrame row(row_bytes);
    for (int j = 0; j < layout.down.box_length; ++j) {
        unsigned char* at = scaled.data() + (std::size_t(layout.down.box_start + j) * panel_width +
                                             std::size_t(layout.across.box_start)) * 3;
        cmsDoTransform(transform.get(), at, row.data(),
                       static_cast<cmsUInt32Number>(layout.across.box_length));
        std::memcpy(at, row.data(), row_bytes);
    }
}

bool convert_cmyk_picture(const DecodedImage& image, const char* name, DecodedImage& converted)
{
    if (image.channels != 4 || image.colour.empty()) {
        return false;
    }
    const Transform transform = transform_to_srgb(image.colour, name, Pixels::cmyk, false);
    std::size_t size = 0;
    if (!transform || !pixel_block_size(image.width, image.height, 3, size)) {
        return false;
    }
    PixelBlock block = allocate_pixel_block(size);
    if (!block) {
        warn(name, "out of memory");
        return false;
    }
    for (int y = 0; y < image.height; ++y) {
        cmsDoTransform(transform.get(), image.pixels.get() + std::size_t(y) * image.width * 4,
                       block.get() + std::size_t(y) * image.width * 3,
                       static_cast<cmsUInt32Number>(image.width));
    }
    converted.pixels = std::move(block);
    converted.width = image.width;
    converted.height = image.height;
    converted.channels = 3;
    converted.orientation = image.orientation;
    converted.full_width = image.full_width;
    converted.full_height = image.full_height;
    converted.scale_eighths = image.scale_eighths;
    return true;
}
