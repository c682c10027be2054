#pragma once

// The temporary names an update makes on disk, made and recognised in one place: whatever a run
// that ends early leaves under one of them, the sweep of leftovers knows it by that name.

#include <string>
#include <string_view>

namespace pelkit::tempnames {

// Work folders in the temporary folder: "pel-<UUID>" for an update, "pel-admin-<UUID>" for the
// administrator path's staged copy.
inline constexpr std::string_view kWorkFolder = "pel-";
inline constexpr std::string_view kAdminFolder = "pel-admin-";

// Beside a backup copy in the backups tree: the copy being made, and an earlier copy set aside
// while the new one takes its place.
inline constexpr std::string_view kBackupInProgress = ".pel-backup-";
inline constexpr std::string_view kBackupSetAside = ".pel-backup-old-";

// Beside the installed bundle: the folder the user path stages in, and the name the
// administrator script renames the installed bundle to ("<name>.pel-old-<UUID>") until the new
// one is in place.
inline constexpr std::string_view kStagingFolder = ".pel-staging";
inline constexpr std::string_view kBundleSetAside = ".pel-old-";
// Where an earlier administrator script copied the new bundle before renaming it into place.
inline constexpr std::string_view kBundleIncoming = ".pel-new-";

// In the download cache's folders: a download being received ("pel-dl-<UUID>"), one being copied
// in from another volume (".pel-dl-<UUID>.partial"), and a file being stored (".pel-store-XXXXXX").
inline constexpr std::string_view kDownloadReceiving = "pel-dl-";
inline constexpr std::string_view kDownloadMoving = ".pel-dl-";
inline constexpr std::string_view kDownloadMovingEnd = ".partial";
inline constexpr std::string_view kCacheStoring = ".pel-store-";

// The string form of a UUID as platform::uuidV4 makes it: 8-4-4-4-12 upper-case hexadecimal digits.
bool isUuid(std::string_view text);

// `prefix` followed by a fresh UUID.
std::string fresh(std::string_view prefix);

// "pel-<UUID>" or "pel-admin-<UUID>".
bool isWorkFolder(std::string_view name);

// ".pel-backup-<UUID>" or ".pel-backup-old-<UUID>".
bool isBackupLeftover(std::string_view name);

// What a download or a store of the cache that ended early left in a cache folder.
bool isDownloadLeftover(std::string_view name);

// "<bundle>.pel-old-<UUID>" for the installed bundle's file name `bundle`.
std::string bundleSetAside(std::string_view bundle);

// "<bundle>.pel-old-<UUID>" or "<bundle>.pel-new-<UUID>": what an administrator script that ended
// early left beside the bundle named `bundle`.
bool isBundleLeftover(std::string_view name, std::string_view bundle);

} // namespace pelkit::tempnames
