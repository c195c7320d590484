// scale_to_panel and pack_rgb565.

#include <gtest/gtest.h>

#include <cstdint>

#include "frame/panel_frame.h"
#include "support/panel_run.h"

namespace {

// A picture whose every pixel tells where it came from: red = column, green = row, blue = 7.
DecodedImage coordinate_image(int width, int height)
{
    Bytes pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            pixels.push_back(static_cast<unsigned char>(x));
            pixels.push_back(static_cast<unsigned char>(y));
            pixels.push_back(7);
        }
    }
    return make_image(width, height, 3, pixels);
}

struct Sample {
    int source_x, source_y;
};

// Which source pixel each panel pixel took, read back from a coordinate picture.
Sample sampled(const ScaledFrame& scaled, int row, int column)
{
    const std::size_t at = (std::size_t(row) * panel_width + column) * 3;
    return {scaled[at], scaled[at + 1]};
}

}  // namespace

TEST(ScaleToPanel, SamplesTheNearestSourcePixel)
{
    struct Case {
        int width, height;
        int row, column;          // a panel pixel
        int source_x, source_y;   // the source pixel it must take
    };
    const Case cases[] = {
        {240, 320, 0, 0, 0, 0},        // same size: pixel for pixel
        {240, 320, 319, 239, 239, 63}, // (row 319 is 319 mod 256 in the green byte)
        {240, 320, 123, 45, 45, 123},
        {480, 640, 0, 0, 0, 0},        // twice the size: every second pixel from (0, 0)
        {480, 640, 1, 1, 2, 2},
        {480, 640, 100, 101, 202, 200 % 256},
        {120, 160, 1, 1, 0, 0},        // half the size: each pixel twice
        {120, 160, 3, 5, 2, 1},
        {240, 58, 160, 0, 0, 28},      // 160 / (320.0 / 58) is 28.999999999999996, not 29
        {240, 58, 319, 0, 0, 57},
        {7, 3, 319, 239, 6, 2},        // the last row and column reach the last source pixel
    };
    for (const Case& c : cases) {
        const DecodedImage image = coordinate_image(c.width, c.height);
        const ScaledFrame scaled = scale_to_panel(image);
        ASSERT_EQ(scaled.size(), scaled_frame_size);
        const Sample s = sampled(scaled, c.row, c.column);
        EXPECT_EQ(s.source_x, c.source_x % 256) << c.width << "x" << c.height << " at " << c.row
                                                << "," << c.column;
        EXPECT_EQ(s.source_y, c.source_y % 256) << c.width << "x" << c.height << " at " << c.row
                                                << "," << c.column;
    }
}

TEST(ScaleToPanel, SamePictureSizeIsCopiedPixelForPixel)
{
    Bytes pixels(scaled_frame_size);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<unsigned char>(i * 31 + i / 7);
    }
    const DecodedImage image = make_image(panel_width, panel_height, 3, pixels);
    EXPECT_EQ(scale_to_panel(image), pixels);
}

TEST(ScaleToPanel, OnePixelFillsTheFrame)
{
    const DecodedImage image = make_image(1, 1, 3, {10, 200, 30});
    const ScaledFrame scaled = scale_to_panel(image);
    for (std::size_t i = 0; i < scaled.size(); i += 3) {
        ASSERT_EQ(scaled[i], 10);
        ASSERT_EQ(scaled[i + 1], 200);
        ASSERT_EQ(scaled[i + 2], 30);
    }
}

TEST(ScaleToPanel, EveryChannelCountGivesRgb)
{
    struct Case {
        int channels;
        Bytes pixel;
        unsigned char r, g, b;
    };
    const Case cases[] = {
        {1, {90}, 90, 90, 90},                        // grey
        {2, {90, 5}, 90, 90, 90},                     // grey and alpha
        {3, {1, 2, 3}, 1, 2, 3},                      // RGB
        {4, {255, 0, 0, 255}, 255, 0, 0},             // inverted CMYK: pure red
        {4, {255, 255, 255, 0}, 0, 0, 0},             // inverted CMYK: full black ink
        {4, {200, 100, 50, 128}, 100, 50, 25},        // (C*K + 127) / 255
        {5, {4, 5, 6, 7, 8}, 4, 5, 6},                // more: the first three bytes
    };
    for (const Case& c : cases) {
        // Two pixels wide, so a wrong stride would show the second pixel's bytes.
        Bytes pixels = c.pixel;
        pixels.insert(pixels.end(), c.pixel.size(), 0xEE);
        const DecodedImage image = make_image(2, 1, c.channels, pixels);
        const ScaledFrame scaled = scale_to_panel(image);
        EXPECT_EQ(scaled[0], c.r) << "channels " << c.channels;
        EXPECT_EQ(scaled[1], c.g) << "channels " << c.channels;
        EXPECT_EQ(scaled[2], c.b) << "channels " << c.channels;
        const std::size_t right = (panel_width - 1) * 3;  // the last column takes the 0xEE pixel
        EXPECT_EQ(scaled[right], c.channels == 4 ? (0xEE * 0xEE + 127) / 255 : 0xEE);
    }
}

TEST(ScaleToPanel, NarrowGreyPicturesStayInsideTheirPixels)
{
    // One byte a pixel: reading three bytes at a sample's offset would run past the end.
    for (const auto& [width, height] : {std::pair{1, 1}, {3, 2}, {241, 1}, {1, 321}}) {
        Bytes pixels(std::size_t(width) * height, 0x42);
        const DecodedImage image = make_image(width, height, 1, pixels);
        const ScaledFrame scaled = scale_to_panel(image);
        EXPECT_EQ(scaled.back(), 0x42);
    }
}

TEST(PackRgb565, PacksHighByteFirstDroppingLowBits)
{
    struct Case {
        unsigned char r, g, b;
        unsigned char high, low;
    };
    const Case cases[] = {
        {255, 255, 255, 0xFF, 0xFF}, {0, 0, 0, 0x00, 0x00},      {255, 0, 0, 0xF8, 0x00},
        {0, 255, 0, 0x07, 0xE0},     {0, 0, 255, 0x00, 0x1F},    {7, 3, 7, 0x00, 0x00},
        {8, 4, 8, 0x08, 0x21},       {0x12, 0x34, 0x56, 0x11, 0xAA},
    };
    for (const Case& c : cases) {
        ScaledFrame scaled(scaled_frame_size, 0);
        scaled[scaled_frame_size - 3] = c.r;
        scaled[scaled_frame_size - 2] = c.g;
        scaled[scaled_frame_size - 1] = c.b;
        const PanelFrame frame = pack_rgb565(scaled);
        ASSERT_EQ(frame.size(), panel_frame_size);
        EXPECT_EQ(frame[panel_frame_size - 2], c.high) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_EQ(frame[panel_frame_size - 1], c.low) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_EQ(frame[0], 0);
    }
}
