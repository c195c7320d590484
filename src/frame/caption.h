#pragma once
// Writing a caption on the frame: white text on a dark translucent band that fades into the
// picture, with a soft shadow, composed in linear light. Text is laid out by libraqm (shaping
// and bidi), drawn by FreeType, from fonts fontconfig finds; a character the chosen font lacks
// comes from a font that has it. Fonts are loaded on the first caption and kept.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "frame/caption_settings.h"
#include "frame/panel_frame.h"

// Writes `lines` (UTF-8) on `scaled` (sRGB, 240 x 320) for a viewer who sees the picture
// upright: the picture was turned clockwise by `quarter_turns` for a display mounted turned
// the other way. Lines too long are wrapped at word boundaries; at most three lines are
// written, the last cut with "…" when there is more. Nothing happens without a usable font.
void draw_caption(ScaledFrame& scaled, std::span<const std::string> lines,
                  const CaptionSettings& settings, int quarter_turns);

// The same within `area` of the panel, as if it were the whole frame (a half of a frame of two
// pictures): wrapped to its width, at its bottom or top.
void draw_caption_within(ScaledFrame& scaled, std::span<const std::string> lines,
                         const CaptionSettings& settings, int quarter_turns, PanelArea area);

// One glyph of a laid-out line: where it goes (in 1/64 pixel from the line's start, left to
// right as seen), which character it shows (a byte offset into the text) and from which font.
struct PlacedGlyph {
    unsigned index = 0;  // in its font; 0 is the font's empty box
    int x = 0;
    int advance = 0;
    std::uint32_t cluster = 0;
    std::string family;
};

// The glyphs of one line as they would be drawn.
std::vector<PlacedGlyph> lay_out_caption_line(const std::string& text,
                                              const CaptionSettings& settings);

// One line of text as coverage, for drawing elsewhere: `width` x `height` bytes (0 to 255),
// rows from the top. The pen starts at column `left`, the line's box (the font's ascent and
// descent) starts at row `top`; around it is room for what reaches out of it. `advance` is the
// line's width in pixels. Empty (width 0) without a usable font.
struct TextMask {
    int width = 0;
    int height = 0;
    int left = 0;
    int top = 0;
    int advance = 0;
    std::vector<unsigned char> coverage;
};

TextMask draw_text_mask(const std::string& text, const std::string& font, int size);

// The lines as they would be written in `width` pixels: wrapped, at most three, the last cut
// with "…" when there is more.
std::vector<std::string> wrap_caption(std::span<const std::string> lines,
                                      const CaptionSettings& settings, int width);
