// libpanelshow's cost per call, in CPU time: panelshow_render_pixels of a 240 x 320 RGBA
// picture with diffusion dithering, and (on the virtual panel, or a display) panelshow_show_pixels
// of it. Prints one line per measure: "NAME CPU_MS_PER_CALL" (the median of the rounds).
//   library [render|show] [CALLS] [ROUNDS]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "panelshow/panelshow.h"

namespace {

double cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// Smooth gradients with an alpha that sweeps the whole range: every pixel is composed.
std::vector<unsigned char> rgba_picture(int width, int height)
{
    std::vector<unsigned char> pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            pixels.push_back(static_cast<unsigned char>(x * 255 / width));
            pixels.push_back(static_cast<unsigned char>(y * 255 / height));
            pixels.push_back(static_cast<unsigned char>((x ^ y) & 0xFF));
            pixels.push_back(static_cast<unsigned char>((x + 2 * y) % 256));
        }
    }
    return pixels;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool show = argc > 1 && std::strcmp(argv[1], "show") == 0;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 200;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const std::vector<unsigned char> pixels = rgba_picture(PANELSHOW_WIDTH, PANELSHOW_HEIGHT);
    panelshow_options* options = panelshow_options_new();
    panelshow_options_set(options, "dither", "diffusion");
    panelshow_display* display = nullptr;
    if (show && panelshow_open(nullptr, 0, &display) != 0) {
        std::fprintf(stderr, "library: %s\n", panelshow_last_error());
        return 1;
    }
    std::vector<unsigned char> frame(PANELSHOW_FRAME_BYTES);
    const auto call = [&] {
        return show ? panelshow_show_pixels(display, pixels.data(), PANELSHOW_WIDTH,
                                            PANELSHOW_HEIGHT, PANELSHOW_WIDTH * 4,
                                            PANELSHOW_RGBA32, options)
                    : panelshow_render_pixels(pixels.data(), PANELSHOW_WIDTH, PANELSHOW_HEIGHT,
                                              PANELSHOW_WIDTH * 4, PANELSHOW_RGBA32, options,
                                              frame.data());
    };
    if (call() != 0) {  // and the one-time tables are made before the clock starts
        std::fprintf(stderr, "library: %s\n", panelshow_last_error());
        return 1;
    }
    std::vector<double> per_call;
    for (int r = 0; r < rounds; ++r) {
        const double start = cpu_seconds();
        for (int i = 0; i < calls; ++i) {
            call();
        }
        per_call.push_back((cpu_seconds() - start) / calls * 1000);
    }
    std::sort(per_call.begin(), per_call.end());
    std::printf("%s %.4f\n", show ? "show_pixels" : "render_pixels", per_call[rounds / 2]);
    panelshow_close(display);
    panelshow_options_free(options);
    return 0;
}
