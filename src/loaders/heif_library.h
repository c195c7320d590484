#pragma once
// libheif, loaded when the first HEIF or AVIF picture is met instead of with the program: it
// brings the HEVC and AV1 codecs (libx265, libde265, libaom, libdav1d), whose loading cost every
// run about 15 ms of CPU before main, a JPEG's too. Only the functions the HEIF loader calls are
// looked up, once (the HEIF loader's, and the metadata blocks' for a slideshow's dates and
// the captions). The caption module opens it the same way, never linking it.

#include <string>

#include <libheif/heif.h>

// The soname of the libheif built against (Debian's libheif1).
inline constexpr char heif_library_name[] = "libheif.so.1";

#define PANELSHOW_HEIF_FUNCTIONS(F)                                                               \
    F(heif_check_filetype)                                                                        \
    F(heif_context_alloc)                                                                         \
    F(heif_context_free)                                                                          \
    F(heif_context_get_primary_image_handle)                                                      \
    F(heif_context_read_from_file)                                                                \
    F(heif_context_read_from_memory_without_copy)                                                 \
    F(heif_context_read_from_reader)                                                              \
    F(heif_context_set_max_decoding_threads)                                                      \
    F(heif_context_set_maximum_image_size_limit)                                                  \
    F(heif_decode_image)                                                                          \
    F(heif_decoding_options_alloc)                                                                \
    F(heif_decoding_options_free)                                                                 \
    F(heif_image_get_bits_per_pixel_range)                                                        \
    F(heif_image_get_height)                                                                      \
    F(heif_image_get_plane_readonly)                                                              \
    F(heif_image_get_width)                                                                       \
    F(heif_image_handle_get_color_profile_type)                                                   \
    F(heif_image_handle_get_height)                                                               \
    F(heif_image_handle_get_list_of_metadata_block_IDs)                                           \
    F(heif_image_handle_get_list_of_thumbnail_IDs)                                                \
    F(heif_image_handle_get_metadata)                                                             \
    F(heif_image_handle_get_metadata_content_type)                                                \
    F(heif_image_handle_get_metadata_size)                                                        \
    F(heif_image_handle_get_metadata_type)                                                        \
    F(heif_image_handle_get_nclx_color_profile)                                                   \
    F(heif_image_handle_get_number_of_metadata_blocks)                                            \
    F(heif_image_handle_get_number_of_thumbnails)                                                 \
    F(heif_image_handle_get_raw_color_profile)                                                    \
    F(heif_image_handle_get_raw_color_profile_size)                                               \
    F(heif_image_handle_get_thumbnail)                                                            \
    F(heif_image_handle_get_width)                                                                \
    F(heif_image_handle_has_alpha_channel)                                                        \
    F(heif_image_handle_release)                                                                  \
    F(heif_image_is_premultiplied_alpha)                                                          \
    F(heif_image_release)                                                                         \
    F(heif_nclx_color_profile_free)

struct HeifLibrary {
#define PANELSHOW_HEIF_POINTER(name) decltype(&::name) name = nullptr;
    PANELSHOW_HEIF_FUNCTIONS(PANELSHOW_HEIF_POINTER)
#undef PANELSHOW_HEIF_POINTER
    // Why the library cannot be used ("cannot load libheif.so.1: ..."); empty when every
    // function above is there.
    std::string failure;
};

// Opened on the first call, from whichever thread, and kept for the rest of the process.
const HeifLibrary& heif_library();
