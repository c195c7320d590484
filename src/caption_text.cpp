#include "caption_text.h"

#include <clocale>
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
#include "loaders/picture_metadata.h"
#include "loaders/standard_input.h"

namespace {

struct FieldName {
    const char* name;
    CaptionField field;
};

const FieldName field_names[] = {
    {"date", CaptionField::date},         {"title", CaptionField::title},
    {"description", CaptionField::description}, {"place", CaptionField::place},
    {"camera", CaptionField::camera},     {"exposure", CaptionField::exposure},
    {"name", CaptionField::name},         {"folder", CaptionField::folder},
    {"index", CaptionField::index},       {"count", CaptionField::count},
};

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
        folder.resize(slash == 0 ? 1 : slash);
    }
    // "photo.jpg" and "./photo.jpg" are in the working folder, which has a name of its own.
    if (folder.empty() || folder == "." || folder.ends_with("/.") || folder.ends_with("..")) {
        char* real = realpath(folder.empty() ? "." : folder.c_str(), nullptr);
        if (real == nullptr) {
            return {};
        }
        folder = real;
        std::free(real);
    }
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
    char text[512];
    const std::size_t length = strftime_l(text, sizeof text, format.c_str(), &when, users);
    return std::string(text, length);
}

struct Filling {
    const CaptionSettings& settings;
    const LoadRequest& request;
    CaptionPlace place;
    std::optional<PictureMetadata> metadata;
    bool from_file = false;

    const PictureMetadata& read()
    {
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
        from_file = request.path != nullptr && !(request.in_memory &&
                                                 std::strcmp(request.path, standard_input_name) == 0);
        switch (field) {
        case CaptionField::date:
            if (read().taken) {
                return date_text(*read().taken, settings.date_format);
            }
            return modified_date();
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
            return from_file ? last_name(request.path) : std::string();
        case CaptionField::folder:
            return from_file ? folder_name(request.path) : std::string();
        case CaptionField::index:
            return place.count > 0 ? std::to_string(place.index) : std::string();
        case CaptionField::count:
            return place.count > 0 ? std::to_string(place.count) : std::string();
        }
        return {};
    }

    std::string modified_date()
    {
        struct stat status;
        if (!from_file || stat(request.path, &status) != 0) {
            return {};
        }
        std::tm local{};
        if (localtime_r(&status.st_mtime, &local) == nullptr) {
            return {};
        }
        return date_text(local, settings.date_format);
    }
};

}  // namespace

bool parse_caption_template(const char* text, std::vector<CaptionLineTemplate>& lines,
                            std::string& error)
{
    lines.assign(1, {});
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\\' && p[1] == 'n') {
            lines.emplace_back();
            ++p;
        } else if (*p == '\n') {
            lines.emplace_back();
        } else if ((*p == '{' && p[1] == '{') || (*p == '}' && p[1] == '}')) {
            add_text(lines.back(), std::string_view(p, 1));
            ++p;
        } else if (*p == '{') {
            const char* end = std::strchr(p, '}');
            const char* next_open = std::strchr(p + 1, '{');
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
                error = "unknown caption field '{" + std::string(name) +
                        "}' (fields: {date} {title} {description} {place} {camera} {exposure} "
                        "{name} {folder} {index} {count})";
                return false;
            }
            lines.back().push_back({true, found->field, {}});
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
        if ((!has_field || any_filled) && !text.empty()) {
            lines.push_back(std::move(text));
        }
    }
    return lines;
}
