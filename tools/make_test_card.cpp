// Draws the project's test card, examples/test-card.png: 480 x 640 (twice the panel in each
// direction), so it also shows that stretching keeps lines and colours straight.
//   make-test-card OUT.png

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <png.h>

namespace {

constexpr int width = 480;
constexpr int height = 640;

struct Rgb {
    unsigned char r, g, b;
};

void put(std::vector<unsigned char>& img, int x, int y, Rgb c)
{
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return;
    }
    unsigned char* p = &img[(std::size_t(y) * width + x) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
}

void fill(std::vector<unsigned char>& img, int x0, int y0, int x1, int y1, Rgb c)
{
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            put(img, x, y, c);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
        return 2;
    }
    std::vector<unsigned char> img(std::size_t(width) * height * 3, 0);

    // Background: a dark grey grid every 40 pixels.
    fill(img, 0, 0, width, height, {24, 24, 24});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (x % 40 == 0 || y % 40 == 0) {
                put(img, x, y, {90, 90, 90});
            }
        }
    }

    // Colour bars: white, yellow, cyan, green, magenta, red, blue, black.
    const Rgb bars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                        {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    for (int i = 0; i < 8; ++i) {
        fill(img, 40 + i * 50, 80, 40 + (i + 1) * 50, 240, bars[i]);
    }

    // Grey, red, green and blue ramps: banding shows the panel's 5-6-5 bits.
    for (int x = 40; x < 440; ++x) {
        const auto v = static_cast<unsigned char>((x - 40) * 255 / 399);
        fill(img, x, 260, x + 1, 290, {v, v, v});
        fill(img, x, 290, x + 1, 310, {v, 0, 0});
        fill(img, x, 310, x + 1, 330, {0, v, 0});
        fill(img, x, 330, x + 1, 350, {0, 0, v});
    }

    // A circle: it must stay round on the panel, since the card has the panel's proportions.
    for (int y = 370; y < 590; ++y) {
        for (int x = 130; x < 350; ++x) {
            const double d = std::hypot(x - 240.0, y - 480.0);
            if (d < 100 && d > 88) {
                put(img, x, y, {255, 255, 255});
            } else if (d <= 88) {
                put(img, x, y,
                    {static_cast<unsigned char>(x - 130), static_cast<unsigned char>(y - 370),
                     160});
            }
        }
    }

    // Corner marks: red top left, green top right, blue bottom left, white bottom right,
    // so a flipped or rotated frame is seen at once.
    fill(img, 0, 0, 40, 40, {255, 0, 0});
    fill(img, width - 40, 0, width, 40, {0, 255, 0});
    fill(img, 0, height - 40, 40, height, {0, 0, 255});
    fill(img, width - 40, height - 40, width, height, {255, 255, 255});

    // A 2-pixel white border.
    fill(img, 0, 0, width, 2, {255, 255, 255});
    fill(img, 0, height - 2, width, height, {255, 255, 255});
    fill(img, 0, 0, 2, height, {255, 255, 255});
    fill(img, width - 2, 0, width, height, {255, 255, 255});

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    if (png_image_write_to_file(&image, argv[1], 0, img.data(), 0, nullptr) == 0) {
        std::fprintf(stderr, "%s: %s\n", argv[1], image.message);
        return 1;
    }
    return 0;
}
