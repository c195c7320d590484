#include "loaders/picture_metadata.h"

#include <algorithm>
#include <array>
#include <memory>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// exiv2 0.27's interface hands out std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>

#include "loaders/read_to_end.h"

namespace {

// Cameras write a few kilobytes; a block past this is no camera's.
constexpr std::size_t max_metadata_block_bytes = std::size_t{16} << 20;

void set_up_exiv2()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A broken block is passed over in silence: its fields stay empty.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
    });
}

bool is_blank(std::string_view text)
{
    return text.find_first_not_of(' ') == std::string_view::npos;
}

std::string exif_text(const Exiv2::ExifData& exif, const char* key)
{
    const auto found = exif.findKey(Exiv2::ExifKey(key));
    if (found == exif.end()) {
        return {};
    }
    // EXIF ASCII values often end in NULs or spaces, and may be padded with NULs in between.
    std::string text = found->toString();
    text.resize(std::strlen(text.c_str()));
    return clean_text(text);
}

bool exif_rational(const Exiv2::ExifData& exif, const char* key, double& value)
{
    const auto found = exif.findKey(Exiv2::ExifKey(key));
    if (found == exif.end() || found->count() < 1) {
        return false;
    }
    const Exiv2::Rational r = found->toRational(0);
    if (r.first <= 0 || r.second <= 0) {
        return false;
    }
    value = double(r.first) / r.second;
    return std::isfinite(value);
}

std::string xmp_text(const Exiv2::XmpData& xmp, const char* key)
{
    const auto found = xmp.findKey(Exiv2::XmpKey(key));
    if (found == xmp.end()) {
        return {};
    }
    // A language alternative: the default language, else the first one written.
    if (const auto* alternatives = dynamic_cast<const Exiv2::LangAltValue*>(&found->value())) {
        if (alternatives->value_.empty()) {
            return {};
        }
        const auto default_language = alternatives->value_.find("x-default");
        return clean_text(default_language != alternatives->value_.end()
                              ? default_language->second
                              : alternatives->value_.begin()->second);
    }
    if (found->value().typeId() != Exiv2::xmpText) {
        return {};  // a structure or an array where a text belongs
    }
    return clean_text(found->toString());
}

std::string iptc_text(const Exiv2::IptcData& iptc, const char* key)
{
    const auto found = iptc.findKey(Exiv2::IptcKey(key));
    return found == iptc.end() ? std::string() : clean_text(found->toString());
}

// What cameras write when nobody wrote a description.
bool is_camera_filler(const std::string& text)
{
    static const char* const fillers[] = {
        "OLYMPUS DIGITAL CAMERA", "SONY DSC", "DIGITAL CAMERA", "KONICA MINOLTA DIGITAL CAMERA",
        "MINOLTA DIGITAL CAMERA", "SAMSUNG CAMERA PICTURES", "EXIF_JPEG_PICTURE", "Default",
        "default", "DCIM", "Untitled",
    };
    for (const char* filler : fillers) {
        if (strcasecmp(text.c_str(), filler) == 0) {
            return true;
        }
    }
    return is_blank(text);
}

std::string first_of(std::initializer_list<std::string> texts)
{
    for (const std::string& text : texts) {
        if (!text.empty()) {
            return text;
        }
    }
    return {};
}

// "YYYY:MM:DD HH:MM:SS" (EXIF) or "YYYY-MM-DD" with an optional "Thh:mm[:ss]" (XMP); a date
// without its day, or out of range, is none.
std::optional<std::tm> parse_date(const std::string& text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char separator = 0;
    int fields = std::sscanf(text.c_str(), "%4d%c%2d%*c%2d%*c%2d:%2d:%2d", &year, &separator,
                             &month, &day, &hour, &minute, &second);
    if (fields < 4 || (separator != ':' && separator != '-') || year < 1 || month < 1 ||
        month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60) {
        return std::nullopt;
    }
    std::tm taken{};
    taken.tm_year = year - 1900;
    taken.tm_mon = month - 1;
    taken.tm_mday = day;
    taken.tm_hour = hour;
    taken.tm_min = minute;
    taken.tm_sec = second;
    // The weekday, for %A: mktime works it out; the hour is the camera's, left as written.
    std::tm normalised = taken;
    normalised.tm_isdst = -1;
    if (std::mktime(&normalised) != -1) {
        taken.tm_wday = normalised.tm_wday;
        taken.tm_yday = normalised.tm_yday;
    }
    return taken;
}

// "Canon" and "Canon EOS R5" are "Canon EOS R5"; "NIKON CORPORATION" and "NIKON D850" are
// "NIKON D850".
std::string camera_name(const std::string& make, const std::string& model)
{
    if (model.empty()) {
        return make;
    }
    const std::string make_word = make.substr(0, make.find(' '));
    if (make.empty() || strncasecmp(model.c_str(), make_word.c_str(), make_word.size()) == 0) {
        return model;
    }
    return make + " " + model;
}

std::string number_text(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string exposure_text(const Exiv2::ExifData& exif)
{
    std::vector<std::string> parts;
    double value = 0;
    if (exif_rational(exif, "Exif.Photo.ExposureTime", value) && value < 1e6) {
        parts.push_back(value < 0.5 ? number_text("1/%.0f s", 1 / value)
                                    : number_text("%g s", std::round(value * 10) / 10));
    }
    if (exif_rational(exif, "Exif.Photo.FNumber", value) && value < 1e4) {
        parts.push_back(number_text("f/%g", std::round(value * 10) / 10));
    }
    const auto iso = exif.findKey(Exiv2::ExifKey("Exif.Photo.ISOSpeedRatings"));
    if (iso != exif.end() && iso->count() >= 1 && iso->toLong(0) > 0) {
        parts.push_back("ISO " + std::to_string(iso->toLong(0)));
    }
    if (exif_rational(exif, "Exif.Photo.FocalLength", value) && value < 1e5) {
        parts.push_back(number_text("%.0f mm", value));
    }
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : " \u00b7 ") + part;
    }
    return text;
}

std::string place_text(const Exiv2::XmpData& xmp, const Exiv2::IptcData& iptc)
{
    const std::string parts[] = {
        first_of({xmp_text(xmp, "Xmp.photoshop.City"), iptc_text(iptc, "Iptc.Application2.City")}),
        first_of({xmp_text(xmp, "Xmp.photoshop.State"),
                  iptc_text(iptc, "Iptc.Application2.ProvinceState")}),
        first_of({xmp_text(xmp, "Xmp.photoshop.Country"),
                  iptc_text(iptc, "Iptc.Application2.CountryName")}),
    };
    std::string text;
    const std::string* previous = nullptr;
    for (const std::string& part : parts) {
        if (part.empty() || (previous != nullptr && *previous == part)) {
            continue;  // "Singapore, Singapore" says it once
        }
        text += (text.empty() ? "" : ", ") + part;
        previous = &part;
    }
    return clean_text(text);
}

PictureMetadata fields_from(const Exiv2::ExifData& exif, const Exiv2::XmpData& xmp,
                            const Exiv2::IptcData& iptc)
{
    PictureMetadata metadata;
    metadata.taken = parse_date(exif_text(exif, "Exif.Photo.DateTimeOriginal"));
    if (!metadata.taken) {
        metadata.taken = parse_date(xmp_text(xmp, "Xmp.photoshop.DateCreated"));
    }
    if (!metadata.taken) {
        metadata.taken = parse_date(xmp_text(xmp, "Xmp.xmp.CreateDate"));
    }
    std::string described = exif_text(exif, "Exif.Image.ImageDescription");
    if (is_camera_filler(described)) {
        described.clear();
    }
    metadata.title = first_of({xmp_text(xmp, "Xmp.dc.title"),
                               iptc_text(iptc, "Iptc.Application2.ObjectName"), described});
    metadata.description = first_of({xmp_text(xmp, "Xmp.dc.description"),
                                     iptc_text(iptc, "Iptc.Application2.Caption"), described});
    metadata.place = place_text(xmp, iptc);
    metadata.camera = clean_text(camera_name(exif_text(exif, "Exif.Image.Make"),
                                             exif_text(exif, "Exif.Image.Model")));
    metadata.exposure = exposure_text(exif);
    return metadata;
}

struct ContextFree {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleRelease {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};

// The primary image's metadata blocks, as libheif finds them: Exif ("Exif") and XMP (a "mime"
// block of application/rdf+xml), each decoded by exiv2. A block that cannot be read is none.
void read_heif_blocks(std::span<const unsigned char> file, Exiv2::ExifData& exif,
                      Exiv2::XmpData& xmp)
{
    const std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
    if (!context || heif_context_read_from_memory_without_copy(context.get(), file.data(),
                                                               file.size(), nullptr)
                            .code != heif_error_Ok) {
        return;
    }
    heif_image_handle* primary = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &primary).code != heif_error_Ok) {
        return;
    }
    const std::unique_ptr<heif_image_handle, HandleRelease> handle(primary);
    const int count = heif_image_handle_get_number_of_metadata_blocks(primary, nullptr);
    std::vector<heif_item_id> ids(static_cast<std::size_t>(std::max(count, 0)));
    const int listed = heif_image_handle_get_list_of_metadata_block_IDs(primary, nullptr,
                                                                       ids.data(), count);
    for (int i = 0; i < listed; ++i) {
        const std::string type = heif_image_handle_get_metadata_type(primary, ids[i]);
        const std::string content = heif_image_handle_get_metadata_content_type(primary, ids[i]);
        const std::size_t size = heif_image_handle_get_metadata_size(primary, ids[i]);
        if (size == 0 || size > max_metadata_block_bytes ||
            (type != "Exif" && !(type == "mime" && content == "application/rdf+xml"))) {
            continue;
        }
        std::vector<unsigned char> block(size);
        if (heif_image_handle_get_metadata(primary, ids[i], block.data()).code != heif_error_Ok) {
            continue;
        }
        if (type == "mime") {
            Exiv2::XmpParser::decode(xmp, std::string(block.begin(), block.end()));
            continue;
        }
        // An Exif block starts with the offset of its TIFF header, after those four bytes.
        if (size < 4) {
            continue;
        }
        const std::uint32_t offset = std::uint32_t{block[0]} << 24 | std::uint32_t{block[1]} << 16 |
                                     std::uint32_t{block[2]} << 8 | block[3];
        if (offset < size - 4) {
            Exiv2::ExifParser::decode(exif, block.data() + 4 + offset,
                                      static_cast<std::uint32_t>(size - 4 - offset));
        }
    }
}

// Up to `length` bytes from `offset`; fewer where the file ends (or is cut short meanwhile).
std::size_t read_at(int fd, unsigned char* into, std::size_t length, std::size_t offset)
{
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = pread(fd, into + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// What of the file the metadata can be in: a JPEG's segments before its first scan (the
// compressed picture, most of a camera's file, holds none), any other format whole.
std::vector<unsigned char> metadata_bytes(int fd, std::size_t size)
{
    unsigned char head[2] = {};
    if (read_at(fd, head, 2, 0) == 2 && head[0] == 0xFF && head[1] == 0xD8) {
        std::size_t at = 2;
        unsigned char marker[4];
        while (read_at(fd, marker, 4, at) == 4 && marker[0] == 0xFF) {
            if (marker[1] == 0xFF) {
                ++at;  // fill bytes
                continue;
            }
            at += 2 + (std::size_t{marker[2]} << 8 | marker[3]);
            if (marker[1] == 0xDA || at > size) {  // start of scan: the segments are all read
                break;
            }
        }
        size = std::min(size, at);
    }
    std::vector<unsigned char> bytes(size);
    bytes.resize(read_at(fd, bytes.data(), size, 0));
    return bytes;
}

template <typename Read>
PictureMetadata read_with(Read read)
{
    set_up_exiv2();
    try {
        return read();
    } catch (...) {
        // Exiv2::Error for what it cannot read, std::bad_alloc for what it would not fit:
        // either way the picture has no metadata to speak of.
        return {};
    }
}

}  // namespace

PictureMetadata read_picture_metadata(std::span<const unsigned char> file)
{
    if (file.empty() || file.size() > std::size_t(std::numeric_limits<long>::max())) {
        return {};
    }
    const int head = static_cast<int>(std::min<std::size_t>(file.size(), 64));
    if (heif_check_filetype(file.data(), head) != heif_filetype_no) {
        return read_with([file] {
            Exiv2::ExifData exif;
            Exiv2::XmpData xmp;
            read_heif_blocks(file, exif, xmp);
            return fields_from(exif, xmp, Exiv2::IptcData());
        });
    }
    return read_with([file] {
        Exiv2::Image::AutoPtr image =
            Exiv2::ImageFactory::open(file.data(), static_cast<long>(file.size()));
        if (image.get() == nullptr) {
            return PictureMetadata{};
        }
        image->readMetadata();
        return fields_from(image->exifData(), image->xmpData(), image->iptcData());
    });
}

PictureMetadata read_picture_metadata_file(const char* path)
{
    // Read here, not opened by name through exiv2, which would take a name such as
    // "http://..." for a place on the network, and would wait in open() on a FIFO.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    struct stat status;
    std::vector<unsigned char> bytes;
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                         std::uint64_t(status.st_size) <= max_picture_file_bytes;
    if (regular) {
        try {
            bytes = metadata_bytes(fd, static_cast<std::size_t>(status.st_size));
        } catch (const std::bad_alloc&) {
            bytes.clear();
        }
    }
    close(fd);
    return read_picture_metadata(bytes);
}

#pragma GCC diagnostic pop

