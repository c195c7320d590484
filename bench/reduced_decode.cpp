// How much a reduced JPEG decode costs `--resample area` in quality, size by size: grainy
// photo-like pictures of our own, stored as JPEG (quality 90, 4:2:0), decoded in full and at each
// DCT scale M/8, area-resampled into the contain box, each result measured against a Lanczos-3
// downscale of the full decode. Prints a Markdown table; the rule in frame/picture.cpp is chosen
// from it.
//
//   reduced_decode [--seed N] [WIDTHxHEIGHT...]   default: seed 20, the five sizes of
//                                                 bench/RESULTS.md

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "frame/picture.h"
#include "frame/resample.h"
#include "support/jpeg_fixtures.h"
#include "support/photo_like.h"

namespace {

// CPU time used by the whole process so far, over all its threads. Time spent waiting or taken by
// other programs does not count, and only the difference between two calls is of use.
double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The time covers the load call alone, not the setup of the request.
struct Decoded {
    DecodedImage image;
    double seconds = 0;
};

// eighths 8: the full decode.
Decoded decode(const Bytes& file, int eighths)
{
    LoadRequest request;
    request.path = "picture.jpg";
    request.bytes = {file.data(), file.size()};
    request.in_memory = true;
    int asked = 0;
    if (eighths < 8) {
        // The callback ignores the sizes it is offered and counts its calls: with eighths 3 it
        // answers false, false, true. That picks 3/8 only as long as the loader offers the scales
        // in rising order from 1/8, once each. At 8 no callback is set.
        request.size_is_enough = [&asked, eighths](int, int, int, int, int) {
            return ++asked == eighths;
        };
    }
    Decoded decoded;
    const double start = cpu_seconds();
    // A failed decode ends the whole run, so no row is computed from a missing picture.
    if (!load_jpeg_image_with(request, decoded.image)) {
        std::fprintf(stderr, "reduced_decode: the decode failed\n");
        std::exit(1);
    }
    decoded.seconds = cpu_seconds() - start;
    return decoded;
}

// The contain box's pixels of the area-resampled frame.
Bytes box_of(const DecodedImage& image, int full_width, int full_height, Layout& layout)
{
    // A reduced picture is laid out from the full size and its scale, since its own width and
    // height are already rounded. The layout goes back to the caller, who needs the box's size.
    layout = image.scale_eighths < 8
                 ? lay_out_reduced(full_width, full_height, Fit::contain, image.scale_eighths)
                 : lay_out(image.width, image.height, Fit::contain);
    const ScaledFrame scaled = resample_area(view_of(image), layout, Rgb{});
    Bytes box;
    for (int j = 0; j < layout.down.box_length; ++j) {
        // The frame's rows are panel_width pixels apart, three values each. Copying just the box's
        // part leaves out the margins and packs the rows tightly, as the comparison with the
        // reference needs.
        const auto* row = &scaled[(std::size_t(layout.down.box_start + j) * panel_width +
                                   std::size_t(layout.across.box_start)) * 3];
        box.insert(box.end(), row, row + layout.across.box_length * 3);
    }
    return box;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::pair<int, int>> sizes = {
        {640, 427}, {1024, 768}, {1680, 1050}, {3000, 2000}, {6000, 4000}};
    unsigned seed = 20;
    int first = 1;
    // A lone --seed without a number falls through and is refused as a size.
    if (argc > 2 && std::string(argv[1]) == "--seed") {
        seed = static_cast<unsigned>(std::stoul(argv[2]));
        first = 3;
    }
    if (argc > first) {
        // Sizes on the command line replace the default five rather than adding to them.
        sizes.clear();
        for (int i = first; i < argc; ++i) {
            int w = 0, h = 0;
            if (std::sscanf(argv[i], "%dx%d", &w, &h) != 2 || w < 1 || h < 1) {
                std::fprintf(stderr, "reduced_decode: WIDTHxHEIGHT, not '%s'\n", argv[i]);
                return 2;
            }
            sizes.emplace_back(w, h);
        }
    }
    std::printf("| picture | box | full decode: dB, CPU ms | M/8: dB against LANCZOS, loss "
                "against the full decode, decoded width / box width, CPU ms |\n|---|---|---|---|\n");
    for (const auto& [width, height] : sizes) {
        JpegFixture fixture;
        fixture.width = width;
        fixture.height = height;
        fixture.samples = grainy_photo(width, height, seed);
        fixture.quality = 90;
        const Bytes file = encode_jpeg(fixture);
        const Decoded full = decode(file, 8);
        Layout layout;
        const Bytes full_box = box_of(full.image, width, height, layout);
        // The reference comes from the full decode, not the original samples, so JPEG's own loss
        // stays out of every figure.
        const std::vector<double> reference =
            lanczos_downscale(Bytes(full.image.pixels.get(),
                                    full.image.pixels.get() + std::size_t(width) * height * 3),
                              width, height, layout.across.box_length, layout.down.box_length);
        const double full_db = psnr(reference, full_box);
        std::printf("| %dx%d | %dx%d | %.2f, %.0f |", width, height, layout.across.box_length,
                    layout.down.box_length, full_db, full.seconds * 1000);
        for (int m = 1; m < 8; ++m) {
            const Decoded reduced = decode(file, m);
            Layout reduced_layout;
            const Bytes box = box_of(reduced.image, width, height, reduced_layout);
            // Both boxes are held against the same reference, so the difference is the cost of the
            // reduced decode: 38.50 dB against 40.00 prints as -1.50.
            const double db = psnr(reference, box);
            std::printf(" %d/8: %.2f, %+.2f, %.1f, %.0f;", m, db, db - full_db,
                        double(reduced.image.width) / layout.across.box_length,
                        reduced.seconds * 1000);
        }
        std::printf(" |\n");
        // Shows each finished row at once, while larger pictures are still to come.
        std::fflush(stdout);
    }
    return 0;
}
