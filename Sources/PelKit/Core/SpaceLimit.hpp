#pragma once

// The free space every stage of an update leaves on a volume: the download, the archive's listing
// and every tool that writes the update's files keep to the reserve and the floor defined here
// (the write guard's rule is in WriteGuard.hpp).

#include <cstdint>

namespace pelkit {

// What a download without a published size, an archive's listing and (past what the listing
// expects) a tool writing the update's files may not take a volume below.
inline constexpr std::int64_t kReserve = std::int64_t{100} << 20;

// What no tool writing an update's files may take, whatever it was expected to write: a fast
// writer writes tens of MiB between two of the guard's checks 10 ms apart.
inline constexpr std::int64_t kFloor = kReserve / 2;

} // namespace pelkit
