#pragma once

// The pieces shared by the archive listings (Update/Archive), which find what an archive
// unpacks to without writing anything. The archive is foreign input: every length is checked
// against what is there, sums saturate instead of wrapping, and whatever an unpacker could read
// otherwise than the reader does makes the listing unreadable.

#include "PelKit/Core/Models.hpp"
#include "PelKit/Update/Archive/ArchiveFormat.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/FreeSpace.hpp"
#include "Platform/VolumeNames.hpp"

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace pelkit::listing {

inline constexpr std::int64_t kMaxSize = std::numeric_limits<std::int64_t>::max();

inline std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    return a > kMaxSize - b ? kMaxSize : a + b;
}

inline std::int64_t clampToSize(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(kMaxSize) ? kMaxSize : static_cast<std::int64_t>(v);
}

// How far a listing may go, and what it reports of itself when it
// is given a place for it.
struct Bounds {
    std::optional<std::int64_t> room;
    std::stop_token stop;
    // The distinct paths of files with data the archive unpacks: each takes room on disk beyond
    // its size (the rest of its last block). Duplicate paths, links, empty files, folders and
    // headers that are no entry add nothing, since they write nothing new.
    std::int64_t* entries = nullptr;
    // The block of the volume the archive unpacks to: what a file occupies is its size rounded up
    // to it.
    std::int64_t blockSize = platform::kUsualBlockSize;
    // How that volume tells names apart. By default each spelling of a name is a file of its own:
    // folding names the volume keeps apart would count two files as one.
    platform::NameFolding folding = platform::NameFolding::none;
    // What the files that stay occupy on such a volume: each distinct path's largest copy rounded
    // up to the block, and a block for each distinct folder, named or implied by a path.
    std::int64_t* onDisk = nullptr;
    // Every byte the listing decompressed: file data, metadata and what it skipped alike.
    std::int64_t* decompressed = nullptr;
    // Called after each piece the listing decompresses, with the total so far.
    std::function<void(std::int64_t)> onDecompressed = {};
};

// The room is the listing's one budget. However many headers an archive holds and whatever they
// declare, a listing bounded by a room decompresses at most kMostPastRoom past it: kRoomSlack for
// the headers of an archive that fits (so that its count is what its headers declare), and one
// piece of output. Past that it ends with a count past the room.
inline constexpr std::int64_t kRoomSlack = 1 << 20;
inline constexpr std::int64_t kDecompressedPiece = 256 * 1024;
inline constexpr std::int64_t kMostPastRoom = kRoomSlack + kDecompressedPiece;

// Whatever the room, a listing refuses an archive as a bomb once it has decompressed more than
// kBombRatio times the archive's own size and more than kBombFloor: no release comes near that,
// and on a volume with hundreds of GB free the room alone would let a file of a few KB keep the
// listing busy for half an hour. The floor is half a second of work, and lets through a hundred
// thousand one-byte files, whose tar is a hundred MB of headers and blocks in a few hundred KB.
inline constexpr std::int64_t kBombRatio = 100;
inline constexpr std::int64_t kBombFloor = std::int64_t{128} << 20;

// The most a listing of an archive of `archiveBytes` decompresses before it refuses it as a bomb.
inline std::int64_t bombLimit(std::int64_t archiveBytes) {
    const std::int64_t scaled = archiveBytes > kMaxSize / kBombRatio
                                    ? kMaxSize
                                    : std::max<std::int64_t>(archiveBytes, 0) * kBombRatio;
    return std::max(scaled, kBombFloor);
}

// What stays once the archive is unpacked, as the unpackers leave it: a path written again keeps
// one file, at most the largest of its copies; folders, links and empty files hold no data. Paths
// are told apart as `bounds.folding` says the volume tells them apart; a leading "/", empty and "."
// components are dropped on every volume. Counted into `bounds.entries` and
// `bounds.onDisk` as it goes. At most kRemembered paths are remembered, so an archive of millions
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

private:
    bool full() const { return sizes_.size() + folders_.size() >= kRemembered; }
    // The folders `name` (a volume name) lies in, each once.
    void parentsOf(std::string_view name);
    void addFolder(std::string_view name);
    void occupy(std::int64_t bytes);

    const Bounds& bounds_;
    std::unordered_map<std::uint64_t, std::int64_t> sizes_;
    std::unordered_set<std::uint64_t> folders_;
};

inline bool pastRoom(const Bounds& bounds, std::int64_t count) {
    return bounds.room && count > *bounds.room;
}

// Throws platform::Cancelled once a stop was asked for.
void checkStop(const Bounds& bounds);

// Throws UNS_ARCHIVE_FORMAT "cannot read the archive's listing: " + reason. An archive whose
// listing cannot be read in full is never counted as the part that could.
[[noreturn]] void unreadable(std::string_view reason);

// A file opened for reading, closed with this object.
class File {
public:
    explicit File(const std::string& path);

    bool isOpen() const { return fd_.isOpen(); }
    // The size of a regular file; nothing for anything else.
    std::optional<std::int64_t> size() const;
    // Exactly `n` bytes at `offset`, or nothing.
    std::optional<std::string> readAt(std::int64_t offset, std::size_t n) const;
    // Up to `n` bytes at `offset`: 0 at the end, -1 on error.
    ssize_t readSomeAt(std::int64_t offset, char* into, std::size_t n) const;
    // Up to `n` bytes from the current position: 0 at the end, -1 on error.
    ssize_t read(char* into, std::size_t n) const;

private:
    platform::UniqueFd fd_;
};

// What the archive unpacks to, found without unpacking it or writing anything: what stays of a
// zip's entries as their headers declare them, each entry's data decompressed to prove it gives
// exactly that; the file sizes of a tar's headers with sparse files at the largest of their
// sizes; or a disk image's own size from its trailer. A path written again counts once, at its
// largest copy. A compressed tar that ends cleanly between members counts what its headers gave
// so far. Nothing for a package, an unknown format, a file that cannot be opened or an image
// without its trailer. Throws UNS_ARCHIVE_FORMAT "cannot read the archive's listing: " and a
// reason for a zip or tar whose listing cannot be read, or that an unpacker could read otherwise
// (a .tar.gz whose content is no gzip, damaged compressed data, a header that fails its checksum,
// a first header another format outbids, a method that cannot be decompressed, an entry that
// unpacks to other than its headers say): such a listing is never counted. Throws UNS_ARCHIVE_FORMAT
// for a bomb (see kBombRatio).
//
// How far it may go: once its count passes `bounds.room` it ends there and returns the count so
// far (more than the room), a zip as soon as the sizes its headers declare pass it, before
// anything is inflated; a stop asked for through `bounds.stop` ends it with platform::Cancelled.
// What it reports besides its count goes where `bounds` says.
std::optional<std::int64_t> read(const Url& archive, ArchiveFormat format, const Bounds& bounds);

// What a zip unpacks to: its entries' data inflated. Ends early past the bounds' room (see
// `listing`). Throws through `unreadable` and `checkStop`.
std::int64_t zipListing(const File& file, const Bounds& bounds);

enum class Compression { gzip, bzip2 };
// What a compressed tar unpacks to: the file sizes of its headers, sparse files at their real
// size. Ends at the first header that takes the count past the bounds' room, before its data is
// decompressed. Throws through `unreadable` and `checkStop`.
std::int64_t tarListing(const File& file, Compression compression, const Bounds& bounds);

} // namespace pelkit::listing
