#pragma once
// --resume FILE: the picture on show kept in a place file, written anew as each picture goes on
// show, and the show begun there again the next time.

#include <string>

struct Slideshow;

// What --resume names, looked at before anything else happens.
struct PlaceFile {
    bool exists = false;
    bool ours = false;         // begins with place_header
    bool old_form = false;     // one line, the path as it is (written by earlier versions)
    std::string path;          // the place kept, if any
};

// Reads the place file: a regular file or nothing, read up to a path's length and no more,
// opened without blocking (a FIFO named by mistake must not hold the show). False with a line
// on standard error when FILE is something else or too long to be a place.
bool read_place_file(const std::string& file, PlaceFile& place);

// The folders the place file goes in, made as needed (only for the user: the place says what
// someone looks at).
void make_parent_folders(const std::string& file);

// FILE.XXXXXX written and renamed over FILE: a power cut leaves the old place or the new one.
void keep_resume(Slideshow& s);

// The show begun at the picture the place names, if it is one of the show's.
void begin_where_left(Slideshow& s, const PlaceFile& place);

// A place of the earlier form is ours if it names a file of the show: one of its pictures, or
// one below the PATHs it was given (a picture since taken away).
bool names_a_file_of_the_show(const Slideshow& s, const std::string& path);
