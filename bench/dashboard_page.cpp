// What one turn of the dashboard costs: sampling the values of a theme's first page and drawing
// it (history recorded, widgets composed, the frame made), in CPU time, inside a running
// process. Values from HOST_PROC and HOST_SYS (a recorded tree stands still: its counters never
// move), the sample clock advanced a second a round, so that the graphs' history fills and then
// slides as it does at a 1 s interval.
//
//   dashboard_page THEME [ROUNDS]
//
// Prints "first_ms" (the first sample and drawing: fonts and files opened), "filling_ms" (the
// median while the longest graph's history fills) and "steady_ms", "steady_worst_ms" (the
// median and worst once it is full).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "dashboard/page_drawing.h"
#include "dashboard/theme.h"
#include "dashboard/values.h"
#include "frame/caption_module.h"

namespace {

double cpu_ms()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: dashboard_page THEME [ROUNDS]\n");
        return 2;
    }
    // The text drawing code linked in (panelshow loads it as a module at the first text).
    if (panelshow_caption_functions() == nullptr) {
        return 1;
    }
    Theme theme;
    std::string error;
    if (!read_theme(argv[1], theme, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    long long history_ms = 0;
    for (const Page& page : theme.pages) {
        for (const Widget& w : page.widgets) {
            if (w.kind == WidgetKind::graph) {
                history_ms = std::max(history_ms, w.history_ms);
            }
        }
    }
    const int filling = static_cast<int>(history_ms / 1000) + 1;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;
    ValueSampler sampler =
        make_value_sampler(theme.values, theme.value_names, value_roots_from_environment());
    PageDrawing drawing;
    auto now = std::chrono::steady_clock::now();
    const auto turn = [&] {
        const double start = cpu_ms();
        sample_values(sampler, now, std::chrono::system_clock::now());
        record_history(drawing, theme, sampler, now);
        const PanelFrame frame = draw_page(theme, 0, sampler, drawing, now);
        const double used = cpu_ms() - start;
        now += std::chrono::seconds(1);
        return frame.empty() ? -1 : used;
    };
    const double first = turn();
    std::vector<double> fill, steady;
    for (int i = 0; i < filling + rounds; ++i) {
        (i < filling ? fill : steady).push_back(turn());
    }
    if (first < 0 || *std::min_element(steady.begin(), steady.end()) < 0) {
        std::fprintf(stderr, "dashboard_page: no frame drawn\n");
        return 1;
    }
    std::printf("first_ms %.3f\nfilling_ms %.3f\nsteady_ms %.3f\nsteady_worst_ms %.3f\n", first,
                median(fill), median(steady), *std::max_element(steady.begin(), steady.end()));
    return 0;
}
