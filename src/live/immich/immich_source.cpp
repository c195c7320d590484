/*
 * Matches what follows the prefix, up to its first slash, against a table of words, and takes what
 * follows that slash as the name.
 */
#include "live/immich/immich_source.h"

#include <cstring>
#include <string_view>

#include "live/immich/immich_api.h"

namespace {

struct SourceName {
    const char* word;
    ImmichKind kind;
    bool named;  // followed by "/NAME"
};

constexpr SourceName source_names[] = {
    {"album", ImmichKind::album, true},         {"album-id", ImmichKind::album_id, true},
    {"favourites", ImmichKind::favourites, false}, {"favorites", ImmichKind::favourites, false},
    {"person", ImmichKind::person, true},       {"tag", ImmichKind::tag, true},
    {"memories", ImmichKind::memories, false},  {"all", ImmichKind::all, false},
};

}  // namespace

bool is_immich_source(const char* text)
{
    return std::strncmp(text, immich_source_prefix, std::strlen(immich_source_prefix)) == 0;
}

bool parse_immich_source(const char* text, ImmichSource& source, std::string& why)
{
    // Set before the checks, so each return of false leaves it filled; it is filled on success
    // too, so only the result tells.
    why = "immich:album/NAME, immich:album-id/UUID, immich:favourites, immich:person/NAME, "
          "immich:tag/NAME, immich:memories or immich:all";
    if (!is_immich_source(text)) {
        return false;
    }
    const std::string_view rest(text + std::strlen(immich_source_prefix));
    const std::size_t slash = rest.find('/');
    const std::string_view word = rest.substr(0, slash);
    for (const SourceName& name : source_names) {
        // Without a slash the whole rest is the word. The slash must be there exactly when the row
        // takes a name: "immich:album" and "immich:all/x" match no row.
        if (word != name.word || name.named != (slash != std::string_view::npos)) {
            continue;
        }
        source.kind = name.kind;
        source.text = text;
        // Only the first slash splits: "immich:album/Trips/2024" gives the name "Trips/2024".
        source.name = name.named ? std::string(rest.substr(slash + 1)) : std::string();
        if (name.named && source.name.empty()) {
            return false;
        }
        if (name.kind == ImmichKind::album_id && !plain_id(source.name)) {
            return false;
        }
        return true;
    }
    return false;
}
