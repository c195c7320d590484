#include "live/immich/immich_library.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <unordered_set>

#include "escaped.h"
#include "live/immich/immich_key.h"
#include "live/said.h"
#include "loaders/picture_metadata.h"

namespace api = immich_api;

namespace {

using Clock = std::chrono::steady_clock;

// After a refresh that failed, the next try; a server back is found this soon.
constexpr std::chrono::seconds retry_after{60};
// A search follows nextPage at most this far: a million assets.
constexpr long most_pages = 1000;

}  // namespace

// One pass over the server: the names, then each source's pages, kept apart until all came.
struct ImmichRefresh {
    unsigned long number = 0;
    int pending = 0;        // parts of the listing still to come
    int names_pending = 0;  // albums, people, tags still to come
    bool failed = false;
    std::vector<NamedThing> albums, people, tags;
    std::vector<std::vector<ImmichAsset>> lists;
};

namespace {

std::string memories_date()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT00:00:00.000Z", &local);
    return text;
}

int local_day()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year * 400 + local.tm_yday;
}

// A name in a URL's query or path: everything but the unreserved characters escaped.
std::string url_escaped(const std::string& text)
{
    std::string escaped;
    for (const unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            escaped.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            escaped += hex;
        }
    }
    return escaped;
}

void say_once(ImmichLibrary& library, const std::string& line)
{
    if (line != library.said_last) {
        library.said_last = line;
        say_problem("%s", line.c_str());
    }
}

std::string server_name(const ImmichLibrary& library)
{
    return "Immich at " + printable_name(library.url);
}

// A request that failed: the server away (no answer, or its own errors) is said once, with
// what the show goes on with; any other refusal is one line.
void request_failed(ImmichLibrary& library, const HttpAnswer& answer, const char* what)
{
    if (answer.status == 0 || answer.status >= 500) {
        library.away = true;
        if (!library.told_away) {
            library.told_away = true;
            std::size_t kept = immich_pictures(library).size();
            say_once(library, server_name(library) + " cannot be reached (" +
                                  (answer.status == 0 ? printable_name(answer.error)
                                                      : "HTTP " + std::to_string(answer.status)) +
                                  "); the show goes on with the " + std::to_string(kept) +
                                  " pictures kept");
        }
        library.list_changed = true;
        library.refresh_at = std::min(library.refresh_at, Clock::now() + retry_after);
        return;
    }
    std::string why = !answer.error.empty() ? answer.error
                      : answer.status == 401 || answer.status == 403
                          ? "refuses the API key (HTTP " + std::to_string(answer.status) + ")"
                          : "answers HTTP " + std::to_string(answer.status);
    say_once(library, server_name(library) + ": " + what + ": " + printable_name(why));
}

void server_answered(ImmichLibrary& library)
{
    if (library.away) {
        library.away = false;
        library.told_away = false;
        library.said_last.clear();
        std::fprintf(stderr, "panelshow: %s answers again\n", server_name(library).c_str());
        library.list_changed = true;
    }
}

void index_assets(ImmichLibrary& library)
{
    library.assets.clear();
    for (const std::vector<ImmichAsset>& list : library.lists) {
        for (const ImmichAsset& asset : list) {
            library.assets.emplace(asset.id, &asset);
        }
    }
}

std::string list_name(const ImmichSource& source)
{
    return std::to_string(std::hash<std::string>{}(source.text)) + ".json";
}

void load_kept_lists(ImmichLibrary& library)
{
    library.lists.assign(library.sources.size(), {});
    for (std::size_t i = 0; i < library.sources.size(); ++i) {
        const std::string text = kept_list(library.cache, list_name(library.sources[i]));
        if (!text.empty() && !assets_from_text(text, library.lists[i])) {
            library.lists[i].clear();
        }
    }
    index_assets(library);
}

bool current(const ImmichLibrary& library, unsigned long number)
{
    return library.refresh && library.refresh->number == number;
}

void refresh_failed(ImmichLibrary& library)
{
    library.refresh.reset();
    library.refresh_at = Clock::now() + retry_after;
}

void one_done(ImmichLibrary& library)
{
    ImmichRefresh& refresh = *library.refresh;
    if (--refresh.pending > 0) {
        return;
    }
    if (refresh.failed) {
        refresh_failed(library);
        return;
    }
    library.lists = std::move(refresh.lists);
    for (std::size_t i = 0; i < library.sources.size(); ++i) {
        keep_list(library.cache, list_name(library.sources[i]), assets_to_text(library.lists[i]));
    }
    index_assets(library);
    library.refresh.reset();
    library.refresh_at = Clock::now() + std::chrono::milliseconds(library.refresh_ms);
    library.memories_day = local_day();
    library.list_changed = true;
}

void fail(ImmichLibrary& library, const HttpAnswer& answer, const char* what)
{
    request_failed(library, answer, what);
    library.refresh->failed = true;
    one_done(library);
}

void list_page(ImmichLibrary& library, std::size_t source, AssetFilter filter, long page,
               std::string album);

void list_source(ImmichLibrary& library, std::size_t index)
{
    ImmichRefresh& refresh = *library.refresh;
    const ImmichSource& source = library.sources[index];
    const auto find = [&](const std::vector<NamedThing>& things) -> std::string {
        for (const NamedThing& thing : things) {
            if (thing.name == source.name) {
                return thing.id;
            }
        }
        return {};
    };
    AssetFilter filter;
    std::string album;
    switch (source.kind) {
    case ImmichKind::album:
        filter.album_id = find(refresh.albums);
        album = source.name;
        break;
    case ImmichKind::album_id:
        filter.album_id = source.name;
        for (const NamedThing& thing : refresh.albums) {
            album = thing.id == source.name ? thing.name : album;
        }
        break;
    case ImmichKind::person:
        filter.person_id = find(refresh.people);
        break;
    case ImmichKind::tag:
        filter.tag_id = find(refresh.tags);
        break;
    case ImmichKind::favourites:
        filter.favourites = true;
        break;
    case ImmichKind::all:
        break;
    case ImmichKind::memories: {
        ++refresh.pending;
        const unsigned long number = refresh.number;
        http_request(library.http, library.url + api::memories_for + url_escaped(memories_date()),
                     {}, [&library, index, number](HttpAnswer& answer) {
                         if (!current(library, number)) {
                             return;
                         }
                         if (answer.status != 200 || !answer.error.empty()) {
                             fail(library, answer, "its memories");
                             return;
                         }
                         server_answered(library);
                         std::string why;
                         std::vector<ImmichAsset> assets;
                         if (!read_memories(answer.body, assets, why)) {
                             answer.error = why;
                             fail(library, answer, "its memories");
                             return;
                         }
                         library.refresh->lists[index] = std::move(assets);
                         one_done(library);
                     });
        return;
    }
    }
    const bool named = source.kind == ImmichKind::album || source.kind == ImmichKind::person ||
                       source.kind == ImmichKind::tag;
    if (named && filter.album_id.empty() && filter.person_id.empty() && filter.tag_id.empty()) {
        say_once(library, server_name(library) + " has no " + source.text.substr(7, source.text.find('/') - 7) +
                              " named " + printable_name(source.name));
        return;  // an empty list: the show goes on with the other sources
    }
    ++refresh.pending;
    list_page(library, index, filter, 1, album);
}

void list_page(ImmichLibrary& library, std::size_t source, AssetFilter filter, long page,
               std::string album)
{
    const unsigned long number = library.refresh->number;
    http_request(library.http, library.url + api::search_metadata, search_body(filter, page),
                 [&library, source, filter, page, album, number](HttpAnswer& answer) {
                     if (!current(library, number)) {
                         return;
                     }
                     if (answer.status != 200 || !answer.error.empty()) {
                         fail(library, answer, "its search");
                         return;
                     }
                     server_answered(library);
                     AssetPage got;
                     std::string why;
                     if (!read_asset_page(answer.body, got, why)) {
                         answer.error = why;
                         fail(library, answer, "its search");
                         return;
                     }
                     answer.body = std::string();  // freed before the next page comes
                     std::vector<ImmichAsset>& list = library.refresh->lists[source];
                     for (ImmichAsset& asset : got.assets) {
                         asset.album = album;
                         list.push_back(std::move(asset));
                     }
                     if (got.next_page > page && got.next_page <= most_pages) {
                         list_page(library, source, filter, got.next_page, album);
                         return;
                     }
                     one_done(library);
                 });
}

// The sources are listed once their names are known: a guard part keeps the refresh from
// ending before the last source has started.
void names_known(ImmichLibrary& library)
{
    ImmichRefresh& refresh = *library.refresh;
    if (refresh.failed) {
        refresh_failed(library);
        return;
    }
    refresh.pending = 1;
    for (std::size_t i = 0; i < library.sources.size(); ++i) {
        list_source(library, i);
    }
    one_done(library);
}

// Albums, people and tags by name, as the sources need them; then each source is listed.
void resolve_names(ImmichLibrary& library)
{
    bool albums = false, people = false, tags = false;
    for (const ImmichSource& source : library.sources) {
        albums = albums || source.kind == ImmichKind::album || source.kind == ImmichKind::album_id;
        people = people || source.kind == ImmichKind::person;
        tags = tags || source.kind == ImmichKind::tag;
    }
    const unsigned long number = library.refresh->number;
    const auto ask = [&library, number](const std::string& path, const char* what,
                                        std::function<bool(const std::string&, std::string&)> read) {
        ++library.refresh->names_pending;
        http_request(library.http, library.url + path, {},
                     [&library, number, what, read](HttpAnswer& answer) {
                         if (!current(library, number)) {
                             return;
                         }
                         std::string why;
                         if (answer.status != 200 || !answer.error.empty() ||
                             !read(answer.body, why)) {
                             if (answer.error.empty() && answer.status == 200) {
                                 answer.error = why;
                             }
                             request_failed(library, answer, what);
                             library.refresh->failed = true;
                         } else {
                             server_answered(library);
                         }
                         if (--library.refresh->names_pending == 0) {
                             names_known(library);
                         }
                     });
    };
    if (albums) {
        ask(api::albums, "its albums", [&library](const std::string& body, std::string& why) {
            return read_albums(body, library.refresh->albums, why);
        });
    }
    if (tags) {
        ask(api::tags, "its tags", [&library](const std::string& body, std::string& why) {
            return read_tags(body, library.refresh->tags, why);
        });
    }
    if (people) {
        // One page of the most the server gives: enough people for any family's frame.
        ask(std::string(api::people) + "?page=1&size=1000&withHidden=true", "its people",
            [&library](const std::string& body, std::string& why) {
                bool more = false;
                return read_people(body, library.refresh->people, more, why);
            });
    }
    if (library.refresh->names_pending == 0) {
        names_known(library);
    }
}

void ask_version(ImmichLibrary& library)
{
    library.version_asked = true;
    http_request(library.http, library.url + api::server_version, {}, [&library](HttpAnswer& answer) {
        ImmichVersion version;
        std::string why;
        if (answer.status != 200 || !answer.error.empty() ||
            !read_version(answer.body, version, why)) {
            if (answer.status == 200 && answer.error.empty()) {
                answer.error = why;
            }
            request_failed(library, answer, "its version");
            return;
        }
        const bool known = std::find(std::begin(api::known_majors), std::end(api::known_majors),
                                     version.major) != std::end(api::known_majors);
        std::fprintf(stderr, "panelshow: %s, version %ld.%ld.%ld%s\n",
                     server_name(library).c_str(), version.major, version.minor, version.patch,
                     known ? "" : ", which this panelshow does not know: trying");
    });
}

std::string joined(const std::vector<std::string>& parts, const char* between)
{
    std::string text;
    for (const std::string& part : parts) {
        if (!part.empty() && (text.empty() || text.rfind(part) != text.size() - part.size())) {
            text += (text.empty() ? "" : between) + part;
        }
    }
    return text;
}

std::string number_text(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

bool parse_taken(const std::string& text, std::tm& when)
{
    when = {};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute,
                    &second) < 3 ||
        year < 1 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 60) {
        return false;
    }
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    std::tm copy = when;
    timegm(&copy);  // the weekday, for %A
    when.tm_wday = copy.tm_wday;
    when.tm_yday = copy.tm_yday;
    return true;
}

}  // namespace

ImmichLibrary::ImmichLibrary() = default;
ImmichLibrary::~ImmichLibrary() = default;

bool open_immich(ImmichLibrary& library, const ImmichSettings& settings, int& status)
{
    std::string key;
    if (!read_immich_key(settings.key_file, key)) {
        status = 2;
        return false;
    }
    library.url = settings.url;
    while (!library.url.empty() && library.url.back() == '/') {
        library.url.pop_back();
    }
    library.sources = settings.sources;
    library.refresh_ms = settings.refresh_ms;
    std::string why;
    const bool started =
        start_http(library.http, std::string(api::key_header) + ": " + key, why);
    std::fill(key.begin(), key.end(), '\0');
    if (!started) {
        say_problem("cannot start HTTP for Immich: %s", why.c_str());
        status = 1;
        return false;
    }
    open_photo_cache(library.cache, settings.cache_size);
    load_kept_lists(library);
    library.list_changed = false;
    return true;
}

std::vector<std::string> immich_pictures(const ImmichLibrary& library)
{
    std::vector<std::string> names;
    std::unordered_set<std::string_view> seen;
    for (const std::vector<ImmichAsset>& list : library.lists) {
        for (const ImmichAsset& asset : list) {
            if (seen.insert(asset.id).second &&
                (!library.away || is_cached(library.cache, asset.id, asset.checksum))) {
                names.push_back(immich_picture_prefix + asset.id);
            }
        }
    }
    return names;
}

const ImmichAsset* immich_asset(const ImmichLibrary& library, const std::string& name)
{
    if (name.rfind(immich_picture_prefix, 0) != 0) {
        return nullptr;
    }
    const auto found = library.assets.find(name.substr(std::strlen(immich_picture_prefix)));
    return found == library.assets.end() ? nullptr : found->second;
}

void refresh_immich(ImmichLibrary& library)
{
    if (library.sources.empty()) {
        return;
    }
    if (!library.version_asked) {
        ask_version(library);
    }
    library.refresh = std::make_unique<ImmichRefresh>();
    library.refresh->number = ++library.refresh_count;
    library.refresh->lists.assign(library.sources.size(), {});
    library.refresh_at = Clock::time_point::max();
    resolve_names(library);
}

std::string kept_picture(const ImmichLibrary& library, const ImmichAsset& asset)
{
    return is_cached(library.cache, asset.id, asset.checksum)
               ? cached_picture_path(library.cache, asset.id, asset.checksum)
               : std::string();
}

void fetch_picture(ImmichLibrary& library, const ImmichAsset& asset)
{
    if (!library.fetching.emplace(asset.id, true).second) {
        return;  // on its way already
    }
    const std::string id = asset.id;
    const std::string checksum = asset.checksum;
    http_request(library.http, library.url + api::asset_prefix + id + api::preview_suffix, {},
                 [&library, id, checksum](HttpAnswer& answer) {
                     library.fetching.erase(id);
                     bool kept = false;
                     if (answer.status == 200 && answer.error.empty()) {
                         server_answered(library);
                         kept = keep_picture(library.cache, id, checksum, answer.body);
                     } else if (answer.status != 404) {
                         // A 404 is one asset gone: skipped, and the next list leaves it out.
                         request_failed(library, answer, "a picture");
                     }
                     if (library.fetched) {
                         library.fetched(id, kept);
                     }
                 });
}

ListedFields caption_fields(const ImmichAsset& asset)
{
    ListedFields fields;
    PictureMetadata& m = fields.metadata;
    std::tm when{};
    if (parse_taken(asset.taken, when)) {
        m.taken = when;
    }
    m.description = clean_text(asset.description);
    m.place = clean_text(joined({asset.city, asset.state, asset.country}, ", "));
    // "Canon" and "Canon EOS R5" are "Canon EOS R5".
    const std::string make_word = asset.make.substr(0, asset.make.find(' '));
    m.camera = clean_text(asset.model.empty() ? asset.make
                          : asset.make.empty() || asset.model.rfind(make_word, 0) == 0
                              ? asset.model
                              : asset.make + " " + asset.model);
    std::vector<std::string> exposure;
    if (!asset.exposure_time.empty()) {
        exposure.push_back(asset.exposure_time + " s");
    }
    if (asset.f_number > 0 && asset.f_number < 1e4) {
        exposure.push_back(number_text("f/%g", std::round(asset.f_number * 10) / 10));
    }
    if (asset.iso > 0) {
        exposure.push_back("ISO " + std::to_string(asset.iso));
    }
    if (asset.focal_length > 0 && asset.focal_length < 1e5) {
        exposure.push_back(number_text("%.0f mm", asset.focal_length));
    }
    m.exposure = clean_text(joined(exposure, " \u00b7 "));
    fields.name = clean_text(asset.file_name);
    fields.album = clean_text(asset.album);
    fields.people = clean_text(joined(asset.people, ", "));
    if (asset.year > 0) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        const long years = local.tm_year + 1900 - asset.year;
        if (years > 0) {
            fields.years_ago = std::to_string(years) + (years == 1 ? " year ago" : " years ago");
        }
    }
    return fields;
}

std::int64_t immich_taken(const ImmichAsset& asset)
{
    std::tm when{};
    return parse_taken(asset.taken, when) ? static_cast<std::int64_t>(timegm(&when)) : 0;
}

void add_immich_fds(ImmichLibrary& library, std::vector<pollfd>& fds)
{
    add_http_fds(library.http, fds);
}

void serve_immich(ImmichLibrary& library, const std::vector<pollfd>& fds)
{
    serve_http(library.http, fds);
    const bool memories = std::any_of(library.sources.begin(), library.sources.end(),
                                      [](const ImmichSource& s) { return s.kind == ImmichKind::memories; });
    const bool new_day = memories && library.memories_day >= 0 && library.memories_day != local_day();
    if (!library.refresh && (Clock::now() >= library.refresh_at || new_day)) {
        refresh_immich(library);
    }
}

std::chrono::milliseconds immich_wait(const ImmichLibrary& library)
{
    using std::chrono::milliseconds;
    milliseconds wait = http_wait(library.http);
    if (!library.refresh && library.refresh_at != Clock::time_point::max()) {
        wait = std::min(wait, std::max(std::chrono::ceil<milliseconds>(library.refresh_at - Clock::now()),
                                       milliseconds(0)));
    }
    if (!library.sources.empty()) {
        // Memories change at midnight: looked at once a minute.
        wait = std::min(wait, milliseconds(60'000));
    }
    return wait;
}
