#pragma once
// The pictures and lists kept on disk for when the Immich server is away: in
// $CACHE_DIRECTORY (a systemd unit's CacheDirectory), else $XDG_CACHE_HOME/panelshow, else
// ~/.cache/panelshow. A picture is kept under its asset's id and checksum (a picture changed
// on the server is a new file), written under a temporary name and renamed, so a reader never
// sees half of one. Past the size limit the pictures shown longest ago go first.

#include <functional>
#include <string>
#include <string_view>

struct PhotoCache {
    std::string folder;  // empty: no cache (none could be made)
    long long limit = 0;
    long long used = 0;  // bytes of the pictures kept
    bool for_this_run = false;  // a temporary folder, removed at the end
    PhotoCache() = default;
    PhotoCache(const PhotoCache&) = delete;
    PhotoCache& operator=(const PhotoCache&) = delete;
    ~PhotoCache();
};

// Finds or makes the folder. Where none can be made (no home, a read-only one), a temporary
// folder serves this run, said once; false when even that cannot be had.
bool open_photo_cache(PhotoCache& cache, long long limit);

// Where the picture of this asset is kept (whether it is there or not); empty without a cache.
std::string cached_picture_path(const PhotoCache& cache, const std::string& id,
                                const std::string& checksum);
bool is_cached(const PhotoCache& cache, const std::string& id, const std::string& checksum);

// Keeps `bytes` as the asset's picture, then trims the cache to its limit.
bool keep_picture(PhotoCache& cache, const std::string& id, const std::string& checksum,
                  std::string_view bytes);

// The picture was shown now: it goes last when the cache is trimmed.
void picture_shown(const std::string& path);

// A list kept by name (a source), written a part at a time as `next` gives them (until it
// gives false), and read back a line at a time while `each` gives true; nothing when none.
void keep_list(const PhotoCache& cache, const std::string& name,
               const std::function<bool(std::string& part)>& next);
void read_kept_list(const PhotoCache& cache, const std::string& name,
                    const std::function<bool(std::string_view line)>& each);
