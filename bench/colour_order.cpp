// What converting the colours after resampling costs against converting the whole picture
// first: grainy photo-like pictures of our own, their numbers taken as Adobe RGB, Display P3 or
// ProPhoto, area-resampled into the contain box. "before": every pixel through littleCMS, then
// resampled; "after": resampled, then the box through panelshow's own conversion. Prints a
// Markdown table of their difference (CIEDE2000 over the box, and PSNR) and the CPU each takes.
//
//   colour_order [WIDTHxHEIGHT...]   default: 640x427 1680x1120 3000x2000 6000x4000

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <lcms2.h>

#include "frame/colour_profile.h"
#include "frame/resample.h"
#include "support/photo_like.h"

namespace {

// Processor time used by all threads of the process, without the time spent waiting, so only the
// difference between two readings is of use.
double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// One row group of the table: the label printed and the primaries, white point and transfer curve
// that the same pixel numbers are said to be in.
struct Space {
    const char* name;
    Primaries primaries;
};

// Cuts the picture's own box out of the panel-wide frame, row by row, as tightly packed RGB.
// Leaving the borders out matters because they are the same in both results and would pull the
// mean difference down. A row starts at (y * panel_width + x) * 3: on a panel 240 wide, a box
// starting at row 80 and column 0 begins at byte 57600.
Bytes box_of(const ScaledFrame& scaled, const Layout& layout)
{
    Bytes box;
    for (int j = 0; j < layout.down.box_length; ++j) {
        const auto* row = &scaled[(std::size_t(layout.down.box_start + j) * panel_width +
                                   std::size_t(layout.across.box_start)) * 3];
        box.insert(box.end(), row, row + layout.across.box_length * 3);
    }
    return box;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::pair<int, int>> sizes = {{640, 427}, {1680, 1120}, {3000, 2000}, {6000, 4000}};
    if (argc > 1) {
        // Sizes given on the command line replace the default list and are not added to it.
        sizes.clear();
        for (int i = 1; i < argc; ++i) {
            int w = 0, h = 0;
            // Both numbers have to be read and be at least 1: "640x" yields one conversion and
            // ends the run with status 2 before anything is measured.
            if (std::sscanf(argv[i], "%dx%d", &w, &h) != 2 || w < 1 || h < 1) {
                std::fprintf(stderr, "colour_order: WIDTHxHEIGHT, not '%s'\n", argv[i]);
                return 2;
            }
            sizes.emplace_back(w, h);
        }
    }
    const Space spaces[] = {
        {"Adobe RGB", adobe_rgb_primaries},
        {"Display P3",
         {{0.3127, 0.3290}, {0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060},
          {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045}}},
        {"ProPhoto", {{0.3457, 0.3585}, {0.7347, 0.2653}, {0.1596, 0.8404}, {0.0366, 0.0001},
                      {1.8}}},
    };
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    // One transform serves every row of the table. It takes 8-bit sRGB to Lab in doubles, so the
    // colour difference is computed without a second rounding to 8 bits.
    cmsHTRANSFORM to_lab =
        cmsCreateTransform(srgb, TYPE_RGB_8, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    std::printf("| picture | numbers in | ΔE2000 mean | ΔE2000 max | PSNR dB | CPU ms, before "
                "| CPU ms, after |\n|---|---|---:|---:|---:|---:|---:|\n");
    for (const auto& [width, height] : sizes) {
        const Bytes rgb = grainy_photo(width, height, 20);
        DecodedImage image;
        image.pixels = allocate_pixel_block(rgb.size());
        std::copy(rgb.begin(), rgb.end(), image.pixels.get());
        image.width = width;
        image.height = height;
        image.channels = 3;
        const Layout layout = lay_out(width, height, Fit::contain);
        for (const Space& space : spaces) {
            // Only the declared colour space changes between rounds. The pixels stay as they were
            // made, so each space reads the same numbers as different colours.
            image.colour.primaries = space.primaries;
            // before: the whole picture converted, then resampled
            const double start = cpu_seconds();
            // The clock is already running here, so the "before" time includes this full-size
            // block and the building of the profile and transform below.
            DecodedImage converted;
            converted.pixels = allocate_pixel_block(rgb.size());
            converted.width = width;
            converted.height = height;
            converted.channels = 3;
            {
                const cmsCIExyY white{space.primaries.white[0], space.primaries.white[1], 1};
                const cmsCIExyYTRIPLE p{{space.primaries.red[0], space.primaries.red[1], 1},
                                        {space.primaries.green[0], space.primaries.green[1], 1},
                                        {space.primaries.blue[0], space.primaries.blue[1], 1}};
                const TransferCurve& t = space.primaries.transfer;
                const cmsFloat64Number parameters[] = {t.g, t.a, t.b, t.c, t.d};
                // Type 4 of littleCMS is the sRGB-shaped curve: (a * x + b) ^ g from d upwards and
                // c * x below it, with the parameters in the order g, a, b, c, d.
                cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, parameters);
                // The three channels share one curve, which is why it is freed once and not three
                // times.
                cmsToneCurve* curves[3] = {curve, curve, curve};
                cmsHPROFILE profile = cmsCreateRGBProfile(&white, &p, curves);
                cmsHTRANSFORM transform = cmsCreateTransform(profile, TYPE_RGB_8, srgb,
                                                             TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
                // The last argument counts pixels, not bytes: 640 x 427 gives 273280.
                cmsDoTransform(transform, image.pixels.get(), converted.pixels.get(),
                               static_cast<cmsUInt32Number>(std::size_t(width) * height));
                cmsDeleteTransform(transform);
                cmsCloseProfile(profile);
                cmsFreeToneCurve(curve);
            }
            // Both measured stretches end with the same box_of copy, so its cost weighs on each
            // side alike.
            const Bytes before = box_of(resample_area(view_of(converted), layout, Rgb{}), layout);
            const double before_seconds = cpu_seconds() - start;
            // after: resampled, then the box converted
            const double start_after = cpu_seconds();
            ScaledFrame scaled = resample_area(view_of(image), layout, Rgb{});
            // Converts in place: the box inside scaled holds sRGB afterwards, which is what box_of
            // must read.
            convert_box_to_srgb(scaled, layout, image.colour, 3, "picture");
            const Bytes after = box_of(scaled, layout);
            const double after_seconds = cpu_seconds() - start_after;

            double sum = 0, worst = 0;
            const std::size_t pixels = before.size() / 3;
            // Compares the two boxes pixel by pixel, outside both timed stretches. The weights 1,
            // 1, 1 leave lightness, chroma and hue unscaled.
            for (std::size_t i = 0; i < pixels; ++i) {
                cmsCIELab a, b;
                cmsDoTransform(to_lab, &before[i * 3], &a, 1);
                cmsDoTransform(to_lab, &after[i * 3], &b, 1);
                const double e = cmsCIE2000DeltaE(&a, &b, 1, 1, 1);
                sum += e;
                worst = std::max(worst, e);
            }
            const std::vector<double> reference(before.begin(), before.end());
            std::printf("| %dx%d | %s | %.3f | %.2f | %.1f | %.1f | %.1f |\n", width, height,
                        space.name, sum / double(pixels), worst, psnr(reference, after),
                        before_seconds * 1000, after_seconds * 1000);
            // Large pictures take a while, so each row is pushed out as soon as it is known.
            std::fflush(stdout);
        }
    }
    // The two profiles are closed last because srgb is also the target of every conversion made in
    // the loop.
    cmsDeleteTransform(to_lab);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    return 0;
}
