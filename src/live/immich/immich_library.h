#pragma once
// The slideshow's Immich sources: their lists, fetched from the server and refreshed, the
// pictures fetched into the cache as the show comes to them, and what is said when the server
// is away. Everything runs from the live loop through the HTTP client; nothing here waits.
// A picture of the show is named "immich:asset/ID" in the show's list.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "caption_text.h"
#include "live/immich/http_client.h"
#include "live/immich/immich_api.h"
#include "live/immich/immich_source.h"
#include "live/immich/photo_cache.h"

inline constexpr const char* immich_picture_prefix = "immich:asset/";

struct ImmichRefresh;

struct ImmichLibrary {
    using Clock = std::chrono::steady_clock;
    std::string url;  // the server's, without a "/" at the end
    std::vector<ImmichSource> sources;
    long long refresh_ms = 0;
    HttpClient http;
    PhotoCache cache;
    // Each source's last list, in step with `sources`, and every asset by its id.
    std::vector<std::vector<ImmichAsset>> lists;
    std::unordered_map<std::string, const ImmichAsset*> assets;
    std::unique_ptr<ImmichRefresh> refresh;  // under way
    unsigned long refresh_count = 0;
    Clock::time_point refresh_at = Clock::time_point::max();
    int memories_day = -1;  // the local day the memories were listed on
    bool version_asked = false;
    bool away = false;      // the server cannot be reached, or answers errors
    bool told_away = false;
    std::string said_last;  // a line is not said again while it stays the same
    std::map<std::string, bool> fetching;  // ids whose picture is on its way
    // Called with an asset's id when its picture has come (true) or cannot come (false).
    std::function<void(const std::string& id, bool fetched)> fetched;
    bool list_changed = false;  // the show takes the pictures again
    ImmichLibrary();
    ImmichLibrary(const ImmichLibrary&) = delete;
    ImmichLibrary& operator=(const ImmichLibrary&) = delete;
    ~ImmichLibrary();
};

// Reads the key and starts the client; false: said why (exit status 2 for the key, else 1).
bool open_immich(ImmichLibrary& library, const ImmichSettings& settings, int& status);

// The show's names of the pictures: every source's, each once; while the server is away only
// those whose picture is kept.
std::vector<std::string> immich_pictures(const ImmichLibrary& library);

// The asset a show's name stands for; null when it is none (or no longer listed).
const ImmichAsset* immich_asset(const ImmichLibrary& library, const std::string& name);

// Lists everything again now (the start, a rescan, the server back).
void refresh_immich(ImmichLibrary& library);

// The file its picture is kept in, when it is; empty when it must be fetched first.
std::string kept_picture(const ImmichLibrary& library, const ImmichAsset& asset);

// Fetches the asset's picture into the cache; `fetched` tells when it is there.
void fetch_picture(ImmichLibrary& library, const ImmichAsset& asset);

// The fields of its caption.
ListedFields caption_fields(const ImmichAsset& asset);

// Its date taken, for the order by date (seconds, the camera's clock read as UTC); 0: none.
std::int64_t immich_taken(const ImmichAsset& asset);

// The loop's part: descriptors to poll, what is due, how long it may sleep.
void add_immich_fds(ImmichLibrary& library, std::vector<pollfd>& fds);
void serve_immich(ImmichLibrary& library, const std::vector<pollfd>& fds);
std::chrono::milliseconds immich_wait(const ImmichLibrary& library);
