#pragma once

// What an update asks of the volumes it writes to: their free space, the block they allocate files
// in and which volume a folder is on. The three travel together, from where they are resolved (the
// engine, a bundle replacement's seams) to the download, the extraction and the install.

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

// The three queries of the volumes an update writes to; see orVolume for those left empty.
struct VolumeQueries {
    FreeSpaceQuery freeBytes{};
    BlockSizeQuery blockSize{};
    VolumeIdQuery volumeId{};
};

// A query left empty reads the volume. Queries are resolved once where they enter; the operations
// below them take queries that are set (see requireQuery).
inline VolumeQueries orVolume(VolumeQueries queries) {
    if (!queries.freeBytes) queries.freeBytes = &volumeFreeBytes;
    if (!queries.blockSize) queries.blockSize = &volumeBlockSize;
    if (!queries.volumeId) queries.volumeId = &volumeIdentity;
    return queries;
}

// An operation given an empty query would silently make no space test: that is a caller's
// mistake, not a state of the machine, so it is std::invalid_argument naming the operation.
template <class Query> const Query& requireQuery(const Query& query, const std::string& operation) {
    if (!query) throw std::invalid_argument(operation + ": the volume query is not set");
    return query;
}

} // namespace pelkit
