#include "support/metadata_fixtures.h"

#include <stdexcept>

#include <zlib.h>

// exiv2 0.27's interface hands out std::auto_ptr.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

namespace {

void set_up()
{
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
    image->setExifData(exif_of(metadata.exif));
    image->setXmpData(xmp_of(metadata.xmp));
    Exiv2::IptcData iptc;
    for (const auto& [key, value] : metadata.iptc) {
        iptc[key] = value;
    }
    image->setIptcData(iptc);
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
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
    constexpr std::size_t after_ihdr = 8 + 8 + 13 + 4;  // signature, IHDR's head, data, CRC
    if (png.size() < after_ihdr || type.size() != 4) {
        throw std::runtime_error("png chunk fixture: no IHDR to follow");
    }
    Bytes chunk;
    const auto put32 = [&chunk](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            chunk.push_back(static_cast<unsigned char>(v >> shift));
        }
    };
    put32(static_cast<std::uint32_t>(data.size()));
    chunk.insert(chunk.end(), type.begin(), type.end());
    chunk.insert(chunk.end(), data.begin(), data.end());
    put32(static_cast<std::uint32_t>(crc32(crc32(0, chunk.data() + 4, 4), data.data(),
                                           static_cast<uInt>(data.size()))));
    Bytes file(png.begin(), png.begin() + after_ihdr);
    file.insert(file.end(), chunk.begin(), chunk.end());
    file.insert(file.end(), png.begin() + after_ihdr, png.end());
    return file;
}

Bytes jpeg_xmp_segment(const std::string& packet)
{
    const std::string body = std::string("http://ns.adobe.com/xap/1.0/", 29) + packet;
    if (body.size() + 2 > 0xFFFF) {
        throw std::runtime_error("xmp segment fixture: the packet does not fit in a segment");
    }
    Bytes segment = {0xFF, 0xE1, static_cast<unsigned char>((body.size() + 2) >> 8),
                     static_cast<unsigned char>((body.size() + 2) & 0xFF)};
    segment.insert(segment.end(), body.begin(), body.end());
    return segment;
}
