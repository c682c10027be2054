// What an archive unpacks to, found before anything is unpacked and without writing anything: a
// zip's entries inflated, a compressed tar's file sizes, or a disk image's own size from its
// trailer. The readers of zips and tars are in ZipListing.cpp and TarListing.cpp.

#include "PelKit/Update/Archive/Listing.hpp"

#include "PelKit/Update/Archive/ListingInternal.hpp"
#include "Platform/Endian.hpp"
#include "Platform/Io.hpp"

#include <sys/stat.h>

#include <new>
#include <stdexcept>
#include <string>

namespace pelkit::listing {

namespace {

constexpr std::uint64_t kSector = 512;
// Where the trailer keeps the image's sector count, big-endian.
constexpr std::size_t kSectorCountAt = 492;

} // namespace

std::optional<ImageTrailer> imageTrailer(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kImageTrailerBytes) return std::nullopt;
    const auto fileSize = static_cast<std::int64_t>(st.st_size);
    std::string trailer(static_cast<std::size_t>(kImageTrailerBytes), '\0');
    const platform::ReadCount got = platform::readFullAt(fd, trailer.data(), trailer.size(),
                                                         static_cast<off_t>(fileSize - kImageTrailerBytes));
    if (got.error != 0 || got.bytes < trailer.size() || !trailer.starts_with("koly")) return std::nullopt;
    const std::uint64_t sectors = platform::loadBigEndian(trailer, kSectorCountAt, 8);
    const std::int64_t declared = sectors > static_cast<std::uint64_t>(kMaxSize) / kSector
                                      ? kMaxSize
                                      : static_cast<std::int64_t>(sectors * kSector);
    return ImageTrailer{fileSize, declared};
}

void readInto(const Url& archive, ArchiveFormat format, const Bounds& bounds, Result& result) {
    using Format = ArchiveFormat;
    const File file(archive.filePath());
    if (!file.isOpen()) return;
    try {
        switch (format) {
        case Format::zip:
            result.bytes = zipListing(file, bounds, result);
            return;
        case Format::targz:
            result.bytes = tarListing(file, Codec::gzip, bounds, result);
            return;
        case Format::tbz:
            result.bytes = tarListing(file, Codec::bzip2, bounds, result);
            return;
        case Format::dmg:
            if (const auto trailer = imageTrailer(file.descriptor())) result.bytes = trailer->declared;
            return;
        case Format::pkg:
        case Format::unknown:
            return;
        }
    } catch (const std::bad_alloc&) {
        // Memory for a listing the archive claims to be enormous.
        unreadable("too large to list");
    } catch (const std::length_error&) {
        unreadable("too large to list");
    }
}

Result read(const Url& archive, ArchiveFormat format, const Bounds& bounds) {
    Result result;
    readInto(archive, format, bounds, result);
    return result;
}

} // namespace pelkit::listing
