#include "frame/caption.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <unordered_map>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BITMAP_H
#include <raqm.h>

#include "frame/caption_module.h"
#include "utf8.h"

namespace {

constexpr int max_caption_lines = 3;
constexpr char ellipsis[] = "\u2026";
// Light left behind the text, in linear light: white text on a white picture then keeps a
// contrast of (1 + 0.05) / (0.16 + 0.05) = 5 to 1, above the 4.5 to 1 legible text needs.
constexpr float band_light = 0.16f;
constexpr float shadow_strength = 0.6f;

// ---- sRGB and linear light ----

constexpr int linear_steps = 4096;

struct LightTables {
    std::array<float, 256> to_linear;
    std::array<unsigned char, linear_steps> to_srgb;
};

const LightTables& light_tables()
{
    static const LightTables tables = [] {
        LightTables t;
        for (int i = 0; i < 256; ++i) {
            const double s = i / 255.0;
            t.to_linear[i] =
                float(s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4));
        }
        for (int i = 0; i < linear_steps; ++i) {
            const double l = double(i) / (linear_steps - 1);
            const double s = l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
            t.to_srgb[i] = static_cast<unsigned char>(std::lround(std::clamp(s, 0.0, 1.0) * 255));
        }
        return t;
    }();
    return tables;
}

// ---- fonts ----

struct FaceDone {
    void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using FacePointer = std::unique_ptr<FT_FaceRec_, FaceDone>;

struct ConvertedBitmap {
    explicit ConvertedBitmap(FT_Library owner) : library(owner) { FT_Bitmap_Init(&bitmap); }
    ConvertedBitmap(const ConvertedBitmap&) = delete;
    ConvertedBitmap& operator=(const ConvertedBitmap&) = delete;
    ~ConvertedBitmap() { FT_Bitmap_Done(library, &bitmap); }
    FT_Library library;
    FT_Bitmap bitmap;
};

// A glyph drawn by FreeType: 8-bit coverage, placed from the pen and the baseline.
struct GlyphBitmap {
    int left = 0, top = 0, width = 0, rows = 0;
    std::vector<unsigned char> coverage;
};

// The chosen font and, for characters it lacks, the fonts fontconfig ranks after it.
struct Fonts {
    std::string pattern_text;
    int size = 0;
    FT_Library library = nullptr;
    FcConfig* config = nullptr;
    FcFontSet* ranked = nullptr;
    FT_Face primary = nullptr;
    std::map<std::string, FacePointer> faces;  // by file and index
    std::unordered_map<char32_t, FT_Face> fallback;
    std::map<std::pair<FT_Face, unsigned>, GlyphBitmap> rendered;
    long ellipsis_width = -1;

    Fonts() = default;
    Fonts(const Fonts&) = delete;
    Fonts& operator=(const Fonts&) = delete;
    ~Fonts()
    {
        faces.clear();
        if (ranked != nullptr) {
            FcFontSetDestroy(ranked);
        }
        if (config != nullptr) {
            FcConfigDestroy(config);
        }
        if (library != nullptr) {
            FT_Done_FreeType(library);
        }
    }

    FT_Face open_face(FcPattern* font)
    {
        FcChar8* file = nullptr;
        int index = 0;
        if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) {
            return nullptr;
        }
        FcPatternGetInteger(font, FC_INDEX, 0, &index);
        const std::string key = std::string(reinterpret_cast<const char*>(file)) + "\n" +
                                std::to_string(index);
        const auto known = faces.find(key);
        if (known != faces.end()) {
            return known->second.get();
        }
        FT_Face face = nullptr;
        if (FT_New_Face(library, reinterpret_cast<const char*>(file), index, &face) != 0) {
            faces[key] = nullptr;
            return nullptr;
        }
        FacePointer owned(face);
        if (FT_Set_Pixel_Sizes(face, 0, size) != 0) {
            face = nullptr;  // a bitmap font without this size
        }
        faces[key] = face != nullptr ? std::move(owned) : nullptr;
        return face;
    }

    bool load(const std::string& pattern_wanted, int pixels)
    {
        pattern_text = pattern_wanted;
        size = pixels;
        if (FT_Init_FreeType(&library) != 0) {
            return false;
        }
        config = FcInitLoadConfigAndFonts();
        if (config == nullptr) {
            return false;
        }
        FcPattern* pattern =
            FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text.c_str()));
        if (pattern == nullptr) {
            return false;
        }
        FcConfigSubstitute(config, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultMatch;
        FcPattern* match = FcFontMatch(config, pattern, &result);
        ranked = FcFontSort(config, pattern, FcTrue, nullptr, &result);
        FcPatternDestroy(pattern);
        if (match != nullptr) {
            primary = open_face(match);
            FcPatternDestroy(match);
        }
        for (int i = 0; primary == nullptr && ranked != nullptr && i < ranked->nfont; ++i) {
            primary = open_face(ranked->fonts[i]);
        }
        return primary != nullptr;
    }

    // The glyph drawn, kept: a slideshow writes the same characters again and again.
    const GlyphBitmap& glyph(FT_Face face, unsigned index)
    {
        const auto key = std::make_pair(face, index);
        const auto known = rendered.find(key);
        if (known != rendered.end()) {
            return known->second;
        }
        GlyphBitmap& drawn = rendered[key];
        if (FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0) {
            return drawn;
        }
        const FT_GlyphSlot slot = face->glyph;
        // A font's own bitmaps (the sharp CJK faces have them at small sizes) come one bit a
        // pixel: turned into coverage of 0 to 255 like the rest.
        const FT_Bitmap* bitmap = &slot->bitmap;
        ConvertedBitmap converted(library);
        int levels = 256;
        if (bitmap->pixel_mode != FT_PIXEL_MODE_GRAY) {
            if (FT_Bitmap_Convert(library, bitmap, &converted.bitmap, 1) != 0) {
                return drawn;
            }
            bitmap = &converted.bitmap;
            levels = bitmap->num_grays;
        }
        if (bitmap->buffer == nullptr || levels < 2) {
            return drawn;
        }
        drawn.left = slot->bitmap_left;
        drawn.top = slot->bitmap_top;
        drawn.width = int(bitmap->width);
        drawn.rows = int(bitmap->rows);
        drawn.coverage.resize(std::size_t(drawn.width) * drawn.rows);
        for (int r = 0; r < drawn.rows; ++r) {
            const unsigned char* row = bitmap->buffer + std::ptrdiff_t(r) * bitmap->pitch;
            std::transform(row, row + drawn.width,
                           drawn.coverage.begin() + std::ptrdiff_t(r) * drawn.width,
                           [levels](unsigned char v) {
                               return static_cast<unsigned char>(v * 255 / (levels - 1));
                           });
        }
        return drawn;
    }

    // The face to draw `code` with: the chosen one when it has it, else the first ranked font
    // that has it, else the chosen one (which shows its box).
    FT_Face face_for(char32_t code)
    {
        if (code < 0x20 || FT_Get_Char_Index(primary, code) != 0) {
            return primary;
        }
        const auto known = fallback.find(code);
        if (known != fallback.end()) {
            return known->second;
        }
        FT_Face found = primary;
        for (int i = 0; ranked != nullptr && i < ranked->nfont; ++i) {
            FcCharSet* characters = nullptr;
            if (FcPatternGetCharSet(ranked->fonts[i], FC_CHARSET, 0, &characters) !=
                    FcResultMatch ||
                !FcCharSetHasChar(characters, code)) {
                continue;
            }
            FT_Face face = open_face(ranked->fonts[i]);
            if (face != nullptr && FT_Get_Char_Index(face, code) != 0) {
                found = face;
                break;
            }
        }
        fallback[code] = found;
        return found;
    }
};

// A dashboard draws text in a few fonts and sizes again and again; more than this many and
// they are all set up afresh.
constexpr std::size_t most_fonts_kept = 16;

// Loaded on the first caption and kept: a slideshow sets them up once.
Fonts* fonts_for(const std::string& pattern, int size)
{
    static std::map<std::pair<std::string, int>, std::unique_ptr<Fonts>> kept;
    static bool said = false;
    const auto key = std::make_pair(pattern, size);
    if (const auto known = kept.find(key); known != kept.end()) {
        return known->second->primary != nullptr ? known->second.get() : nullptr;
    }
    if (kept.size() >= most_fonts_kept) {
        kept.clear();
    }
    std::unique_ptr<Fonts>& fonts = kept[key];
    fonts = std::make_unique<Fonts>();
    if (!fonts->load(pattern, size)) {
        if (!said) {
            std::fprintf(stderr, "panelshow: no font found for '%s'; the caption is left out\n",
                         pattern.c_str());
            said = true;
        }
        fonts->primary = nullptr;
        return nullptr;
    }
    return fonts.get();
}

Fonts* fonts_for(const CaptionSettings& settings)
{
    return fonts_for(settings.font, settings.size);
}

// ---- layout ----

// The code point at `at`, and the byte after it; a byte of no valid UTF-8 (which a cleaned
// caption does not hold) is U+FFFD.
char32_t next_code(const std::string& text, std::size_t& at)
{
    char32_t code = 0;
    const std::size_t length = utf8_sequence(std::string_view(text).substr(at), code);
    at += std::max<std::size_t>(length, 1);
    return length == 0 ? U'\uFFFD' : code;
}

struct RaqmDone {
    void operator()(raqm_t* layout) const { raqm_destroy(layout); }
};

// The line shaped and ordered for display, left to right as seen.
std::vector<raqm_glyph_t> shape(Fonts& fonts, const std::string& text)
{
    if (text.empty()) {
        return {};
    }
    std::unique_ptr<raqm_t, RaqmDone> layout(raqm_create());
    if (!layout || !raqm_set_text_utf8(layout.get(), text.data(), text.size()) ||
        !raqm_set_freetype_face(layout.get(), fonts.primary)) {
        return {};
    }
    // Runs of characters the chosen font lacks go to the fonts that have them.
    std::size_t run_start = 0;
    FT_Face run_face = fonts.primary;
    const auto end_run = [&](std::size_t end) {
        if (run_face != fonts.primary && end > run_start) {
            raqm_set_freetype_face_range(layout.get(), run_face, run_start, end - run_start);
        }
    };
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        FT_Face face = fonts.face_for(next_code(text, at));
        if (face != run_face) {
            end_run(start);
            run_start = start;
            run_face = face;
        }
    }
    end_run(text.size());
    if (!raqm_set_par_direction(layout.get(), RAQM_DIRECTION_DEFAULT) ||
        !raqm_layout(layout.get())) {
        return {};
    }
    std::size_t count = 0;
    const raqm_glyph_t* glyphs = raqm_get_glyphs(layout.get(), &count);
    return glyphs != nullptr ? std::vector<raqm_glyph_t>(glyphs, glyphs + count)
                             : std::vector<raqm_glyph_t>{};
}

int advance_of(const std::vector<raqm_glyph_t>& glyphs)
{
    int sum = 0;
    for (const raqm_glyph_t& glyph : glyphs) {
        sum += glyph.x_advance;
    }
    return sum;
}

std::string trimmed_right(std::string text)
{
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// One paragraph's widths: width(a, b) of the text's bytes [a, b), in 1/64 pixel, from one
// layout of the whole; breaks only where a cluster starts.
struct Measured {
    const std::string& text;
    std::vector<long> before;        // advance of all clusters starting before each byte
    std::vector<bool> cluster_start;

    Measured(Fonts& fonts, const std::string& paragraph)
        : text(paragraph), before(paragraph.size() + 1, 0), cluster_start(paragraph.size() + 1)
    {
        std::vector<long> at(paragraph.size() + 1, 0);
        for (const raqm_glyph_t& glyph : shape(fonts, paragraph)) {
            if (glyph.cluster < paragraph.size()) {
                at[glyph.cluster] += glyph.x_advance;
                cluster_start[glyph.cluster] = true;
            }
        }
        cluster_start[paragraph.size()] = true;
        for (std::size_t i = 0; i < paragraph.size(); ++i) {
            before[i + 1] = before[i] + at[i];
        }
    }
    long width(std::size_t a, std::size_t b) const { return before[b] - before[a]; }

    // The last cluster start in (a, n] whose text from `a` fits in `room`; a when none.
    std::size_t fitting_end(std::size_t a, long room) const
    {
        std::size_t end = a;
        for (std::size_t i = a + 1; i <= text.size() && width(a, i) <= room; ++i) {
            if (cluster_start[i]) {
                end = i;
            }
        }
        return end;
    }
};

std::vector<std::string> wrap_with(Fonts& fonts, std::span<const std::string> paragraphs,
                                   int width)
{
    const long room = long(width) * 64;
    if (fonts.ellipsis_width < 0) {
        fonts.ellipsis_width = advance_of(shape(fonts, ellipsis));
    }
    const long ellipsis_width = fonts.ellipsis_width;
    std::vector<std::string> lines;
    for (std::size_t p = 0; p < paragraphs.size(); ++p) {
        const std::string& text = paragraphs[p];
        const Measured measured(fonts, text);
        std::size_t start = 0;
        while (start < text.size()) {
            const bool more_after = p + 1 < paragraphs.size();
            const bool fits = measured.width(start, text.size()) <= room;
            if (lines.size() + 1 == max_caption_lines && (!fits || more_after)) {
                // The last line there is room for, and more than it holds.
                const std::size_t end = measured.fitting_end(start, room - ellipsis_width);
                lines.push_back(trimmed_right(text.substr(start, end - start)) + ellipsis);
                return lines;
            }
            if (fits) {
                lines.push_back(text.substr(start));
                break;
            }
            std::size_t end = start;
            for (std::size_t i = start + 1; i < text.size(); ++i) {
                if (text[i] == ' ' && measured.width(start, i) <= room) {
                    end = i;
                }
            }
            if (end == start) {  // one word wider than the line: cut it where it must be
                end = measured.fitting_end(start, room);
                while (end == start || (end < text.size() && !measured.cluster_start[end])) {
                    ++end;
                }
            }
            const std::string line = trimmed_right(text.substr(start, end - start));
            if (!line.empty()) {
                lines.push_back(line);
            }
            start = end;
            while (start < text.size() && text[start] == ' ') {
                ++start;
            }
        }
    }
    return lines;
}

// ---- drawing ----

// The viewer's picture, `width` x `height`, and where each of its pixels is on the panel: in
// `area`, the part of the panel it is drawn on.
struct ViewerCanvas {
    PanelArea area;
    int width = panel_width;
    int height = panel_height;
    int quarter_turns = 0;

    ViewerCanvas(int turns, PanelArea on)
        : area(on), width(on.width), height(on.height), quarter_turns(((turns % 4) + 4) % 4)
    {
        if (quarter_turns % 2 == 1) {
            std::swap(width, height);
        }
    }
    // The byte offset in the scaled frame of the viewer's pixel (x, y): the picture was turned
    // clockwise quarter_turns times, and so is the caption.
    std::size_t offset(int x, int y) const
    {
        int column = x, row = y;
        switch (quarter_turns) {
        case 1: column = height - 1 - y, row = x; break;
        case 2: column = width - 1 - x, row = height - 1 - y; break;
        case 3: column = y, row = width - 1 - x; break;
        default: break;
        }
        return (std::size_t(area.y + row) * panel_width + std::size_t(area.x + column)) * 3;
    }
};

// A box blur of radius 1 over a mask, across then down.
std::vector<float> softened(const std::vector<float>& mask, int width, int height)
{
    std::vector<float> across(mask.size()), down(mask.size());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            float sum = 0;
            for (int d = -1; d <= 1; ++d) {
                const int xx = std::clamp(x + d, 0, width - 1);
                sum += mask[std::size_t(y) * width + xx];
            }
            across[std::size_t(y) * width + x] = sum / 3;
        }
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            float sum = 0;
            for (int d = -1; d <= 1; ++d) {
                const int yy = std::clamp(y + d, 0, height - 1);
                sum += across[std::size_t(yy) * width + x];
            }
            down[std::size_t(y) * width + x] = sum / 3;
        }
    }
    return down;
}

// Draws the line into `mask`, which holds canvas rows [mask_top, mask_top + height): centred
// on column `x`, or from it.
void draw_glyphs(Fonts& fonts, const std::string& line, int x, int baseline,
                 std::vector<float>& mask, int width, int mask_top, int height,
                 bool centred = true)
{
    const std::vector<raqm_glyph_t> glyphs = shape(fonts, line);
    long pen = long(x) * 64 - (centred ? advance_of(glyphs) / 2 : 0);
    for (const raqm_glyph_t& glyph : glyphs) {
        const long x = pen + glyph.x_offset;
        pen += glyph.x_advance;
        const GlyphBitmap& drawn = fonts.glyph(glyph.ftface, glyph.index);
        const int left = int((x + 32) >> 6) + drawn.left;
        const int top = baseline - int((glyph.y_offset + 32) >> 6) - drawn.top - mask_top;
        for (int r = 0; r < drawn.rows; ++r) {
            const int y = top + r;
            if (y < 0 || y >= height) {
                continue;
            }
            const unsigned char* row = drawn.coverage.data() + std::ptrdiff_t(r) * drawn.width;
            for (int c = 0; c < drawn.width; ++c) {
                const int xx = left + c;
                if (xx < 0 || xx >= width) {
                    continue;
                }
                float& cover = mask[std::size_t(y) * width + xx];
                cover = std::min(1.0f, cover + row[c] / 255.0f);
            }
        }
    }
}

int side_margin(int size) { return std::max(6, size / 2); }

}  // namespace

std::vector<PlacedGlyph> lay_out_caption_line(const std::string& text,
                                              const CaptionSettings& settings)
{
    Fonts* fonts = fonts_for(settings);
    std::vector<PlacedGlyph> placed;
    if (fonts == nullptr) {
        return placed;
    }
    int pen = 0;
    for (const raqm_glyph_t& glyph : shape(*fonts, text)) {
        placed.push_back({glyph.index, pen + glyph.x_offset, glyph.x_advance, glyph.cluster,
                          glyph.ftface->family_name != nullptr ? glyph.ftface->family_name : ""});
        pen += glyph.x_advance;
    }
    return placed;
}

std::vector<std::string> wrap_caption(std::span<const std::string> lines,
                                      const CaptionSettings& settings, int width)
{
    Fonts* fonts = fonts_for(settings);
    return fonts != nullptr ? wrap_with(*fonts, lines, width) : std::vector<std::string>{};
}

void draw_caption(ScaledFrame& scaled, std::span<const std::string> paragraphs,
                  const CaptionSettings& settings, int quarter_turns)
{
    draw_caption_within(scaled, paragraphs, settings, quarter_turns, whole_panel);
}

void draw_caption_within(ScaledFrame& scaled, std::span<const std::string> paragraphs,
                         const CaptionSettings& settings, int quarter_turns, PanelArea area)
{
    if (paragraphs.empty() || scaled.size() < scaled_frame_size || area.x < 0 || area.y < 0 ||
        area.width <= 0 || area.height <= 0 || area.x + area.width > panel_width ||
        area.y + area.height > panel_height) {
        return;
    }
    Fonts* fonts = fonts_for(settings);
    if (fonts == nullptr) {
        return;
    }
    const ViewerCanvas canvas(quarter_turns, area);
    const int margin = side_margin(settings.size);
    const std::vector<std::string> lines =
        wrap_with(*fonts, paragraphs, canvas.width - 2 * margin);
    if (lines.empty()) {
        return;
    }

    const FT_Size_Metrics& metrics = fonts->primary->size->metrics;
    const int ascent = int((metrics.ascender + 63) >> 6);
    const int line_height = std::max(1, ascent + int((-metrics.descender + 63) >> 6));
    const int padding = std::max(3, settings.size / 3);
    const int text_height = int(lines.size()) * line_height;
    const int band = std::min(canvas.height, text_height + 2 * padding);
    const int fade = std::min(canvas.height - band, line_height + padding);
    // Rows [solid_top, solid_top + band) are fully dark; the fade runs away from them.
    const int solid_top = settings.top ? 0 : canvas.height - band;
    const int text_top = solid_top + padding;

    // Only the rows of the band and its fade are worked on.
    const int first_row = std::max(0, settings.top ? 0 : solid_top - fade);
    const int last_row = std::min(canvas.height, settings.top ? band + fade : canvas.height);
    const int rows = last_row - first_row;
    std::vector<float> text(std::size_t(canvas.width) * rows, 0.0f);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        draw_glyphs(*fonts, lines[i], canvas.width / 2, text_top + int(i) * line_height + ascent,
                    text, canvas.width, first_row, rows);
    }
    const std::vector<float> shadow =
        softened(softened(text, canvas.width, rows), canvas.width, rows);

    const LightTables& light = light_tables();
    for (int y = first_row; y < last_row; ++y) {
        // How far into the fade the row is: 0 at the band, 1 where the picture is untouched.
        const int outside = settings.top ? y - (band - 1) : solid_top - y;
        const float t = outside <= 0 ? 0.0f : float(outside) / float(fade + 1);
        const float ease = t * t * (3 - 2 * t);
        const float row_light = band_light + (1 - band_light) * ease;
        for (int x = 0; x < canvas.width; ++x) {
            const std::size_t at = std::size_t(y - first_row) * canvas.width + x;
            // The shadow falls one pixel down and to the right.
            const float shade = x > 0 && y > first_row ? shadow[at - canvas.width - 1] : 0.0f;
            const float keep = row_light * (1 - shadow_strength * shade);
            const float cover = text[at];
            unsigned char* pixel = scaled.data() + canvas.offset(x, y);
            for (int c = 0; c < 3; ++c) {
                const float value = light.to_linear[pixel[c]] * keep * (1 - cover) + cover;
                pixel[c] = light.to_srgb[std::size_t(
                    std::clamp(value, 0.0f, 1.0f) * (linear_steps - 1) + 0.5f)];
            }
        }
    }
}

TextMask draw_text_mask(const std::string& text, const std::string& font, int size)
{
    TextMask mask;
    Fonts* fonts = fonts_for(font, size);
    if (fonts == nullptr) {
        return mask;
    }
    const FT_Size_Metrics& metrics = fonts->primary->size->metrics;
    const int ascent = int((metrics.ascender + 63) >> 6);
    const int descent = int((-metrics.descender + 63) >> 6);
    const std::vector<raqm_glyph_t> glyphs = shape(*fonts, text);
    mask.advance = int((advance_of(glyphs) + 63) >> 6);
    // Room for what reaches out of the line's box: italics and accents.
    const int overhang = size / 4 + 1;
    mask.left = overhang;
    mask.top = overhang;
    mask.width = mask.advance + 2 * overhang;
    mask.height = ascent + descent + 2 * overhang;
    std::vector<float> cover(std::size_t(mask.width) * mask.height, 0.0f);
    draw_glyphs(*fonts, text, mask.left, mask.top + ascent, cover, mask.width, 0, mask.height,
                false);
    mask.coverage.resize(cover.size());
    for (std::size_t i = 0; i < cover.size(); ++i) {
        mask.coverage[i] = static_cast<unsigned char>(std::lround(cover[i] * 255));
    }
    return mask;
}

// The module's entry: what a run that writes a caption loads.
extern "C" const CaptionFunctions* panelshow_caption_functions()
{
    static const CaptionFunctions functions = {read_picture_metadata, read_picture_metadata_file,
                                               draw_caption, draw_text_mask, cover_shape,
                                               scale_rgb, draw_caption_within};
    return &functions;
}
