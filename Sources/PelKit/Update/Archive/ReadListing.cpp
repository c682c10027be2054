// What an archive unpacks to, found before anything is unpacked and without writing anything: a
// zip's entries inflated, a compressed tar's file sizes, or a disk image's own size from its
// trailer. The readers of zips and tars are in ZipListing.cpp and TarListing.cpp.

#include "PelKit/Update/Archive/Listing.hpp"

#include "PelKit/Update/Archive/ListingInternal.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

namespace pelkit::listing {

namespace {

// The result of a reader's count: past the room, at least what it decompressed.
Result assembled(const Counted& counted) {
    Result result;
    result.bytes = counted.endedPastRoom ? std::max(counted.bytes, counted.decompressed) : counted.bytes;
    result.onDisk = counted.onDisk;
    result.entries = counted.entries;
    result.decompressed = counted.decompressed;
    return result;
}

} // namespace

Result read(const Url& archive, ArchiveFormat format, const Bounds& bounds) {
    using Format = ArchiveFormat;
    const File file(archive.filePath());
    if (!file.isOpen()) return {};
    // Outside the readers, so that a refusal for memory says where they were too.
    Whereabouts where;
    try {
        switch (format) {
        case Format::zip:
            return assembled(zipListing(file, bounds, where));
        case Format::targz:
            return assembled(tarListing(file, Codec::gzip, bounds, where));
        case Format::tbz:
            return assembled(tarListing(file, Codec::bzip2, bounds, where));
        case Format::dmg:
            if (const auto trailer = imageTrailer(file.descriptor())) return Result{trailer->declared};
            return {};
        case Format::pkg:
        case Format::unknown:
            return {};
        }
    } catch (const Refusal& refusal) {
        throw refusedAt(refusal.what(), where);
    } catch (const std::bad_alloc&) {
        // Memory for a listing the archive claims to be enormous.
        throw refusedAt("too large to list", where);
    } catch (const std::length_error&) {
        throw refusedAt("too large to list", where);
    }
    return {};
}

} // namespace pelkit::listing
