#pragma once
// Immich's REST API as this client uses it: every path and field name in the one table below
// (the shapes of Immich's own typed client, @immich/sdk 3.2.2), and the answers read into plain
// records. An upgrade of Immich that renames something is a change here and nowhere else.
// Answers are untrusted: anything not of the expected shape is refused with one line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace immich_api {

// Paths, under the server's URL.
inline constexpr const char* server_version = "/api/server/version";
inline constexpr const char* albums = "/api/albums";
inline constexpr const char* people = "/api/people";
inline constexpr const char* tags = "/api/tags";
inline constexpr const char* search_metadata = "/api/search/metadata";  // POST
inline constexpr const char* memories_for = "/api/memories?for=";        // + the date
inline constexpr const char* asset_prefix = "/api/assets/";              // + id +
inline constexpr const char* preview_suffix = "/thumbnail?size=preview";
inline constexpr const char* key_header = "x-api-key";

// ServerVersionResponseDto
inline constexpr const char* major = "major";
inline constexpr const char* minor = "minor";
inline constexpr const char* patch = "patch";
// AlbumResponseDto
inline constexpr const char* album_id = "id";
inline constexpr const char* album_name = "albumName";
// GET people's query, and PeopleResponseDto, PersonResponseDto
inline constexpr const char* people_page_query = "page";
inline constexpr const char* people_size_query = "size";
inline constexpr const char* people_with_hidden_query = "withHidden";
inline constexpr int largest_people_page = 1000;
inline constexpr const char* people_list = "people";
inline constexpr const char* people_has_next_page = "hasNextPage";
inline constexpr const char* person_id = "id";
inline constexpr const char* person_name = "name";
// TagResponseDto
inline constexpr const char* tag_id = "id";
inline constexpr const char* tag_name = "name";
inline constexpr const char* tag_value = "value";
// MetadataSearchDto
inline constexpr const char* search_album_ids = "albumIds";
inline constexpr const char* search_person_ids = "personIds";
inline constexpr const char* search_tag_ids = "tagIds";
inline constexpr const char* search_is_favorite = "isFavorite";
inline constexpr const char* search_type = "type";
inline constexpr const char* search_type_image = "IMAGE";
inline constexpr const char* search_with_exif = "withExif";
inline constexpr const char* search_page = "page";
inline constexpr const char* search_size = "size";
inline constexpr int largest_page = 1000;
// SearchResponseDto, SearchAssetResponseDto
inline constexpr const char* search_assets = "assets";
inline constexpr const char* search_items = "items";
inline constexpr const char* search_next_page = "nextPage";
inline constexpr const char* search_total = "total";
// AssetResponseDto
inline constexpr const char* asset_id = "id";
inline constexpr const char* asset_checksum = "checksum";
inline constexpr const char* asset_type = "type";
inline constexpr const char* asset_file_name = "originalFileName";
inline constexpr const char* asset_width = "width";
inline constexpr const char* asset_height = "height";
inline constexpr const char* asset_people = "people";
inline constexpr const char* asset_exif = "exifInfo";
// ExifResponseDto
inline constexpr const char* exif_taken = "dateTimeOriginal";
inline constexpr const char* exif_city = "city";
inline constexpr const char* exif_state = "state";
inline constexpr const char* exif_country = "country";
inline constexpr const char* exif_description = "description";
inline constexpr const char* exif_make = "make";
inline constexpr const char* exif_model = "model";
inline constexpr const char* exif_exposure_time = "exposureTime";
inline constexpr const char* exif_f_number = "fNumber";
inline constexpr const char* exif_iso = "iso";
inline constexpr const char* exif_focal_length = "focalLength";
inline constexpr const char* exif_width = "exifImageWidth";
inline constexpr const char* exif_height = "exifImageHeight";
inline constexpr const char* exif_orientation = "orientation";
// MemoryResponseDto, OnThisDayDto
inline constexpr const char* memory_type = "type";
inline constexpr const char* memory_on_this_day = "on_this_day";
inline constexpr const char* memory_data = "data";
inline constexpr const char* memory_year = "year";
inline constexpr const char* memory_assets = "assets";

// The major versions whose API this table follows.
inline constexpr long known_majors[] = {1, 2, 3};

}  // namespace immich_api

// One picture of the library as an answer gives it, with what its caption and the order need.
// The library keeps it in a compact form (immich_library.h) and gives this form back for one.
struct ImmichAsset {
    std::string id;
    std::string checksum;  // base64, as the server gives it
    std::string file_name;
    std::string taken;     // dateTimeOriginal as written ("2019-07-14T18:30:00.000Z")
    std::string city, state, country, description, make, model, exposure_time;
    double f_number = 0, focal_length = 0;
    long iso = 0;
    long width = 0, height = 0;  // as shown, EXIF rotation applied; 0 when not told
    std::string people;  // their names, joined by ", "
    std::string album;  // the album it was listed from
    long year = 0;      // memories: the year it was taken
};

struct ImmichVersion {
    long major = 0, minor = 0, patch = 0;
};

struct NamedThing {
    std::string id;
    std::string name;
};

// One page of a metadata search.
struct AssetPage {
    std::vector<ImmichAsset> assets;
    long next_page = 0;  // 0: the last page
    long total = 0;      // the assets of the whole search, as the server counts them
};

// Each reader gives false and says why in `why` (one line) when the answer is not of its shape.
bool read_version(std::string_view body, ImmichVersion& version, std::string& why);
bool read_albums(std::string_view body, std::vector<NamedThing>& albums, std::string& why);
bool read_people(std::string_view body, std::vector<NamedThing>& people, bool& more,
                 std::string& why);
bool read_tags(std::string_view body, std::vector<NamedThing>& tags, std::string& why);
bool read_asset_page(std::string_view body, AssetPage& page, std::string& why);
bool read_memories(std::string_view body, std::vector<ImmichAsset>& assets, std::string& why);

// The path and query of GET people for one page (from 1) of the largest size.
std::string people_page(long page);

// The body of POST search_metadata for one page; an empty id list is left out.
struct AssetFilter {
    std::string album_id, person_id, tag_id;
    bool favourites = false;
};
std::string search_body(const AssetFilter& filter, long page);

// An id safe to put in a URL's path and a file's name: letters, digits and "-", at most 64.
bool plain_id(std::string_view id);
