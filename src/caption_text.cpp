/*
 * Turns a caption template into finished lines of text for one picture. The parser cuts the
 * template into lines of literal and field parts, looking names up in the field table, and those
 * parts come back later through the settings when the caption is filled. A short-lived Filling
 * then supplies each field's value, reading the picture's metadata on first need and keeping it
 * for the other fields. Separately, the fields a photo library supplies can be flattened to bytes
 * and rebuilt, which works only while writer and reader go through them in the same order.
 */
#include "caption_text.h"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/caption_module.h"
#include "loaders/picture_date.h"
#include "loaders/picture_metadata.h"
#include "loaders/standard_input.h"

namespace {

// The field table; `listed`: filled only for a photo library's pictures.
struct FieldName {
    const char* name;
    CaptionField field;
    bool listed;
};

// Parsing, the list in the unknown-field error and caption_field_names all read this table, in
// this order. A new field needs a row here and a case in Filling::value, or it comes out empty.
const FieldName field_names[] = {
    {"date", CaptionField::date, false},
    {"title", CaptionField::title, false},
    {"description", CaptionField::description, false},
    {"place", CaptionField::place, false},
    {"camera", CaptionField::camera, false},
    {"exposure", CaptionField::exposure, false},
    {"name", CaptionField::name, false},
    {"folder", CaptionField::folder, false},
    {"index", CaptionField::index, false},
    {"count", CaptionField::count, false},
    {"album", CaptionField::album, true},
    {"people", CaptionField::people, true},
    {"years_ago", CaptionField::years_ago, true},
};

}  // namespace

std::vector<std::string> caption_field_names(bool listed)
{
    std::vector<std::string> names;
    for (const FieldName& field : field_names) {
        if (field.listed == listed) {
            // The std::string makes this a joining of text; a char added to a plain const char*
            // would move the pointer instead.
            names.push_back('{' + std::string(field.name) + '}');
        }
    }
    return names;
}

namespace {

// Extends the line's last literal part, or starts one when the line is empty or ends in a field.
// The parser hands over one character at a time, so "At {place}" still gives two parts, "At " and
// the field.
void add_text(CaptionLineTemplate& line, std::string_view text)
{
    if (line.empty() || line.back().is_field) {
        line.push_back({});
    }
    line.back().text += text;
}

// The last part of a path, without the slashes that may end it.
std::string last_name(std::string path)
{
    // The size test keeps a lone "/" from being stripped to nothing. "/a/b//" becomes "/a/b" and
    // gives "b", while "/" gives an empty name.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_name(const char* path)
{
    std::string folder = path;
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos) {
        folder.clear();
    } else {
        // A slash at position 0 is the root itself and has to stay: "/photo.jpg" gives "/", while
        // "/trips/rome/photo.jpg" gives "/trips/rome".
        folder.resize(slash == 0 ? 1 : slash);
    }
    // "photo.jpg" and "./photo.jpg" are in the working folder, which has a name of its own.
    if (folder.empty() || folder == "." || folder.ends_with("/.") || folder.ends_with("..")) {
        // With a null second argument realpath allocates its result, so it is copied and then
        // freed here. A folder that cannot be resolved leaves the field empty.
        char* real = realpath(folder.empty() ? "." : folder.c_str(), nullptr);
        if (real == nullptr) {
            return {};
        }
        folder = real;
        std::free(real);
    }
    // The root has no name to show, so it counts as an empty field.
    return folder == "/" ? std::string() : last_name(folder);
}

std::string date_text(const std::tm& when, const std::string& format)
{
    // The user's names of months and days, without changing the process's locale.
    static const locale_t users = [] {
        const locale_t made = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
        return made != static_cast<locale_t>(nullptr)
                   ? made
                   : newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    if (format.empty() || users == static_cast<locale_t>(nullptr)) {
        return {};
    }
    // strftime says 0 both for a text that does not fit and for an empty one: the space added
    // tells them apart. No conversion writes more than a few dozen bytes, so the room below
    // always suffices, however long the format.
    const std::string spaced = format + " ";
    std::string text(256, '\0');
    while (true) {
        const std::size_t length =
            strftime_l(text.data(), text.size(), spaced.c_str(), &when, users);
        if (length > 0) {
            // Drops the added space again: for "%Y" the call writes "2024 ", length 5, and 4
            // characters are kept.
            text.resize(length - 1);
            return text;
        }
        // Ends the doubling. For "%Y" the spaced format has 3 bytes and the limit is 4288, so
        // sizes from 256 to 4096 lead to another try and a failure at 8192 gives an empty date.
        if (text.size() > 64 * spaced.size() + 4096) {
            return {};
        }
        text.resize(text.size() * 2);
    }
}

struct Filling {
    // Both references must outlive the Filling; caption_lines keeps it within its own call.
    const CaptionSettings& settings;
    const LoadRequest& request;
    CaptionPlace place;
    std::optional<PictureMetadata> metadata;
    bool from_file = false;

    // Fills `metadata` on the first call and returns the same object afterwards, so a caption with
    // several fields reads the picture once, and one without metadata fields not at all. A listed
    // picture's metadata is taken before the file is considered. Without the caption functions the
    // result is empty metadata, and those fields stay empty.
    const PictureMetadata& read()
    {
        if (!metadata && place.listed != nullptr) {
            metadata = place.listed->metadata;
        }
        if (!metadata) {
            const CaptionFunctions* functions = caption_functions();
            metadata = functions == nullptr ? PictureMetadata{}
                       : request.in_memory  ? functions->read_metadata(request.bytes)
                                            : functions->read_metadata_file(request.path);
        }
        return *metadata;
    }

    std::string value(CaptionField field)
    {
        // False when there is no path, or when in-memory bytes carry the standard input's name,
        // which is no file to take a name, folder or date from. In-memory bytes with another path
        // still count as a file.
        from_file = request.path != nullptr && !(request.in_memory &&
                                                 std::strcmp(request.path, standard_input_name) == 0);
        switch (field) {
        case CaptionField::date: {
            // A listed picture's file is the library's copy: its time is no date of the photo.
            const std::optional<std::tm> when =
                picture_date(read(), from_file && place.listed == nullptr ? request.path : nullptr,
                             settings.date_fallback);
            return when ? date_text(*when, settings.date_format) : std::string();
        }
        case CaptionField::title:
            return read().title;
        case CaptionField::description:
            return read().description;
        case CaptionField::place:
            return read().place;
        case CaptionField::camera:
            return read().camera;
        case CaptionField::exposure:
            return read().exposure;
        case CaptionField::name:
            if (place.listed != nullptr) {
                return place.listed->name;
            }
            return from_file ? last_name(request.path) : std::string();
        case CaptionField::folder:
            if (place.listed != nullptr) {
                // The folder of a listed picture is its album, so {folder} and {album} give the
                // same text there.
                return place.listed->album;
            }
            return from_file ? folder_name(request.path) : std::string();
        case CaptionField::index:
            // Outside a slideshow the count is 0, and an empty value lets the line be dropped
            // where "0" would keep it.
            return place.count > 0 ? std::to_string(place.index) : std::string();
        case CaptionField::count:
            return place.count > 0 ? std::to_string(place.count) : std::string();
        case CaptionField::album:
            return place.listed != nullptr ? place.listed->album : std::string();
        case CaptionField::people:
            return place.listed != nullptr ? place.listed->people : std::string();
        case CaptionField::years_ago:
            return place.listed != nullptr ? place.listed->years_ago : std::string();
        }
        return {};
    }

};

}  // namespace

bool parse_caption_template(const char* text, std::vector<CaptionLineTemplate>& lines,
                            std::string& error)
{
    // Starts with one empty line, so lines.back() is valid from the first character on. On failure
    // the lines parsed so far remain in `lines`.
    lines.assign(1, {});
    for (const char* p = text; *p != '\0'; ++p) {
        // Looking at p[1] stays within the text, since *p is not the terminator. This is a
        // backslash followed by the letter n; a real line break is handled next.
        if (*p == '\\' && p[1] == 'n') {
            lines.emplace_back();
            ++p;
        } else if (*p == '\n') {
            // Doubled braces are tested before single ones, so "{{date}}" gives the literal
            // "{date}", and "{{{date}}}" gives the date's value in braces.
            lines.emplace_back();
        } else if ((*p == '{' && p[1] == '{') || (*p == '}' && p[1] == '}')) {
            add_text(lines.back(), std::string_view(p, 1));
            ++p;
        } else if (*p == '{') {
            const char* end = std::strchr(p, '}');
            const char* next_open = std::strchr(p + 1, '{');
            // A second '{' before the next '}' means the first was never closed: "{da{te}" is
            // refused here instead of being looked up as "da{te".
            if (end == nullptr || (next_open != nullptr && next_open < end)) {
                error = "caption template '" + std::string(text) + "' has a '{' without its '}'"
                        " (write '{{' for a brace)";
                return false;
            }
            const std::string_view name(p + 1, end - p - 1);
            const FieldName* found = nullptr;
            for (const FieldName& field : field_names) {
                if (name == field.name) {
                    found = &field;
                }
            }
            if (found == nullptr) {
                error = "unknown caption field '{" + std::string(name) + "}' (fields:";
                for (const FieldName& field : field_names) {
                    error = error + " {" + field.name + '}';
                }
                error += ')';
                return false;
            }
            lines.back().push_back({true, found->field, {}});
            // Stops on the closing brace; the loop's own step then moves past it.
            p = end;
        } else if (*p == '}') {
            error = "caption template '" + std::string(text) + "' has a '}' without its '{'"
                    " (write '}}' for a brace)";
            return false;
        } else {
            add_text(lines.back(), std::string_view(p, 1));
        }
    }
    return true;
}

std::vector<std::string> caption_lines(const CaptionSettings& settings, const LoadRequest& request,
                                       CaptionPlace place)
{
    std::vector<std::string> lines;
    // One Filling serves every line, so they share the metadata it has read.
    Filling filling{settings, request, place, std::nullopt};
    for (const CaptionLineTemplate& line : settings.lines) {
        std::string text;
        bool has_field = false, any_filled = false;
        for (const CaptionPart& part : line) {
            if (!part.is_field) {
                text += part.text;
                continue;
            }
            has_field = true;
            const std::string value = filling.value(part.field);
            any_filled = any_filled || !value.empty();
            text += value;
        }
        // The template's own text is the user's, but a file name is anybody's.
        text = clean_text(text, 3 * max_metadata_characters);
        // Text alone does not keep a line that has fields: "Album: {album}" disappears when the
        // album is empty, while "{title}, {place}" stays if either has a value. A line without
        // fields stays as long as cleaning leaves some text.
        if ((!has_field || any_filled) && !text.empty()) {
            lines.push_back(std::move(text));
        }
    }
    return lines;
}

namespace {

// Writes the length as four bytes in the machine's own order, then the text without a terminator:
// "abc" takes 7 bytes, an empty text 4.
void pack_text(std::string& out, std::string_view text)
{
    const auto length = static_cast<std::uint32_t>(text.size());
    out.append(reinterpret_cast<const char*>(&length), sizeof length);
    out.append(text);
}

// Takes one text off the front of `in`, which moves on to the next. Both size checks come before
// the bytes they cover are read, so a cut-off input gives false.
bool unpack_text(std::string_view& in, std::string& text)
{
    std::uint32_t length = 0;
    if (in.size() < sizeof length) {
        return false;
    }
    // Copied bytewise because the length may lie at any offset, not only an aligned one.
    std::memcpy(&length, in.data(), sizeof length);
    in.remove_prefix(sizeof length);
    if (in.size() < length) {
        return false;
    }
    text.assign(in.substr(0, length));
    in.remove_prefix(length);
    return true;
}

}  // namespace

// The layout is one byte telling whether a date follows, the date's raw std::tm if so, then nine
// texts. With no date and all texts empty that is 1 + 9 * 4 = 37 bytes. The raw std::tm and
// lengths need a reader with the same type layout and byte order.
std::string pack_listed_fields(const ListedFields& fields)
{
    std::string out;
    const PictureMetadata& m = fields.metadata;
    out.push_back(m.taken ? '\1' : '\0');
    if (m.taken) {
        out.append(reinterpret_cast<const char*>(&*m.taken), sizeof(std::tm));
    }
    for (const std::string* text : {&m.title, &m.description, &m.place, &m.camera, &m.exposure,
                                    &fields.name, &fields.album, &fields.people,
                                    &fields.years_ago}) {
        pack_text(out, *text);
    }
    return out;
}

bool unpack_listed_fields(std::string_view bytes, ListedFields& fields)
{
    // Clears whatever the caller had there. After a false return the fields may be partly filled.
    fields = ListedFields{};
    PictureMetadata& m = fields.metadata;
    if (bytes.empty()) {
        return false;
    }
    const bool dated = bytes.front() == '\1';
    bytes.remove_prefix(1);
    if (dated) {
        if (bytes.size() < sizeof(std::tm)) {
            return false;
        }
        std::tm taken{};
        std::memcpy(&taken, bytes.data(), sizeof taken);
        taken.tm_zone = nullptr;  // a pointer of the other process's is nothing here
        m.taken = taken;
        bytes.remove_prefix(sizeof taken);
    }
    // The same order as in pack_listed_fields; the bytes carry no names, so a change to one list
    // must be made in the other.
    for (std::string* text : {&m.title, &m.description, &m.place, &m.camera, &m.exposure,
                              &fields.name, &fields.album, &fields.people, &fields.years_ago}) {
        if (!unpack_text(bytes, *text)) {
            return false;
        }
    }
    // Bytes left over after the last text mean the input was not whole fields, so they are refused
    // too.
    return bytes.empty();
}
