/*
 * Keeps a list of the assets that an Immich server holds for each configured source and turns it
 * into picture names, dates, cached files and caption fields. open_immich comes first: it makes
 * one list per source at the same index, which the later code relies on. After that serve_immich
 * drives the work, running the HTTP callbacks and starting a refresh when refresh_at has come or
 * the day has changed. A refresh asks for names, then lists the sources page by page and merges
 * each page at once; when the last part ends without a failure, unlisted assets leave and the
 * lists go to disk. The callbacks hold a reference to the library, so it must stay where it is
 * while requests are under way.
 */
#include "live/immich/immich_library.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <unordered_set>

#include <malloc.h>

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
// People are read at most this far: a hundred thousand.
constexpr long most_people_pages = 100;

}  // namespace

// One pass over the server: the names, then each source's pages, each merged in as it comes.
struct ImmichRefresh {
    // Stamped into the assets this pass lists and captured by its callbacks, so that an answer to
    // an earlier pass can be told apart.
    std::uint32_t number = 0;
    // Counts sources, not pages, plus the guard that names_known holds; the refresh ends when it
    // falls to zero.
    int pending = 0;        // parts of the listing still to come
    // The people count as one part, however many pages they take.
    int names_pending = 0;  // albums, people, tags still to come
    // Set by a failure in one part. Listings already running go on and what they merge stays, but
    // nothing is then dropped or written to disk.
    bool failed = false;
    std::vector<NamedThing> albums, people, tags;
};

namespace {

// The local calendar day written as midnight UTC: at 23:30 local time on 5 March the text says
// 03-05T00:00:00.000Z, whatever the day is in UTC.
std::string memories_date()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT00:00:00.000Z", &local);
    return text;
}

// A number that differs from day to day, good for comparing but not for counting days. 400 is more
// than the days in a year, so years cannot overlap: 31 December 2023 is 123 * 400 + 364 = 49564,
// and the next day is 124 * 400 = 49600.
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
    // Unsigned, so a UTF-8 byte above 127 gives two hex digits: "é" becomes %C3%A9. A negative
    // char would widen to a longer number than the four bytes of `hex` can hold.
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

// Holds back a line just when it equals the one said before it: A, A, B, A is said as A, B, A.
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
            // Counted after `away` is set, because immich_pictures then leaves out what is not in
            // the cache; the number told is what can still be shown.
            std::size_t kept = immich_pictures(library).size();
            say_once(library, server_name(library) + " cannot be reached (" +
                                  (answer.status == 0 ? printable_name(answer.error)
                                                      : "HTTP " + std::to_string(answer.status)) +
                                  "); the show goes on with the " + std::to_string(kept) +
                                  " pictures kept");
        }
        // With `away` set the list of names shrinks to the cached pictures, so the show has to
        // read it again.
        library.list_changed = true;
        // During a refresh refresh_at is the clock's maximum, so this brings it to a minute from
        // now; outside one, a failed picture request can bring the next refresh nearer but not put
        // it off.
        library.refresh_at = std::min(library.refresh_at, Clock::now() + retry_after);
        return;
    }
    // The error text comes first: an answer with HTTP 200 whose body could not be read arrives
    // here with the reader's reason in `error`, and "answers HTTP 200" would explain nothing.
    std::string why = !answer.error.empty() ? answer.error
                      : answer.status == 401 || answer.status == 403
                          ? "refuses the API key (HTTP " + std::to_string(answer.status) + ")"
                          : "answers HTTP " + std::to_string(answer.status);
    say_once(library, server_name(library) + ": " + what + ": " + printable_name(why));
}

// Called for answers with status 200; it does something just on the way back from `away`.
// Forgetting said_last lets a second outage be told even in the same words, and list_changed
// brings back the names of pictures that are not cached.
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

// Stores a text that many assets repeat, such as a city or a camera, once and gives its number. 0
// stands for the empty text. Texts are added and not taken out, so numbers held by assets stay
// valid.
std::uint32_t share(SharedTexts& shared, std::string_view text)
{
    if (text.empty()) {
        return 0;
    }
    // Slot 0 is taken by an empty string, so the first real text gets 1 and cannot be mistaken for
    // "none".
    if (shared.texts.empty()) {
        shared.texts.push_back(std::make_unique<const std::string>());
    }
    const auto found = shared.numbers.find(text);
    if (found != shared.numbers.end()) {
        return found->second;
    }
    const auto number = static_cast<std::uint32_t>(shared.texts.size());
    shared.texts.push_back(std::make_unique<const std::string>(text));
    // The entry is made from the stored string rather than the caller's view, which may end with
    // the call. Each text is a heap object of its own, so its address holds while the vector
    // grows.
    shared.numbers.emplace(*shared.texts.back(), number);
    return number;
}

// A number beyond the table gives the empty text too; that covers 0 while nothing has been shared
// yet.
const std::string& shared_text(const SharedTexts& shared, std::uint32_t number)
{
    static const std::string none;
    return number < shared.texts.size() ? *shared.texts[number] : none;
}

// The texts of an asset's own block, in their order.
enum OwnText { own_id, own_checksum, own_file_name, own_description, own_texts };

// Walks past `which` terminated texts in the block. With "a1", "c9", "x.jpg" and an empty
// description, the file name (2) is found after 3 + 3 bytes, at offset 6. The block must have been
// filled by compact; the view lasts as long as the block.
std::string_view own_text(const ListedAsset& asset, int which)
{
    const char* at = asset.own.get();
    for (int i = 0; i < which; ++i) {
        at += std::strlen(at) + 1;
    }
    return at;
}

// The id stands first in the block, so the binary searches reach it without a walk. Moving the
// asset hands the block on, so the view outlives a move of the asset, but not its replacement.
std::string_view id_of(const ListedAsset& asset)
{
    return asset.own.get();
}

std::int64_t seconds_taken(const std::string& text);

// Turns a server's asset into the small form the lists hold: four texts of its own in one
// allocation, the repeated ones as numbers in the shared table, and the date as seconds. widened
// goes the other way.
ListedAsset compact(SharedTexts& shared, const ImmichAsset& a)
{
    ListedAsset listed;
    // Texts of the server's with a '\0' inside end there.
    const std::string_view own[own_texts] = {a.id.c_str(), a.checksum.c_str(),
                                             a.file_name.c_str(), a.description.c_str()};
    // Room for the four texts, each with its '\0': lengths 2, 1, 0 and 0 need 3 + 2 + 1 + 1 = 7
    // bytes. Empty texts keep their terminator, or own_text would count wrongly.
    std::size_t size = 0;
    for (const std::string_view text : own) {
        size += text.size() + 1;
    }
    listed.own = std::make_unique<char[]>(size);
    char* at = listed.own.get();
    for (const std::string_view text : own) {
        at = std::copy(text.begin(), text.end(), at);
        *at++ = '\0';
    }
    listed.city = share(shared, a.city.c_str());
    listed.state = share(shared, a.state.c_str());
    listed.country = share(shared, a.country.c_str());
    listed.make = share(shared, a.make.c_str());
    listed.model = share(shared, a.model.c_str());
    listed.exposure = share(shared, a.exposure_time.c_str());
    listed.people = share(shared, a.people.c_str());
    listed.album = share(shared, a.album.c_str());
    listed.taken = seconds_taken(a.taken);
    // Numbers from the server are held within 0 and INT32_MAX: -5 becomes 0, and one too large
    // becomes the maximum instead of wrapping.
    const auto small = [](long number) {
        return static_cast<std::int32_t>(std::clamp<long>(number, 0, INT32_MAX));
    };
    listed.f_number = static_cast<float>(a.f_number);
    listed.focal_length = static_cast<float>(a.focal_length);
    listed.iso = small(a.iso);
    listed.width = small(a.width);
    listed.height = small(a.height);
    listed.year = small(a.year);
    return listed;
}

// The way back from seconds_taken. Both work in UTC, so the clock's digits come back unchanged in
// whatever zone the show runs; fractions of a second are lost. no_date gives an empty text.
std::string taken_text(std::int64_t seconds)
{
    std::tm when{};
    const auto t = static_cast<std::time_t>(seconds);
    char text[40] = "";
    if (seconds != ListedAsset::no_date && gmtime_r(&t, &when) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &when);
    }
    return text;
}

// The full form of a listed asset, with copies of its texts, so it stays good after a refresh
// replaces or drops the listed one.
ImmichAsset widened(const SharedTexts& shared, const ListedAsset& listed)
{
    ImmichAsset a;
    a.id = own_text(listed, own_id);
    a.checksum = own_text(listed, own_checksum);
    a.file_name = own_text(listed, own_file_name);
    a.description = own_text(listed, own_description);
    a.city = shared_text(shared, listed.city);
    a.state = shared_text(shared, listed.state);
    a.country = shared_text(shared, listed.country);
    a.make = shared_text(shared, listed.make);
    a.model = shared_text(shared, listed.model);
    a.exposure_time = shared_text(shared, listed.exposure);
    a.people = shared_text(shared, listed.people);
    a.album = shared_text(shared, listed.album);
    a.taken = taken_text(listed.taken);
    a.f_number = listed.f_number;
    a.focal_length = listed.focal_length;
    a.iso = listed.iso;
    a.width = listed.width;
    a.height = listed.height;
    a.year = listed.year;
    return a;
}

// Compares bytes as strcmp does, which agrees with the string_view comparison in find_in because
// the ids hold no '\0'. The two orders must stay the same, or the binary searches miss assets that
// are there.
bool id_less(const ListedAsset& a, const ListedAsset& b)
{
    return std::strcmp(a.own.get(), b.own.get()) < 0;
}

// The list must be sorted by id. The pointer goes into the vector and is good until the list next
// changes; null means the id is not there.
const ListedAsset* find_in(const std::vector<ListedAsset>& list, std::string_view id)
{
    const auto at = std::lower_bound(list.begin(), list.end(), id,
                                     [](const ListedAsset& a, std::string_view wanted) {
                                         return id_of(a) < wanted;
                                     });
    return at != list.end() && id_of(*at) == id ? &*at : nullptr;
}

// An asset listed by several sources is found in the earliest of them, and it is that source's
// album name which the caption gets.
const ListedAsset* find_listed(const ImmichLibrary& library, std::string_view id)
{
    for (const std::vector<ListedAsset>& list : library.lists) {
        if (const ListedAsset* found = find_in(list, id)) {
            return found;
        }
    }
    return nullptr;
}

// A name without the Immich prefix belongs to some other kind of picture and gives null without a
// search.
const ListedAsset* find_named(const ImmichLibrary& library, const std::string& name)
{
    if (name.rfind(immich_picture_prefix, 0) != 0) {
        return nullptr;
    }
    return find_listed(library, std::string_view(name).substr(std::strlen(immich_picture_prefix)));
}

std::string picture_name(std::string_view id)
{
    return immich_picture_prefix + std::string(id);
}

// A page of a source's list (or its memories) merged in: what it lists again is as it says
// now, what is new comes to the show at once.
void merge_listed(ImmichLibrary& library, std::size_t source, std::vector<ImmichAsset>& got,
                  const std::string& album)
{
    std::vector<ListedAsset>& list = library.lists[source];
    const std::uint32_t number = library.refresh->number;
    // The first `before` entries stay sorted and are what the binary search looks at; new assets
    // gather behind them unsorted. With b, d in the list and c, b, a in the page, b is replaced, c
    // and a are appended and sorted, and the merge gives a, b, c, d.
    const std::size_t before = list.size();
    for (ImmichAsset& asset : got) {
        asset.album = album;
        ListedAsset listed = compact(library.shared, asset);
        // A replaced asset is stamped as well as a new one; without the stamp drop_unlisted would
        // take it out at the end of this refresh.
        listed.listed_in = number;
        // The iterators are taken afresh for each asset, since push_back below may move the
        // vector's storage.
        const auto at = std::lower_bound(list.begin(), list.begin() + static_cast<long>(before),
                                         listed, id_less);
        if (at != list.begin() + static_cast<long>(before) && id_of(*at) == id_of(listed)) {
            *at = std::move(listed);
        } else {
            list.push_back(std::move(listed));
        }
    }
    const auto middle = list.begin() + static_cast<long>(before);
    // Stable, so that of two new entries with one id the earlier in the answer stands first, and
    // unique keeps that one.
    std::stable_sort(middle, list.end(), id_less);
    // The same id twice in one answer is one asset.
    list.erase(std::unique(middle, list.end(),
                           [](const ListedAsset& a, const ListedAsset& b) { return id_of(a) == id_of(b); }),
               list.end());
    for (auto fresh = list.begin() + static_cast<long>(before); fresh != list.end(); ++fresh) {
        // An id that another source already lists has been offered to the show, so it is not
        // announced a second time.
        bool elsewhere = false;
        for (std::size_t i = 0; i < library.lists.size() && !elsewhere; ++i) {
            elsewhere = i != source && find_in(library.lists[i], id_of(*fresh)) != nullptr;
        }
        if (!elsewhere) {
            library.came.push_back(picture_name(id_of(*fresh)));
        }
    }
    // Brings back the order by id that find_in and the next page's merge rely on.
    std::inplace_merge(list.begin(), list.begin() + static_cast<long>(before), list.end(), id_less);
}

// The listing has ended: what it did not find leaves.
void drop_unlisted(ImmichLibrary& library)
{
    const std::uint32_t number = library.refresh->number;
    // The ids are copied out because erasing an asset frees the block its id lies in.
    std::vector<std::string> gone;
    for (std::vector<ListedAsset>& list : library.lists) {
        std::erase_if(list, [&](const ListedAsset& asset) {
            if (asset.listed_in == number) {
                return false;
            }
            gone.push_back(std::string(id_of(asset)));
            return true;
        });
    }
    // Looked at when all the lists have been gone through: an asset taken out of one album but
    // still listed by another source stays in the show.
    for (const std::string& id : gone) {
        if (find_listed(library, id) == nullptr) {
            library.went.push_back(picture_name(id));
        }
    }
}

// The lists kept on disk are our own: a first line that says so, then an asset a line, its
// fields apart by tabs, a tab, a line's end and a backslash in a text escaped.
constexpr std::string_view kept_list_mark = "panelshow immich list 2";
// Twelve texts and seven numbers. add_kept_line and read_kept_line must keep the same fields in
// the same order; a change of layout needs a new mark as well, so that lists in the old form are
// refused rather than misread.
constexpr int kept_fields = 19;

// Once a text is escaped, a bare tab or line's end can be nothing but a separator. The backslash
// is doubled so that a text holding a backslash and a "t" is not read back as a tab.
void add_escaped(std::string& line, std::string_view text)
{
    for (const char c : text) {
        switch (c) {
        case '\t': line += "\\t"; break;
        case '\n': line += "\\n"; break;
        case '\\': line += "\\\\"; break;
        default: line += c;
        }
    }
}

// After a backslash, 't' and 'n' give the tab and the line's end, and another character stands for
// itself. A backslash that ends the text is kept as it is.
std::string unescaped(std::string_view text)
{
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            plain += text[i] == 't' ? '\t' : text[i] == 'n' ? '\n' : text[i];
        } else {
            plain += text[i];
        }
    }
    return plain;
}

// Each text is followed by a tab, an empty one too, so the fields keep their places.
void add_kept_line(std::string& part, const SharedTexts& shared, const ListedAsset& a)
{
    const std::string_view texts[] = {
        own_text(a, own_id), own_text(a, own_checksum), own_text(a, own_file_name),
        own_text(a, own_description), shared_text(shared, a.city), shared_text(shared, a.state),
        shared_text(shared, a.country), shared_text(shared, a.make), shared_text(shared, a.model),
        shared_text(shared, a.exposure), shared_text(shared, a.people),
        shared_text(shared, a.album)};
    for (const std::string_view text : texts) {
        add_escaped(part, text);
        part += '\t';
    }
    char numbers[160];
    // Nine significant digits are enough to read a float back exactly. At their longest the seven
    // numbers with their separators take about 100 characters, so they fit the buffer.
    std::snprintf(numbers, sizeof numbers, "%lld\t%.9g\t%.9g\t%d\t%d\t%d\t%d\n",
                  static_cast<long long>(a.taken), a.f_number, a.focal_length, a.iso, a.width,
                  a.height, a.year);
    part += numbers;
}

// Reads back what add_kept_line wrote, the line's end already taken off. On false `listed` may be
// half filled and must be thrown away.
bool read_kept_line(std::string_view line, SharedTexts& shared, ListedAsset& listed)
{
    std::vector<std::string_view> fields;
    for (std::size_t from = 0;;) {
        const std::size_t tab = line.find('\t', from);
        // For the last field npos serves as the length and means "to the end". Two tabs in a row
        // give an empty field, which keeps the count right.
        fields.push_back(line.substr(from, tab == std::string_view::npos ? tab : tab - from));
        if (tab == std::string_view::npos) {
            break;
        }
        from = tab + 1;
    }
    if (fields.size() != kept_fields) {
        return false;
    }
    ImmichAsset a;
    a.id = unescaped(fields[0]);
    a.checksum = unescaped(fields[1]);
    a.file_name = unescaped(fields[2]);
    a.description = unescaped(fields[3]);
    a.city = unescaped(fields[4]);
    a.state = unescaped(fields[5]);
    a.country = unescaped(fields[6]);
    a.make = unescaped(fields[7]);
    a.model = unescaped(fields[8]);
    a.exposure_time = unescaped(fields[9]);
    a.people = unescaped(fields[10]);
    a.album = unescaped(fields[11]);
    // The id later goes into a request's path as it stands, so a line whose id plain_id refuses is
    // not taken.
    if (!plain_id(a.id)) {
        return false;
    }
    // The numbers of `a` are still unset here; compact fills in the texts, and the numbers are
    // then scanned straight into `listed`.
    listed = compact(shared, a);
    // From the first number to the end of the line, copied because sscanf needs a terminated
    // string and the view has none.
    const std::string numbers(fields[12].data(), line.data() + line.size() - fields[12].data());
    long long taken = 0;
    if (std::sscanf(numbers.c_str(), "%lld\t%f\t%f\t%d\t%d\t%d\t%d", &taken, &listed.f_number,
                    &listed.focal_length, &listed.iso, &listed.width, &listed.height,
                    &listed.year) != 7) {
        return false;
    }
    listed.taken = taken;
    return true;
}

// Made from the source's text, not its place, so a kept list is found again when the sources are
// put in another order. std::hash may differ between standard libraries; a list kept under another
// hash is then not looked at.
std::string list_name(const ImmichSource& source)
{
    return std::to_string(std::hash<std::string>{}(source.text)) + ".list";
}

// Writes each list in parts of about 64 KiB, so a large one is not built as a single text. `next`
// carries the place from part to part, and returning false says that nothing is left. An empty
// list gives the mark alone.
void keep_lists(const ImmichLibrary& library)
{
    constexpr std::size_t part_size = 1 << 16;
    for (std::size_t i = 0; i < library.sources.size(); ++i) {
        const std::vector<ListedAsset>& list = library.lists[i];
        std::size_t next = 0;
        keep_list(library.cache, list_name(library.sources[i]), [&](std::string& part) {
            if (next == 0) {
                part.append(kept_list_mark).push_back('\n');
            }
            for (; next < list.size() && part.size() < part_size; ++next) {
                add_kept_line(part, library.shared, list[next]);
            }
            return next < list.size();
        });
    }
}

void load_kept_lists(ImmichLibrary& library)
{
    library.lists.clear();
    // One list per source at the same index, also where nothing was kept; merging and listing
    // index by it.
    library.lists.resize(library.sources.size());
    for (std::size_t i = 0; i < library.sources.size(); ++i) {
        std::vector<ListedAsset>& list = library.lists[i];
        // `whole` turns false at a wrong first line or a line that cannot be read, and the list is
        // then emptied rather than used in part.
        bool first = true, whole = true;
        read_kept_list(library.cache, list_name(library.sources[i]), [&](std::string_view line) {
            if (first) {
                first = false;
                whole = line == kept_list_mark;
                return whole;
            }
            ListedAsset listed;
            whole = read_kept_line(line, library.shared, listed);
            if (whole) {
                list.push_back(std::move(listed));
            }
            return whole;
        });
        // Sorted and rid of doubles here instead of trusting the order on disk, since find_in
        // needs it.
        std::sort(list.begin(), list.end(), id_less);
        list.erase(std::unique(list.begin(), list.end(),
                               [](const ListedAsset& a, const ListedAsset& b) { return id_of(a) == id_of(b); }),
                   list.end());
        if (!whole) {
            list.clear();  // not a list of ours: listed afresh
        }
        list.shrink_to_fit();  // grown by doubling as it was read
    }
}

// The callbacks ask this before they touch the refresh: an answer that arrives after its refresh
// has ended or been replaced would otherwise use a null pointer or count down the wrong one.
bool current(const ImmichLibrary& library, std::uint32_t number)
{
    return library.refresh && library.refresh->number == number;
}

// Ends the refresh without dropping or saving anything; the lists keep the old assets and whatever
// pages did come.
void refresh_failed(ImmichLibrary& library)
{
    library.refresh.reset();
    library.refresh_at = Clock::now() + retry_after;
}

// Ends one part; the last one closes the refresh. library.refresh may be null afterwards, so
// callers must not use it or a reference into it after this call.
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
    // Dropped before the lists are written, so that what has left the server does not come back
    // from disk at the next start.
    drop_unlisted(library);
    keep_lists(library);
    library.refresh.reset();
    library.refresh_at = Clock::now() + std::chrono::milliseconds(library.refresh_ms);
    library.memories_day = local_day();
}

// `failed` is set before the part is counted off, because one_done reads it when this was the last
// part. The caller has to return at once: the refresh may be gone.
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
    // The first thing whose name matches exactly, capitals included; an unknown name gives an
    // empty id.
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
        // The id alone is enough for the search; the albums are looked through just for the name
        // shown in captions, which stays empty if the id is not among them.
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
        // Counted before the request is made, so the refresh cannot end while the memories are on
        // their way.
        ++refresh.pending;
        const std::uint32_t number = refresh.number;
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
                             // The status is still 200 here, so the reader's reason goes into the
                             // error and is told as one line, not as the server being away.
                             answer.error = why;
                             fail(library, answer, "its memories");
                             return;
                         }
                         // The memories come in one answer without further pages, and without an
                         // album name.
                         merge_listed(library, index, assets, {});
                         one_done(library);
                     });
        return;
    }
    }
    const bool named = source.kind == ImmichKind::album || source.kind == ImmichKind::person ||
                       source.kind == ImmichKind::tag;
    // A name that was not found must not go on to the search: an unfilled filter is what
    // ImmichKind::all sends, so a misspelt album would bring in the whole library. No part is
    // counted for it, so the refresh can still succeed, and what this source listed before then
    // leaves.
    if (named && filter.album_id.empty() && filter.person_id.empty() && filter.tag_id.empty()) {
        say_once(library, server_name(library) + " has no " + source.text.substr(7, source.text.find('/') - 7) +
                              " named " + printable_name(source.name));
        return;  // an empty list: the show goes on with the other sources
    }
    ++refresh.pending;
    list_page(library, index, filter, 1, album);
}

// Asks for one page of a source; the callback merges it and asks for the next, so a source has one
// page under way at a time. The filter and album are copied into the callback, as the caller's are
// gone by then.
void list_page(ImmichLibrary& library, std::size_t source, AssetFilter filter, long page,
               std::string album)
{
    const std::uint32_t number = library.refresh->number;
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
                     if (page == 1 && got.total > 0) {
                         // Room for the whole search at once: a large list is not copied as it
                         // grows (a server's count beyond the most pages read is not taken).
                         const auto total = static_cast<std::size_t>(
                             std::min(got.total, most_pages * api::largest_page));
                         std::vector<ListedAsset>& list = library.lists[source];
                         // Assets already listed count as here: with a total of 2500, an empty
                         // list and a first page of 1000, 1500 more are coming; with 2000 kept
                         // from before, none are. The inner min keeps the unsigned difference from
                         // wrapping below zero.
                         list.reserve(std::max(list.capacity(), total));
                         library.more_coming +=
                             total - std::min(total, list.size() + got.assets.size());
                     }
                     merge_listed(library, source, got.assets, album);
                     got.assets = {};
                     // The page's answer and document, freed, lay between what the lists keep:
                     // their pages go back to the system rather than stay with the show.
                     malloc_trim(0);
                     // The next page must lie beyond this one, or a server that repeats a number
                     // would keep the listing going in a circle. Following pages belong to the
                     // same part, so `pending` is left alone; stopping at most_pages counts as a
                     // finished listing.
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
    // With some names missing, an album that could not be looked up would seem to be gone and its
    // pictures would be dropped, so nothing is listed at all.
    if (refresh.failed) {
        refresh_failed(library);
        return;
    }
    refresh.pending = 1;
    for (std::size_t i = 0; i < library.sources.size(); ++i) {
        list_source(library, i);
    }
    // Gives up the guard. If no source started a request, because none of the names exist, the
    // refresh ends right here.
    one_done(library);
}

// Reads one answer of names; gives the path of the next page in `next` when there is one.
using NamesReader = std::function<bool(const std::string& body, std::string& why, std::string& next)>;

// `what` is kept as a bare pointer until the answer comes, so it has to be a string literal or
// live as long.
void ask_names(ImmichLibrary& library, std::uint32_t number, const std::string& path,
               const char* what, NamesReader read)
{
    http_request(library.http, library.url + path, {},
                 [&library, number, what, read](HttpAnswer& answer) {
                     if (!current(library, number)) {
                         return;
                     }
                     std::string why, next;
                     // The reader runs just for a good answer, as the conditions are tried in
                     // order; its reason goes into the error when the body was the trouble.
                     if (answer.status != 200 || !answer.error.empty() ||
                         !read(answer.body, why, next)) {
                         if (answer.error.empty() && answer.status == 200) {
                             answer.error = why;
                         }
                         request_failed(library, answer, what);
                         library.refresh->failed = true;
                     } else {
                         server_answered(library);
                         if (!next.empty()) {
                             ask_names(library, number, next, what, read);
                             // The next page belongs to the same part, so names_pending is not
                             // counted down yet.
                             return;
                         }
                     }
                     if (--library.refresh->names_pending == 0) {
                         names_known(library);
                     }
                 });
}

// Albums, people and tags by name, as the sources need them; then each source is listed.
void resolve_names(ImmichLibrary& library)
{
    bool albums = false, people = false, tags = false;
    for (const ImmichSource& source : library.sources) {
        // A source given by album id asks for the albums too, for the name in its captions.
        albums = albums || source.kind == ImmichKind::album || source.kind == ImmichKind::album_id;
        people = people || source.kind == ImmichKind::person;
        tags = tags || source.kind == ImmichKind::tag;
    }
    const std::uint32_t number = library.refresh->number;
    const auto ask = [&library, number](const std::string& path, const char* what, NamesReader read) {
        // Counted before the request goes out, so that one kind of names ending cannot start the
        // listing while another is still asked for.
        ++library.refresh->names_pending;
        ask_names(library, number, path, what, std::move(read));
    };
    if (albums) {
        ask(api::albums, "its albums", [&library](const std::string& body, std::string& why, std::string&) {
            return read_albums(body, library.refresh->albums, why);
        });
    }
    if (tags) {
        ask(api::tags, "its tags", [&library](const std::string& body, std::string& why, std::string&) {
            return read_tags(body, library.refresh->tags, why);
        });
    }
    if (people) {
        // The people come a page at a time, as many pages as the server says there are.
        auto page = std::make_shared<long>(1);
        ask(people_page(1), "its people",
            [&library, page](const std::string& body, std::string& why, std::string& next) {
                bool more = false;
                if (!read_people(body, library.refresh->people, more, why)) {
                    return false;
                }
                // After page 1 with more to come the count becomes 2 and page 2 is asked for. At
                // the limit the reading ends as if complete, and people beyond it are not found by
                // name.
                if (more && *page < most_people_pages) {
                    next = people_page(++*page);
                }
                return true;
            });
    }
    // Sources such as favourites, memories or everything need no names, so the listing starts
    // without waiting for an answer.
    if (library.refresh->names_pending == 0) {
        names_known(library);
    }
}

void ask_version(ImmichLibrary& library)
{
    // Set before the answer is known, so refresh_immich asks once in a run, even when the request
    // fails.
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
        // An unknown major version is told and nothing more; the requests go on as usual.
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

// Reads the clock's digits as they stand: a fraction or a zone behind the seconds is ignored.
// Three numbers are enough, so a date alone is midnight; a second of 60 is let through as a leap
// second.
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
    // timegm works on a copy because it may rewrite the other fields too; just the weekday and the
    // day of the year are taken from it.
    std::tm copy = when;
    timegm(&copy);  // the weekday, for %A
    when.tm_wday = copy.tm_wday;
    when.tm_yday = copy.tm_yday;
    return true;
}

// Takes the digits as if they were UTC: "2024-05-01T12:00:00.000+02:00" is stored as 12:00 UTC.
// taken_text and immich_taken count on this. A text that cannot be read gives no_date.
std::int64_t seconds_taken(const std::string& text)
{
    std::tm when{};
    return parse_taken(text, when) ? static_cast<std::int64_t>(timegm(&when))
                                   : ListedAsset::no_date;
}

}  // namespace

// Defined here, where ImmichRefresh is complete, since destroying the refresh that the library
// owns needs the whole type.
ImmichLibrary::ImmichLibrary() = default;
ImmichLibrary::~ImmichLibrary() = default;

// On false `status` is 2 when there is no key and 1 when HTTP cannot start; on true it is left as
// it was.
bool open_immich(ImmichLibrary& library, const ImmichSettings& settings, int& status)
{
    std::string key;
    if (!read_immich_key(settings.key_file, key)) {
        status = 2;
        return false;
    }
    library.url = settings.url;
    // The API paths are joined straight onto the address, so slashes at its end would be doubled.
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
    // The cache is opened before the lists are loaded, because they are read from it; the show can
    // begin with them before the server has answered.
    open_photo_cache(library.cache, settings.cache_size);
    load_kept_lists(library);
    library.list_changed = false;
    return true;
}

// The names the show may use now, source by source and by id within each. While the server is
// away, just those whose picture is in the cache, since the others could not be fetched.
std::vector<std::string> immich_pictures(const ImmichLibrary& library)
{
    std::vector<std::string> names;
    std::size_t most = 0;
    for (const std::vector<ListedAsset>& list : library.lists) {
        most += list.size();
    }
    names.reserve(most);
    // Each list holds an id once: only several lists need a look at what was taken.
    std::unordered_set<std::string_view> seen;
    for (const std::vector<ListedAsset>& list : library.lists) {
        for (const ListedAsset& asset : list) {
            const std::string_view id = id_of(asset);
            if ((library.lists.size() == 1 || seen.insert(id).second) &&
                (!library.away || is_cached(library.cache, std::string(id),
                                            std::string(own_text(asset, own_checksum))))) {
                names.push_back(picture_name(id));
            }
        }
    }
    return names;
}

std::optional<ImmichAsset> immich_asset(const ImmichLibrary& library, const std::string& name)
{
    const ListedAsset* listed = find_named(library, name);
    return listed != nullptr ? std::optional<ImmichAsset>(widened(library.shared, *listed))
                             : std::nullopt;
}

// No value means the picture is not listed; 0 means it is listed but has no usable date.
std::optional<std::int64_t> immich_taken(const ImmichLibrary& library, const std::string& name)
{
    const ListedAsset* listed = find_named(library, name);
    if (listed == nullptr) {
        return std::nullopt;
    }
    // As a file's date is read: the camera's clock taken as local time.
    const auto seconds = static_cast<std::time_t>(listed->taken);
    std::tm when{};
    if (listed->taken == ListedAsset::no_date || gmtime_r(&seconds, &when) == nullptr) {
        return 0;
    }
    // gmtime_r has set this to 0, "no summer time"; -1 lets mktime find out for that date, or
    // summer pictures would be an hour off. Noon on 1 July, in a zone then two hours ahead of UTC,
    // gives 10:00 UTC.
    when.tm_isdst = -1;
    const std::time_t local = std::mktime(&when);
    return local == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(local);
}

// Starts a new pass and returns before its answers are in. If one is still under way it is
// replaced, and the new number makes its late answers count for nothing. Without sources nothing
// happens.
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
    library.more_coming = 0;
    // No time is set while the refresh runs; its end sets the next one, by refresh_ms or by the
    // shorter wait after a failure.
    library.refresh_at = Clock::time_point::max();
    resolve_names(library);
}

// The path of the picture in the cache, or an empty string when it has yet to be fetched with
// fetch_picture.
std::string kept_picture(const ImmichLibrary& library, const ImmichAsset& asset)
{
    return is_cached(library.cache, asset.id, asset.checksum)
               ? cached_picture_path(library.cache, asset.id, asset.checksum)
               : std::string();
}

void fetch_picture(ImmichLibrary& library, const ImmichAsset& asset)
{
    // The entry is made and tested in one step, so a second call for the same id while the first
    // is under way sends no request.
    if (!library.fetching.emplace(asset.id, true).second) {
        return;  // on its way already
    }
    // Copied, because the caller's asset may be gone when the answer comes.
    const std::string id = asset.id;
    const std::string checksum = asset.checksum;
    http_request(library.http, library.url + api::asset_prefix + id + api::preview_suffix, {},
                 [&library, id, checksum](HttpAnswer& answer) {
                     // Taken out before `fetched` is called, so that the one told may ask for the
                     // same picture again.
                     library.fetching.erase(id);
                     bool kept = false;
                     if (answer.status == 200 && answer.error.empty()) {
                         server_answered(library);
                         kept = keep_picture(library.cache, id, checksum, answer.body);
                     } else if (answer.status != 404) {
                         // A 404 is one asset gone: skipped, and the next list leaves it out.
                         request_failed(library, answer, "a picture");
                     }
                     // Told after a failure as well, with `kept` false, so a show waiting for this
                     // picture can go on.
                     if (library.fetched) {
                         library.fetched(id, kept);
                     }
                 });
}

// Gathers what a caption can show. What the asset lacks is left out or empty, and the texts pass
// through clean_text.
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
    // The make is put in front unless the model already begins with its first word: "Acme
    // Corporation" with "Acme X1" gives "Acme X1", with "X1" it gives "Acme Corporation X1". The
    // comparison minds capitals.
    m.camera = clean_text(asset.model.empty() ? asset.make
                          : asset.make.empty() || asset.model.rfind(make_word, 0) == 0
                              ? asset.model
                              : asset.make + " " + asset.model);
    std::vector<std::string> exposure;
    if (!asset.exposure_time.empty()) {
        exposure.push_back(asset.exposure_time + " s");
    }
    if (asset.f_number > 0 && asset.f_number < 1e4) {
        // Rounded to one decimal, and %g leaves off a trailing zero: 1.78 gives "f/1.8" and 4
        // gives "f/4".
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
    fields.people = clean_text(asset.people);
    // 0 means no year is known. A picture of 2021 seen in 2024 is "3 years ago"; one of this year
    // or a later one gets no text.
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

void add_immich_fds(ImmichLibrary& library, std::vector<pollfd>& fds)
{
    add_http_fds(library.http, fds);
}

void serve_immich(ImmichLibrary& library, const std::vector<pollfd>& fds)
{
    // The answers come first: they may end the refresh and set refresh_at, which the check below
    // then sees.
    serve_http(library.http, fds);
    const bool memories = std::any_of(library.sources.begin(), library.sources.end(),
                                      [](const ImmichSource& s) { return s.kind == ImmichKind::memories; });
    // A negative memories_day means no day has been noted yet, so it does not count as a change.
    const bool new_day = memories && library.memories_day >= 0 && library.memories_day != local_day();
    if (!library.refresh && (Clock::now() >= library.refresh_at || new_day)) {
        refresh_immich(library);
    }
}

// How long the caller may wait before serve_immich has something to do: the shortest of the HTTP
// wait, the time to the next refresh and the minute's look at the day.
std::chrono::milliseconds immich_wait(const ImmichLibrary& library)
{
    using std::chrono::milliseconds;
    milliseconds wait = http_wait(library.http);
    if (!library.refresh && library.refresh_at != Clock::time_point::max()) {
        // Rounded up, because 0.4 ms cut down to 0 would make the caller spin until the time has
        // come. A time already past gives 0 rather than a negative wait, which poll takes as "no
        // limit".
        wait = std::min(wait, std::max(std::chrono::ceil<milliseconds>(library.refresh_at - Clock::now()),
                                       milliseconds(0)));
    }
    if (!library.sources.empty()) {
        // Memories change at midnight: looked at once a minute.
        wait = std::min(wait, milliseconds(60'000));
    }
    return wait;
}
