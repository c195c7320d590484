#include "live/folder_watch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "escaped.h"
#include "live/live_display.h"
#include "live/picture_folders.h"
#include "live/said.h"
#include "live/slideshow_state.h"

namespace {

// A picture written in place, or renamed in, joins; one removed or renamed away leaves. Folders
// come and go by the same events with IN_ISDIR; a link made in a folder, symbolic or hard, is
// whole when it is made (IN_CREATE), and a file made readable is read again (IN_ATTRIB).
constexpr std::uint32_t folder_events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                        IN_CREATE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                        IN_ONLYDIR |
                                        IN_MASK_ADD;  // a folder that is also the nodes' keeps both

void watch_folder(Slideshow& s, const std::string& path, const char* only_name)
{
    const int wd = inotify_add_watch(s.events.fd, path.c_str(), folder_events);
    if (wd < 0) {
        return;  // gone already, or no watches left: a rescan (SIGHUP) reads it all again
    }
    WatchedFolder& folder = s.folders[wd];
    folder.path = path;
    if (only_name == nullptr) {
        folder.whole = true;
    } else {
        folder.names.emplace_back(only_name);
    }
}

// Every PATH read again; the folders found are watched (again: a watch added twice is one).
// A PATH that is not there yet (a typo, a USB stick not mounted yet): said once, and its nearest
// existing parent is watched, so that it joins the show when it appears.
void await_path(Slideshow& s, const std::string& path)
{
    if (s.told_missing.insert(path).second) {
        say_problem("%s does not exist yet; waiting for it",
                     printable_name(path).c_str());
    }
    std::string parent = path;
    for (int depth = 0; depth < PATH_MAX; ++depth) {
        const std::string up = split_path(parent).directory;
        if (up == parent) {
            return;
        }
        parent = up;
        struct stat status;
        if (stat(parent.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            const int wd = inotify_add_watch(s.events.fd, parent.c_str(), folder_events);
            if (wd >= 0) {
                WatchedFolder& folder = s.folders[wd];
                folder.path = parent;
                folder.awaits = true;
            }
            return;
        }
    }
}

void forget_folders_below(Slideshow& s, const std::string& path)
{
    const std::string below = !path.empty() && path.back() == '/' ? path : path + "/";
    std::erase_if(s.folders, [&](const auto& entry) {
        const std::string& folder = entry.second.path;
        if (folder == path || folder.compare(0, below.size(), below) == 0) {
            inotify_rm_watch(s.events.fd, entry.first);
            return true;
        }
        return false;
    });
}

void folder_event(Slideshow& s, const WatchedFolder& folder, const inotify_event& event)
{
    if (folder.awaits && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        s.rescan_asked = true;  // a step towards a PATH not there yet, or the PATH itself
    }
    if (event.len == 0 || event.name[0] == '.') {
        return;
    }
    const std::string name = event.name;
    if (!folder.whole && std::find(folder.names.begin(), folder.names.end(), name) ==
                             folder.names.end()) {
        return;
    }
    const std::string path = (folder.path.back() == '/' ? folder.path : folder.path + "/") + name;
    const bool arrived = (event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE)) != 0;
    if ((event.mask & IN_ISDIR) != 0) {
        if (!folder.whole || !s.settings.recursive || (event.mask & IN_ATTRIB) != 0) {
            return;
        }
        if (arrived) {
            FolderScan scan;
            scan.before_reading = [&s](const std::string& sub) { watch_folder(s, sub, nullptr); };
            scan_path(path, true, scan);
            add_pictures(s.list, std::move(scan.files));
        } else {
            remove_picture(s.list, path, true);
            forget_folders_below(s, path);
        }
        folders_changed(s);
        return;
    }
    if ((event.mask & IN_ATTRIB) != 0) {
        mark_changed(s.list, path);
    } else if (arrived) {
        // A plain file just made is still being written: its IN_CLOSE_WRITE will come.
        struct stat status;
        if ((event.mask & IN_CREATE) != 0 &&
            (lstat(path.c_str(), &status) != 0 ||
             !(S_ISLNK(status.st_mode) || (S_ISREG(status.st_mode) && status.st_nlink > 1)))) {
            return;
        }
        // Written empty (touched, or cut short to be written again): no picture of the show.
        if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0) {
            remove_picture(s.list, path);
        } else {
            add_pictures(s.list, {path});
        }
    } else {
        remove_picture(s.list, path);
    }
    folders_changed(s);
}

}  // namespace

std::vector<std::string> scan_all(Slideshow& s)
{
    for (auto& [wd, folder] : s.folders) {
        folder.awaits = false;  // looked for again below
    }
    FolderScan scan;
    scan.before_reading = [&s](const std::string& folder) { watch_folder(s, folder, nullptr); };
    for (const char* path : s.settings.paths) {
        struct stat status;
        if (stat(path, &status) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                await_path(s, path);
            }
            continue;
        }
        s.told_missing.erase(path);
        if (S_ISREG(status.st_mode)) {
            const SplitPath split = split_path(path);
            watch_folder(s, split.directory, split.name.c_str());
        }
        scan_path(path, s.settings.recursive, scan);
    }
    std::vector<std::string> listed = immich_pictures(s.immich);
    if (scan.files.empty()) {
        return listed;  // a library alone: its names as they are, not copied into a vector grown
    }
    scan.files.reserve(scan.files.size() + listed.size());
    std::move(listed.begin(), listed.end(), std::back_inserter(scan.files));
    return std::move(scan.files);
}

void rescan(Slideshow& s)
{
    replace_pictures(s.list, scan_all(s));
    folders_changed(s);
}

void take_immich_lists(Slideshow& s)
{
    ImmichLibrary& immich = s.immich;
    // A few pictures gone are taken out one by one; many, or the server away or back, are a
    // look at everything again.
    constexpr std::size_t remove_one_by_one = 16;
    if (immich.list_changed || immich.went.size() > remove_one_by_one) {
        immich.list_changed = false;
        immich.came.clear();
        immich.went.clear();
        rescan(s);
        return;
    }
    if (immich.came.empty() && immich.went.empty()) {
        return;
    }
    for (const std::string& name : immich.went) {
        remove_picture(s.list, name);
    }
    immich.went.clear();
    // What a page brought comes in its place in the order, the picture on show staying; the
    // one made ready to follow it is kept while it still does.
    s.list.pictures.reserve(s.list.pictures.size() + immich.came.size() + immich.more_coming);
    immich.more_coming = 0;
    add_pictures(s.list, std::move(immich.came));
    immich.came.clear();
    const std::size_t next = static_cast<std::size_t>(s.list.position + 1);
    const bool same_next = !s.list.on_show.empty() && s.prepared_ready &&
                           next < s.list.pictures.size() &&
                           s.list.pictures[next].path == s.prepared_path;
    if (!same_next) {
        folders_changed(s);
    }
}

void note_folder_event(Slideshow& s, const inotify_event& event)
{
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
        s.rescan_asked = true;  // events were lost: the folders are read again
        return;
    }
#ifdef PANELSHOW_TEST_HOOKS
    note_test_clock_event(s, event);
#endif
    const auto found = s.folders.find(event.wd);
    if (found == s.folders.end()) {
        return;
    }
    if ((event.mask & IN_IGNORED) != 0) {
        // Removed, or unmounted (a USB stick pulled): its pictures leave with it, and a PATH
        // it was is waited for again.
        const std::string path = found->second.path;
        const bool whole = found->second.whole;
        s.folders.erase(found);
        if (whole) {
            remove_picture(s.list, path, true);
            folders_changed(s);
            s.rescan_asked = true;
        }
    } else if ((event.mask & IN_MOVE_SELF) != 0) {
        // A folder moved away takes its pictures with it.
        const std::string path = found->second.path;
        if (found->second.whole) {
            remove_picture(s.list, path, true);
            folders_changed(s);
        }
        forget_folders_below(s, path);
    } else {
        folder_event(s, found->second, event);
    }
}
