/*
 * Draws a theme's page from the sampled values and returns the panel's frame. What outlasts one
 * drawing is kept in PageDrawing: pictures already read, the histories behind the graphs, and the
 * last canvas with its frame. record_history adds points to the histories and draw_page only reads
 * them, so a graph shows nothing until at least two points are recorded. draw_page lays the
 * background colour, then the background picture, then the widgets in the theme's order, each over
 * the ones before. Values that cannot be read draw as zero in bars and rings and add no point to a
 * history.
 */
#include "dashboard/page_drawing.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dashboard/canvas.h"
#include "dashboard/value_text.h"
#include "escaped.h"
#include "frame/caption_module.h"
#include "frame/picture.h"
#include "live/said.h"
#include "picture_file.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double graph_line_width = 1.5;
constexpr float graph_fill_opacity = 0.3f;

// The picture file at `path`, read again when it is no longer the file read last (written
// anew, replaced by a rename, gone).
PictureFile& picture_at(PageDrawing& drawing, const std::string& path, const Theme& theme,
                        bool background)
{
    PictureFile& file = drawing.pictures[path];
    // Zeroed, so that a missing file leaves zeros in the fields copied below.
    struct stat status {};
    const bool there = stat(path.c_str(), &status) == 0;
    // Nothing is read while the file's identity, size and time are unchanged, or while a file that
    // was missing is still missing. A file that is there but gave no picture is tried again at
    // each call; file.told keeps the problem from being said each time.
    if (file.tried && there == file.readable && (!there || (status.st_dev == file.device &&
                                                            status.st_ino == file.inode &&
                                                            status.st_size == file.size &&
                                                            status.st_mtim.tv_sec == file.modified.tv_sec &&
                                                            status.st_mtim.tv_nsec == file.modified.tv_nsec))) {
        return file;
    }
    // Noted from before the decoding: if the file is written while it is being read, the next call
    // sees a different time or size and reads it again.
    file.tried = true;
    file.device = status.st_dev;
    file.inode = status.st_ino;
    file.size = status.st_size;
    file.modified = status.st_mtim;
    // As --photo fits a picture; the background turns with the theme.
    PictureSettings settings;
    settings.exif = background;
    settings.icc = background;
    settings.fit = Fit::contain;
    settings.resample = Resample::area;
    settings.rotation = theme.rotate;
    settings.background = theme.background;
    DecodedImage image;
    // A missing file is not decoded and leaves this empty, which gives the message "cannot be
    // read".
    std::string why;
    const bool read = there && decode_by_content(path.c_str(), settings, image, why) ==
                                   ContentLoad::shown;
    if (!read) {
        if (!file.told) {
            say_problem("%s: %s", printable_name(path).c_str(),
                        why.empty() ? "cannot be read" : why.c_str());
            file.told = true;
        }
        // A picture half-written keeps the last good one on show.
        file.readable = !file.panel.empty() || file.image.pixels != nullptr;
        return file;
    }
    // After a good read, a later failure is told anew.
    file.told = false;
    file.readable = true;
    if (background) {
        // A background is kept only as the scaled panel frame that fill_canvas_from takes; the
        // decoded image is dropped.
        file.panel = make_scaled_picture(image, settings, nullptr).scaled;
        return file;
    }
    // The widget's picture at its own size, scaled into its box when drawn.
    file.image = std::move(image);
    return file;
}

double fraction_of(const Value& value, double min, double max)
{
    // Written as !(max > min) so that an empty or reversed range, or a NaN limit, gives 0 and
    // never reaches the division. In range, 30 between 20 and 70 gives 0.2.
    if (!value.readable || !value.number || !(max > min)) {
        return 0;
    }
    return std::clamp((*value.number - min) / (max - min), 0.0, 1.0);
}

void draw_text(Canvas& canvas, const Widget& w, const ValueSampler& sampler)
{
    const CaptionFunctions* functions = caption_functions();
    if (functions == nullptr) {
        return;
    }
    const std::string text = expand_text(w.text, sampler);
    const TextMask mask = functions->text_mask(text, w.font, w.size);
    // Nothing to lay, as when the text expands to nothing visible.
    if (mask.width == 0) {
        return;
    }
    // w.x is the text's left end, right end or middle, measured by the advance and not by the
    // width of the mask. Centred on 120 with an advance of 50, the text starts at 95.
    const int start = w.align == TextAlign::left    ? w.x
                      : w.align == TextAlign::right ? w.x - mask.advance
                                                    : w.x - mask.advance / 2;
    // mask.left and mask.top tell how far the mask reaches to the left of and above the text's
    // origin, so taking them away gives the mask's top left corner.
    lay_coverage(canvas, mask.coverage, mask.width, start - mask.left, w.y - mask.top, w.colour);
}

void draw_bar(Canvas& canvas, const Widget& w, const ValueSampler& sampler)
{
    if (w.has_background) {
        draw_rectangle(canvas, w.x, w.y, w.width, w.height, 0, w.background);
    }
    const double f = fraction_of(value_of(sampler, w.value), w.min, w.max);
    // To the whole pixel: an antialiased end would move with every small change of the value
    // (a disk's use changes by a few megabytes a second) and send a frame each time.
    // A bar taller than wide fills from the bottom up.
    if (w.height > w.width) {
        // For a bar 100 high at f = 0.256, 26 rows are filled, starting 74 below the top; the
        // bottom edge stays where it is.
        const double filled = std::round(w.height * f);
        draw_rectangle(canvas, w.x, w.y + w.height - filled, w.width, filled, 0, w.colour);
    } else {
        draw_rectangle(canvas, w.x, w.y, std::round(w.width * f), w.height, 0, w.colour);
    }
}

void draw_ring(Canvas& canvas, const Widget& w, const ValueSampler& sampler)
{
    const double diameter = std::min(w.width, w.height);
    // Half the diameter is the most that fits: the band then reaches the centre. With no thickness
    // set it is a tenth of the diameter, but at least 2.
    const double thickness = w.thickness > 0 ? std::min<double>(w.thickness, diameter / 2)
                                             : std::max(2.0, diameter / 10);
    // Measured to the middle of the band, so that its outer edge touches the box: a diameter of
    // 100 with thickness 10 gives 45, and 45 + 5 = 50.
    const double radius = (diameter - thickness) / 2;
    const double cx = w.x + w.width / 2.0, cy = w.y + w.height / 2.0;
    if (w.has_background) {
        draw_arc(canvas, cx, cy, radius, thickness, 0, 360, w.background);
    }
    const double f = fraction_of(value_of(sampler, w.value), w.min, w.max);
    // To the whole degree, as a bar to the whole pixel.
    draw_arc(canvas, cx, cy, radius, thickness, 0, std::round(360 * f), w.colour);
}

void draw_graph(Canvas& canvas, const Widget& w, const PageDrawing& drawing, Clock::time_point now)
{
    if (w.has_background) {
        draw_rectangle(canvas, w.x, w.y, w.width, w.height, 0, w.background);
    }
    // Looked up without inserting, as drawing is const here; a value with no history leaves only
    // the background box.
    const auto found = drawing.histories.find(w.value);
    if (found == drawing.histories.end()) {
        return;
    }
    const Clock::time_point from = now - std::chrono::milliseconds(w.history_ms);
    // Pointers into the history's deque, good for this call because nothing here changes it.
    std::vector<const HistoryPoint*> shown;
    for (const HistoryPoint& point : found->second) {
        if (point.at >= from && point.at <= now) {
            shown.push_back(&point);
        }
    }
    // A line needs two points.
    if (shown.size() < 2) {
        return;
    }
    double low = w.min, high = w.max;
    if (w.min_from_data || w.max_from_data) {
        // Taken from the points on show only, so the scale follows the window and forgets older
        // peaks.
        const auto [least, most] = std::minmax_element(
            shown.begin(), shown.end(),
            [](const HistoryPoint* a, const HistoryPoint* b) { return a->value < b->value; });
        low = w.min_from_data ? (*least)->value : low;
        high = w.max_from_data ? (*most)->value : high;
        // Keeps the division by high - low from being by zero. With both limits from the data and
        // every value 50, the range becomes 49 to 51, and each point gets f = 0.5.
        if (!(high > low)) {
            // A flat line sits in the middle of the graph.
            const double middle = w.min_from_data && w.max_from_data ? low : (low + high) / 2;
            low = w.min_from_data ? middle - 1 : low;
            high = w.max_from_data ? std::max(middle + 1, low + 1) : high;
        }
    }
    // Half the line's width is kept free above and below, so that a line at either limit is not
    // drawn half outside the box.
    const double inset = graph_line_width / 2;
    const double top = w.y + inset, bottom = w.y + w.height - inset;
    std::vector<double> points;
    for (const HistoryPoint* point : shown) {
        // Placed by time, not by count, so uneven sampling keeps its true spacing: 15 s into a
        // window of 60 s is t = 0.25, or 50 pixels along a width of 200.
        const double t = std::chrono::duration<double, std::milli>(point->at - from).count() /
                         double(w.history_ms);
        // With fixed limits, values beyond them run along the edge of the graph.
        const double f = std::clamp((point->value - low) / (high - low), 0.0, 1.0);
        points.push_back(w.x + t * w.width);
        // Rows count downwards, so a larger value is taken further up from the bottom.
        points.push_back(bottom - f * (bottom - top));
    }
    draw_polyline(canvas, points, graph_line_width, w.y + w.height, w.colour, graph_fill_opacity);
}

void draw_image(Canvas& canvas, const Widget& w, PageDrawing& drawing, const Theme& theme)
{
    PictureFile& file = picture_at(drawing, w.path, theme, false);
    // No picture has been read from this path so far; after a failed read, an earlier good one is
    // still here and is drawn.
    if (file.image.pixels == nullptr) {
        return;
    }
    if (file.image.channels == 3) {
        draw_picture(canvas, file.image, w.x, w.y, w.width, w.height);
        return;
    }
    // Grey and CMYK pixels: three bytes a pixel first, by the frame's own rules.
    DecodedImage rgb;
    const std::size_t size = std::size_t(file.image.width) * file.image.height * 3;
    // Without memory for the copy the widget is left out this time, and the original pixels stay
    // for the next try.
    rgb.pixels = allocate_pixel_block(size);
    if (rgb.pixels == nullptr) {
        return;
    }
    rgb.width = file.image.width;
    rgb.height = file.image.height;
    rgb.channels = 3;
    with_colour_rule(file.image.channels, [&](auto rule) {
        const unsigned char* in = file.image.pixels.get();
        unsigned char* out = rgb.pixels.get();
        for (std::size_t i = 0; i < std::size_t(rgb.width) * rgb.height; ++i) {
            const Rgb c = rule(in + i * std::size_t(file.image.channels));
            out[i * 3] = c.r;
            out[i * 3 + 1] = c.g;
            out[i * 3 + 2] = c.b;
        }
    });
    // The converted picture replaces the original, so the conversion is done once for each read of
    // the file and later draws take the three-channel path above.
    file.image = std::move(rgb);
    draw_picture(canvas, file.image, w.x, w.y, w.width, w.height);
}

}  // namespace

void record_history(PageDrawing& drawing, const Theme& theme, const ValueSampler& sampler,
                    Clock::time_point now)
{
    // All graphs of a value share one history, kept for the longest window among them. Every page
    // is looked at, not only the one on show, so a graph already has its past when its page comes
    // up. Windows of 60000 and 300000 ms keep 300000.
    std::map<std::string, long long> longest;
    for (const Page& page : theme.pages) {
        for (const Widget& w : page.widgets) {
            if (w.kind == WidgetKind::graph) {
                longest[w.value] = std::max(longest[w.value], w.history_ms);
            }
        }
    }
    // Drops the histories that no graph of this theme uses, as after a change of theme. erase
    // returns the next iterator, since the erased one is no longer valid.
    for (auto it = drawing.histories.begin(); it != drawing.histories.end();) {
        it = longest.count(it->first) == 0 ? drawing.histories.erase(it) : std::next(it);
    }
    for (const auto& [name, keep_ms] : longest) {
        std::deque<HistoryPoint>& history = drawing.histories[name];
        const Value value = value_of(sampler, name);
        // An unreadable value, or one that is not a number, adds no point, but old points are
        // still dropped below.
        if (value.readable && value.number) {
            history.push_back({now, *value.number});
        }
        // One point before the window is kept, so the line reaches the graph's left edge.
        const Clock::time_point from = now - std::chrono::milliseconds(keep_ms);
        // The first point goes only when the second is also before the window. With a window of 60
        // s and points 70, 65 and 50 s old, the one at 70 goes and the one at 65 stays. The last
        // point is never dropped.
        while (history.size() > 1 && history[1].at < from) {
            history.pop_front();
        }
    }
}

PanelFrame draw_page(const Theme& theme, std::size_t page, const ValueSampler& sampler,
                     PageDrawing& drawing, Clock::time_point now)
{
    // The theme's rotation is in degrees: 270 gives three quarter turns.
    Canvas canvas(theme.rotate / 90);
    fill_canvas(canvas, theme.background);
    if (!theme.background_picture.empty()) {
        const PictureFile& file = picture_at(drawing, theme.background_picture, theme, true);
        // Empty when no background could be read so far; the theme's colour then remains.
        if (!file.panel.empty()) {
            fill_canvas_from(canvas, file.panel);
        }
    }
    // A page number past the end gives the background alone.
    if (page < theme.pages.size()) {
        for (const Widget& w : theme.pages[page].widgets) {
            switch (w.kind) {
            case WidgetKind::text:
                draw_text(canvas, w, sampler);
                break;
            case WidgetKind::bar:
                draw_bar(canvas, w, sampler);
                break;
            case WidgetKind::ring:
                draw_ring(canvas, w, sampler);
                break;
            case WidgetKind::graph:
                draw_graph(canvas, w, drawing, now);
                break;
            case WidgetKind::image:
                draw_image(canvas, w, drawing, theme);
                break;
            case WidgetKind::box:
                draw_rectangle(canvas, w.x, w.y, w.width, w.height, w.radius, w.colour);
                break;
            }
        }
    }
    // An unchanged canvas returns the earlier frame and spares the turning and dithering. The
    // turns are compared as well, since the same light turned another way makes a different frame.
    if (canvas.quarter_turns != drawing.last_turns || canvas.light != drawing.last_light) {
        drawing.last_frame = finish_canvas(canvas);
        // Moved only after finish_canvas has read it; the canvas has no pixels to draw on from
        // here.
        drawing.last_light = std::move(canvas.light);
        drawing.last_turns = canvas.quarter_turns;
    }
    return drawing.last_frame;
}
