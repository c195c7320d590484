/*
 * Settles a picture's date from its metadata, else from the file's modification time where
 * allowed; date_taken turns that into epoch seconds.
 */
#include "loaders/picture_date.h"

#include <sys/stat.h>

#include "frame/caption_module.h"

std::optional<std::tm> picture_date(const PictureMetadata& metadata, const char* path,
                                    DateFallback fallback)
{
    if (metadata.taken) {
        return metadata.taken;
    }
    struct stat status;
    std::tm local{};
    // Order matters: a null path is ruled out before stat sees it, and stat fills `status` before
    // localtime_r reads it.
    if (fallback != DateFallback::file_time || path == nullptr || stat(path, &status) != 0 ||
        localtime_r(&status.st_mtime, &local) == nullptr) {
        return std::nullopt;
    }
    return local;
}

std::optional<std::tm> picture_date(const char* path, DateFallback fallback)
{
    // The metadata reader lives in the caption module, loaded on first use.
    const CaptionFunctions* functions = caption_functions();
    // Without the module the metadata is empty, leaving only the file time.
    return picture_date(functions != nullptr ? functions->read_metadata_file(path)
                                             : PictureMetadata{},
                        path, fallback);
}

std::int64_t date_taken(const std::string& path, DateFallback fallback)
{
    std::optional<std::tm> when = picture_date(path.c_str(), fallback);
    if (!when) {
        return 0;
    }
    // Negative makes mktime work out summer time itself; parse_date leaves 0, which would put
    // summer dates an hour off.
    when->tm_isdst = -1;
    const std::time_t seconds = std::mktime(&*when);
    return seconds == static_cast<std::time_t>(-1) ? 0 : seconds;
}
