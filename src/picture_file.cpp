/*
 * Narrows the outcome of a render to the few results a repeated load needs, with the reason either
 * printed or put in `why`. The loaders here read with Reading::regular_whole, so they take only
 * regular files and refuse a picture that is cut short. A caller's frame is replaced only after a
 * complete success, so the one already held survives a failed load.
 */
#include "picture_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

void report_unsupported_name(const char* path)
{
    std::fprintf(stderr, "%s\n", unsupported_type_text);
    // For photo.JPG the exact comparison in loader_for finds nothing while this one, blind to
    // case, matches, so the hint appears; for photo.txt neither matches and only the type message
    // is printed.
    if (names_a_type_in_another_case(path)) {
        std::fputs("panelshow: the type is told by the extension in lower case; "
                   "--type auto tells it by the content\n",
                   stderr);
    }
}

// Expects a result rendered with say_at_once: for `failed` it prints nothing, so lines still kept
// in `said` would be lost.
void report_render_problem(const Rendered& rendered, const char* path)
{
    switch (rendered.outcome) {
    case RenderOutcome::unsupported_name:
        report_unsupported_name(path);
        return;
    case RenderOutcome::rendered:
    case RenderOutcome::interrupted:
    case RenderOutcome::failed:  // the loader's lines were said as they came
        return;
    default:
        std::fprintf(stderr, "panelshow: %s\n", render_problem(rendered, path).c_str());
    }
}

PictureLoad load_picture_frame(const LiveSettings& command, PanelFrame& frame)
{
    Rendered rendered = render({.path = command.file},
                               {.picture = command.picture,
                                .type = command.type,
                                .reading = Reading::regular_whole,
                                .say_at_once = true});
    switch (rendered.outcome) {
    case RenderOutcome::rendered:
        frame = std::move(rendered.frame);
        return PictureLoad::shown;
    case RenderOutcome::missing:
        return PictureLoad::missing;
    case RenderOutcome::unsupported_name:  // said once, when the watch began
        return PictureLoad::failed;
    default:
        // An unreadable file or one that is not regular gets its line here; for a failed decode
        // this adds nothing, as say_at_once has already put out the loader's lines.
        report_render_problem(rendered, command.file);
        return PictureLoad::failed;
    }
}

ContentLoad load_frame_by_content(const char* path, const PictureSettings& settings,
                                  PanelFrame& frame, std::string& why, CaptionPlace place)
{
    // The show has no line for a decoder's warnings or a colour profile it cannot use.
    Rendered rendered = render({.path = path}, {.picture = settings,
                                                .type = PictureType::by_content,
                                                .reading = Reading::regular_whole,
                                                .place = place});
    switch (rendered.outcome) {
    case RenderOutcome::rendered:
        frame = std::move(rendered.frame);
        return ContentLoad::shown;
    // A FIFO or device put in the folder, or a file gone since the folder said it was there.
    case RenderOutcome::missing:
    case RenderOutcome::not_regular:
    case RenderOutcome::not_a_picture:
        return ContentLoad::not_a_picture;
    case RenderOutcome::failed:
        why = std::move(rendered.said);
        return ContentLoad::failed;
    default:
        // A file over the size limit arrives here with EFBIG, so `why` is the system's text for
        // that error.
        why = std::strerror(rendered.error);
        return ContentLoad::failed;
    }
}

// Stops at the decoded picture, with no caption or frame made. Unlike load_frame_by_content, it
// counts a file that is not regular as failed, and it gives a reason for not_a_picture too.
ContentLoad decode_by_content(const char* path, const PictureSettings& settings,
                              DecodedImage& image, std::string& why)
{
    Rendered rendered;
    if (decode_picture({.path = path}, {.picture = settings,
                                        .type = PictureType::by_content,
                                        .reading = Reading::regular_whole},
                       image, rendered)) {
        return ContentLoad::shown;
    }
    switch (rendered.outcome) {
    case RenderOutcome::not_regular:
        why = "not a regular file";
        return ContentLoad::failed;
    case RenderOutcome::not_a_picture:
        why = "not a picture panelshow reads";
        return ContentLoad::not_a_picture;
    case RenderOutcome::failed:
        // render_problem drops the trailing newlines of the loader's lines and supplies a sentence
        // when there are none.
        why = render_problem(rendered, path);
        return ContentLoad::failed;
    default:
        // An error of 0 would be worded as success, so it is reported as a missing file instead.
        why = std::strerror(rendered.error != 0 ? rendered.error : ENOENT);
        return ContentLoad::failed;
    }
}
