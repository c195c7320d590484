#include "frame/picture.h"

PanelFrame make_panel_frame(const DecodedImage& image, const PictureSettings& /*settings*/)
{
    const ScaledFrame scaled = scale_to_panel(image);
    return pack_rgb565(scaled);
}
