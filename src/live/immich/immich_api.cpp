/*
 * Turns the server's JSON answers into plain records, and builds the query and body that ask for
 * them. Each public reader runs the same path: parse checks the nesting and parses, need_object or
 * need_array checks the outer shape, then text_of, number_of and whole_of take the fields. The
 * first failure stops the reading and leaves its one line in `why`. The list readers append to
 * what the caller passes in, so after a false the list may hold the entries read before the bad
 * one.
 */
#include "live/immich/immich_api.h"

#include "live/commands.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

using json = nlohmann::json;
namespace api = immich_api;

namespace {

// Immich's answers nest a few levels; a deeper one is nobody's answer, and is refused before a
// parser recurses through it.
constexpr int deepest_answer = 32;

// The names an asset's answer is read for: a page of a search keeps only these, so its document
// holds a few values an asset rather than every field the server sends.
bool read_name(std::string_view name)
{
    // Matched by name alone, at whatever depth the key stands. A field newly read by read_asset,
    // read_asset_page or read_memories has to be added here too, or it is dropped while parsing
    // and reads as absent.
    static const std::string_view names[] = {
        api::search_assets, api::search_items, api::search_next_page, api::search_total, api::asset_id,
        api::asset_checksum, api::asset_type, api::asset_file_name, api::asset_width,
        api::asset_height, api::asset_people, api::asset_exif, api::person_name, api::exif_taken,
        api::exif_city, api::exif_state, api::exif_country, api::exif_description, api::exif_make,
        api::exif_model, api::exif_exposure_time, api::exif_f_number, api::exif_iso,
        api::exif_focal_length, api::exif_width, api::exif_height, api::exif_orientation,
        api::memory_type, api::memory_data, api::memory_year, api::memory_assets};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// `assets`: an answer of assets, of which only the names read are kept.
bool parse(std::string_view body, json& value, std::string& why, bool assets = false)
{
    // Must come before json::parse, which would otherwise already have worked through the deep
    // nesting.
    if (!json_nested_within(body, deepest_answer)) {
        why = "its answer nests too deep";
        return false;
    }
    // Returning false for a key event makes the parser drop that key with its whole value; other
    // events are let through.
    const json::parser_callback_t only_read = [](int, json::parse_event_t event, json& parsed) {
        return event != json::parse_event_t::key || read_name(parsed.get_ref<const std::string&>());
    };
    // The last argument turns exceptions off, so bad JSON comes back as a discarded value, tested
    // below. Without `assets` there is no callback and every field is kept.
    value = json::parse(body.begin(), body.end(), assets ? only_read : nullptr, false);
    if (value.is_discarded()) {
        why = "its answer is not JSON";
        return false;
    }
    return true;
}

// A text field: absent or null is empty; any other type is refused.
bool text_of(const json& object, const char* name, std::string& text, std::string& why)
{
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        text.clear();
        return true;
    }
    if (!found->is_string()) {
        why = std::string("its answer has a \"") + name + "\" that is not text";
        return false;
    }
    text = found->get<std::string>();
    return true;
}

// A number field: absent or null is 0, as is a value that is not finite; any other type, a number
// in quotes included, is refused.
bool number_of(const json& object, const char* name, double& number, std::string& why)
{
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        number = 0;
        return true;
    }
    if (!found->is_number()) {
        why = std::string("its answer has a \"") + name + "\" that is not a number";
        return false;
    }
    number = found->get<double>();
    if (!std::isfinite(number)) {
        number = 0;
    }
    return true;
}

// number_of cut to a whole number: 2.9 gives 2. The bound is tested before the cast because
// casting a double that does not fit is undefined; 1e15 and beyond, either way, give 0.
bool whole_of(const json& object, const char* name, long& number, std::string& why)
{
    double value = 0;
    if (!number_of(object, name, value, why)) {
        return false;
    }
    number = value > -1e15 && value < 1e15 ? static_cast<long>(value) : 0;
    return true;
}

// Needed before any find: on a value that is no object, find gives end(), so an array would pass
// for an object with all its fields absent.
bool need_object(const json& value, std::string& why)
{
    if (!value.is_object()) {
        why = "its answer is not of the shape expected";
        return false;
    }
    return true;
}

// Needed before a loop: iterating an object walks its values and iterating null walks nothing, so
// a wrong answer could pass for a list.
bool need_array(const json& value, std::string& why)
{
    if (!value.is_array()) {
        why = "its answer is not of the shape expected";
        return false;
    }
    return true;
}

// Reads an id and name pair under the field names given. An absent id reads as empty, which
// plain_id refuses; an empty name is let through.
bool read_named(const json& item, const char* id_name, const char* name_name, NamedThing& thing,
                std::string& why)
{
    if (!need_object(item, why) || !text_of(item, id_name, thing.id, why) ||
        !text_of(item, name_name, thing.name, why)) {
        return false;
    }
    if (!plain_id(thing.id)) {
        why = "its answer has an id that is no id";
        return false;
    }
    return true;
}

// Fills one asset, expected freshly made since names are added to `people`. A wrong type in the
// asset's own fields or its EXIF refuses it, while people are read leniently. `why` has meaning
// only after a false, as a skipped person may have written to it.
bool read_asset(const json& item, ImmichAsset& asset, std::string& why)
{
    std::string type;
    if (!need_object(item, why) || !text_of(item, api::asset_id, asset.id, why) ||
        !text_of(item, api::asset_checksum, asset.checksum, why) ||
        !text_of(item, api::asset_file_name, asset.file_name, why) ||
        !text_of(item, api::asset_type, type, why) ||
        !whole_of(item, api::asset_width, asset.width, why) ||
        !whole_of(item, api::asset_height, asset.height, why)) {
        return false;
    }
    if (!plain_id(asset.id)) {
        why = "its answer has an asset id that is no id";
        return false;
    }
    const auto exif = item.find(api::asset_exif);
    if (exif != item.end() && !exif->is_null()) {
        long width = 0, height = 0;
        std::string orientation;
        if (!need_object(*exif, why) || !text_of(*exif, api::exif_taken, asset.taken, why) ||
            !text_of(*exif, api::exif_city, asset.city, why) ||
            !text_of(*exif, api::exif_state, asset.state, why) ||
            !text_of(*exif, api::exif_country, asset.country, why) ||
            !text_of(*exif, api::exif_description, asset.description, why) ||
            !text_of(*exif, api::exif_make, asset.make, why) ||
            !text_of(*exif, api::exif_model, asset.model, why) ||
            !text_of(*exif, api::exif_exposure_time, asset.exposure_time, why) ||
            !number_of(*exif, api::exif_f_number, asset.f_number, why) ||
            !whole_of(*exif, api::exif_iso, asset.iso, why) ||
            !number_of(*exif, api::exif_focal_length, asset.focal_length, why) ||
            !whole_of(*exif, api::exif_width, width, why) ||
            !whole_of(*exif, api::exif_height, height, why) ||
            !text_of(*exif, api::exif_orientation, orientation, why)) {
            return false;
        }
        // The asset's own size wins; if either side is missing, both are taken from EXIF, so the
        // pair stays consistent. EXIF gives the size as stored: 4000 by 3000 with orientation "6"
        // becomes 3000 by 4000.
        if (asset.width <= 0 || asset.height <= 0) {
            // EXIF orientations 5 to 8 turn the picture a quarter.
            const bool turned = !orientation.empty() && orientation[0] >= '5' && orientation[0] <= '8';
            asset.width = turned ? height : width;
            asset.height = turned ? width : height;
        }
    }
    const auto people = item.find(api::asset_people);
    // A person without a usable name is passed over rather than refusing the asset. Two names give
    // "Ann, Bob".
    if (people != item.end() && people->is_array()) {
        for (const json& person : *people) {
            std::string name;
            if (person.is_object() && text_of(person, api::person_name, name, why) &&
                !name.empty()) {
                asset.people += (asset.people.empty() ? "" : ", ") + name;
            }
        }
    }
    return true;
}

// An item that tells no type counts as an image; a type that is null or not text does not. Called
// after read_asset, which has made sure the item is an object.
bool is_image(const json& item)
{
    const auto type = item.find(api::asset_type);
    return type == item.end() || (type->is_string() && *type == api::search_type_image);
}

}  // namespace

// With no slash, dot, "%" or "?" let through, an id cannot leave its place in a path: "../x" is
// refused. The ranges are spelt out, so the locale has no say. A UUID, at 36 characters, fits.
bool plain_id(std::string_view id)
{
    if (id.empty() || id.size() > 64) {
        return false;
    }
    for (const char c : id) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-';
        if (!plain) {
            return false;
        }
    }
    return true;
}

// The chain stops at the first part that fails, so `why` keeps that part's reason. A part the
// answer leaves out reads as 0.
bool read_version(std::string_view body, ImmichVersion& version, std::string& why)
{
    json value;
    return parse(body, value, why) && need_object(value, why) &&
           whole_of(value, api::major, version.major, why) &&
           whole_of(value, api::minor, version.minor, why) &&
           whole_of(value, api::patch, version.patch, why);
}

// One malformed album refuses the whole answer.
bool read_albums(std::string_view body, std::vector<NamedThing>& albums, std::string& why)
{
    json value;
    if (!parse(body, value, why) || !need_array(value, why)) {
        return false;
    }
    for (const json& item : value) {
        NamedThing album;
        if (!read_named(item, api::album_id, api::album_name, album, why)) {
            return false;
        }
        albums.push_back(std::move(album));
    }
    return true;
}

// Reads one page of people, and sets `more` only when the page was read to its end.
bool read_people(std::string_view body, std::vector<NamedThing>& people, bool& more,
                 std::string& why)
{
    json value;
    if (!parse(body, value, why) || !need_object(value, why)) {
        return false;
    }
    const auto list = value.find(api::people_list);
    if (list == value.end() || !need_array(*list, why)) {
        why = "its answer is not of the shape expected";
        return false;
    }
    for (const json& item : *list) {
        NamedThing person;
        if (!read_named(item, api::person_id, api::person_name, person, why)) {
            return false;
        }
        people.push_back(std::move(person));
    }
    const auto next = value.find(api::people_has_next_page);
    // An empty page ends the listing even if the server claims another, so a caller that follows
    // `more` cannot be led on through empty pages.
    more = next != value.end() && next->is_boolean() && next->get<bool>() && !list->empty();
    return true;
}

// A nested tag gives two entries with the same id: name "Beach" with value "Trips/Beach" can be
// found under either. The ids in `tags` are therefore not unique.
bool read_tags(std::string_view body, std::vector<NamedThing>& tags, std::string& why)
{
    json value;
    if (!parse(body, value, why) || !need_array(value, why)) {
        return false;
    }
    for (const json& item : value) {
        NamedThing tag;
        std::string full;
        if (!read_named(item, api::tag_id, api::tag_name, tag, why) ||
            !text_of(item, api::tag_value, full, why)) {
            return false;
        }
        // Copied, not moved: the name and id are used again just below.
        tags.push_back(tag);
        if (!full.empty() && full != tag.name) {
            tags.push_back({tag.id, full});  // a nested tag by its whole path too
        }
    }
    return true;
}

// Reads one page of a search; the assets are added to page.assets, while next_page and total are
// set anew.
bool read_asset_page(std::string_view body, AssetPage& page, std::string& why)
{
    json value;
    if (!parse(body, value, why, true) || !need_object(value, why)) {
        return false;
    }
    const auto assets = value.find(api::search_assets);
    if (assets == value.end() || !need_object(*assets, why)) {
        why = "its answer is not of the shape expected";
        return false;
    }
    const auto items = assets->find(api::search_items);
    if (items == assets->end() || !need_array(*items, why)) {
        why = "its answer is not of the shape expected";
        return false;
    }
    for (const json& item : *items) {
        ImmichAsset asset;
        if (!read_asset(item, asset, why)) {
            return false;
        }
        // Tested after read_asset, so a malformed item refuses the page even when it is no image.
        if (is_image(item)) {
            page.assets.push_back(std::move(asset));
        }
    }
    std::string next;
    if (!text_of(*assets, api::search_next_page, next, why) ||
        !whole_of(*assets, api::search_total, page.total, why)) {
        return false;
    }
    page.next_page = 0;
    // The next page comes as text: "2" gives 2, and absent or null leaves 0, the last page. "2x"
    // is refused because strtol stops at the "x", and "0" because it would read as the end.
    if (!next.empty()) {
        char* end = nullptr;
        const long number = std::strtol(next.c_str(), &end, 10);
        if (*end != '\0' || number <= 0) {
            why = "its answer has a next page that is no page";
            return false;
        }
        page.next_page = number;
    }
    return true;
}

// Flattens the memories into one list, each asset marked with its memory's year.
bool read_memories(std::string_view body, std::vector<ImmichAsset>& assets, std::string& why)
{
    json value;
    if (!parse(body, value, why, true) || !need_array(value, why)) {
        return false;
    }
    for (const json& memory : value) {
        std::string type;
        if (!need_object(memory, why) || !text_of(memory, api::memory_type, type, why)) {
            return false;
        }
        // Skipped before `data` is looked at, so a memory of another type may have any shape
        // there.
        if (type != api::memory_on_this_day) {
            continue;
        }
        long year = 0;
        const auto data = memory.find(api::memory_data);
        if (data == memory.end() || !need_object(*data, why) ||
            !whole_of(*data, api::memory_year, year, why)) {
            why = "its answer is not of the shape expected";
            return false;
        }
        const auto list = memory.find(api::memory_assets);
        if (list == memory.end() || !need_array(*list, why)) {
            why = "its answer is not of the shape expected";
            return false;
        }
        for (const json& item : *list) {
            ImmichAsset asset;
            if (!read_asset(item, asset, why)) {
                return false;
            }
            // The year is the memory's own, not worked out from the asset's date; 0 when the
            // memory does not tell it.
            asset.year = year;
            if (is_image(item)) {
                assets.push_back(std::move(asset));
            }
        }
    }
    return true;
}

// people_page(2) gives "/api/people?page=2&size=1000&withHidden=true".
std::string people_page(long page)
{
    return std::string(api::people) + "?" + api::people_page_query + "=" + std::to_string(page) +
           "&" + api::people_size_query + "=" + std::to_string(api::largest_people_page) + "&" +
           api::people_with_hidden_query + "=true";
}

// The filters that are set all go into one body. With only album "a1" and page 1 it is
// {"albumIds":["a1"],"page":1,"size":1000,"type":"IMAGE","withExif":true}.
std::string search_body(const AssetFilter& filter, long page)
{
    json body = json::object();
    if (!filter.album_id.empty()) {
        body[api::search_album_ids] = json::array({filter.album_id});
    }
    if (!filter.person_id.empty()) {
        body[api::search_person_ids] = json::array({filter.person_id});
    }
    if (!filter.tag_id.empty()) {
        body[api::search_tag_ids] = json::array({filter.tag_id});
    }
    if (filter.favourites) {
        body[api::search_is_favorite] = true;
    }
    body[api::search_type] = api::search_type_image;
    // read_asset takes the date, place and camera from the EXIF part, so it has to be asked for.
    body[api::search_with_exif] = true;
    body[api::search_page] = page;
    body[api::search_size] = api::largest_page;
    return body.dump();
}
