/*
 * Picks which pictures share a frame, turns the request and the answer into text and back, and
 * keeps the record of frames shown. An answer goes through take_answer, which learns the shapes
 * and finds the partner's path in loading_candidates, so those must be set, in the request's
 * order, before it is called. frame_on_show then records the frame, and frame_back takes frames
 * off that same record.
 */
#include "live/pairing.h"

#include <algorithm>
#include <charconv>

// An unknown shape is passed over just as alone is. A first picture that is not a half returns
// before shape_of is asked at all.
long partner_of(PairShape first, std::size_t count,
                const std::function<PairShape(std::size_t)>& shape_of)
{
    if (first != PairShape::half) {
        return -1;
    }
    for (std::size_t k = 0; k < count; ++k) {
        if (shape_of(k) == PairShape::half) {
            return static_cast<long>(k);
        }
    }
    return -1;
}

// Shapes half, alone, half, half give (0, 2), (1, -1), (3, -1): 2 is taken by 0 and skipped when
// the walk reaches it, which leaves 3 without a partner.
std::vector<std::pair<long, long>> frames_of_pass(std::span<const PairShape> order)
{
    std::vector<std::pair<long, long>> frames;
    std::set<long> taken;
    const long size = static_cast<long>(order.size());
    for (long first = 0; first < size; ++first) {
        if (taken.erase(first) != 0) {
            continue;
        }
        std::vector<long> following;
        // Taken pictures do not count towards the reach, so k may run further than pair_reach past
        // `first`.
        for (long k = first + 1; k < size && long(following.size()) < pair_reach; ++k) {
            if (taken.count(k) == 0) {
                following.push_back(k);
            }
        }
        const long found = partner_of(order[std::size_t(first)], following.size(),
                                      [&](std::size_t k) { return order[std::size_t(following[k])]; });
        const long second = found < 0 ? -1 : following[std::size_t(found)];
        if (second >= 0) {
            taken.insert(second);
        }
        frames.emplace_back(first, second);
    }
    return frames;
}

namespace {

// Strings as their length, a colon and their bytes.
void put_string(std::string& out, std::string_view text)
{
    out += std::to_string(text.size());
    out += ':';
    out += text;
}

// The number is unsigned, so a minus sign fails, as do missing digits, overflow and a wrong or
// missing end character. `in` moves on, past the end character, only on success.
bool take_number(std::string_view& in, std::size_t& number, char end)
{
    const auto [past, error] = std::from_chars(in.data(), in.data() + in.size(), number);
    if (error != std::errc{} || past == in.data() + in.size() || *past != end) {
        return false;
    }
    in.remove_prefix(std::size_t(past - in.data()) + 1);
    return true;
}

bool take_string(std::string_view& in, std::string& text)
{
    std::size_t length = 0;
    // Bytes are taken by count, so a path may itself hold ':' or ';'.
    if (!take_number(in, length, ':') || length > in.size()) {
        return false;
    }
    text.assign(in.substr(0, length));
    in.remove_prefix(length);
    return true;
}

// Indexed by PairShape's values, and unpack_pair_answer casts the position back: the order must
// follow the enum's.
constexpr char shape_letters[] = {'?', 'h', 'a'};

}  // namespace

// One candidate "a.jpg" of index 7, with both listed fields empty, gives "0:1;5:a.jpg7;0:".
std::string pack_pair_request(const PairRequest& request)
{
    std::string out;
    put_string(out, request.listed);
    out += std::to_string(request.candidates.size());
    out += ';';
    for (const PairCandidate& candidate : request.candidates) {
        put_string(out, candidate.path);
        out += std::to_string(candidate.index);
        out += ';';
        put_string(out, candidate.listed);
    }
    return out;
}

bool unpack_pair_request(std::string_view bytes, PairRequest& request)
{
    std::size_t count = 0;
    // The count is held to pair_reach before the resize, so a wrong one cannot ask for a huge
    // allocation.
    if (!take_string(bytes, request.listed) || !take_number(bytes, count, ';') ||
        count > pair_reach) {
        return false;
    }
    request.candidates.resize(count);
    for (PairCandidate& candidate : request.candidates) {
        std::size_t index = 0;
        if (!take_string(bytes, candidate.path) || !take_number(bytes, index, ';') ||
            !take_string(bytes, candidate.listed)) {
            return false;
        }
        candidate.index = static_cast<long>(index);
    }
    return bytes.empty();
}

std::string pack_pair_answer(const PairAnswer& answer)
{
    // Shifted by one because take_number reads no sign: 0 stands for no partner, 1 for the first
    // candidate.
    std::string out = std::to_string(answer.second + 1) + ';';
    for (const PairShape shape : answer.shapes) {
        out += shape_letters[static_cast<int>(shape)];
    }
    return out;
}

bool unpack_pair_answer(std::string_view bytes, PairAnswer& answer)
{
    std::size_t second = 0;
    if (!take_number(bytes, second, ';') || second > pair_reach) {
        return false;
    }
    answer.second = static_cast<long>(second) - 1;
    answer.shapes.clear();
    for (const char letter : bytes) {
        const char* found = std::find(std::begin(shape_letters), std::end(shape_letters), letter);
        if (found == std::end(shape_letters)) {
            return false;
        }
        answer.shapes.push_back(static_cast<PairShape>(found - shape_letters));
    }
    return true;
}

PairShape known_shape(const Pairing& pairing, const std::string& path)
{
    const auto found = pairing.shapes.find(path);
    return found == pairing.shapes.end() ? PairShape::unknown : found->second;
}

std::string take_answer(Pairing& pairing, const std::string& first, std::string_view text)
{
    // Moved out whatever the answer turns out to be, so one load's candidates are never matched
    // with the next one's answer.
    std::vector<std::string> candidates = std::move(pairing.loading_candidates);
    pairing.loading_candidates.clear();
    if (text.empty()) {
        return pairing.second_on_show;
    }
    PairAnswer answer;
    if (!unpack_pair_answer(text, answer)) {
        return {};
    }
    // shapes[0] belongs to `first` and shapes[k] to candidates[k - 1]; shapes beyond the
    // candidates are ignored. Unknown is not stored, so a failed decode does not wipe a shape
    // learned earlier.
    for (std::size_t k = 0; k < answer.shapes.size() && k <= candidates.size(); ++k) {
        if (answer.shapes[k] != PairShape::unknown) {
            pairing.shapes[k == 0 ? first : candidates[k - 1]] = answer.shapes[k];
        }
    }
    return answer.second >= 0 && std::size_t(answer.second) < candidates.size()
               ? candidates[std::size_t(answer.second)]
               : std::string();
}

void frame_on_show(Pairing& pairing, const std::string& first, const std::string& second,
                   bool backwards)
{
    if (backwards) {
        pairing.taken.clear();
    }
    pairing.taken.erase(first);
    if (!second.empty()) {
        pairing.taken.insert(second);
    }
    pairing.second_on_show = second;
    // The same frame shown again in a row is remembered once, so a step back does not land on it.
    if (pairing.shown.empty() || pairing.shown.back().first != first ||
        pairing.shown.back().second != second) {
        pairing.shown.push_back({first, second});
    }
    if (pairing.shown.size() > frames_remembered) {
        pairing.shown.erase(pairing.shown.begin());
    }
}

void forget_passed(Pairing& pairing, std::span<const std::string> ahead)
{
    std::erase_if(pairing.taken, [&](const std::string& path) {
        return std::find(ahead.begin(), ahead.end(), path) == ahead.end();
    });
}

std::optional<PairFrame> frame_back(Pairing& pairing, long steps)
{
    // The frame on show is the last one, so with 5 remembered at most 4 steps are possible. Two
    // steps cut the list to 3 and return the third, leaving 2 until frame_on_show adds it again.
    if (steps < 1 || std::size_t(steps) >= pairing.shown.size()) {
        return std::nullopt;
    }
    pairing.shown.resize(pairing.shown.size() - std::size_t(steps));
    PairFrame frame = std::move(pairing.shown.back());
    pairing.shown.pop_back();
    return frame;
}
