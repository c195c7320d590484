// What a caption and the blurred backdrop cost a picture once the fonts are loaded, as a
// slideshow keeps them: the CPU time of drawing each on a 240 x 320 frame, the median of many.
//
//   caption_draw [ROUNDS]
//
// Prints one line each: "fonts_ms", the first caption's set-up (fontconfig, FreeType, the
// first layout); "caption_ms", a two-line caption of 30 characters a line, with a fallback
// character; "backdrop_ms", --background blur around a landscape picture's box.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "frame/backdrop.h"
#include "frame/caption.h"
#include "frame/picture.h"

namespace {

double cpu_ms()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

ScaledFrame photo_frame()
{
    ScaledFrame frame(scaled_frame_size);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<unsigned char>((i * 2654435761u) >> 24);
    }
    return frame;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    CaptionSettings settings;
    settings.lines.resize(1);
    const std::vector<std::string> lines = {"14 July 2021 \u00b7 Canon EOS R5",
                                            "Bergen, Vestland, Norway \u6771"};
    ScaledFrame frame = photo_frame();
    double start = cpu_ms();
    draw_caption(frame, lines, settings, 0);
    std::printf("fonts_ms %.3f\n", cpu_ms() - start);

    std::vector<double> caption, backdrop;
    const Layout landscape = lay_out(4000, 3000, Fit::contain);
    for (int i = 0; i < rounds; ++i) {
        frame = photo_frame();
        start = cpu_ms();
        draw_caption(frame, lines, settings, i % 4);
        caption.push_back(cpu_ms() - start);
        start = cpu_ms();
        fill_blurred_backdrop(frame, landscape);
        backdrop.push_back(cpu_ms() - start);
    }
    std::printf("caption_ms %.3f\nbackdrop_ms %.3f\n", median(caption), median(backdrop));
    return 0;
}
