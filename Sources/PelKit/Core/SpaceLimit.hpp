#pragma once

// The room every stage of an update leaves on a volume: the download, the archive's listing and
// every tool that writes the update's files read it here.

#include "Platform/FreeSpace.hpp"
#include "Platform/Url.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace pelkit {

// Free bytes of the volume holding a folder; nothing when they cannot be read.
using FreeSpaceQuery = std::function<std::optional<std::int64_t>(const platform::Url& folder)>;

// What every stage asks when no query is given: the volume's own answer.
inline std::optional<std::int64_t> volumeFreeBytes(const platform::Url& folder) {
    return platform::freeBytes(folder.filePath());
}

// `query`, or the volume's own answer when there is none.
inline FreeSpaceQuery orVolumeFreeBytes(FreeSpaceQuery query) {
    return query ? std::move(query) : FreeSpaceQuery(&volumeFreeBytes);
}

// The bound of a download whose size nobody published: the file may not leave the volume of its
// folder with less than `reserve` bytes free. No bound while the free space cannot be read.
struct SpaceLimit {
    static constexpr std::int64_t reserve = std::int64_t{100} << 20;
    // What no tool writing an update's files may take, whatever it was expected to write: a fast
    // writer writes tens of MiB between two of the guard's checks 10 ms apart.
    static constexpr std::int64_t floor = reserve / 2;
    FreeSpaceQuery freeBytes{};
};

} // namespace pelkit
