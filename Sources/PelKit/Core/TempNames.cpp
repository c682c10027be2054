/*
 * Builds and recognises the update's temporary names: each made name is a fixed prefix plus a UUID
 * of platform::uuidV4's form. Most recognisers demand that exact UUID after the prefix, while
 * download leftovers are matched by prefix (and, when moving, suffix) alone.
 */
#include "PelKit/Core/TempNames.hpp"

#include "Platform/Uuid.hpp"

namespace pelkit::tempnames {

namespace {

// Only upper case counts, as uuidV4 writes it, so a lower-case UUID is not taken for one.
bool isUpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool isPrefixedUuid(std::string_view name, std::string_view prefix) {
    return name.starts_with(prefix) && isUuid(name.substr(prefix.size()));
}

} // namespace

bool isUuid(std::string_view text) {
    // 36 characters: 32 hex digits plus hyphens at 8, 13, 18 and 23.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !isUpperHex(text[i])) return false;
    }
    return true;
}

std::string fresh(std::string_view prefix) {
    return std::string(prefix) + platform::uuidV4();
}

bool isWorkFolder(std::string_view name) {
    // Both tests are needed: "pel-admin-<UUID>" also starts with "pel-", but "admin-<UUID>" is no
    // UUID, so only the admin test accepts it.
    return isPrefixedUuid(name, kAdminFolder) || isPrefixedUuid(name, kWorkFolder);
}

bool isBackupLeftover(std::string_view name) {
    return isPrefixedUuid(name, kBackupSetAside) || isPrefixedUuid(name, kBackupInProgress);
}

bool isDownloadLeftover(std::string_view name) {
    if (name.starts_with(kCacheStoring) || name.starts_with(kDownloadReceiving)) return true;
    return name.starts_with(kDownloadMoving) && name.ends_with(kDownloadMovingEnd);
}

std::string bundleSetAside(std::string_view bundle) {
    return std::string(bundle) + fresh(kBundleSetAside);
}

bool isBundleLeftover(std::string_view name, std::string_view bundle) {
    // `bundle` must match exactly at the start, e.g. "A.app" then "A.app.pel-new-<UUID>".
    if (!name.starts_with(bundle)) return false;
    name.remove_prefix(bundle.size());
    return isPrefixedUuid(name, kBundleSetAside) || isPrefixedUuid(name, kBundleIncoming);
}

} // namespace pelkit::tempnames
