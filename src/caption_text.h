#pragma once
// A caption's text: the --caption template read, and its fields filled in for one picture.

#include <string>
#include <string_view>
#include <vector>

#include "frame/caption_settings.h"
#include "loaders/loader.h"
#include "loaders/picture_metadata.h"

// Reads TEMPLATE: fields in braces ({date} {title} {description} {place} {camera} {exposure}
// {name} {folder} {index} {count} {album} {people} {years_ago}), "\n" a new line, "{{" and "}}" braces. On false `error`
// says what is wrong, naming it.
bool parse_caption_template(const char* text, std::vector<CaptionLineTemplate>& lines,
                            std::string& error);

// The fields' names in braces, "{date}", in the field table's order: those of every picture, or
// those only a photo library's pictures fill (`listed`).
std::vector<std::string> caption_field_names(bool listed);

// The fields of a picture listed by a photo library, which come from the library instead of the
// file (a preview the library made keeps little of the original's metadata).
struct ListedFields {
    PictureMetadata metadata;
    std::string name;       // the original file's
    std::string album;
    std::string people;
    std::string years_ago;  // "3 years ago", for a memory
};

// The fields as bytes and back, to hand them to a decode worker; false for bytes that are not
// whole fields.
std::string pack_listed_fields(const ListedFields& fields);
bool unpack_listed_fields(std::string_view bytes, ListedFields& fields);

// Where a picture stands in a slideshow's pass; 0 outside a slideshow.
struct CaptionPlace {
    long index = 0;  // from 1
    long count = 0;
    const ListedFields* listed = nullptr;
};

// The caption's lines for the picture `request` loads, its fields filled from the picture's
// metadata and file: a line whose fields are all empty is left out. Empty when there is no
// caption or nothing is left to write.
std::vector<std::string> caption_lines(const CaptionSettings& settings, const LoadRequest& request,
                                       CaptionPlace place = {});
