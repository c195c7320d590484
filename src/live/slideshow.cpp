// --slideshow: a photo frame, a mode of the live loop (live_loop.h). The pictures of the PATHs
// are shown in turn, each for an interval; the next one is loaded and converted while the
// current one is on the display, so that it goes out as soon as its time comes. The loop's one
// ppoll(2) also waits on the folders (its inotify descriptor), the decode worker's answer and
// Immich's transfers, until the nearest of the interval's end and the dark hours' start or end.
// Beside it: picture_folders (the list, its order and the place in it), folder_watch (the
// folders' events), dark_hours (--blank) and resume (the place file).

#include "live/slideshow.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/inotify.h>

#include "escaped.h"
#include "frame/caption_module.h"
#include "frame/picture.h"
#include "interrupts.h"
#include "live/background_load.h"
#include "live/dark_hours.h"
#include "live/folder_watch.h"
#include "live/live_display.h"
#include "live/pair_load.h"
#include "live/pairing.h"
#include "live/picture_folders.h"
#include "live/live_loop.h"
#include "live/resume.h"
#include "live/said.h"
#include "live/slideshow_state.h"
#include "picture_file.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The background colour over the whole panel: as dark as it goes, with no backlight command.
PanelFrame background_frame(const PictureSettings& picture)
{
    ScaledFrame scaled(scaled_frame_size);
    fill_with(scaled.data(), scaled.size(), picture.background);
    return pack_rgb565(scaled);
}

// One line: the loader's lines joined.
std::string one_line(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos;) {
        text.replace(at, 1, "; ");
    }
    return text.empty() ? "cannot be shown" : text;
}

bool passed_over(const ShowPicture& picture)
{
    return picture.kind == ShowPicture::Kind::not_picture ||
           picture.kind == ShowPicture::Kind::broken;
}

// The picture `steps` pictures from `from` (forwards when positive), passing over files known
// to be no picture or broken, and forwards the pictures shown already as a second half; -1 when
// there is none to show.
long step_from(Slideshow& s, long from, long steps)
{
    const long size = static_cast<long>(s.list.pictures.size());
    const auto passed = [&](long index) {
        return passed_over(s.list.pictures[index]) ||
               (steps > 0 && s.pairs.taken.count(s.list.pictures[index].path) != 0);
    };
    long index = from;
    for (long step = 0; step < std::labs(steps); ++step) {
        long tried = 0;
        do {
            index = steps > 0 ? index_after(s.list, index) : index_before(s.list, index);
            ++tried;
        } while (index >= 0 && passed(index) && tried <= size);
        if (index < 0 || passed(index)) {
            return -1;
        }
    }
    return index;
}

// --pair: the pictures within reach after the one at `index`, in the show's order, passing over
// files known to be no picture or broken; when shuffling, within the pass.
std::vector<long> ahead_of(const Slideshow& s, long index)
{
    std::vector<long> ahead;
    const long size = static_cast<long>(s.list.pictures.size());
    long at = index;
    for (long tried = 0; tried < size && static_cast<long>(ahead.size()) < pair_reach; ++tried) {
        if (s.list.order == ShowOrder::shuffle && at + 1 >= size) {
            break;  // the next pass is in an order not drawn yet
        }
        at = at + 1 < size ? at + 1 : 0;
        if (at == index) {
            break;
        }
        if (!passed_over(s.list.pictures[at])) {
            ahead.push_back(at);
        }
    }
    return ahead;
}

// --pair: the second halves shown that a step forwards from the picture on show to the one at
// `to` passes over: they are no longer ahead.
std::set<std::string> passed_on_the_way(const Slideshow& s, long to)
{
    std::set<std::string> passed;
    const long size = static_cast<long>(s.list.pictures.size());
    const long from = s.list.position;
    if (s.pairs.taken.empty() || s.list.on_show.empty() || from < 0 || from >= size || to < 0 ||
        to >= size) {
        return passed;
    }
    for (long at = (from + 1) % size, tried = 0;
         at != to && tried < size && passed.size() < s.pairs.taken.size();
         at = (at + 1) % size, ++tried) {
        if (s.pairs.taken.count(s.list.pictures[at].path) != 0) {
            passed.insert(s.list.pictures[at].path);
        }
    }
    return passed;
}

// --pair: the frame (the picture at `index`, `second`) goes on show, in place of the one on
// show.
void pair_on_show(Slideshow& s, long index, const std::string& second, long direction)
{
    if (direction > 0) {
        for (const std::string& path : passed_on_the_way(s, index)) {
            s.pairs.taken.erase(path);
        }
    }
    frame_on_show(s.pairs, s.list.pictures[index].path, second, direction < 0);
    std::vector<std::string> ahead;
    for (const long k : ahead_of(s, index)) {
        ahead.push_back(s.list.pictures[k].path);
    }
    forget_passed(s.pairs, ahead);
}

// --pair: the worker's bytes for the picture at `index`: its own (`listed`), and the pictures
// that may take the second half. Immich's pictures not kept yet are fetched for a later frame.
std::string pair_request(Slideshow& s, long index, std::string listed)
{
    PairRequest request;
    request.listed = std::move(listed);
    s.pairs.loading_candidates.clear();
    std::vector<long> ahead;
    if (!s.pairs.again) {
        ahead = ahead_of(s, index);
    } else if (const long again = find_picture(s.list, s.pairs.again_second); again >= 0) {
        ahead.push_back(again);
    }
    s.pairs.again = false;
    const bool alone = known_shape(s.pairs, s.list.pictures[index].path) == PairShape::alone &&
                       s.list.pictures[index].kind == ShowPicture::Kind::picture;
    const std::set<std::string> passed =
        s.loading_direction > 0 ? passed_on_the_way(s, index) : std::set<std::string>{};
    for (const long k : alone ? std::vector<long>{} : ahead) {
        const ShowPicture& picture = s.list.pictures[k];
        if ((s.pairs.taken.count(picture.path) != 0 && passed.count(picture.path) == 0) ||
            (picture.kind == ShowPicture::Kind::picture &&
             known_shape(s.pairs, picture.path) == PairShape::alone)) {
            continue;
        }
        PairCandidate candidate{picture.path, k + 1, {}};
        if (const std::optional<ImmichAsset> asset = immich_asset(s.immich, picture.path)) {
            candidate.path = kept_picture(s.immich, *asset);
            if (candidate.path.empty()) {
                fetch_picture(s.immich, *asset);
                continue;
            }
            picture_shown(candidate.path);  // not trimmed from the cache while it may be shown
            candidate.listed = pack_listed_fields(caption_fields(*asset));
        }
        request.candidates.push_back(std::move(candidate));
        s.pairs.loading_candidates.push_back(picture.path);
    }
    return pack_pair_request(request);
}

// What a worker's code means.
enum LoadCode : int { load_shown = 0, load_not_a_picture = 1, load_failed = 2 };

// The decode of the picture at `path`, in a worker: its frame, and the line that says why it
// failed. `place` is where it stands in the show, for its caption.
int decode_in_worker(const Slideshow& s, const std::string& path, CaptionPlace place,
                     PanelFrame& frame, std::string& text)
{
#ifdef PANELSHOW_TEST_HOOKS
    hold_decode_for_tests(path);
#endif
    ContentLoad loaded = ContentLoad::failed;
    std::string why;
    loaded = load_frame_by_content(path.c_str(), s.live.picture, frame, why, place);
    switch (loaded) {
    case ContentLoad::shown:
        return load_shown;
    case ContentLoad::not_a_picture:
        return load_not_a_picture;
    case ContentLoad::failed:
        break;
    }
    text = one_line(why);
    return load_failed;
}

// A decode as the worker does it; with --pair the request's bytes carry the pictures that may
// share the frame.
int decode_request(const Slideshow& s, const DecodeRequest& request, PanelFrame& frame,
                   std::string& text)
{
    PairRequest pair;
    const bool paired = s.pairs.on && unpack_pair_request(request.listed, pair);
    const std::string& listed_bytes = paired ? pair.listed : request.listed;
    ListedFields listed;
    const bool is_listed = !listed_bytes.empty() && unpack_listed_fields(listed_bytes, listed);
    const CaptionPlace place{request.index, request.count, is_listed ? &listed : nullptr};
    if (paired &&
        load_pair_frame(s.live.picture, request.path, place, pair.candidates, frame, text)) {
        return load_shown;
    }
    return decode_in_worker(s, request.path, place, frame, text);
}

// Starts decoding the picture at `index`: to be shown as soon as it is ready, or made ready
// for when the interval ends. A show of one picture decodes it once.
void start_load(Slideshow& s, long index, bool to_show, long direction)
{
    ShowPicture& picture = s.list.pictures[index];
    s.loading_path = picture.path;
    s.loading_to_show = to_show;
    s.loading_direction = direction;
    s.loading_generation = s.generation;
    if (picture.kind == ShowPicture::Kind::picture && picture.path == s.list.on_show &&
        !s.current.empty()) {
        abandon_background_load(s.load);
        s.loaded_at_once = true;
        return;
    }
    picture.tried = file_stamp(picture.path);  // before the load: a change during it counts
    s.loaded_at_once = false;
    DecodeRequest request{picture.path, index + 1, static_cast<long>(s.list.pictures.size()), {}};
    ListedFields listed;
    if (const std::optional<ImmichAsset> asset = immich_asset(s.immich, picture.path)) {
        // Immich's pictures are decoded from the cache; one not kept yet is fetched first.
        request.path = kept_picture(s.immich, *asset);
        if (request.path.empty()) {
            // A decode under way is of another picture now: its frame must not pass for this.
            abandon_background_load(s.load);
            s.fetching = true;
            fetch_picture(s.immich, *asset);
            return;
        }
        picture_shown(request.path);
        listed = caption_fields(*asset);
        request.listed = pack_listed_fields(listed);
    }
    if (s.pairs.on) {
        request.listed = pair_request(s, index, std::move(request.listed));
    }
    if (!start_background_load(s.load, request)) {
        // No worker to be had (no memory for a process): the loop decodes it itself.
        LoadResult result;
        result.code = decode_request(s, request, result.frame, result.text);
        s.done_at_once = std::move(result);
        s.loaded_at_once = true;
    }
}

bool loading(const Slideshow& s)
{
    return load_running(s.load) || s.loaded_at_once || s.fetching;
}

void forget_load(Slideshow& s)
{
    abandon_background_load(s.load);
    s.loaded_at_once = false;
    s.fetching = false;  // a download under way goes on into the cache
    s.done_at_once.reset();
    s.loading_path.clear();
}

// Whether a folder given without -r has sub-folders that hold pictures (files, as a scan finds
// them): said once, so the look may cost a walk.
bool sub_folders_hold_pictures(const char* path)
{
    FolderScan top;
    scan_path(path, false, top);
    if (top.folders.empty()) {
        return false;
    }
    FolderScan below;
    scan_path(path, true, below);
    return !below.files.empty();
}

void say_no_pictures(Slideshow& s)
{
    if (s.told_no_pictures) {
        return;
    }
    std::string paths;
    bool hint = false;
    for (const char* path : s.settings.paths) {
        if (s.told_missing.count(path) != 0) {
            continue;  // said already: it does not exist yet
        }
        if (!paths.empty()) {
            paths += ' ';
        }
        paths += printable_name(path);
        hint = hint || (!s.settings.recursive && sub_folders_hold_pictures(path));
    }
    if (!paths.empty()) {
        say_problem("no pictures in %s; waiting for some%s", paths.c_str(),
                     hint ? " (its sub-folders hold pictures: -r takes them)" : "");
    }
    s.told_no_pictures = true;
}

// The picture at `index` (loaded into `frame`, with `second` beside it when paired) goes on
// show now, for an interval.
void show_next(Slideshow& s, long index, PanelFrame& frame, const std::string& second = {},
               long direction = 1)
{
    s.prepared_ready = false;
    if (index < 0) {
        say_no_pictures(s);
        s.next_at = Clock::time_point::max();  // until the folders change
        return;
    }
    if (s.pairs.on) {
        pair_on_show(s, index, second, direction);
    }
    put_on_show(s.list, index);
    s.current = std::move(frame);
    s.told_no_pictures = false;
    s.next_at = Clock::now() + milliseconds(s.interval_ms);
    s.resume_due = true;
    s.put_anew = true;
    ++s.shown;
}

// The picture at `index` is the one to show next: at once if it is ready, else once decoded.
// `direction` is where to go on when it proves no picture.
void want_to_show(Slideshow& s, long index, long direction)
{
    if (index < 0) {
        forget_load(s);
        PanelFrame none;
        show_next(s, -1, none);
        return;
    }
    const std::string& path = s.list.pictures[index].path;
    if (s.prepared_ready && s.prepared_path == path && s.prepared_generation == s.generation) {
        forget_load(s);
        show_next(s, index, s.prepared, s.pairs.prepared_second, direction);
        return;
    }
    s.prepared_ready = false;
    if (loading(s) && s.loading_path == path) {
        s.loading_to_show = true;
        s.loading_direction = direction;
        return;
    }
    s.tried_in_a_row = 0;
    start_load(s, index, true, direction);
}

// A decode has ended: the picture goes on show or is made ready; one that is no picture is
// passed over (in silence) or said once, and the show goes on to the next.
void load_done(Slideshow& s)
{
    LoadResult result = s.loaded_at_once && s.done_at_once ? std::move(*s.done_at_once)
                        : s.loaded_at_once                  ? LoadResult{load_shown, s.current, ""}
                                                            : finish_background_load(s.load);
    s.loaded_at_once = false;
    s.done_at_once.reset();
    const std::string path = std::move(s.loading_path);
    s.loading_path.clear();
    const long index = find_picture(s.list, path);
    if (index < 0) {
        if (s.loading_to_show) {
            want_to_show(s, step_from(s, s.list.position, s.loading_direction),
                         s.loading_direction);
        }
        return;  // gone meanwhile
    }
    ShowPicture& picture = s.list.pictures[index];
    if (result.code == load_shown) {
        picture.kind = ShowPicture::Kind::picture;
        const std::string second = s.pairs.on ? take_answer(s.pairs, path, result.text) : "";
        if (s.loading_to_show) {
            show_next(s, index, result.frame, second, s.loading_direction);
        } else {
            s.pairs.prepared_second = second;
            s.prepared = std::move(result.frame);
            s.prepared_path = path;
            s.prepared_generation = s.loading_generation;
            s.prepared_ready = s.loading_generation == s.generation;
        }
        return;
    }
    if (result.code == load_not_a_picture) {
        picture.kind = ShowPicture::Kind::not_picture;
    } else {
        picture.kind = ShowPicture::Kind::broken;
        say_problem("%s: %s", printable_name(path).c_str(),
                     printable_name(result.code < 0 ? std::string("cannot be shown")
                                                    : result.text)
                         .c_str());
    }
    if (!s.loading_to_show) {
        return;  // the next turn makes the next one ready
    }
    const long size = static_cast<long>(s.list.pictures.size());
    if (++s.tried_in_a_row >= size) {
        want_to_show(s, -1, 1);
        return;
    }
    const long next = step_from(s, index, s.loading_direction);
    if (next < 0) {
        want_to_show(s, -1, 1);
        return;
    }
    start_load(s, next, true, s.loading_direction);
}

// An Immich picture waited for has come into the cache (it is decoded now), or cannot come
// (it is passed over).
void picture_fetched(Slideshow& s, const std::string& id, bool fetched)
{
    if (!s.fetching || s.loading_path != immich_picture_prefix + id) {
        return;
    }
    s.fetching = false;
    const long index = find_picture(s.list, s.loading_path);
    if (fetched && index >= 0) {
        start_load(s, index, s.loading_to_show, s.loading_direction);
        return;
    }
    s.done_at_once = LoadResult{load_not_a_picture, {}, {}};
    s.loaded_at_once = true;
}

// While the picture on show stays, the next is decoded, to go out as soon as its time comes.
void prepare_next(Slideshow& s)
{
    const long index = step_from(s, s.list.position, 1);
    if (index >= 0) {
        start_load(s, index, false, 1);
    }
}

}  // namespace

void folders_changed(Slideshow& s)
{
    s.prepared_ready = false;
    ++s.generation;
    if (loading(s) && !s.loading_to_show) {
        forget_load(s);
    }
    if (s.told_no_pictures || s.list.on_show.empty()) {
        s.next_at = Clock::now();
    }
}

namespace {

// The dark hours on the show's clock, and a wake: whether the frame is dark now. A wake lights it
// until its time is up or the dark hours end, whichever comes first.
void look_at_the_dark(Slideshow& s)
{
    if (!s.settings.blank.set) {
        return;
    }
    const long long now = wall_clock_ms(s);
    const bool dark_hours = within_dark_hours(s.settings.blank, local_time(now));
    if ((s.dark_hours && !dark_hours) || now >= s.woken_until_ms) {
        s.woken_until_ms = -1;
    }
    s.dark_hours = dark_hours;
    const bool dark = dark_hours && s.woken_until_ms < 0;
    if (!dark && s.dark) {
        s.next_at = Clock::now();  // the show goes on with the next picture
    }
    s.put_anew = s.put_anew || (dark && !s.dark);
    s.dark = dark;
}

// What next, previous and show answer in the dark: until when, and how to light it.
std::string dark_until(const Slideshow& s)
{
    const long long end = dark_hours_end(s.settings.blank, wall_clock_ms(s));
    if (end < 0) {
        return "dark (wake lights the frame)";
    }
    const long minutes = local_time(end).day_ms / 60'000;
    char text[64];
    std::snprintf(text, sizeof text, "dark until %02ld:%02ld (wake lights the frame)",
                  minutes / 60, minutes % 60);
    return text;
}

ShowStatus slideshow_status(const Slideshow& s)
{
    ShowStatus status;
    status.mode = "slideshow";
    status.path = s.list.on_show;
    status.index = s.list.on_show.empty() ? -1 : s.list.position;
    status.count = static_cast<long>(s.list.pictures.size());
    status.paused = s.paused;
    status.dark = s.dark;
    status.display_attached = display_open(s.display);
    status.interval_ms = s.interval_ms;
    if (s.dark || s.list.on_show.empty()) {
        status.ms_to_next = -1;
    } else if (s.paused) {
        status.ms_to_next = std::chrono::duration_cast<milliseconds>(s.left).count();
    } else if (s.next_at != Clock::time_point::max()) {
        status.ms_to_next = std::max<long long>(
            0, std::chrono::duration_cast<milliseconds>(s.next_at - Clock::now()).count());
    }
    status.last_problem = last_said();
    status.shown = s.shown;
    status.listed_taken = immich_taken(s.immich, s.list.on_show);
    status.pair = s.pairs.on;
    status.second_path = s.list.on_show.empty() ? "" : s.pairs.second_on_show;
    return status;
}

// The picture of the show at `path`, as listed or by the file it names; -1 when none is.
long picture_named(const ShowList& list, const std::string& path)
{
    const long listed = find_picture(list, path);
    char* wanted = listed >= 0 ? nullptr : realpath(path.c_str(), nullptr);
    long found = listed;
    for (long i = 0; wanted != nullptr && found < 0 && i < static_cast<long>(list.pictures.size());
         ++i) {
        char* real = realpath(list.pictures[i].path.c_str(), nullptr);
        found = real != nullptr && std::strcmp(real, wanted) == 0 ? i : -1;
        std::free(real);
    }
    std::free(wanted);
    return found;
}

// Why a command cannot be carried out as the show stands: in the dark, no step; a picture not
// of the show. Empty when it can.
std::string refused(Slideshow& s, const Command& command)
{
    // On the clock as last read, also when the turn that looks at it has not come yet.
    look_at_the_dark(s);
    if (s.dark && (command.name == CommandName::next || command.name == CommandName::previous ||
                   command.name == CommandName::show)) {
        return dark_until(s);
    }
    if (command.name == CommandName::show) {
        const long index = picture_named(s.list, command.path);
        if (index < 0 || passed_over(s.list.pictures[index])) {
            return index < 0 ? no_such_picture : "cannot be shown";
        }
    }
    return "";
}

// Every command, whoever gave it (a key, a signal, the control socket, MQTT), is carried out
// here, between frames, through the same counted steps and loads.
Reply carry_out(Slideshow& s, Command command)
{
    Reply reply;
    const Clock::time_point now = Clock::now();
    if (std::string why = refused(s, command); !why.empty()) {
        reply.error = std::move(why);
        return reply;
    }
    if (command.name == CommandName::pause_toggle) {
        command.name = s.paused ? CommandName::resume : CommandName::pause;
    }
    switch (command.name) {
    case CommandName::next:
        ++s.asked_next;
        break;
    case CommandName::previous:
        ++s.asked_previous;
        break;
    case CommandName::pause:
        if (!s.paused) {
            s.paused = true;
            s.left = s.next_at == Clock::time_point::max()
                         ? milliseconds(s.interval_ms)
                         : std::max(s.next_at - now, Clock::duration{});
            s.next_at = Clock::time_point::max();
        }
        break;
    case CommandName::resume:
        if (s.paused) {
            s.paused = false;
            if (!s.list.on_show.empty()) {
                s.next_at = now + s.left;
            }
        }
        break;
    case CommandName::show:
        want_to_show(s, picture_named(s.list, command.path), 1);
        while (s.loaded_at_once) {
            load_done(s);
        }
        break;
    case CommandName::status:
        reply.data = status_data(slideshow_status(s));
        break;
    case CommandName::set_interval:
        s.interval_ms = command.interval_ms;
        if (s.paused) {
            s.left = milliseconds(s.interval_ms);
        } else if (s.next_at != Clock::time_point::max() && !s.list.on_show.empty()) {
            s.next_at = now + milliseconds(s.interval_ms);
        }
        break;
    case CommandName::rescan:
        rescan(s);
        refresh_immich(s.immich);
        break;
    case CommandName::quit:  // the loop's
    case CommandName::subscribe:
    case CommandName::pause_toggle:
        break;
    case CommandName::wake:
        s.woken_until_ms = wall_clock_ms(s) + command.wake_ms;
        look_at_the_dark(s);  // lit at once: a status asked next says so
        break;
    case CommandName::page:  // refused as it comes (takes)
        break;
    }
    return reply;
}

// One turn: what was asked, the dark hours, the next picture if its time has come.
void take_turn(Slideshow& s)
{
    if (hangup_came() || s.rescan_asked) {
        s.rescan_asked = false;
        rescan(s);
        refresh_immich(s.immich);
    }
    look_at_the_dark(s);
    if (s.dark) {
        s.asked_next = 0;  // the night is kept
        s.asked_previous = 0;
        forget_load(s);
        return;
    }
    const long steps = s.asked_next - s.asked_previous;
    const bool asked = s.asked_next != 0 || s.asked_previous != 0;
    s.asked_next = 0;
    s.asked_previous = 0;
    if (asked && steps < 0 && s.pairs.on && !(loading(s) && s.loading_to_show)) {
        // Back through the frames shown, each as it was.
        const std::optional<PairFrame> frame = frame_back(s.pairs, -steps);
        const long index = frame ? find_picture(s.list, frame->first) : -1;
        if (index >= 0 && !passed_over(s.list.pictures[index])) {
            s.pairs.again = true;
            s.pairs.again_second = frame->second;
            s.prepared_ready = false;
            want_to_show(s, index, -1);
            s.pairs.again = false;
            return;
        }
    }
    if (asked && steps != 0) {
        // From the picture on its way, if one is: requests made while it decodes add up.
        long from = s.list.position;
        if (loading(s) && s.loading_to_show) {
            const long on_its_way = find_picture(s.list, s.loading_path);
            from = on_its_way >= 0 ? on_its_way : from;
        }
        want_to_show(s, step_from(s, from, steps), steps > 0 ? 1 : -1);
    } else if (!asked && Clock::now() >= s.next_at && !(loading(s) && s.loading_to_show)) {
        s.next_at = Clock::time_point::max();  // until the picture is shown
        want_to_show(s, step_from(s, s.list.position, 1), 1);
    }
}

milliseconds wait_for(const Slideshow& s)
{
    milliseconds wait = immich_wait(s.immich);
    if (!s.dark && s.next_at != Clock::time_point::max()) {
        const auto until = std::chrono::ceil<milliseconds>(s.next_at - Clock::now());
        wait = std::min(wait, std::max(until, milliseconds(0)));
    }
    if (s.settings.blank.set) {
        const long long now = wall_clock_ms(s);
        wait = std::min({wait, until_dark_hours_change(s.settings.blank, local_time(now).day_ms),
                         longest_clock_wait});
        if (s.woken_until_ms >= 0) {
            wait = std::min(wait, milliseconds(std::max(s.woken_until_ms - now, 0LL)));
        }
    }
    return wait;
}

// The turn as the loop sees it: the picture to have on show, or the dark frame.
LiveFrame slideshow_turn(Slideshow& s)
{
    take_turn(s);
    while (s.loaded_at_once) {
        load_done(s);
    }
    if (s.paused && s.next_at != Clock::time_point::max()) {
        s.left = s.next_at - Clock::now();  // a picture put on show while paused stays
        s.next_at = Clock::time_point::max();
    }
    // The same picture again is sent only if another run has drawn on the display since.
    // While the picture asked for decodes, one it replaces (still waiting for the display) is
    // not sent: a frame takes the display seconds.
    LiveFrame wanted{s.dark ? &s.dark_frame : &s.current, s.put_anew,
                     loading(s) && s.loading_to_show};
    if (!wanted.held) {
        s.put_anew = false;
    }
    return wanted;
}

}  // namespace

int run_slideshow(const LiveSettings& command)
{
    // The place file is looked at first, before a signal is blocked or a folder read.
    PlaceFile place;
    if (!command.show.resume.empty()) {
        if (!read_place_file(command.show.resume, place)) {
            return usage_status;
        }
        if (!place.exists) {
            make_parent_folders(command.show.resume);
        }
    }
    LiveLoop loop(command, true);
    if (const int status = open_live_loop(loop); status != 0) {
        return status;
    }
    Slideshow s(command, loop.events, loop.display);
    if (!command.show.immich.sources.empty()) {
        int failed = 0;
        if (!open_immich(s.immich, command.show.immich, failed)) {
            return failed;
        }
        s.immich.fetched = [&s](const std::string& id, bool fetched) {
            picture_fetched(s, id, fetched);
        };
        s.list.listed_date = [&s](const std::string& path) { return immich_taken(s.immich, path); };
    }
#ifdef PANELSHOW_TEST_HOOKS
    set_test_clock(s);
#endif
    s.dark_frame = background_frame(s.live.picture);
    // The caption's module and fonts are set up once, here: the workers that decode the
    // pictures inherit them rather than each setting them up (and warning) again.
    if (s.live.picture.caption.wanted()) {
        if (const CaptionFunctions* captions = caption_functions()) {
            ScaledFrame scratch(scaled_frame_size);
            const std::string line = " ";
            captions->draw(scratch, {&line, 1}, s.live.picture.caption, 0);
        }
    }
    // Before the display, the sockets and any thread: the workers come from a process that
    // holds none of them.
    start_load_server(s.load, [&s](const DecodeRequest& request, PanelFrame& frame,
                                   std::string& text) {
        return decode_request(s, request, frame, text);
    });
    add_pictures(s.list, scan_all(s));
    // A place in the form of earlier versions is ours only if it names one of the pictures.
    if (place.old_form && !names_a_file_of_the_show(s, place.path)) {
        std::fprintf(stderr,
                     "panelshow: --resume %s is not a slideshow place file; it is left as it is\n",
                     printable_name(command.show.resume).c_str());
        return usage_status;
    }
    begin_where_left(s, place);
    refresh_immich(s.immich);
    if (const int status = open_live_remote(loop); status != 0) {
        return status;
    }

    LiveMode mode;
    mode.takes = [](CommandName name) { return name != CommandName::page; };
    mode.refused = [&s](const Command& c) { return refused(s, c); };
    mode.carry_out = [&s](const Command& c) { return carry_out(s, c); };
    mode.turn = [&s] { return slideshow_turn(s); };
    mode.status = [&s] { return slideshow_status(s); };
    mode.after_show = [&s, &loop] {
        if (s.resume_due) {
            keep_resume(s);
        }
        // The next picture made ready while this one shows, unless a step or a stop is asked.
        if (interrupting_signal() == 0 && !another_live_run(s.display) && !s.dark &&
            !s.prepared_ready && !loading(s) && !s.list.on_show.empty() && loop.queue.empty()) {
            prepare_next(s);
            while (s.loaded_at_once) {
                load_done(s);
            }
        }
    };
    mode.wait = [&s] { return wait_for(s); };
    mode.add_fds = [&s](std::vector<pollfd>& fds) {
        fds.push_back({s.load.done_fd, POLLIN, 0});
        add_immich_fds(s.immich, fds);
    };
    mode.serve_fds = [&s](const std::vector<pollfd>& fds, std::size_t first) {
        if (s.load.done_fd >= 0 && (fds[first].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            load_done(s);
        }
        serve_immich(s.immich, fds);
        take_immich_lists(s);
    };
    mode.note_event = [&s](const inotify_event& event) { note_folder_event(s, event); };
    const int status = run_live_loop(loop, mode);
    forget_load(s);  // a decode under way is not waited for
    return status;
}
