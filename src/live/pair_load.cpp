/*
 * Decodes a first picture and, through partner_of, one candidate after another until one fits a
 * half, then draws the two together or the first alone. The shapes met on the way are packed into
 * the answer beside the partner's place, which lets take_answer learn them.
 */
#include "live/pair_load.h"

#include "frame/pair.h"
#include "frame/picture.h"
#include "picture_file.h"

namespace {

struct Decoded {
    DecodedImage image;
    std::vector<std::string> caption;
};

// A picture told by its content, with its caption's lines; false when it cannot be shown.
bool decode(const PictureSettings& settings, const std::string& path, CaptionPlace place,
            Decoded& decoded)
{
    std::string why;
    if (decode_by_content(path.c_str(), settings, decoded.image, why) != ContentLoad::shown) {
        return false;
    }
    if (settings.caption.wanted()) {
        LoadRequest request;
        request.path = path.c_str();
        decoded.caption = caption_lines(settings.caption, request, place);
    }
    return true;
}

PairShape shape_of(const DecodedImage& image, const PictureSettings& settings)
{
    return fits_a_half(image, settings) ? PairShape::half : PairShape::alone;
}

}  // namespace

bool load_pair_frame(const PictureSettings& settings, const std::string& path, CaptionPlace place,
                     const std::vector<PairCandidate>& candidates, PanelFrame& frame,
                     std::string& answer)
{
    Decoded first;
    if (!decode(settings, path, place, first)) {
        return false;
    }
    PairAnswer found;
    found.shapes.push_back(shape_of(first.image, settings));
    Decoded second;
    // partner_of stops asking at the first half, so `second` still holds that candidate's decode
    // when the frame is made below.
    found.second = partner_of(found.shapes[0], candidates.size(), [&](std::size_t k) {
        const PairCandidate& candidate = candidates[k];
        ListedFields listed;
        const bool is_listed =
            !candidate.listed.empty() && unpack_listed_fields(candidate.listed, listed);
        // Emptied for each candidate, so that no caption or image of one passed over stays in it.
        second = Decoded{};
        const bool shown = decode(settings, candidate.path,
                                  {candidate.index, place.count, is_listed ? &listed : nullptr},
                                  second);
        // A candidate that cannot be shown still takes its place, as unknown: shapes[k + 1] stays
        // the shape of candidates[k].
        found.shapes.push_back(shown ? shape_of(second.image, settings) : PairShape::unknown);
        return found.shapes.back();
    });
    frame = found.second < 0
                ? make_panel_frame(first.image, settings, nullptr, first.caption)
                : make_pair_frame(first.image, first.caption, second.image, second.caption,
                                  settings);
    // A half followed by candidates of shapes alone and half gives "2;hah".
    answer = pack_pair_answer(found);
    return true;
}
