#include "live/picture_folders.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <span>
#include <unordered_map>
#include <string_view>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libexif/exif-data.h>

#include "loaders/content_type.h"
#include "loaders/heif_library.h"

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

ShowPicture new_picture(std::string path, ShowOrder order)
{
    ShowPicture picture;
    if (order == ShowOrder::date) {
        picture.taken = date_taken(path);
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

// The calendar time of "YYYY:MM:DD HH:MM:SS" as local time, or 0.
std::int64_t exif_time(const char* text, std::size_t length)
{
    std::tm when{};
    if (length < 19 || std::sscanf(text, "%4d:%2d:%2d %2d:%2d:%2d", &when.tm_year, &when.tm_mon,
                                   &when.tm_mday, &when.tm_hour, &when.tm_min, &when.tm_sec) != 6 ||
        when.tm_year < 1900 || when.tm_mon < 1) {
        return 0;
    }
    when.tm_year -= 1900;
    when.tm_mon -= 1;
    when.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&when);
    return seconds == static_cast<std::time_t>(-1) ? 0 : seconds;
}

// The DateTimeOriginal of an Exif block: "Exif\0\0" and a TIFF structure, or the TIFF
// structure alone (as PNG's eXIf and most WebP EXIF chunks hold it); 0 when it has none.
std::int64_t exif_date(const unsigned char* data, std::size_t size)
{
    constexpr unsigned char exif_header[] = {'E', 'x', 'i', 'f', 0, 0};
    std::vector<unsigned char> block;
    if (size < sizeof exif_header || std::memcmp(data, exif_header, sizeof exif_header) != 0) {
        block.assign(exif_header, exif_header + sizeof exif_header);
    }
    block.insert(block.end(), data, data + size);
    ExifData* const exif = exif_data_new();
    if (exif == nullptr) {
        return 0;
    }
    exif_data_unset_option(exif, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(exif, block.data(), static_cast<unsigned>(block.size()));
    const ExifEntry* const entry =
        exif_content_get_entry(exif->ifd[EXIF_IFD_EXIF], EXIF_TAG_DATE_TIME_ORIGINAL);
    std::int64_t taken = 0;
    if (entry != nullptr && entry->format == EXIF_FORMAT_ASCII && entry->data != nullptr) {
        taken = exif_time(reinterpret_cast<const char*>(entry->data), entry->size);
    }
    exif_data_unref(exif);
    return taken;
}

// The most of a file's metadata read for a date: far more than any camera's Exif with its
// thumbnail, far less than a bomb.
constexpr std::size_t longest_exif = 4 << 20;
constexpr int most_segments = 64;

std::int64_t exif_date_at(int fd, off_t at, std::size_t length)
{
    if (length == 0 || length > longest_exif) {
        return 0;
    }
    std::vector<unsigned char> data(length);
    if (pread(fd, data.data(), length, at) != static_cast<ssize_t>(length)) {
        return 0;
    }
    return exif_date(data.data(), data.size());
}

// The date taken in the first Exif APP1 segment, walking the markers before the scan.
std::int64_t jpeg_date_taken(int fd)
{
    constexpr unsigned char exif_header[] = {'E', 'x', 'i', 'f', 0, 0};
    unsigned char head[4];
    off_t at = 2;
    for (int n = 0; n < most_segments; ++n) {
        if (pread(fd, head, 4, at) != 4 || head[0] != 0xFF) {
            return 0;
        }
        const unsigned marker = head[1];
        const std::size_t length = std::size_t{head[2]} << 8 | head[3];
        if (marker == 0xDA || marker == 0xD9 || length < 2) {
            return 0;  // the scan or the end: no Exif before it
        }
        unsigned char start[sizeof exif_header];
        if (marker == 0xE1 && length - 2 > sizeof exif_header &&
            pread(fd, start, sizeof start, at + 4) == static_cast<ssize_t>(sizeof start) &&
            std::memcmp(start, exif_header, sizeof exif_header) == 0) {
            return exif_date_at(fd, at + 4, length - 2);
        }
        at += 2 + static_cast<off_t>(length);
    }
    return 0;
}

std::uint32_t big_endian_32(const unsigned char* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// PNG: the eXIf chunk, wherever it is among the chunks before IEND.
std::int64_t png_date_taken(int fd)
{
    off_t at = 8;
    for (int n = 0; n < most_segments; ++n) {
        unsigned char head[8];
        if (pread(fd, head, 8, at) != 8) {
            return 0;
        }
        const std::uint32_t length = big_endian_32(head);
        if (std::memcmp(head + 4, "eXIf", 4) == 0) {
            return exif_date_at(fd, at + 8, length);
        }
        if (std::memcmp(head + 4, "IEND", 4) == 0 || length > 0x7FFFFFFFu) {
            return 0;
        }
        at += 12 + static_cast<off_t>(length);
    }
    return 0;
}

// WebP: the EXIF chunk of the RIFF container.
std::int64_t webp_date_taken(int fd)
{
    off_t at = 12;
    for (int n = 0; n < most_segments; ++n) {
        unsigned char head[8];
        if (pread(fd, head, 8, at) != 8) {
            return 0;
        }
        const std::uint32_t length = std::uint32_t{head[4]} | std::uint32_t{head[5]} << 8 |
                                     std::uint32_t{head[6]} << 16 | std::uint32_t{head[7]} << 24;
        if (std::memcmp(head, "EXIF", 4) == 0) {
            return exif_date_at(fd, at + 8, length);
        }
        at += 8 + static_cast<off_t>(length) + (length & 1);
    }
    return 0;
}

// HEIF and AVIF: the primary picture's Exif block, through libheif, which reads the boxes
// that describe the pictures and not the coded data. The block begins with the offset of the
// TIFF header within it.
std::int64_t heif_date_taken(const std::string& path)
{
    const HeifLibrary& heif = heif_library();
    if (!heif.failure.empty()) {
        return 0;
    }
    heif_context* const context = heif.heif_context_alloc();
    if (context == nullptr) {
        return 0;
    }
    std::int64_t taken = 0;
    heif_image_handle* handle = nullptr;
    if (heif.heif_context_read_from_file(context, path.c_str(), nullptr).code == heif_error_Ok &&
        heif.heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok) {
        heif_item_id id = 0;
        if (heif.heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) == 1) {
            const std::size_t size = heif.heif_image_handle_get_metadata_size(handle, id);
            if (size > 4 && size <= longest_exif) {
                std::vector<unsigned char> block(size);
                if (heif.heif_image_handle_get_metadata(handle, id, block.data()).code ==
                    heif_error_Ok) {
                    const std::size_t offset = big_endian_32(block.data());
                    if (offset < size - 4) {
                        taken = exif_date(block.data() + 4 + offset, size - 4 - offset);
                    }
                }
            }
        }
        heif.heif_image_handle_release(handle);
    }
    heif.heif_context_free(context);
    return taken;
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

std::int64_t date_taken(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    struct stat status;
    std::int64_t taken = 0;
    unsigned char start[256] = {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        const ssize_t got = pread(fd, start, sizeof start, 0);
        const std::span<const unsigned char> head(start, got > 0 ? static_cast<std::size_t>(got) : 0);
        constexpr unsigned char png_signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        if (head.size() >= 3 && start[0] == 0xFF && start[1] == 0xD8 && start[2] == 0xFF) {
            taken = jpeg_date_taken(fd);
        } else if (head.size() >= 8 && std::memcmp(start, png_signature, 8) == 0) {
            taken = png_date_taken(fd);
        } else if (head.size() >= 12 && std::memcmp(start, "RIFF", 4) == 0 &&
                   std::memcmp(start + 8, "WEBP", 4) == 0) {
            taken = webp_date_taken(fd);
        } else if (has_heif_brand(head)) {
            taken = heif_date_taken(path);
        }
        if (taken == 0) {
            taken = status.st_mtim.tv_sec;
        }
    }
    close(fd);
    return taken;
}

FileStamp file_stamp(const std::string& path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        return {};
    }
    const auto ns = [](const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
    return {status.st_dev, status.st_ino, status.st_size, ns(status.st_mtim), ns(status.st_ctim)};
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
            ShowPicture p = new_picture(std::move(path), list.order);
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
    std::unordered_set<std::string_view> there;
    there.reserve(list.pictures.size());
    for (const ShowPicture& p : list.pictures) {
        there.insert(p.path);
    }
    std::vector<ShowPicture> fresh;
    for (std::string& path : paths) {
        if (there.count(path) != 0) {
            mark_changed(list, path);
        } else {
            fresh.push_back(new_picture(std::move(path), list.order));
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
    for (ShowPicture& p : fresh) {
        list.pictures.push_back(std::move(p));
    }
    sort_pictures(list);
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
        const std::int64_t taken = date_taken(path);
        if (taken != p.taken) {
            p.taken = taken;
            sort_pictures(list);
            find_on_show(list);
        }
    }
}

void replace_pictures(ShowList& list, const std::vector<std::string>& paths)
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
    index_paths(list);
    std::unordered_set<std::string_view> there;
    for (const ShowPicture& p : list.pictures) {
        there.insert(p.path);
    }
    std::vector<std::string> fresh;
    for (const std::string& path : paths) {
        if (there.count(path) == 0) {
            fresh.push_back(path);
        }
    }
    there.clear();
    // A rescan also reads what is still there again: whatever it missed may have changed.
    for (ShowPicture& p : list.pictures) {
        if (p.kind == ShowPicture::Kind::picture ||
            (p.kind != ShowPicture::Kind::unknown && !(file_stamp(p.path) == p.tried))) {
            p.kind = ShowPicture::Kind::unknown;
        }
    }
    add_pictures(list, std::move(fresh));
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
