#pragma once
// What a live mode (--slideshow, --watch, --dashboard) is told: settings records of the core,
// which the command line fills and a program of its own could fill as well.

#include <string>
#include <vector>

#include "frame/picture_settings.h"
#include "live/immich/immich_source.h"
#include "loaders/picture_type.h"

// The status a run ends with when its options are wrong; nothing else has happened then.
inline constexpr int usage_status = 2;

enum class ShowOrder { name, date, shuffle };

// Local time of day, in minutes from midnight: the display is dark from `start` to `end`, which
// may cross midnight, on the days in `days` (bit 0 Sunday to bit 6 Saturday, as tm_wday counts):
// a night that crosses midnight belongs to the day it begins on.
struct BlankPeriod {
    int start = 0;
    int end = 0;
    unsigned char days = 0x7f;
};

constexpr unsigned char every_day = 0x7f;

struct BlankHours {
    bool set = false;
    std::vector<BlankPeriod> periods;  // one a --blank
};

struct SlideshowSettings {
    std::vector<const char*> paths;  // pictures and folders, as given
    long long interval_ms = 60'000;  // from the start of one picture's frame to the next
    ShowOrder order = ShowOrder::name;
    bool recursive = false;
    bool pair = false;  // two pictures of the panel's other orientation a frame
    std::string resume;  // where the picture on show is kept; empty: nowhere
    BlankHours blank;
    ImmichSettings immich;  // immich: sources among the PATHs, and how to reach the server
};

// The ways in from outside for --slideshow, --watch and --dashboard.
struct RemoteSettings {
    std::string control;             // --control: the socket's path
    std::string mqtt;                // --mqtt URL
    std::string mqtt_password_file;  // --mqtt-password-file
    std::string mqtt_name;           // --mqtt-name
};

struct LiveSettings {
    const char* file = nullptr;  // the picture (--watch; the single run's too); "-": standard input
    PictureType type = PictureType::by_name;
    bool slideshow = false;  // show the pictures of `show.paths` in turn until stopped
    std::string dashboard;   // --dashboard: the theme drawn until stopped; empty: none
    SlideshowSettings show;
    RemoteSettings remote;
    std::string device;  // a hidraw path (starts with "/") or a serial number; empty: the first
    PictureSettings picture;
};
