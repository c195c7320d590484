#pragma once
// Which pictures of a slideshow share a frame with --pair, apart from the drawing (frame/pair.h)
// and from the loop.
//
// The show is walked in its order. A picture of the halves' orientation shares its frame with
// the first such picture among the next `pair_reach` pictures of the order (those passed over,
// and those already shown as a second half, not counted); the pictures between come after, each
// in its own frame. A picture of the panel's own orientation, and one with no partner within
// reach, fill the frame alone. A picture shown as a second half is passed over when the walk
// comes to it. With shuffle a partner is looked for within the pass only.
//
// next steps by frames; previous goes back through the frames shown (the last
// `frames_remembered`), each as it was shown, and before those to the picture before, as the
// first of its frame.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

enum class PairShape : unsigned char {
    unknown,  // not decoded yet
    half,     // of the halves' orientation
    alone,    // of the panel's own, or square: fills the frame alone
};

inline constexpr int pair_reach = 3;
inline constexpr std::size_t frames_remembered = 100;

// The partner of a first picture of shape `first` among `count` pictures that follow it, whose
// shapes `shape_of` tells (asked in order, and no further than the partner): its place among
// them, or -1 when it is alone.
long partner_of(PairShape first, std::size_t count,
                const std::function<PairShape(std::size_t)>& shape_of);

// The frames one pass over `order` shows, from its first picture on, by the rule above: the
// index of each frame's first picture and of its second (-1: alone).
std::vector<std::pair<long, long>> frames_of_pass(std::span<const PairShape> order);

// What the loop asks of a decode worker: the first picture's own bytes (a photo library's
// fields), and the pictures that may take the second half, in order.
struct PairCandidate {
    std::string path;
    long index = 0;  // its place in the show, from 1, for its caption
    std::string listed;
};
struct PairRequest {
    std::string listed;
    std::vector<PairCandidate> candidates;
};
std::string pack_pair_request(const PairRequest& request);
bool unpack_pair_request(std::string_view bytes, PairRequest& request);

// What it answers: the shapes it found (the first picture's, then the candidates' it decoded),
// and which candidate took the second half (-1: none).
struct PairAnswer {
    std::vector<PairShape> shapes;
    long second = -1;
};
std::string pack_pair_answer(const PairAnswer& answer);
bool unpack_pair_answer(std::string_view bytes, PairAnswer& answer);

// A frame as shown: the show's paths of its pictures; `second` empty when the first is alone.
struct PairFrame {
    std::string first;
    std::string second;
};

// The loop's side.
struct Pairing {
    bool on = false;
    std::unordered_map<std::string, PairShape> shapes;  // learned from decodes
    std::set<std::string> taken;  // shown as a second half, ahead of the walk
    std::string second_on_show;
    std::string prepared_second;  // beside the frame made ready
    std::vector<std::string> loading_candidates;  // the request under way's, by the show's path
    std::vector<PairFrame> shown;  // the frames shown, the last on show
    bool again = false;  // the load under way shows a remembered frame again
    std::string again_second;
};

PairShape known_shape(const Pairing& pairing, const std::string& path);

// A worker's answer for the load under way of `first`: the shapes learned, and the second
// half's path (empty: alone). An empty `text` is the frame on show taken again as it is.
std::string take_answer(Pairing& pairing, const std::string& first, std::string_view text);

// The frame (`first`, `second`) went on show: a step back forgets what was taken ahead.
void frame_on_show(Pairing& pairing, const std::string& first, const std::string& second,
                   bool backwards);

// `ahead` holds the pictures within reach after the first on show: what was taken and is no
// longer among them has been passed.
void forget_passed(Pairing& pairing, std::span<const std::string> ahead);

// `steps` frames back (at least 1) among those remembered: the frame to show, and it and the
// ones after it forgotten (it is remembered again once shown); none when not that many are.
std::optional<PairFrame> frame_back(Pairing& pairing, long steps);
