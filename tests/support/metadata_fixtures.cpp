/*
 * Builds test inputs that carry metadata, either by having exiv2 encode lists of key and value
 * text or by laying out PNG chunks and JPEG segments byte by byte. The exiv2 routes call set_up
 * before anything else and pass the lists through exif_of and xmp_of; the two byte-level routes
 * use no exiv2 and take their content as it is, valid or not. All the work is done in memory, and
 * results come back as fresh copies.
 */
#include "support/metadata_fixtures.h"

#include <stdexcept>

#include <zlib.h>

// exiv2 0.27's interface hands out std::auto_ptr.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

namespace {

void set_up()
{
    // The initialiser of a function's static runs once in a process, however many fixtures are
    // made.
    static const bool done = [] {
        Exiv2::XmpParser::initialize();
        Exiv2::enableBMFF(true);
        return true;
    }();
    (void)done;
}

Exiv2::ExifData exif_of(const MetadataItems& items)
{
    Exiv2::ExifData exif;
    for (const auto& [key, value] : items) {
        // Indexing adds a key that is not there yet and finds one that is, so a key listed twice
        // ends with its later value.
        exif[key] = value;
    }
    return exif;
}

Exiv2::XmpData xmp_of(const MetadataItems& items)
{
    Exiv2::XmpData xmp;
    for (const auto& [key, value] : items) {
        xmp[key] = value;
    }
    return xmp;
}

}  // namespace

Bytes with_metadata(const Bytes& file, const MetadataFixture& metadata)
{
    set_up();
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(file.data(), long(file.size()));
    image->readMetadata();
    // Each set call replaces its whole kind of metadata, so an empty list drops what the file had
    // of it.
    image->setExifData(exif_of(metadata.exif));
    image->setXmpData(xmp_of(metadata.xmp));
    Exiv2::IptcData iptc;
    for (const auto& [key, value] : metadata.iptc) {
        iptc[key] = value;
    }
    image->setIptcData(iptc);
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    // Reading starts at the current position, so go back to the start to get the whole file.
    io.seek(0, Exiv2::BasicIo::beg);
    const Exiv2::DataBuf written = io.read(long(io.size()));
    return Bytes(written.pData_, written.pData_ + written.size_);
}

Bytes exif_tiff(const MetadataItems& items)
{
    set_up();
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif_of(items));
    return Bytes(blob.begin(), blob.end());
}

std::string xmp_packet(const MetadataItems& items)
{
    set_up();
    std::string packet;
    if (Exiv2::XmpParser::encode(packet, xmp_of(items)) != 0) {
        throw std::runtime_error("xmp fixture: exiv2 could not write the packet");
    }
    return packet;
}

Bytes with_png_chunk(const Bytes& png, const std::string& type, const Bytes& data)
{
    // 33 bytes: the new chunk goes in at this offset.
    constexpr std::size_t after_ihdr = 8 + 8 + 13 + 4;  // signature, IHDR's head, data, CRC
    if (png.size() < after_ihdr || type.size() != 4) {
        throw std::runtime_error("png chunk fixture: no IHDR to follow");
    }
    std::string chunk(4, '\0');
    const auto set32 = [](std::string& text, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            text[at + i] = static_cast<char>(v >> (24 - 8 * i));
        }
    };
    // The length counts the data alone, not the type or the CRC; 13 is stored as 00 00 00 0D.
    set32(chunk, 0, static_cast<std::uint32_t>(data.size()));
    chunk += type;
    chunk.append(data.begin(), data.end());
    // PNG takes the CRC over type and data, so the 4 length bytes are skipped.
    const auto crc = static_cast<std::uint32_t>(crc32(
        0, reinterpret_cast<const Bytef*>(chunk.data() + 4), static_cast<uInt>(4 + data.size())));
    chunk.append(4, '\0');  // may move the chunk: its CRC is taken before
    set32(chunk, chunk.size() - 4, crc);
    std::string file(png.begin(), png.end());
    file.insert(after_ihdr, chunk);
    return Bytes(file.begin(), file.end());
}

Bytes jpeg_xmp_segment(const std::string& packet)
{
    // 29 is the 28 characters of the name and the zero byte that ends it, which the explicit
    // length keeps.
    const std::string body = std::string("http://ns.adobe.com/xap/1.0/", 29) + packet;
    // The length field counts its own 2 bytes but not the marker, so the longest packet is 65535 -
    // 2 - 29 = 65504 bytes.
    if (body.size() + 2 > 0xFFFF) {
        throw std::runtime_error("xmp segment fixture: the packet does not fit in a segment");
    }
    const std::string segment = std::string{'\xFF', '\xE1', static_cast<char>((body.size() + 2) >> 8),
                                            static_cast<char>((body.size() + 2) & 0xFF)} +
                                body;
    return Bytes(segment.begin(), segment.end());
}
