/*
 * Builds one panel frame from two pictures. Each is scaled and packed as a full-size frame with
 * its picture in one half, then the second's rows are copied over the first's frame. The rotation
 * setting decides which half each picture gets. make_pair_frame does not check fits_a_half itself.
 */
#include "frame/pair.h"

#include <algorithm>
#include <utility>

#include "frame/dither.h"
#include "frame/picture.h"

namespace {

// The panel on its side: the viewer's frame is 320 x 240.
bool on_its_side(const PictureSettings& settings)
{
    return settings.rotation == 90 || settings.rotation == 270;
}

}  // namespace

bool fits_a_half(const DecodedImage& image, const PictureSettings& settings)
{
    // A reduced decode rounds its size up, which can hide the orientation: 800 x 799 at one eighth
    // becomes 100 x 100, seemingly square.
    int width = image.full_width > 0 ? image.full_width : image.width;
    int height = image.full_height > 0 ? image.full_height : image.height;
    if (settings.exif && exif_turn(image.orientation).quarter_turns % 2 == 1) {
        std::swap(width, height);
    }
    return on_its_side(settings) ? height > width : width > height;
}

PanelArea half_of_panel(const PictureSettings& settings, bool second)
{
    // Turned by 180 or 270 degrees, the viewer's top (or left) is the panel's bottom.
    const bool first_below = settings.rotation == 180 || settings.rotation == 270;
    // At 180 degrees the second picture gives true != true, so it takes the top rows, from y = 0.
    const bool below = second != first_below;
    return {0, below ? panel_height / 2 : 0, panel_width, panel_height / 2};
}

PanelFrame make_pair_frame(const DecodedImage& first, std::span<const std::string> first_caption,
                           const DecodedImage& second,
                           std::span<const std::string> second_caption,
                           const PictureSettings& settings)
{
    PanelFrame frame;
    for (const bool is_second : {false, true}) {
        const PanelArea half = half_of_panel(settings, is_second);
        // Dithered alone, so that neither half's error spreads into the other.
        const ScaledPicture picture =
            make_scaled_picture(is_second ? second : first, settings, nullptr,
                                is_second ? second_caption : first_caption, half);
        PanelFrame packed = pack_rgb565_dithered(picture.scaled, picture.layout, settings.dither);
        if (frame.empty()) {
            frame = std::move(packed);
            continue;
        }
        // A half spans the panel's full width, so its rows are contiguous and one copy suffices:
        // 160 rows of 480 bytes, 76,800 in all.
        const std::size_t row_bytes = std::size_t{panel_width} * 2;
        std::copy_n(packed.begin() + std::ptrdiff_t(half.y * row_bytes),
                    std::size_t(half.height) * row_bytes,
                    frame.begin() + std::ptrdiff_t(half.y * row_bytes));
    }
    return frame;
}
