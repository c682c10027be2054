#pragma once

// The free space every stage of an update leaves on a volume, and the volume queries that read
// it: the download, the archive's listing and every tool that writes the update's files keep to
// the reserve and the floor defined here.

#include "Platform/FreeSpace.hpp"
#include "Platform/Url.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace pelkit {

// Free bytes of the volume holding a folder; nothing when they cannot be read.
using FreeSpaceQuery = std::function<std::optional<std::int64_t>(const platform::Url& folder)>;

// The block a volume allocates files in, for the folder on it.
using BlockSizeQuery = std::function<std::int64_t(const platform::Url& folder)>;

// The identity of the volume holding a folder: two folders with the same one are on one volume.
// Nothing when it cannot be read.
using VolumeIdQuery = std::function<std::optional<std::uint64_t>(const platform::Url& folder)>;

// The production queries: the volume's own answers.
inline std::optional<std::int64_t> volumeFreeBytes(const platform::Url& folder) {
    return platform::freeBytes(folder.filePath());
}
inline std::int64_t volumeBlockSize(const platform::Url& folder) {
    return platform::blockSize(folder.filePath());
}

// The device the folder is on (st_dev).
inline std::optional<std::uint64_t> volumeIdentity(const platform::Url& folder) {
    struct stat st {};
    if (::stat(folder.filePath().c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_dev);
}

// A seam left empty reads the volume. Seams are resolved once where they enter; the operations
// below them take a query that is set (see requireQuery).
inline FreeSpaceQuery orVolumeFreeBytes(FreeSpaceQuery query) {
    return query ? std::move(query) : FreeSpaceQuery(&volumeFreeBytes);
}
inline BlockSizeQuery orVolumeBlockSize(BlockSizeQuery query) {
    return query ? std::move(query) : BlockSizeQuery(&volumeBlockSize);
}
inline VolumeIdQuery orVolumeIdentity(VolumeIdQuery query) {
    return query ? std::move(query) : VolumeIdQuery(&volumeIdentity);
}

// An operation given an empty query would silently make no space test: that is a caller's
// mistake, not a state of the machine, so it is std::invalid_argument naming the operation.
template <class Query> const Query& requireQuery(const Query& query, const std::string& operation) {
    if (!query) throw std::invalid_argument(operation + ": the volume query is not set");
    return query;
}

// Two things in one place. The constants are the free space every stage of an update keeps: the
// reserve and, under it, the floor (the write guard's rule is in WriteGuard.hpp). A value is the
// bound of a download whose size nobody published: the file may not leave the volume of its
// folder with less than `reserve` bytes free; no bound while the free space cannot be read.
struct SpaceLimit {
    // What a download without a published size, an archive's listing and (past what the listing
    // expects) a tool writing the update's files may not take a volume below.
    static constexpr std::int64_t reserve = std::int64_t{100} << 20;
    // What no tool writing an update's files may take, whatever it was expected to write: a fast
    // writer writes tens of MiB between two of the guard's checks 10 ms apart.
    static constexpr std::int64_t floor = reserve / 2;
    // The download's query; must be set (the download refuses an empty one).
    FreeSpaceQuery freeBytes{};
};

} // namespace pelkit
