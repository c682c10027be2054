#pragma once

// Volume queries for tests that say by name what the volume answers.

#include "PelKit/Core/VolumeQueries.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace pelsupport {

// A volume whose free space cannot be read: the operation makes no space test.
inline std::optional<std::int64_t> noSpaceTest(const pelkit::Url&) {
    return std::nullopt;
}

// A volume with `bytes` free, wherever it is asked.
inline pelkit::FreeSpaceQuery freeOf(std::int64_t bytes) {
    return [bytes](const pelkit::Url&) { return std::optional<std::int64_t>(bytes); };
}

// A volume of `bytes`-byte blocks, wherever it is asked.
inline pelkit::BlockSizeQuery blocksOf(std::int64_t bytes) {
    return [bytes](const pelkit::Url&) { return bytes; };
}

// The volume's own answers, but for its free space and, when given, its block size.
inline pelkit::VolumeQueries volumeWith(pelkit::FreeSpaceQuery freeBytes,
                                        pelkit::BlockSizeQuery blockSize = {}) {
    return pelkit::orVolume({std::move(freeBytes), std::move(blockSize)});
}

} // namespace pelsupport
