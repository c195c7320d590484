#pragma once
// What an Immich source given to --slideshow names: "immich:album/NAME", "immich:album-id/UUID",
// "immich:favourites", "immich:person/NAME", "immich:tag/NAME", "immich:memories",
// "immich:all".

#include <string>
#include <vector>

inline constexpr const char* immich_source_prefix = "immich:";

enum class ImmichKind { album, album_id, favourites, person, tag, memories, all };

struct ImmichSource {
    ImmichKind kind = ImmichKind::all;
    std::string name;  // the album's, person's or tag's name, or the album's id
    std::string text;  // as given
};

// Whether `text` is meant as an Immich source (it begins with "immich:").
bool is_immich_source(const char* text);

// False when it names no source of these; `why` then says what it should be.
bool parse_immich_source(const char* text, ImmichSource& source, std::string& why);

// What the command line says about Immich.
struct ImmichSettings {
    std::string url;       // --immich
    std::string key_file;  // --immich-key-file; else the environment
    long long cache_size = 1LL << 30;  // --cache-size
    long long refresh_ms = 3600'000;   // --immich-refresh
    std::vector<ImmichSource> sources;
};
