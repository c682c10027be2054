#pragma once

// What crashed or killed runs leave behind: work folders of updates, partial stores of the download
// cache, administrator staging folders, unfinished backup copies and disk images still attached. Paths a
// running update of this process uses are marked (Core/InUse.hpp), so a sweep never takes them.

#include "Platform/Clock.hpp"

#include <filesystem>

namespace pelkit::leftovers {

// Leftovers younger than this may belong to a run that is still going.
inline constexpr std::chrono::hours kMinimumAge{1};

// Removes the leftovers of earlier runs that are older than kMinimumAge on `clock` and not in use
// by this process: "pel-<UUID>" and "pel-admin-<UUID>" folders in `temporaryRoot`, ".pel-store-*"
// and "pel-dl-*" and ".pel-dl-*.partial" files in the download cache, ".pel-backup-<UUID>" and
// ".pel-backup-old-<UUID>" entries in the backups tree (Core/TempNames.hpp), and images named by attach
// records (detached, then the record goes). Never throws; costs a few directory listings when there is
// nothing to remove.
void sweep(const std::filesystem::path& temporaryRoot, const platform::Clock& clock);

} // namespace pelkit::leftovers
