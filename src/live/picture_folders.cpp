#include "live/picture_folders.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>
#include <span>
#include <unordered_map>
#include <string_view>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace {

bool hidden(const char* name)
{
    return name[0] == '.';
}

void scan_folder(const std::string& folder, const struct stat& status, bool recursive,
                 FolderScan& scan)
{
    if (!scan.seen.insert({status.st_dev, status.st_ino}).second) {
        return;  // read already: a link back up, or the same folder given twice
    }
    if (scan.before_reading) {
        scan.before_reading(folder);
    }
    DIR* const directory = opendir(folder.c_str());
    if (directory == nullptr) {
        return;
    }
    scan.folders.push_back(folder);
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    std::vector<std::string> below;
    while (const dirent* entry = readdir(directory)) {
        if (hidden(entry->d_name)) {
            continue;
        }
        std::string path = prefix + entry->d_name;
        unsigned char type = entry->d_type;
        // An empty file is no picture, and never will be until it is written: not in the show.
        struct stat target;
        if (type == DT_LNK || type == DT_UNKNOWN) {
            if (stat(path.c_str(), &target) != 0) {
                continue;  // a link to nothing
            }
            type = S_ISDIR(target.st_mode)                        ? DT_DIR
                   : S_ISREG(target.st_mode) && target.st_size > 0 ? DT_REG
                                                                   : DT_UNKNOWN;
        } else if (type == DT_REG &&
                   (fstatat(dirfd(directory), entry->d_name, &target, 0) != 0 ||
                    target.st_size == 0)) {
            continue;
        }
        if (type == DT_REG) {
            scan.files.push_back(std::move(path));
        } else if (type == DT_DIR && recursive) {
            below.push_back(std::move(path));
        }
    }
    closedir(directory);
    // Read one at a time: a deep tree holds one directory stream open, not one a level.
    for (const std::string& sub : below) {
        struct stat sub_status;
        if (stat(sub.c_str(), &sub_status) == 0 && S_ISDIR(sub_status.st_mode)) {
            scan_folder(sub, sub_status, recursive, scan);
        }
    }
}

int fold(unsigned char c)
{
    if (c == '/') {
        return 0;
    }
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// -1, 0 or 1 as a comes before, with or after b, digit runs as numbers.
int natural_compare(const std::string& a, const std::string& b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            std::size_t i_end = i, j_end = j;
            while (i < a.size() && a[i] == '0') {
                ++i;
            }
            while (j < b.size() && b[j] == '0') {
                ++j;
            }
            i_end = i;
            j_end = j;
            while (i_end < a.size() && is_digit(a[i_end])) {
                ++i_end;
            }
            while (j_end < b.size() && is_digit(b[j_end])) {
                ++j_end;
            }
            if (i_end - i != j_end - j) {
                return i_end - i < j_end - j ? -1 : 1;
            }
            const int digits = a.compare(i, i_end - i, b, j, j_end - j);
            if (digits != 0) {
                return digits < 0 ? -1 : 1;
            }
            i = i_end;
            j = j_end;
            continue;
        }
        const int x = fold(a[i]), y = fold(b[j]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
        ++i;
        ++j;
    }
    if (i < a.size() || j < b.size()) {
        return i < a.size() ? 1 : -1;
    }
    return 0;
}

bool show_before(const ShowPicture& a, const ShowPicture& b, ShowOrder order)
{
    if (order == ShowOrder::date && a.taken != b.taken) {
        return a.taken < b.taken;
    }
    return natural_less(a.path, b.path);
}

std::size_t path_key(const std::string& path)
{
    return std::hash<std::string>{}(path);
}

// After the pictures were reordered or thinned out as a whole.
void index_paths(ShowList& list)
{
    list.keys.reserve(list.pictures.capacity());  // grown with the pictures, not on the next one
    list.keys.resize(list.pictures.size());
    std::transform(list.pictures.begin(), list.pictures.end(), list.keys.begin(),
                   [](const ShowPicture& p) { return path_key(p.path); });
}

// A list whose pictures were filled in directly is indexed when first handed to these.
void keep_in_step(ShowList& list)
{
    if (list.keys.size() != list.pictures.size()) {
        index_paths(list);
    }
}

void insert_picture(ShowList& list, long at, ShowPicture picture)
{
    keep_in_step(list);
    list.keys.insert(list.keys.begin() + at, path_key(picture.path));
    list.pictures.insert(list.pictures.begin() + at, std::move(picture));
}

void swap_pictures(ShowList& list, long a, long b)
{
    keep_in_step(list);
    std::swap(list.pictures[a], list.pictures[b]);
    std::swap(list.keys[a], list.keys[b]);
}

void sort_pictures(ShowList& list)
{
    std::sort(list.pictures.begin(), list.pictures.end(),
              [&](const ShowPicture& a, const ShowPicture& b) {
                  return show_before(a, b, list.order);
              });
    index_paths(list);
}

// Where the picture on show went after the list was put in order again.
void find_on_show(ShowList& list)
{
    if (list.position >= 0) {
        list.position = find_picture(list, list.on_show);
    }
}

std::int64_t picture_taken(const ShowList& list, const std::string& path)
{
    if (list.listed_date) {
        if (const std::optional<std::int64_t> listed = list.listed_date(path)) {
            return *listed;
        }
    }
    return date_taken(path, DateFallback::file_time);
}

ShowPicture new_picture(const ShowList& list, std::string path)
{
    ShowPicture picture;
    if (list.order == ShowOrder::date) {
        picture.taken = picture_taken(list, path);
    }
    picture.path = std::move(path);
    return picture;
}

// Every picture once, in a new order whose first is not the one on show (unless it is alone).
void new_pass(ShowList& list)
{
    std::shuffle(list.pictures.begin(), list.pictures.end(), list.random);
    index_paths(list);
    list.position = -1;
    const long size = static_cast<long>(list.pictures.size());
    const long again = find_picture(list, list.on_show);
    if (again >= 0 && size > 1) {
        // Not first, nor behind only files known to be no picture.
        long first_shown = 0;
        while (first_shown < size &&
               (list.pictures[first_shown].kind == ShowPicture::Kind::not_picture ||
                list.pictures[first_shown].kind == ShowPicture::Kind::broken)) {
            ++first_shown;
        }
        if (again <= first_shown && first_shown + 1 < size) {
            const long later =
                std::uniform_int_distribution<long>(first_shown + 1, size - 1)(list.random);
            swap_pictures(list, again, later);
        }
    }
}

}  // namespace

void scan_path(const std::string& path, bool recursive, FolderScan& scan)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        scan_folder(path, status, recursive, scan);
    } else if (S_ISREG(status.st_mode) && status.st_size > 0) {
        scan.files.push_back(path);
    }
}

bool natural_less(const std::string& a, const std::string& b)
{
    const int order = natural_compare(a, b);
    return order != 0 ? order < 0 : a < b;  // "img01" and "IMG1" still in one order
}

std::uint64_t file_stamp(const std::string& path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        return 0;
    }
    const auto ns = [](const timespec& t) {
        return static_cast<std::uint64_t>(t.tv_sec * 1'000'000'000LL + t.tv_nsec);
    };
    // Each field stirred in (splitmix64's finaliser): a show of a large library keeps 8 bytes a
    // picture rather than the whole stat.
    const auto stir = [](std::uint64_t h, std::uint64_t v) {
        h ^= v + 0x9e3779b97f4a7c15ULL;
        h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
        h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
        return h ^ (h >> 31);
    };
    std::uint64_t h = 0;
    for (const std::uint64_t field :
         {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::uint64_t>(status.st_size), ns(status.st_mtim), ns(status.st_ctim)}) {
        h = stir(h, field);
    }
    return h == 0 ? 1 : h;  // 0 stays "no file"
}

long find_picture(const ShowList& list, const std::string& path)
{
    if (path.empty()) {
        return -1;
    }
    if (list.keys.size() != list.pictures.size()) {
        const auto found = std::find_if(list.pictures.begin(), list.pictures.end(),
                                        [&](const ShowPicture& p) { return p.path == path; });
        return found == list.pictures.end() ? -1 : found - list.pictures.begin();
    }
    const std::size_t key = path_key(path);
    for (auto k = list.keys.begin(); (k = std::find(k, list.keys.end(), key)) != list.keys.end();
         ++k) {
        const long index = k - list.keys.begin();
        if (list.pictures[index].path == path) {
            return index;
        }
    }
    return -1;
}

namespace {

// Index of `path`: by a binary search in name order, else through the paths' hashes.
long locate(const ShowList& list, const std::string& path)
{
    if (list.order == ShowOrder::name && !path.empty()) {
        const auto at = std::lower_bound(
            list.pictures.begin(), list.pictures.end(), path,
            [](const ShowPicture& p, const std::string& wanted) { return natural_less(p.path, wanted); });
        return at != list.pictures.end() && at->path == path ? at - list.pictures.begin() : -1;
    }
    return find_picture(list, path);
}

}  // namespace

void add_pictures(ShowList& list, std::vector<std::string> paths)
{
    keep_in_step(list);
    // One file at a time, as the folders' events bring them: no set of every path is made, so a
    // picture coming to a large show costs a search and a move, not a pass over all.
    constexpr std::size_t insert_one_by_one = 16;
    if (paths.size() <= insert_one_by_one) {
        for (std::string& path : paths) {
            if (locate(list, path) >= 0) {
                mark_changed(list, path);
                continue;
            }
            ShowPicture p = new_picture(list, std::move(path));
            if (list.order == ShowOrder::shuffle) {
                const long at = std::uniform_int_distribution<long>(
                    list.position + 1, static_cast<long>(list.pictures.size()))(list.random);
                insert_picture(list, at, std::move(p));
                continue;
            }
            const auto at = std::upper_bound(list.pictures.begin(), list.pictures.end(), p,
                                             [&](const ShowPicture& a, const ShowPicture& b) {
                                                 return show_before(a, b, list.order);
                                             });
            const long index = at - list.pictures.begin();
            if (index <= list.position) {
                ++list.position;
            }
            insert_picture(list, index, std::move(p));
        }
        return;
    }
    // In the order by name a picture there is found by a search; other orders look in a set.
    const bool searched = list.order == ShowOrder::name;
    std::unordered_set<std::string_view> there;
    if (!searched) {
        there.reserve(list.pictures.size());
        for (const ShowPicture& p : list.pictures) {
            there.insert(p.path);
        }
    }
    std::vector<ShowPicture> fresh;
    fresh.reserve(paths.size());
    for (std::string& path : paths) {
        if (searched ? locate(list, path) >= 0 : there.count(path) != 0) {
            mark_changed(list, path);
        } else {
            fresh.push_back(new_picture(list, std::move(path)));
        }
    }
    there.clear();
    if (fresh.empty()) {
        return;
    }
    if (list.order == ShowOrder::shuffle) {
        // In the rest of this pass, each at a place of its own chance.
        for (ShowPicture& p : fresh) {
            const long at = std::uniform_int_distribution<long>(
                list.position + 1, static_cast<long>(list.pictures.size()))(list.random);
            insert_picture(list, at, std::move(p));
        }
        return;
    }
    // The new ones put in order among themselves, then merged in: many pictures coming to a
    // large show (a photo library's page) cost one pass over it, not a sort of all, and the
    // first ones come without a copy.
    const auto by_order = [&](const ShowPicture& a, const ShowPicture& b) {
        return show_before(a, b, list.order);
    };
    std::sort(fresh.begin(), fresh.end(), by_order);
    if (list.pictures.empty() && list.pictures.capacity() < fresh.size()) {
        list.pictures = std::move(fresh);
    } else {
        const auto before = static_cast<long>(list.pictures.size());
        std::move(fresh.begin(), fresh.end(), std::back_inserter(list.pictures));
        fresh = {};
        std::inplace_merge(list.pictures.begin(), list.pictures.begin() + before,
                           list.pictures.end(), by_order);
    }
    index_paths(list);
    find_on_show(list);
}

void remove_picture(ShowList& list, const std::string& path, bool below)
{
    keep_in_step(list);
    if (!below) {
        const long index = locate(list, path);
        if (index >= 0) {
            list.pictures.erase(list.pictures.begin() + index);
            list.keys.erase(list.keys.begin() + index);
            if (index <= list.position) {
                --list.position;  // the picture on show gone: the next is the one after it
            }
        }
        return;
    }
    const std::string folder = !path.empty() && path.back() == '/' ? path : path + "/";
    long index = 0;
    std::erase_if(list.pictures, [&](const ShowPicture& p) {
        const bool gone = below ? p.path.compare(0, folder.size(), folder) == 0 : p.path == path;
        if (gone && index <= list.position) {
            --list.position;  // the picture on show gone: the next is the one after it
        }
        index += !gone;
        return gone;
    });
    index_paths(list);
}

void mark_changed(ShowList& list, const std::string& path)
{
    keep_in_step(list);
    const long index = locate(list, path);
    if (index < 0) {
        return;
    }
    ShowPicture& p = list.pictures[index];
    p.kind = ShowPicture::Kind::unknown;
    if (list.order == ShowOrder::date) {
        const std::int64_t taken = picture_taken(list, path);
        if (taken != p.taken) {
            p.taken = taken;
            sort_pictures(list);
            find_on_show(list);
        }
    }
}

void replace_pictures(ShowList& list, std::vector<std::string> paths)
{
    // The first look takes the paths as they come: no set of a large library's names beside
    // them.
    if (list.pictures.empty()) {
        add_pictures(list, std::move(paths));
        return;
    }
    {
        const std::unordered_set<std::string_view> now(paths.begin(), paths.end());
        long index = 0;
        std::erase_if(list.pictures, [&](const ShowPicture& p) {
            const bool gone = now.count(p.path) == 0;
            if (gone && index <= list.position) {
                --list.position;
            }
            index += !gone;
            return gone;
        });
    }
    index_paths(list);
    std::unordered_set<std::string_view> there;
    for (const ShowPicture& p : list.pictures) {
        there.insert(p.path);
    }
    // What is left of the paths is what is new, moved rather than copied.
    std::erase_if(paths, [&](const std::string& path) { return there.count(path) != 0; });
    there.clear();
    // A rescan also reads what is still there again: whatever it missed may have changed.
    for (ShowPicture& p : list.pictures) {
        if (p.kind == ShowPicture::Kind::picture ||
            (p.kind != ShowPicture::Kind::unknown && file_stamp(p.path) != p.tried)) {
            p.kind = ShowPicture::Kind::unknown;
        }
    }
    add_pictures(list, std::move(paths));
}

bool begin_at(ShowList& list, const std::string& path)
{
    keep_in_step(list);
    const long index = find_picture(list, path);
    if (index < 0) {
        return false;
    }
    if (list.order == ShowOrder::shuffle) {
        swap_pictures(list, 0, index);
        list.position = -1;
    } else {
        list.position = index - 1;
    }
    return true;
}

long index_after(ShowList& list, long from)
{
    keep_in_step(list);
    const long size = static_cast<long>(list.pictures.size());
    if (size == 0) {
        return -1;
    }
    if (from + 1 < size) {
        return from + 1;
    }
    if (list.order == ShowOrder::shuffle) {
        new_pass(list);
    }
    return 0;
}

long index_before(const ShowList& list, long from)
{
    const long size = static_cast<long>(list.pictures.size());
    if (size == 0) {
        return -1;
    }
    return from <= 0 || from > size ? size - 1 : from - 1;
}

void put_on_show(ShowList& list, long index)
{
    list.position = index;
    list.on_show = list.pictures[index].path;
}
