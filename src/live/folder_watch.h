#pragma once
// The slideshow's folders, watched through inotify: the PATHs read and each folder found watched,
// and every event turned into pictures that join the show, change or leave it. A PATH not there
// yet is waited for at its nearest existing parent.

#include <string>
#include <vector>

#include <sys/inotify.h>

struct Slideshow;

// A folder watched: all of it, or (a picture given as a PATH) only some names in it.
struct WatchedFolder {
    std::string path;
    bool whole = false;
    std::vector<std::string> names;
    bool awaits = false;  // the nearest parent of a PATH not there yet: anything made here looks
};

// Every PATH read again; the folders found are watched (again: a watch added twice is one).
std::vector<std::string> scan_all(Slideshow& s);

// The pictures replaced by what the PATHs hold now (SIGHUP, a lost event, a command).
void rescan(Slideshow& s);

// What the Immich sources listed since the last look: pictures come and gone.
void take_immich_lists(Slideshow& s);

// An event on the loop's inotify descriptor that may be one of the folders'.
void note_folder_event(Slideshow& s, const inotify_event& event);
