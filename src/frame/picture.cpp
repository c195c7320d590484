#include "frame/picture.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "frame/backdrop.h"
#include "frame/caption_module.h"
#include "frame/colour_profile.h"
#include "frame/dither.h"
#include "frame/resample.h"

PictureView view_of(const DecodedImage& image)
{
    PictureView view;
    view.pixels = image.pixels.get();
    view.channels = image.channels;
    view.column_step = image.channels;
    view.row_step = std::ptrdiff_t(image.width) * image.channels;
    view.width = image.width;
    view.height = image.height;
    return view;
}

namespace {

PictureView mirrored(PictureView view)
{
    view.origin += (view.width - 1) * view.column_step;
    view.column_step = -view.column_step;
    return view;
}

// The new top row is the old left column, read from the bottom up.
PictureView turned_clockwise(PictureView view)
{
    PictureView turned = view;
    turned.origin = view.origin + (view.height - 1) * view.row_step;
    turned.column_step = -view.row_step;
    turned.row_step = view.column_step;
    turned.width = view.height;
    turned.height = view.width;
    return turned;
}

Orientation then_turned(Orientation orientation, int quarter_turns)
{
    orientation.quarter_turns = (orientation.quarter_turns + quarter_turns) % 4;
    return orientation;
}

bool is_identity(Orientation orientation)
{
    return !orientation.mirror && orientation.quarter_turns == 0;
}

// One axis with the whole picture in a box of box_length panel pixels from box_start.
AxisLayout whole(int length, int box_start, int box_length)
{
    return {box_start, box_length, 0.0, double(length), 0, length, box_length};
}

// The axis that cover crops: the window is panel / s source pixels, s = panel_limit / limit
// (the other axis fills its panel side), centred. Its edges (length - window) / 2 + i * window
// / panel are, over a common denominator, (panel_limit * length - panel * limit + 2 i limit) /
// (2 panel_limit). `panel` is the area's length along this axis, from `start`.
AxisLayout cropped(int length, int start, int panel, int limit, int panel_limit)
{
    const double s = double(panel_limit) / limit;
    const double window = panel / s;
    return {start,
            panel,
            (length - window) / 2,
            window,
            std::int64_t{panel_limit} * length - std::int64_t{panel} * limit,
            2 * std::int64_t{limit},
            2 * std::int64_t{panel_limit}};
}

}  // namespace

Orientation exif_turn(int exif_orientation)
{
    switch (exif_orientation) {
    case 2: return {true, 0};   // mirrored
    case 3: return {false, 2};  // upside down
    case 4: return {true, 2};   // mirrored top to bottom
    case 5: return {true, 3};   // mirrored along the main diagonal
    case 6: return {false, 1};  // lying on its left side: turn clockwise
    case 7: return {true, 1};   // mirrored along the other diagonal
    case 8: return {false, 3};  // lying on its right side
    default: return {};
    }
}

Orientation orientation_for(const PictureSettings& settings, int exif_orientation, int width,
                            int height)
{
    Orientation orientation = settings.exif ? exif_turn(exif_orientation) : Orientation{};
    if (orientation.quarter_turns % 2 == 1) {
        std::swap(width, height);
    }
    if (settings.rotate_auto) {
        return then_turned(orientation, width > height ? 1 : 0);
    }
    return then_turned(orientation, settings.rotation / 90);
}

PictureView oriented(PictureView view, Orientation orientation)
{
    if (orientation.mirror) {
        view = mirrored(view);
    }
    for (int i = 0; i < orientation.quarter_turns; ++i) {
        view = turned_clockwise(view);
    }
    return view;
}

Layout lay_out(int width, int height, Fit fit, PanelArea area)
{
    switch (fit) {
    case Fit::contain: {
        const double s = std::min(double(area.width) / width, double(area.height) / height);
        const int box_width = std::max(1, int(std::lround(width * s)));
        const int box_height = std::max(1, int(std::lround(height * s)));
        return {whole(width, area.x + (area.width - box_width) / 2, box_width),
                whole(height, area.y + (area.height - box_height) / 2, box_height)};
    }
    case Fit::cover:
        // Which side fills its side of the area, compared exactly: 240 / width >= 320 / height.
        if (std::int64_t{area.width} * height >= std::int64_t{area.height} * width) {
            return {whole(width, area.x, area.width),
                    cropped(height, area.y, area.height, width, area.width)};
        }
        return {cropped(width, area.x, area.width, height, area.height),
                whole(height, area.y, area.height)};
    case Fit::stretch:
        break;
    }
    return {whole(width, area.x, area.width), whole(height, area.y, area.height)};
}

Layout lay_out(int width, int height, Fit fit, int full_width, int full_height, PanelArea area)
{
    Layout layout = lay_out(width, height, fit, area);
    if (fit == Fit::contain) {
        const Layout full = lay_out(full_width, full_height, fit, area);
        layout.across = whole(width, full.across.box_start, full.across.box_length);
        layout.down = whole(height, full.down.box_start, full.down.box_length);
    }
    return layout;
}

Layout lay_out_reduced(int full_width, int full_height, Fit fit, int eighths, PanelArea area)
{
    Layout layout = lay_out(full_width, full_height, fit, area);
    for (AxisLayout* axis : {&layout.across, &layout.down}) {
        axis->window_start = axis->window_start * eighths / 8;
        axis->window_length = axis->window_length * eighths / 8;
        axis->edge *= eighths;
        axis->span *= eighths;
        axis->unit *= 8;
    }
    return layout;
}

// A reduced JPEG decode must leave at least 3.1 times the box to the area resampling, in tenths
// here: the DCT's reduction alone smooths too little, and with less the panel's picture lost up
// to 15 dB against the same picture decoded in full (bench/reduced_decode, bench/RESULTS.md).
// From 3.1 on it lost at most 0.2 dB at every size measured; exactly 3, a plain 3 x 3 box, lost
// 0.6. Small pictures are decoded in full.
constexpr int reduced_decode_tenths = 31;

void ask_loader_for(const PictureSettings& settings, LoadRequest& request)
{
    request.background = settings.background;
    request.read_orientation = settings.exif;
    request.read_colour = settings.icc;
    if (settings.resample == Resample::area) {
        request.size_is_enough = [settings](int width, int height, int full_width,
                                            int full_height, int exif_orientation) {
            if (orientation_for(settings, exif_orientation, full_width, full_height)
                    .quarter_turns % 2 == 1) {
                std::swap(width, height);
                std::swap(full_width, full_height);
            }
            const Layout layout = lay_out(full_width, full_height, settings.fit);
            return 10 * width >= reduced_decode_tenths * layout.across.box_length &&
                   10 * height >= reduced_decode_tenths * layout.down.box_length;
        };
    }
}

int caption_turns(const PictureSettings& settings, const DecodedImage& image)
{
    const int width = image.full_width > 0 ? image.full_width : image.width;
    const int height = image.full_height > 0 ? image.full_height : image.height;
    const int all = orientation_for(settings, image.orientation, width, height).quarter_turns;
    const int upright = settings.exif ? exif_turn(image.orientation).quarter_turns : 0;
    return (all - upright + 4) % 4;
}

ScaledPicture scale_picture(const DecodedImage& image, const PictureSettings& settings,
                            PanelArea area)
{
    // A reduced decode rounds its size up: --rotate auto and the contain box go by the
    // picture's own size.
    int full_width = image.full_width > 0 ? image.full_width : image.width;
    int full_height = image.full_height > 0 ? image.full_height : image.height;
    const Orientation orientation =
        orientation_for(settings, image.orientation, full_width, full_height);
    if (is_identity(orientation) && settings.fit == Fit::stretch &&
        settings.resample == Resample::nearest && area == whole_panel) {
        return {scale_to_panel(image), lay_out(panel_width, panel_height, Fit::stretch)};
    }
    const PictureView view = oriented(view_of(image), orientation);
    if (orientation.quarter_turns % 2 == 1) {
        std::swap(full_width, full_height);
    }
    const Layout layout =
        image.scale_eighths < 8
            ? lay_out_reduced(full_width, full_height, settings.fit, image.scale_eighths, area)
            : lay_out(view.width, view.height, settings.fit, full_width, full_height, area);
    return {settings.resample == Resample::area
                ? resample_area(view, layout, settings.background)
                : resample_nearest(view, layout, settings.background),
            layout};
}

namespace {

// The backdrop and the caption are part of the picture from here on: dithered with it, over
// the whole area.
void add_backdrop_and_caption(ScaledPicture& picture, const PictureSettings& settings,
                              std::span<const std::string> caption, int turns,
                              PanelArea area = whole_panel)
{
    if (settings.background_blur) {
        fill_blurred_backdrop(picture.scaled, picture.layout, area);
        picture.layout = lay_out(area.width, area.height, Fit::stretch, area);
    }
    const CaptionFunctions* functions = caption.empty() ? nullptr : caption_functions();
    if (functions != nullptr) {
        if (area == whole_panel) {
            functions->draw(picture.scaled, caption, settings.caption, turns);
        } else {
            functions->draw_within(picture.scaled, caption, settings.caption, turns, area);
        }
        picture.layout = lay_out(area.width, area.height, Fit::stretch, area);
    }
}

}  // namespace

ScaledPicture make_scaled_picture(const DecodedImage& image, const PictureSettings& settings,
                                  const char* name, std::span<const std::string> caption,
                                  PanelArea area)
{
    const bool convert = settings.icc && !image.colour.empty();
    if (convert && image.channels == 4) {
        // CMYK goes through its profile before resampling, or by the plain rule.
        PictureSettings as_numbers = settings;
        as_numbers.icc = false;
        DecodedImage rgb;
        return convert_cmyk_picture(image, name, rgb)
                   ? make_scaled_picture(rgb, as_numbers, name, caption, area)
                   : make_scaled_picture(image, as_numbers, name, caption, area);
    }
    ScaledPicture picture = scale_picture(image, settings, area);
    if (convert) {
        // After resampling: 76,800 pixels at most instead of the whole picture. Resampling the
        // encoded numbers before converting them costs little (bench/RESULTS.md).
        convert_box_to_srgb(picture.scaled, picture.layout, image.colour, image.channels, name);
    }
    add_backdrop_and_caption(picture, settings, caption, caption_turns(settings, image), area);
    return picture;
}

PanelFrame make_panel_frame(const DecodedImage& image, const PictureSettings& settings,
                            const char* name, std::span<const std::string> caption)
{
    const ScaledPicture picture = make_scaled_picture(image, settings, name, caption);
    return pack_rgb565_dithered(picture.scaled, picture.layout, settings.dither);
}

PanelFrame make_panel_frame(const HandedPixels& pixels, const PictureSettings& settings,
                            std::span<const std::string> caption)
{
    const bool composed =
        pixels.format == HandedFormat::rgba || pixels.format == HandedFormat::bgra;
    const int bytes = pixels.format == HandedFormat::grey ? 1 : pixels.format == HandedFormat::rgb ? 3 : 4;
    PictureView view;
    view.pixels = pixels.data;
    view.column_step = bytes;
    view.row_step = static_cast<std::ptrdiff_t>(pixels.stride);
    view.width = pixels.width;
    view.height = pixels.height;
    view.channels = composed ? 3 : bytes;
    int full_width = pixels.width;
    int full_height = pixels.height;
    const Orientation orientation = orientation_for(settings, 1, full_width, full_height);
    view = oriented(view, orientation);
    if (orientation.quarter_turns % 2 == 1) {
        std::swap(full_width, full_height);
    }
    ScaledPicture picture;
    picture.layout = lay_out(view.width, view.height, settings.fit, full_width, full_height);
    const bool blue_first = pixels.format == HandedFormat::bgra;
    if (settings.resample == Resample::area) {
        picture.scaled =
            composed ? resample_area_composed(view, picture.layout, settings.background, blue_first)
                     : resample_area(view, picture.layout, settings.background);
    } else {
        picture.scaled = composed ? resample_nearest_composed(view, picture.layout,
                                                              settings.background, blue_first)
                                  : resample_nearest(view, picture.layout, settings.background);
    }
    add_backdrop_and_caption(picture, settings, caption, orientation.quarter_turns);
    return pack_rgb565_dithered(picture.scaled, picture.layout, settings.dither);
}
