#pragma once
// The pictures of a slideshow, apart from the code that shows them: the folders read, the order
// (natural by name, by date taken, or shuffled a pass at a time) and the place in it. Nothing
// here touches the display, so the order can be checked without one.

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "loaders/picture_date.h"
#include "live/live_settings.h"

// What tells a version of a file from the next (device, inode, size, modified and changed
// times, stirred into one number): a picture that failed is not tried (nor said) again while
// its stamp stays the same. 0 when there is no file at `path` (links followed).
std::uint64_t file_stamp(const std::string& path);

// One file of the folders. Whether it is a picture is told when it is first loaded.
struct ShowPicture {
    enum class Kind : unsigned char {
        unknown,      // not loaded yet, or changed since
        picture,      // loaded once
        not_picture,  // its content is no picture: passed over in silence
        broken,       // a picture that failed to load: said once, passed over until it changes
    };
    std::string path;
    // By date: when it was taken (picture_date), an undated one by its file's time; seconds
    // since the epoch, filled by whatever source the picture comes from.
    std::int64_t taken = 0;
    Kind kind = Kind::unknown;
    std::uint64_t tried = 0;  // for not_picture and broken: the file_stamp found so
};

// What a look through the PATHs found.
struct FolderScan {
    // Candidates: regular files that are not empty, names not beginning with ".".
    std::vector<std::string> files;
    std::vector<std::string> folders;  // every folder read
    // Folders already read, by device and inode: a symbolic link back up is followed once.
    std::set<std::pair<dev_t, ino_t>> seen;
    // Called with each folder before it is read: a watch put on it then misses nothing that
    // comes while it is read (a picture moved into a folder just made).
    std::function<void(const std::string&)> before_reading;
};

// Reads `path`: a file is a candidate itself; a folder gives its files, and with `recursive`
// those of its sub-folders too.
void scan_path(const std::string& path, bool recursive, FolderScan& scan);

// IMG_2 before IMG_10: runs of digits compared as numbers, letters without regard to case, and
// "/" before anything else, so a folder's pictures stay together.
bool natural_less(const std::string& a, const std::string& b);

struct ShowList {
    ShowOrder order = ShowOrder::name;
    std::vector<ShowPicture> pictures;  // in the order of showing: when shuffling, this pass
    // The picture on show, or the one before which the next comes (-1: before the first).
    long position = -1;
    std::string on_show;  // its path; empty before the first
    std::mt19937 random{std::random_device{}()};
    // The hash of each picture's path, in step with `pictures`: finding one path in a large show
    // reads 8 bytes a picture, not every path.
    std::vector<std::size_t> keys;
    // The date taken of a picture listed by a photo library rather than read from a file;
    // nothing for a file's path.
    std::function<std::optional<std::int64_t>(const std::string& path)> listed_date;
};

// Puts new files in their places: in order by name or date, and when shuffling at random in the
// rest of the pass. Paths already there are marked changed (to be loaded again).
void add_pictures(ShowList& list, std::vector<std::string> paths);
// Takes out a file, or every file below a folder (`below`).
void remove_picture(ShowList& list, const std::string& path, bool below = false);
// A file that changed is loaded again before it is shown.
void mark_changed(ShowList& list, const std::string& path);
// After a fresh scan: what went goes, what came comes, and the rest keeps its place; a file
// that was no picture or failed is tried again only if it changed.
void replace_pictures(ShowList& list, std::vector<std::string> paths);

// Starts the show at `path` if it is there: the next picture is that one.
bool begin_at(ShowList& list, const std::string& path);

// The index after `from` in the order of showing, wrapping at the end; when shuffling, a pass's
// end begins a new pass (a new order, whose first picture is not the one on show), and `from`
// then means nothing more. -1 when there is nothing.
long index_after(ShowList& list, long from);
// The one before `from`, wrapping at the start.
long index_before(const ShowList& list, long from);

// The picture at `index` is now on show.
void put_on_show(ShowList& list, long index);

// Index of `path`, or -1.
long find_picture(const ShowList& list, const std::string& path);
