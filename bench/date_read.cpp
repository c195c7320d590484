// What --order date costs a picture: the CPU time of reading one JPEG's date taken through
// date_taken (exiv2, Exif then XMP, the metadata segments only), against libexif reading the
// DateTimeOriginal of its Exif segment alone, on camera-like files (Exif with a thumbnail-sized
// block, an XMP packet).
//
//   date_read [FILES]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <libexif/exif-data.h>

#include "frame/caption_module.h"
#include "live/picture_folders.h"
#include "support/files.h"
#include "support/jpeg_fixtures.h"

namespace {

// Processor time of the whole process in microseconds, so waiting for the disk does not count in
// either reader's figure.
double cpu_us()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

// Wraps a body as a JPEG marker segment. The big-endian length counts its own two bytes but not
// the marker: a body of 1000 bytes is written as 1002, that is 03 EA. Two bytes hold at most
// 65535, so a body may have up to 65533 bytes.
Bytes segment(unsigned char marker, const Bytes& body)
{
    Bytes s = {0xFF, marker, static_cast<unsigned char>((body.size() + 2) >> 8),
               static_cast<unsigned char>((body.size() + 2) & 0xFF)};
    s.insert(s.end(), body.begin(), body.end());
    return s;
}

Bytes exif_block()
{
    ExifData* exif = exif_data_new();
    ExifEntry* entry = exif_entry_new();
    // The entry joins its directory before it is initialised, because libexif takes the byte order
    // from the data the entry belongs to. The directory then holds its own reference, so ours can
    // be dropped below.
    exif_content_add_entry(exif->ifd[EXIF_IFD_EXIF], entry);
    exif_entry_initialize(entry, EXIF_TAG_DATE_TIME_ORIGINAL);
    // Initialising gave the entry its 20 bytes of room, which are the 19 characters of the date
    // and the closing NUL.
    std::memcpy(entry->data, "2019:06:01 12:34:56", entry->size);
    exif_entry_unref(entry);
    exif->data = static_cast<unsigned char*>(std::malloc(20000));  // a thumbnail's room
    exif->size = 20000;
    std::memset(exif->data, 0x55, exif->size);
    unsigned char* data = nullptr;
    unsigned int size = 0;
    // libexif allocates the serialised block and hands it over, so it is copied and then released
    // with free.
    exif_data_save_data(exif, &data, &size);
    exif_data_unref(exif);
    Bytes block(data, data + size);
    std::free(data);
    return block;
}

// The first Exif APP1 segment's DateTimeOriginal through libexif; 0 when none.
long libexif_date(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    long found = 0;
    // Starts behind the two bytes of the start-of-image marker and hops from segment to segment.
    // The walk ends at the start of scan (DA), at a byte that is not FF, or at a short read.
    off_t at = 2;
    unsigned char head[4];
    while (pread(fd, head, 4, at) == 4 && head[0] == 0xFF && head[1] != 0xDA) {
        const std::size_t length = std::size_t{head[2]} << 8 | head[3];
        if (head[1] == 0xE1) {
            std::vector<unsigned char> data(length - 2);
            // The XMP packet sits in an APP1 segment as well, so the marker alone does not decide:
            // the six identifier bytes do. The offset of 4 skips the marker and the length.
            if (pread(fd, data.data(), data.size(), at + 4) == ssize_t(data.size()) &&
                std::memcmp(data.data(), "Exif\0\0", 6) == 0) {
                ExifData* exif = exif_data_new_from_data(data.data(), unsigned(data.size()));
                const ExifEntry* entry =
                    exif_content_get_entry(exif->ifd[EXIF_IFD_EXIF], EXIF_TAG_DATE_TIME_ORIGINAL);
                // The result is the size of the entry, not a date. The caller only tests it
                // against 0.
                found = entry != nullptr ? long(entry->size) : 0;
                exif_data_unref(exif);
                break;
            }
        }
        // The length already includes its own two bytes, so adding 2 for the marker reaches the
        // next segment.
        at += 2 + static_cast<off_t>(length);
    }
    close(fd);
    return found;
}

}  // namespace

int main(int argc, char** argv)
{
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000;
    const std::string dir = scratch_dir("date-read");
    // The count of 29 takes in the literal's closing NUL, which is part of the identifier in front
    // of an XMP packet.
    const std::string xmp =
        std::string("http://ns.adobe.com/xap/1.0/", 29) +
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
        "xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' "
        "photoshop:DateCreated='2019-06-01T12:34:56' photoshop:City='Bergen'/></rdf:RDF>"
        "</x:xmpmeta>";
    JpegFixture fixture{640, 480, JpegColour::ycc, gradient_samples(640, 480, 3)};
    const Bytes jpeg = with_segment(with_segment(encode_jpeg(fixture), segment(0xE1, Bytes(xmp.begin(), xmp.end()))),
                                    segment(0xE1, exif_block()));
    std::vector<std::string> paths;
    for (long i = 0; i < count; ++i) {
        // Every file has the same bytes under its own name, so the loops below open count separate
        // files.
        paths.push_back(dir + "/IMG_" + std::to_string(i) + ".jpg");
        write_file(paths.back(), jpeg);
    }
    // Linked in, as the tests have it: the metadata reader without the module.
    static_cast<void>(panelshow_caption_functions());
    date_taken(paths[0], DateFallback::file_time);  // the module loaded before the clock starts
    double start = cpu_us();
    long dated = 0;
    for (const std::string& path : paths) {
        dated += date_taken(path, DateFallback::none) != 0;
    }
    const double ours = (cpu_us() - start) / count;
    start = cpu_us();
    long found = 0;
    for (const std::string& path : paths) {
        found += libexif_date(path) != 0;
    }
    const double libexif = (cpu_us() - start) / count;
    std::printf("| files | date_taken (exiv2), CPU us a file | libexif alone, CPU us a file | "
                "ratio |\n|---:|---:|---:|---:|\n| %ld | %.0f | %.0f | %.1f |\n",
                count, ours, libexif, ours / libexif);
    // The timings only count if both readers found a date in every file; otherwise the exit status
    // is 1.
    return dated == count && found == count ? 0 : 1;
}
