#pragma once
// The slideshow's Immich sources: their lists, fetched from the server and refreshed, the
// pictures fetched into the cache as the show comes to them, and what is said when the server
// is away. Everything runs from the live loop through the HTTP client; nothing here waits.
// A picture of the show is named "immich:asset/ID" in the show's list.

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "caption_text.h"
#include "live/immich/http_client.h"
#include "live/immich/immich_api.h"
#include "live/immich/immich_source.h"
#include "live/immich/photo_cache.h"

inline constexpr const char* immich_picture_prefix = "immich:asset/";

struct ImmichRefresh;

// Texts many assets share (places, cameras, exposures, albums, people), each kept once and
// named by its number; 0 is the empty text.
struct SharedTexts {
    std::vector<std::unique_ptr<const std::string>> texts;
    std::unordered_map<std::string_view, std::uint32_t> numbers;
};

// An asset as a list keeps it, a hundred bytes or so for a large library: its own texts in one
// block, the shared ones by number, the date as seconds.
struct ListedAsset {
    std::unique_ptr<char[]> own;  // id, checksum, file name, description, each ended by '\0'
    std::uint32_t city = 0, state = 0, country = 0, make = 0, model = 0, exposure = 0;
    std::uint32_t people = 0, album = 0;
    std::int64_t taken = no_date;  // dateTimeOriginal: the camera's clock read as UTC
    float f_number = 0, focal_length = 0;
    std::int32_t iso = 0, width = 0, height = 0, year = 0;
    std::uint32_t listed_in = 0;  // the listing that found it last
    static constexpr std::int64_t no_date = INT64_MIN;
};

struct ImmichLibrary {
    using Clock = std::chrono::steady_clock;
    std::string url;  // the server's, without a "/" at the end
    std::vector<ImmichSource> sources;
    long long refresh_ms = 0;
    HttpClient http;
    PhotoCache cache;
    SharedTexts shared;
    // Each source's list, in step with `sources`, in the order of the ids. A listing merges
    // each page in as it comes; what it did not find leaves when it has ended.
    std::vector<std::vector<ListedAsset>> lists;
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
    // For the show: the names of pictures listed since it looked (came) and no longer listed
    // (went); or, when it must take the pictures again (the server away or back), list_changed.
    std::vector<std::string> came, went;
    bool list_changed = false;
    // Assets the first pages of a listing announced that have not come yet: the show makes
    // room for them at once rather than growing a page at a time.
    std::size_t more_coming = 0;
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

// The asset a show's name stands for; nothing when it is none (or no longer listed).
std::optional<ImmichAsset> immich_asset(const ImmichLibrary& library, const std::string& name);

// Its date taken, for the order by date and MQTT: seconds, the camera's clock read as local
// time as a file's date is; 0 when it has none; nothing when the name is no listed asset.
std::optional<std::int64_t> immich_taken(const ImmichLibrary& library, const std::string& name);

// Lists everything again now (the start, a rescan, the server back).
void refresh_immich(ImmichLibrary& library);

// The file its picture is kept in, when it is; empty when it must be fetched first.
std::string kept_picture(const ImmichLibrary& library, const ImmichAsset& asset);

// Fetches the asset's picture into the cache; `fetched` tells when it is there.
void fetch_picture(ImmichLibrary& library, const ImmichAsset& asset);

// The fields of its caption.
ListedFields caption_fields(const ImmichAsset& asset);

// The loop's part: descriptors to poll, what is due, how long it may sleep.
void add_immich_fds(ImmichLibrary& library, std::vector<pollfd>& fds);
void serve_immich(ImmichLibrary& library, const std::vector<pollfd>& fds);
std::chrono::milliseconds immich_wait(const ImmichLibrary& library);
