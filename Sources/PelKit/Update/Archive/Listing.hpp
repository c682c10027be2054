#pragma once

// The archive listing (Update/Archive): what an archive unpacks to, found without writing
// anything, and how far the listing may go. The readers' own pieces are in ListingInternal.hpp.

#include "PelKit/Core/Models.hpp"
#include "PelKit/Update/Archive/ArchiveFormat.hpp"
#include "Platform/FreeSpace.hpp"
#include "Platform/VolumeNames.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

namespace pelkit::listing {

// How far a listing may go, and the volume it is for.
struct Bounds {
    // The listing's one budget: past it the listing ends (see `read`), having decompressed at most
    // a fixed slack and one piece more.
    std::optional<std::int64_t> room;
    std::stop_token stop;
    // The block of the volume the archive unpacks to: what a file occupies is its size rounded up
    // to it.
    std::int64_t blockSize = platform::kUsualBlockSize;
    // How that volume tells names apart. By default each spelling of a name is a file of its own:
    // folding names the volume keeps apart would count two files as one.
    platform::NameFolding folding = platform::NameFolding::none;
    // Called after each piece the listing decompresses, with the total so far: tests and the
    // fuzzer watch the work through it, a refused listing's too.
    std::function<void(std::int64_t)> onDecompressed = {};
};

// What a listing found.
struct Result {
    // What the archive unpacks to, as `read` says; nothing where it says so.
    std::optional<std::int64_t> bytes;
    // What the files that stay occupy on the bounds' volume: each distinct path's largest copy
    // (and each copy a hard link keeps) rounded up to the block, a block for each distinct folder,
    // named or implied by a path, and for each symbolic link, and each entry's extended attributes
    // in whole blocks.
    // 0 for a disk image, whose own size is its `bytes`.
    std::int64_t onDisk = 0;

    // What the archive's contents take on the bounds' volume, the one figure to hold against its
    // free space: the larger of `bytes` and `onDisk` (an image's own size, or its files' blocks);
    // 0 where the listing says nothing.
    std::int64_t occupies() const { return bytes ? std::max(*bytes, onDisk) : 0; }

    // For tests and the fuzzer alone:
    // The distinct paths of files with data the archive unpacks. Duplicate paths, links, empty
    // files, folders and headers that are no entry add nothing.
    std::int64_t entries = 0;
    // Every byte the listing decompressed: file data, metadata and what it skipped alike.
    std::int64_t decompressed = 0;
};

// Whatever the room, a listing refuses an archive as a bomb once it has decompressed more than
// kBombRatio times the archive's own size and more than kBombFloor: no release comes near that,
// and on a volume with hundreds of GB free the room alone would let a file of a few KB keep the
// listing busy for half an hour. The floor is half a second of work, and lets through a hundred
// thousand one-byte files, whose tar is a hundred MB of headers and blocks in a few hundred KB.
inline constexpr std::int64_t kBombRatio = 100;
inline constexpr std::int64_t kBombFloor = std::int64_t{128} << 20;

// What the archive unpacks to, found without unpacking it or writing anything: what stays of a
// zip's entries as their headers declare them, each entry's data decompressed to prove it gives
// exactly that; the file sizes of a tar's headers with sparse files at the largest of their
// sizes; or a disk image's own size from its trailer. A path written again counts once, at its
// largest copy, but for the copies hard links made since keep. A compressed tar that ends
// cleanly between members counts what its headers gave so far. Nothing for a package, an unknown
// format, a file that cannot be opened or an image without its trailer. Throws
// UNS_ARCHIVE_FORMAT "cannot read the archive's listing: " and a reason for a zip or tar whose
// listing cannot be read, or that an unpacker could read otherwise (a .tar.gz whose content is
// no gzip, damaged compressed data, a header that fails its checksum, a first header another
// format outbids, a method that cannot be decompressed, an entry that unpacks to other than its
// headers say): such a listing is never counted. After the reason it says where: " for the tar
// header at offset 1536 (entry \"Foo.app/x\")" (see Whereabouts in ListingInternal.hpp). Throws
// UNS_ARCHIVE_FORMAT for a bomb (see kBombRatio).
//
// How far it may go: once its count passes `bounds.room` it ends there and returns the count so
// far (more than the room), a zip as soon as the sizes its headers declare pass it, before
// anything is inflated; a stop asked for through `bounds.stop` ends it with platform::Cancelled.
// Besides its count it gives what the files occupy on the bounds' volume.
Result read(const Url& archive, ArchiveFormat format, const Bounds& bounds);

} // namespace pelkit::listing
