#include "PelKit/Update/Leftovers.hpp"

#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/InUse.hpp"
#include "PelKit/Core/Removal.hpp"
#include "PelKit/Core/TempNames.hpp"
#include "PelKit/Update/DownloadCache.hpp"
#include "PelKit/Update/Install/Installer.hpp"
#include "Platform/Files.hpp"
#include "Platform/StatTime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace pelkit::leftovers {
namespace fs = std::filesystem;

namespace {

// An entry's own attributes (links not followed), when they can be read.
std::optional<struct stat> entryStat(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return st;
}

bool olderThanMinimum(const struct stat& st, const platform::Clock& clock) {
    const auto modified = std::chrono::seconds{platform::modificationTime(st).tv_sec} +
                          std::chrono::nanoseconds{platform::modificationTime(st).tv_nsec};
    const TimePoint at{std::chrono::duration_cast<TimePoint::duration>(modified)};
    return clock.now() - at > kMinimumAge;
}

std::vector<fs::path> entriesOf(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path());
    return out;
}

bool isFolder(const struct stat& st) {
    return S_ISDIR(st.st_mode);
}

void sweepWorkFolders(const fs::path& root, const platform::Clock& clock) {
    for (const fs::path& p : entriesOf(root)) {
        if (!tempnames::isWorkFolder(p.filename().native())) continue;
        auto st = entryStat(p);
        // The temporary folder is everyone's: a folder of that name that another account owns is
        // not a leftover of ours.
        if (!st || !isFolder(*st) || st->st_uid != ::geteuid() || !olderThanMinimum(*st, clock) || inUse(p))
            continue;
        pelkit::removeAndReport(p);
    }
}

// root/<bundle>/<version>/.pel-store-* and the downloads received there, pel-dl-*
void sweepPartialStores(const platform::Clock& clock) {
    for (const fs::path& bundle : entriesOf(DownloadCache::root().filePath())) {
        for (const fs::path& version : entriesOf(bundle)) {
            for (const fs::path& p : entriesOf(version)) {
                const std::string name = p.filename().native();
                if (!tempnames::isDownloadLeftover(name)) continue;
                auto st = entryStat(p);
                if (!st || !S_ISREG(st->st_mode) || !olderThanMinimum(*st, clock) || inUse(p)) continue;
                std::error_code ec;
                fs::remove(p, ec);
            }
        }
    }
}

// backupDir/<bundle>/<version>/.pel-backup-<UUID> and .pel-backup-old-<UUID>: a backup copy an
// install was making, or an earlier one it had set aside, when it ended. The backup copy itself
// is never among them.
void sweepBackupLeftovers(const platform::Clock& clock) {
    for (const fs::path& bundle : entriesOf(PelPaths::backupDir().filePath())) {
        for (const fs::path& version : entriesOf(bundle)) {
            for (const fs::path& p : entriesOf(version)) {
                if (!tempnames::isBackupLeftover(p.filename().native())) continue;
                auto st = entryStat(p);
                if (!st || !olderThanMinimum(*st, clock) || inUse(p)) continue;
                pelkit::removeAndReport(p);
            }
        }
    }
}

void sweepAttachedImages(const platform::Clock& clock) {
    for (const fs::path& record : entriesOf(attachRecordsDir())) {
        auto st = entryStat(record);
        if (!st || !S_ISREG(st->st_mode) || !olderThanMinimum(*st, clock) || inUse(record)) continue;
        std::ifstream in(record, std::ios::binary);
        const std::string image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (image.empty() || Installer::detachImagesOf(image)) {
            std::error_code ec;
            fs::remove(record, ec);
        }
    }
}

} // namespace

void sweep(const fs::path& temporaryRoot, const platform::Clock& clock) {
    try {
        sweepWorkFolders(temporaryRoot, clock);
        sweepPartialStores(clock);
        sweepBackupLeftovers(clock);
        sweepAttachedImages(clock);
    } catch (...) {
        // Best effort: what stays is tried again at the next start.
    }
}

} // namespace pelkit::leftovers
