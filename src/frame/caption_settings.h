#pragma once
// What --caption and its options ask for: the template, read once from the command line, and
// how the text looks.

#include <string>
#include <vector>

enum class CaptionField {
    date, title, description, place, camera, exposure, name, folder, index, count,
    album, people, years_ago,
};

// Literal text, or a field to fill in.
struct CaptionPart {
    bool is_field = false;
    CaptionField field = CaptionField::date;
    std::string text;

    friend bool operator==(const CaptionPart&, const CaptionPart&) = default;
};

// What {date} shows for a picture whose metadata holds no date.
enum class DateFallback {
    none,       // nothing: the field is empty
    file_time,  // the file's modification time
};

using CaptionLineTemplate = std::vector<CaptionPart>;

inline constexpr int default_caption_size = 16;

struct CaptionSettings {
    std::vector<CaptionLineTemplate> lines;  // empty: no caption
    std::string date_format = "%e %B %Y";    // strftime, in the locale's LC_TIME
    DateFallback date_fallback = DateFallback::none;
    int size = default_caption_size;         // text height in panel pixels
    bool top = false;                        // at the top of the frame instead of the bottom
    std::string font = "sans-serif";         // a fontconfig pattern

    bool wanted() const { return !lines.empty(); }
    friend bool operator==(const CaptionSettings&, const CaptionSettings&) = default;
};
