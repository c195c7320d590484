#include "loaders/picture_metadata.h"

#include <algorithm>
#include <array>
#include <memory>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <cstdio>
#include <cstdlib>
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

#include <zlib.h>

#include "loaders/heif_library.h"

namespace {

// Cameras write a few kilobytes; a block past this is no camera's, nor are the blocks of one
// picture together.
constexpr std::size_t max_metadata_block_bytes = std::size_t{16} << 20;
// Each item of a block (an XMP property, an element of a list) costs exiv2 about a kilobyte
// however few bytes it takes in the file: a block with more than this holds no photo's
// description, and is passed over.
constexpr std::size_t max_metadata_items = 50'000;

void set_up_exiv2()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A broken block is passed over in silence: its fields stay empty.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
        // The namespaces a packet brings that exiv2 does not know are kept in memory exiv2
        // frees only here: without it, every such picture would leave them behind at the end.
        std::atexit([] { Exiv2::XmpParser::terminate(); });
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

// An upper bound of the items a block of text holds: its elements and attributes ('<' and
// '='), also where they are written in hex ("3c", "3d"), as PNG's raw profiles write them.
class ItemCount {
public:
    void add(std::string_view text)
    {
        for (const char c : text) {
            const char lower = static_cast<char>(c | 0x20);
            count_ += c == '<' || c == '=' || (last_ == '3' && (lower == 'c' || lower == 'd'));
            last_ = c;
        }
    }
    bool within_bounds() const { return count_ <= max_metadata_items; }

private:
    std::size_t count_ = 0;
    char last_ = 0;
};

bool few_items(std::string_view text)
{
    ItemCount count;
    count.add(text);
    return count.within_bounds();
}

// Where the bytes come from: a file, read only where the metadata is, or a whole file in
// memory.
struct Source {
    std::span<const unsigned char> memory;
    int fd = -1;
    std::size_t size = 0;

    // Up to `length` bytes from `offset`; fewer where the file ends (or is cut short meanwhile).
    std::size_t read(std::size_t offset, unsigned char* into, std::size_t length) const
    {
        if (offset >= size) {
            return 0;
        }
        length = std::min(length, size - offset);
        if (fd < 0) {
            std::memcpy(into, memory.data() + offset, length);
            return length;
        }
        std::size_t got = 0;
        while (got < length) {
            const ssize_t n =
                pread(fd, into + got, length - got, static_cast<off_t>(offset + got));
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

    // `length` bytes from `offset` added to `into`; false (and `into` as it was) when the file
    // has fewer.
    bool append(std::size_t offset, std::size_t length, std::vector<unsigned char>& into) const
    {
        const std::size_t before = into.size();
        into.resize(before + length);
        if (read(offset, into.data() + before, length) != length) {
            into.resize(before);
            return false;
        }
        return true;
    }
};

std::uint32_t big_endian_32(const unsigned char* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint32_t little_endian_32(const unsigned char* p)
{
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

// A JPEG's metadata segments before its first scan (the compressed picture, most of a camera's
// file, holds none): Exif and XMP (APP1) and IPTC (APP13), between its start and end markers.
std::vector<unsigned char> jpeg_skeleton(const Source& source)
{
    constexpr char xmp_id[] = "http://ns.adobe.com/xap/1.0/";
    std::vector<unsigned char> kept = {0xFF, 0xD8};
    std::size_t at = 2;
    unsigned char marker[4 + sizeof xmp_id];
    while (source.read(at, marker, 4) == 4 && marker[0] == 0xFF) {
        if (marker[1] == 0xFF) {
            ++at;  // fill bytes
            continue;
        }
        if (marker[1] == 0xDA || marker[1] == 0xD9) {
            break;  // the scan, or the end: every metadata segment is behind
        }
        const std::size_t length = 2 + (std::size_t{marker[2]} << 8 | marker[3]);
        if (length < 4) {
            break;  // a length that does not count its own two bytes: no segment follows
        }
        if (marker[1] == 0xE1 || marker[1] == 0xED) {
            std::vector<unsigned char> segment;
            if (kept.size() + length > max_metadata_block_bytes ||
                !source.append(at, length, segment) || segment.size() < length) {
                break;
            }
            const std::string_view body(reinterpret_cast<const char*>(segment.data()) + 4,
                                        segment.size() - 4);
            if (!body.starts_with(std::string_view(xmp_id, sizeof xmp_id)) || few_items(body)) {
                kept.insert(kept.end(), segment.begin(), segment.end());
            }
        }
        at += length;
    }
    kept.insert(kept.end(), {0xFF, 0xD9});
    return kept;
}

// The text of a PNG text chunk (tEXt, zTXt or iTXt), inflated where it is compressed, counted;
// false when it holds too many items or inflates past the block cap.
bool png_text_within_bounds(std::string_view type, std::string_view data)
{
    const std::size_t keyword_end = data.find('\0');
    if (keyword_end == std::string_view::npos) {
        return true;  // no text: nothing for exiv2 to read
    }
    std::string_view text = data.substr(keyword_end + 1);
    bool compressed = type == "zTXt";
    if (type == "iTXt") {
        // Compression flag, method, language, translated keyword, then the text.
        if (text.size() < 2) {
            return true;
        }
        compressed = text[0] != 0;
        text.remove_prefix(2);
        for (int field = 0; field < 2; ++field) {
            const std::size_t end = text.find('\0');
            if (end == std::string_view::npos) {
                return true;
            }
            text.remove_prefix(end + 1);
        }
    } else if (compressed) {
        text.remove_prefix(std::min<std::size_t>(text.size(), 1));  // the method
    }
    ItemCount count;
    if (!compressed) {
        count.add(text);
        return count.within_bounds();
    }
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return false;
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    std::size_t total = 0;
    int result = Z_OK;
    while (result == Z_OK && total <= max_metadata_block_bytes && count.within_bounds()) {
        char out[16384];
        stream.next_out = reinterpret_cast<Bytef*>(out);
        stream.avail_out = sizeof out;
        result = inflate(&stream, Z_NO_FLUSH);
        const std::size_t got = sizeof out - stream.avail_out;
        count.add(std::string_view(out, got));
        total += got;
        if (result == Z_BUF_ERROR && got == 0) {
            break;  // cut short: exiv2 finds no text in it either
        }
    }
    inflateEnd(&stream);
    return total <= max_metadata_block_bytes && count.within_bounds();
}

// A PNG's header and its metadata chunks (eXIf and the text chunks that hold XMP, IPTC and
// exiv2's raw EXIF), without the picture's data, closed by IEND.
std::vector<unsigned char> png_skeleton(const Source& source)
{
    std::vector<unsigned char> kept;
    if (!source.append(0, 8, kept)) {
        return {};
    }
    std::size_t at = 8;
    unsigned char head[8];
    while (source.read(at, head, 8) == 8) {
        const std::size_t length = big_endian_32(head);
        const std::string_view type(reinterpret_cast<const char*>(head) + 4, 4);
        if (type == "IEND" || length > 0x7FFFFFFF) {
            break;
        }
        if (type == "IHDR" || type == "eXIf" || type == "tEXt" || type == "zTXt" ||
            type == "iTXt") {
            std::vector<unsigned char> chunk;
            if (kept.size() + length + 12 <= max_metadata_block_bytes &&
                source.append(at, length + 12, chunk) &&
                (type == "IHDR" || type == "eXIf" ||
                 png_text_within_bounds(type, std::string_view(
                                                  reinterpret_cast<const char*>(chunk.data()) + 8,
                                                  length)))) {
                kept.insert(kept.end(), chunk.begin(), chunk.end());
            }
        }
        at += length + 12;
    }
    constexpr unsigned char iend[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    kept.insert(kept.end(), std::begin(iend), std::end(iend));
    return kept;
}

// A WebP's EXIF and XMP chunks in a RIFF container of their own.
std::vector<unsigned char> webp_skeleton(const Source& source)
{
    std::vector<unsigned char> kept;
    if (!source.append(0, 12, kept)) {
        return {};
    }
    const std::size_t end = std::min<std::size_t>(source.size, std::size_t{8} + little_endian_32(&kept[4]));
    std::size_t at = 12;
    unsigned char head[8];
    while (at + 8 <= end && source.read(at, head, 8) == 8) {
        const std::size_t length = little_endian_32(head + 4);
        const std::size_t padded = length + (length & 1);
        const std::string_view type(reinterpret_cast<const char*>(head), 4);
        if ((type == "EXIF" || type == "XMP ") &&
            kept.size() + 8 + padded <= max_metadata_block_bytes) {
            std::vector<unsigned char> chunk;
            if (source.append(at, 8 + length, chunk) &&
                (type == "EXIF" ||
                 few_items(std::string_view(reinterpret_cast<const char*>(chunk.data()) + 8,
                                            length)))) {
                chunk.resize(8 + padded);
                kept.insert(kept.end(), chunk.begin(), chunk.end());
            }
        }
        at += 8 + padded;
    }
    const std::uint32_t riff_size = static_cast<std::uint32_t>(kept.size() - 8);
    for (int i = 0; i < 4; ++i) {
        kept[4 + i] = static_cast<unsigned char>(riff_size >> (8 * i));
    }
    return kept;
}

struct ContextFree {
    void operator()(heif_context* context) const { heif_library().heif_context_free(context); }
};
struct HandleRelease {
    void operator()(heif_image_handle* handle) const
    {
        heif_library().heif_image_handle_release(handle);
    }
};

// libheif reading a file through a Source: only the boxes it asks for, never the coded
// pictures.
struct HeifReading {
    const Source& source;
    std::int64_t position = 0;

    static std::int64_t get_position(void* self)
    {
        return static_cast<HeifReading*>(self)->position;
    }
    static int read(void* data, std::size_t size, void* self)
    {
        auto& reading = *static_cast<HeifReading*>(self);
        if (reading.source.read(static_cast<std::size_t>(reading.position),
                                static_cast<unsigned char*>(data), size) != size) {
            return 1;
        }
        reading.position += static_cast<std::int64_t>(size);
        return 0;
    }
    static int seek(std::int64_t position, void* self)
    {
        auto& reading = *static_cast<HeifReading*>(self);
        if (position < 0 || std::uint64_t(position) > reading.source.size) {
            return 1;
        }
        reading.position = position;
        return 0;
    }
    static heif_reader_grow_status wait_for_file_size(std::int64_t target, void* self)
    {
        return std::uint64_t(target) > static_cast<HeifReading*>(self)->source.size
                   ? heif_reader_grow_status_size_beyond_eof
                   : heif_reader_grow_status_size_reached;
    }
};

// The primary image's metadata blocks, as libheif finds them: Exif ("Exif") and XMP (a "mime"
// block of application/rdf+xml), each decoded by exiv2. A block that cannot be read is none.
void read_heif_blocks(const Source& source, Exiv2::ExifData& exif, Exiv2::XmpData& xmp)
{
    const HeifLibrary& heif = heif_library();  // opened by is_heif
    const std::unique_ptr<heif_context, ContextFree> context(heif.heif_context_alloc());
    if (!context) {
        return;
    }
    HeifReading reading{source};
    static const heif_reader reader = {1, HeifReading::get_position, HeifReading::read,
                                       HeifReading::seek, HeifReading::wait_for_file_size};
    const heif_error opened =
        source.fd < 0
            ? heif.heif_context_read_from_memory_without_copy(
                  context.get(), source.memory.data(), source.memory.size(), nullptr)
            : heif.heif_context_read_from_reader(context.get(), &reader, &reading, nullptr);
    if (opened.code != heif_error_Ok) {
        return;
    }
    heif_image_handle* primary = nullptr;
    if (heif.heif_context_get_primary_image_handle(context.get(), &primary).code !=
        heif_error_Ok) {
        return;
    }
    const std::unique_ptr<heif_image_handle, HandleRelease> handle(primary);
    const int count = heif.heif_image_handle_get_number_of_metadata_blocks(primary, nullptr);
    std::vector<heif_item_id> ids(static_cast<std::size_t>(std::max(count, 0)));
    const int listed = heif.heif_image_handle_get_list_of_metadata_block_IDs(
        primary, nullptr, ids.data(), count);
    std::size_t total = 0;
    for (int i = 0; i < listed; ++i) {
        const std::string type = heif.heif_image_handle_get_metadata_type(primary, ids[i]);
        const std::string content =
            heif.heif_image_handle_get_metadata_content_type(primary, ids[i]);
        const std::size_t size = heif.heif_image_handle_get_metadata_size(primary, ids[i]);
        if (size == 0 || total + size > max_metadata_block_bytes ||
            (type != "Exif" && !(type == "mime" && content == "application/rdf+xml"))) {
            continue;
        }
        total += size;
        std::vector<unsigned char> block(size);
        if (heif.heif_image_handle_get_metadata(primary, ids[i], block.data()).code !=
            heif_error_Ok) {
            continue;
        }
        if (type == "mime") {
            const std::string packet(block.begin(), block.end());
            if (few_items(packet)) {
                Exiv2::XmpParser::decode(xmp, packet);
            }
            continue;
        }
        // An Exif block starts with the offset of its TIFF header, after those four bytes.
        if (size < 4) {
            continue;
        }
        const std::uint32_t offset = big_endian_32(block.data());
        if (offset < size - 4) {
            Exiv2::ExifParser::decode(exif, block.data() + 4 + offset,
                                      static_cast<std::uint32_t>(size - 4 - offset));
        }
    }
}

// libheif's test of the first bytes; only an ISO box file ("ftyp" first) is given to it, so a
// GIF's caption does not open libheif.
bool is_heif(const unsigned char* head, std::size_t size)
{
    const HeifLibrary& heif = heif_library();
    return heif.failure.empty() &&
           heif.heif_check_filetype(head, static_cast<int>(size)) != heif_filetype_no;
}

PictureMetadata read_from(const Source& source)
{
    set_up_exiv2();
    try {
        unsigned char head[64] = {};
        const std::size_t got = source.read(0, head, sizeof head);
        constexpr unsigned char png_signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        std::vector<unsigned char> skeleton;
        if (got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
            skeleton = jpeg_skeleton(source);
        } else if (got >= 8 && std::memcmp(head, png_signature, 8) == 0) {
            skeleton = png_skeleton(source);
        } else if (got >= 12 && std::memcmp(head, "RIFF", 4) == 0 &&
                   std::memcmp(head + 8, "WEBP", 4) == 0) {
            skeleton = webp_skeleton(source);
        } else if (got >= 12 && std::memcmp(head + 4, "ftyp", 4) == 0 && is_heif(head, got)) {
            Exiv2::ExifData exif;
            Exiv2::XmpData xmp;
            read_heif_blocks(source, exif, xmp);
            return fields_from(exif, xmp, Exiv2::IptcData());
        }
        if (skeleton.empty()) {
            return {};
        }
        Exiv2::Image::AutoPtr image =
            Exiv2::ImageFactory::open(skeleton.data(), static_cast<long>(skeleton.size()));
        if (image.get() == nullptr) {
            return {};
        }
        image->readMetadata();
        return fields_from(image->exifData(), image->xmpData(), image->iptcData());
    } catch (...) {
        // Exiv2::Error for what it cannot read, std::bad_alloc for what it would not fit:
        // either way the picture has no metadata to speak of.
        return {};
    }
}

}  // namespace

PictureMetadata read_picture_metadata(std::span<const unsigned char> file)
{
    if (file.empty()) {
        return {};
    }
    return read_from(Source{file, -1, file.size()});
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
    PictureMetadata metadata;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        metadata = read_from(Source{{}, fd, static_cast<std::size_t>(status.st_size)});
    }
    close(fd);
    return metadata;
}

#pragma GCC diagnostic pop

