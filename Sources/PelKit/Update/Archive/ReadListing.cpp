// What an archive unpacks to, found before anything is unpacked and without writing anything: a
// zip's entries inflated, a compressed tar's file sizes, or a disk image's own size from its
// trailer. The readers of zips and tars are in ZipListing.cpp and TarListing.cpp.

#include "PelKit/Update/Archive/Listing.hpp"

#include "PelKit/Update/Archive/ListingInternal.hpp"

#include <new>
#include <stdexcept>
#include <string>

namespace pelkit::listing {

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
