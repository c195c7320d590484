/*
 * Answers two questions about an EXIF block, each by parsing it afresh with libexif, checking a
 * single entry and releasing the parsed data. An entry of the wrong format or too small counts as
 * missing, which gives 1 or false.
 */
#include "loaders/exif_orientation.h"

#include <cstring>

#include <libexif/exif-data.h>

int exif_orientation_of(std::span<const unsigned char> exif)
{
    ExifData* const data = exif_data_new();
    if (data == nullptr) {
        return 1;
    }
    // Read the entries as they are written: following the standard would have libexif
    // "fix" a wrongly typed tag into a readable one.
    exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data, exif.data(), static_cast<unsigned int>(exif.size()));
    int orientation = 1;
    const ExifEntry* const entry =
        exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    if (entry != nullptr && entry->format == EXIF_FORMAT_SHORT && entry->components == 1 &&
        entry->data != nullptr && entry->size >= 2) {
        // The block states its own byte order: 00 06 is 6 when big-endian but 1536 when
        // little-endian, which the range check turns down.
        const ExifShort value = exif_get_short(entry->data, exif_data_get_byte_order(data));
        if (value >= 1 && value <= 8) {
            orientation = value;
        }
    }
    exif_data_unref(data);
    return orientation;
}

bool exif_says_adobe_rgb(std::span<const unsigned char> exif)
{
    ExifData* const data = exif_data_new();
    if (data == nullptr) {
        return false;
    }
    exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data, exif.data(), static_cast<unsigned int>(exif.size()));
    const ExifEntry* const index = exif_content_get_entry(data->ifd[EXIF_IFD_INTEROPERABILITY],
                                                          EXIF_TAG_INTEROPERABILITY_INDEX);
    // Three bytes are enough, as the terminator is not compared. The entry belongs to `data`, so
    // the answer is worked out before the unref.
    const bool adobe_rgb = index != nullptr && index->format == EXIF_FORMAT_ASCII &&
                           index->data != nullptr && index->size >= 3 &&
                           std::memcmp(index->data, "R03", 3) == 0;
    exif_data_unref(data);
    return adobe_rgb;
}
