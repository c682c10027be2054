#pragma once

// The pieces the archive listings share, used by the sources of Update/Archive (and their tests)
// alone. The archive is foreign input: every length is checked against what is there, sums
// saturate instead of wrapping, and whatever an unpacker could read otherwise than the reader
// does makes the listing unreadable.

#include "PelKit/Update/Archive/Listing.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/FreeSpace.hpp"
#include "Platform/Saturating.hpp"

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace pelkit::listing {

using platform::add_sat;
using platform::saturate_cast;

inline constexpr std::int64_t kMaxSize = std::numeric_limits<std::int64_t>::max();

// The most one decoding step gives; the readers also read, skip and check data in pieces of it.
inline constexpr std::int64_t kPiece = 256 * 1024;

// However many headers an archive holds and whatever they declare, a listing bounded by a room
// decompresses at most kMostPastRoom past it: kRoomSlack for the headers of an archive that fits
// (so that its count is what its headers declare), and one piece of output. Past that it ends with
// a count past the room.
inline constexpr std::int64_t kRoomSlack = 1 << 20;
inline constexpr std::int64_t kMostPastRoom = kRoomSlack + kPiece;

// The most a listing of an archive of `archiveBytes` decompresses before it refuses it as a bomb.
inline std::int64_t bombLimit(std::int64_t archiveBytes) {
    return std::max(platform::mul_sat(std::max<std::int64_t>(archiveBytes, 0), kBombRatio), kBombFloor);
}

// Where a tar header or a zip record keeps one of its fields: its offset and its length in bytes.
struct Field {
    std::size_t at;
    std::size_t length;
};

// What stays once the archive is unpacked, as the unpackers leave it: a path written again keeps
// one file, at most the largest of its copies, unless a hard link made since keeps the copy before;
// folders, links and empty files hold no data, but a symbolic link takes a block and attributes
// take what they hold. Paths
// are told apart as `bounds.folding` says the volume tells them apart; a leading "/", empty and "."
// components are dropped on every volume. It counts the entries and what they occupy on disk as
// it goes. At most kRemembered paths are remembered, so an archive of millions
// of names costs bounded memory: past that a file counts whole every time (a larger count,
// bounded by the decompression it costs) and buys no entry, and a folder nothing.
class WhatStays {
public:
    static constexpr std::size_t kRemembered = std::size_t{1} << 20;

    explicit WhatStays(const Bounds& bounds);
    // A file of `size` bytes at `path` (0 for a link, a device or an empty file): how much the
    // count of bytes grows, its size beyond the largest copy already met at that path.
    std::int64_t file(std::string_view path, std::int64_t size);
    // A folder the archive names.
    void folder(std::string_view path);
    // A symbolic link at `path`: its target takes a block of the volume.
    void symbolicLink(std::string_view path);
    // A hard link at `path` to `target`: the unpackers remove a path before writing it again, so
    // the link keeps the target's copy so far, and the target's next copy is a file of its own.
    void hardLink(std::string_view path, std::string_view target);
    // An entry's extended attributes of `bytes` (names and values), in whole blocks.
    void attributes(std::int64_t bytes);

    // What stays so far, as Result names them.
    std::int64_t onDisk() const { return onDisk_; }
    std::int64_t entries() const { return entries_; }

private:
    bool full() const { return sizes_.size() + folders_.size() >= kRemembered; }
    // The folders `name` (a volume name) lies in, each once.
    void parentsOf(std::string_view name);
    void addFolder(std::string_view name);
    void occupy(std::int64_t bytes);

    const Bounds& bounds_;
    std::int64_t onDisk_ = 0;
    std::int64_t entries_ = 0;
    std::unordered_map<std::uint64_t, std::int64_t> sizes_;
    std::unordered_set<std::uint64_t> folders_;
};

inline bool pastRoom(const Bounds& bounds, std::int64_t count) {
    return bounds.room && count > *bounds.room;
}

// Throws platform::Cancelled once a stop was asked for.
void checkStop(const Bounds& bounds);

// Where a reader is in the archive, for a refusal to say: the record it reads, that record's
// offset, and the name of the entry it belongs to once one is known. The journal's line is all a
// maintainer has of a refused update, and this leads to the bytes. The readers move it as they go:
// a tar's offsets are in its decompressed stream, and an entry's is that of its first header (an
// extended header or long name before its own), which is where its trouble begins to show.
class Whereabouts {
public:
    // At most this much of a name is said: a long name or a pax path may be a megabyte.
    static constexpr std::size_t kNameShown = 1024;

    // The record (a literal) at `offset`, of no entry known yet.
    void at(std::string_view record, std::int64_t offset);
    // The entry's name as far as it is known.
    void named(std::string_view name);
    bool isNamed() const { return named_; }
    // " for the <record> at offset <N>", then " (entry \"<name>\")" with the name escaped onto one
    // line, the offset before the name so that no name can pass for it; nothing before a reader
    // began.
    std::string said() const;

private:
    std::string_view record_;
    std::int64_t offset_ = 0;
    bool named_ = false;
    bool cut_ = false;
    std::string name_;
};

// Refuses the archive: throws a Refusal with `reason`, which `read` makes UNS_ARCHIVE_FORMAT
// "cannot read the archive's listing: " + reason + where the reader was. An archive whose listing
// cannot be read in full is never counted as the part that could.
[[noreturn]] void unreadable(std::string_view reason);

// What `unreadable` throws: the reason alone, for `read` to place.
class Refusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The error of a refusal for `reason` at `where`.
PelError refusedAt(std::string_view reason, const Whereabouts& where);

// A file opened for reading, closed with this object.
class File {
public:
    explicit File(const std::string& path);

    bool isOpen() const { return fd_.isOpen(); }
    int descriptor() const { return fd_.get(); }
    // The size of a regular file; nothing for anything else.
    std::optional<std::int64_t> size() const;
    // Exactly `n` bytes at `offset`, or nothing.
    std::optional<std::string> readAt(std::int64_t offset, std::size_t n) const;
    // Up to `n` bytes at `offset`: fewer only at the end of the file or on a failed read.
    std::size_t readFullAt(std::int64_t offset, char* into, std::size_t n) const;
    // Up to `n` bytes from the current position: 0 at the end, -1 on error.
    ssize_t read(char* into, std::size_t n) const;

private:
    platform::UniqueFd fd_;
};

// What one reader of a zip or tar counted, as its own figures: `bytes` is its count, the others
// are Result's.
struct Counted {
    std::int64_t bytes = 0;
    std::int64_t onDisk = 0;
    std::int64_t entries = 0;
    std::int64_t decompressed = 0;
    // It ended because it had decompressed past the room: however few bytes its headers declare,
    // the archive's stream does not fit, and its count is at least what it decompressed.
    bool endedPastRoom = false;
};

// What a zip unpacks to: its entries' data inflated. Ends early past the bounds' room (see `read`).
// Throws through `unreadable` and `checkStop`, `where` saying where it was.
Counted zipListing(const File& file, const Bounds& bounds, Whereabouts& where);

// How a stream is compressed: a gzip member, a bzip2 stream, or a zip entry's deflate data.
enum class Codec { gzip, bzip2, rawDeflate };

// What a compressed tar (gzip or bzip2) unpacks to: the file sizes of its headers, sparse files at their real
// size. Ends at the first header that takes the count past the bounds' room, before its data is
// decompressed. Throws through `unreadable` and `checkStop`, `where` saying where it was.
Counted tarListing(const File& file, Codec codec, const Bounds& bounds, Whereabouts& where);

} // namespace pelkit::listing
