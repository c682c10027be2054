// Pre-flight checks, format detection and extraction of a downloaded update.

#include "PelKit/Update/Install/Installer.hpp"

#include "PelKit/Core/InUse.hpp"
#include "PelKit/Core/Proc.hpp"
#include "PelKit/Core/SpaceLimit.hpp"
#include "PelKit/Core/VolumeQueries.hpp"
#include "PelKit/Update/Archive/Listing.hpp"
#include "PelKit/Update/Install/InstallerInternal.hpp"
#include "PelKit/Update/Install/WriteGuard.hpp"
#include "Platform/Ascii.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/Files.hpp"
#include "Platform/FreeSpace.hpp"
#include "Platform/Io.hpp"
#include "Platform/Plist.hpp"
#include "Platform/Saturating.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <string>
#include <unistd.h>
#include <utility>

namespace pelkit {
namespace fs = std::filesystem;

namespace {

using namespace install_detail;

constexpr std::array<std::string_view, 6> kFormatRaw{"zip", "dmg", "targz", "tbz", "pkg", "unknown"};

using platform::asciiLower;
using platform::fileExtension;

// The folder holding a bundle: its path without the last component.
std::string parentFolder(const Url& bundle) {
    const std::string path = bundlePathOf(bundle).native();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Where an entry really is, links followed; nothing for a broken link or an unreadable path.
std::optional<fs::path> resolved(const fs::path& p) {
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return real;
}

// Strictly below `root` (both already canonical).
bool liesInside(const fs::path& candidate, const fs::path& root) {
    const std::string& c = candidate.native();
    std::string r = root.native();
    if (r.empty() || r.back() != '/') r += '/';
    return c.size() > r.size() && c.compare(0, r.size(), r) == 0;
}

// The direct, non-hidden entries of a folder in listing order; nothing when it cannot be listed.
std::vector<fs::path> listEntries(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (p.filename().native().starts_with('.')) continue;
        entries.push_back(p);
    }
    return entries;
}

// Entries whose name passes `keep` and that resolve to a place inside `within`. An archive or image
// is foreign input: a link named "Evil.app" may point anywhere on the machine.
template <class Keep> std::vector<Url> shallowMatching(const Url& folder, const Url& within, Keep keep) {
    std::vector<Url> found;
    auto root = resolved(within.filePath());
    if (!root) return found;
    for (const auto& entry : listEntries(folder.filePath())) {
        if (!keep(entry.filename().native())) continue;
        auto real = resolved(entry);
        if (!real || !liesInside(*real, *root)) continue;
        found.push_back(Url::fromFilePath(entry.native()));
    }
    return found;
}

// The "system-entities" dictionaries of `hdiutil attach -plist` output; nothing when it does not parse.
std::optional<std::vector<const platform::PlistValue*>> systemEntities(const platform::PlistValue& root) {
    const auto* entities = root.find("system-entities");
    if (entities == nullptr || !entities->isArray()) return std::nullopt;
    std::vector<const platform::PlistValue*> out;
    for (const auto& entity : *entities->array()) {
        if (entity.isDictionary()) out.push_back(&entity);
    }
    return out;
}

std::optional<std::string> firstNonEmptyString(const std::string& hdiutilPlist, const std::string& key) {
    try {
        auto root = platform::PlistValue::parse(hdiutilPlist);
        if (!root.isDictionary()) return std::nullopt;
        auto entities = systemEntities(root);
        if (!entities) return std::nullopt;
        for (const auto* entity : *entities) {
            auto value = entity->stringForKey(key);
            if (value && !value->empty()) return value;
        }
    } catch (const std::exception&) {
        // Unparsable output has no entities.
    }
    return std::nullopt;
}

// An image with a licence agreement shows it and asks "Agree Y/N?"; with no answer on standard input
// hdiutil cancels the attach. The prompt is missing from the output when the licence text is not
// UTF-8 (the whole stream is then dropped), so the cancellation counts on its own too.
bool asksForLicence(const ProcResult& attach) {
    return attach.stdOut.find("Agree Y/N?") != std::string::npos ||
           attach.stdErr.find("attach canceled") != std::string::npos;
}

// True when the detach ended well. Best effort: the outcome of the extraction is what the caller
// needs.
bool detachQuietly(const std::string& hdiutil, const std::string& target) noexcept {
    try {
        return Proc::run(hdiutil, {"detach", "-force", target}, kDetachTimeout).ok();
    } catch (...) {
        return false;
    }
}

// The same file, also when one of the two names goes through a link (hdiutil reports resolved paths).
bool sameFile(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// What detaches an attached image: its whole-disk device (the shortest "dev-entry"), else a
// mount point.
std::optional<std::string> detachTarget(const platform::PlistValue& image) {
    std::optional<std::string> device, mountPoint;
    const auto* entities = image.find("system-entities");
    if (entities == nullptr || !entities->isArray()) return std::nullopt;
    for (const auto& entity : *entities->array()) {
        if (auto dev = entity.stringForKey("dev-entry"); dev && !dev->empty()) {
            if (!device || dev->size() < device->size()) device = dev;
        }
        if (auto mount = entity.stringForKey("mount-point"); mount && !mount->empty() && !mountPoint)
            mountPoint = mount;
    }
    return device ? device : mountPoint;
}

// An image attached read-only from a file, and detached again on every way out: by the destructor
// once it has a mount point, and before the constructor throws when the attach may have attached
// it all the same. It stays recorded until it is known to be detached, for a later sweep to find.
class AttachedImage {
public:
    AttachedImage(std::string hdiutil, std::string image)
        : hdiutil_(std::move(hdiutil)), image_(std::move(image)), record_(image_),
          mountPoint_(mountPointOf(attach())) {}
    ~AttachedImage() {
        if (detachQuietly(hdiutil_, mountPoint_)) record_.release();
    }
    AttachedImage(const AttachedImage&) = delete;
    AttachedImage& operator=(const AttachedImage&) = delete;

    // The root of the image's volume.
    Url volume() const { return Url::fromFilePath(mountPoint_); }

private:
    // hdiutil's answer to a successful attach; throws ENV_MOUNT_FAILED, or what stopped the tool.
    ProcResult attach() {
        ProcResult answer;
        try {
            answer = Proc::run(
                hdiutil_,
                {"attach", "-nobrowse", "-readonly", "-noverify", "-mountrandom", "/tmp", "-plist", image_},
                kAttachTimeout);
        } catch (...) {
            // A stopped attach may have attached the image all the same.
            if (Installer::detachImagesOf(image_)) record_.release();
            throw;
        }
        if (!answer.ok()) {
            record_.release();
            if (asksForLicence(answer))
                throw PelError(ErrorCode::ENV_MOUNT_FAILED,
                               "hdiutil attach: the disk image asks for a licence to be accepted; " +
                                   answer.stdErr);
            throw PelError(ErrorCode::ENV_MOUNT_FAILED, "hdiutil attach: " + answer.stdErr);
        }
        return answer;
    }

    // The mount point the answer names; else ENV_MOUNT_FAILED, once what may be attached is detached.
    std::string mountPointOf(const ProcResult& answer) {
        if (auto mountPoint = install_detail::parseMountPoint(answer.stdOut)) return *mountPoint;
        // The image may still be attached without a volume we can name; left alone, every retry
        // would attach one more copy. The answer's device goes first; then whatever hdiutil lists
        // as attached from this file, which also covers an answer that names nothing. The record
        // stays for the sweep unless that leaves none attached.
        if (auto device = firstNonEmptyString(answer.stdOut, "dev-entry")) detachQuietly(hdiutil_, *device);
        if (Installer::detachImagesOf(image_)) record_.release();
        throw PelError(ErrorCode::ENV_MOUNT_FAILED, "could not parse mount point from hdiutil output");
    }

    const std::string hdiutil_;
    const std::string image_;
    AttachRecord record_;
    const std::string mountPoint_;
};

// Copies the first top-level bundle (else package) on an attached image's volume into `into`.
void copyPayloadOut(const Url& volume, const Url& into, const VolumeQueries& volumes) {
    auto apps = install_detail::shallowApps(volume, volume);
    auto pkgs = install_detail::shallowPkgs(volume, volume);
    std::optional<Url> item;
    if (!apps.empty()) {
        item = apps.front();
    } else if (!pkgs.empty()) {
        item = pkgs.front();
    } else {
        throw PelError(ErrorCode::UNS_ARCHIVE_FORMAT, "no .app or .pkg in DMG");
    }

    const std::string ditto = requireTool("ditto");
    // Copy what the entry resolves to, so a link inside the volume does not dangle once it is detached.
    auto source = resolved(item->filePath());
    if (!source) throw PelError(ErrorCode::UNS_ARCHIVE_FORMAT, "no .app or .pkg in DMG");
    const std::string target = (fs::path(into.filePath()) / item->lastPathComponent()).native();
    // The image's trailer may declare anything, or nothing: the tree itself is measured before the
    // copy starts, as an archive's listing is.
    const ExpectedWrite tree = treeSize(*source, volumes.blockSize(into));
    if (const auto free = volumes.freeBytes(into); !fitsAboveFloor(tree.onDisk, free))
        throw diskFullAboveFloor(tree.onDisk, *free);
    const ProcResult copy = WriteGuard(volumes.freeBytes, into.filePath(), tree, "copy out of the disk image")
                                .run(ditto, {source->native(), target}, kDittoTimeout, target);
    if (!copy.ok()) throw PelError(ErrorCode::INT_UNEXPECTED, "ditto from dmg failed: " + copy.stdErr);
}

} // namespace

std::string_view rawValue(Installer::Format v) {
    return kFormatRaw[static_cast<size_t>(v)];
}

template <> std::optional<Installer::Format> fromRawValue<Installer::Format>(std::string_view raw) {
    for (size_t i = 0; i < kFormatRaw.size(); ++i) {
        if (kFormatRaw[i] == raw) return static_cast<Installer::Format>(i);
    }
    return std::nullopt;
}

// ---- Pre-flight ----

std::optional<PelError> Installer::preflight(const InstalledApp& app,
                                             std::optional<std::int64_t> expectedDownloadBytes,
                                             const platform::Workspace& workspace,
                                             const FreeSpaceQuery& freeBytes) {
    requireQuery(freeBytes, "Installer::preflight");
    for (const auto& running : workspace.runningApplications()) {
        if (running.bundleIdentifier == app.bundleID) {
            return PelError(ErrorCode::ENV_APP_RUNNING, app.name + " is running — quit before update")
                .forBundle(app.bundleID);
        }
    }
    if (!expectedDownloadBytes) return std::nullopt;
    auto free = freeBytes(Url::fromFilePath(parentFolder(app.path)));
    if (!free) return std::nullopt;
    // Unpacking and staging need free space for about three copies. A size too large to triple saturates,
    // so an absurd advertised size fails as too little space instead of wrapping around, whatever the
    // volume reports free.
    const std::int64_t need = platform::mul_sat(*expectedDownloadBytes, 3);
    if (need == std::numeric_limits<std::int64_t>::max() || *free < need) {
        return PelError(ErrorCode::ENV_DISK_FULL, fmt::format("need ~{} bytes free, have {}", need, *free))
            .forBundle(app.bundleID);
    }
    return std::nullopt;
}

std::optional<std::int64_t> Installer::freeBytes(const Url& folder) {
    return volumeFreeBytes(folder);
}

// ---- Format detection ----

Installer::Format Installer::detectFormat(const Url& file) {
    return detectArchiveFormat(file);
}

// ---- Extraction ----

Url Installer::extract(const Url& downloadedFile, const Url& tempDir, const VolumeQueries& volumes,
                       std::stop_token stop) {
    requireQuery(volumes.freeBytes, "Installer::extract");
    requireQuery(volumes.blockSize, "Installer::extract");
    platform::createDirectories(tempDir.filePath(), 0700);
    const std::string downloadedPath = downloadedFile.filePath();
    const std::string destination = tempDir.filePath();
    const Format format = detectFormat(downloadedFile);
    // A small download may unpack to far more than the pre-flight's three copies of it. The
    // listing stops at the first count past the room, so a bomb is not inflated whole.
    const std::optional<std::int64_t> free = volumes.freeBytes(tempDir);
    listing::Bounds bounds{free, stop};
    bounds.blockSize = volumes.blockSize(tempDir);
    bounds.folding = platform::nameFolding(destination);
    const listing::Result listed = listing::read(downloadedFile, format, bounds);
    // What the files occupy in whole blocks; an image's listing is its own declared size.
    const std::int64_t expectedOnDisk = listed.occupies();
    // Against the free space less the floor the guard keeps, not less the reserve: a declared size
    // is the publisher's, as a published download size is, and the reserve bounds what nobody
    // declared. An archive that would reach the floor is refused before it is half unpacked.
    if (listed.bytes && !fitsAboveFloor(expectedOnDisk, free))
        throw diskFullAboveFloor(expectedOnDisk, *free);
    const ExpectedWrite expected{listed.bytes.value_or(0), expectedOnDisk};
    auto unpack = [&](const std::string& tool, const std::vector<std::string>& args, double timeout) {
        return WriteGuard(volumes.freeBytes, destination, expected, "unpacking")
            .run(tool, args, timeout, destination, /*keepFolder=*/true);
    };
    switch (format) {
    case Format::zip: {
        auto ditto = requireTool("ditto");
        auto r = unpack(ditto, {"-x", "-k", "--sequesterRsrc", downloadedPath, destination}, kDittoTimeout);
        if (!r.ok()) throw PelError(ErrorCode::UNS_ARCHIVE_FORMAT, "ditto failed: " + r.stdErr);
        break;
    }
    case Format::targz:
    case Format::tbz: {
        auto tar = requireTool("tar");
        auto r = unpack(tar, {"-xf", downloadedPath, "-C", destination}, kTarTimeout);
        if (!r.ok()) throw PelError(ErrorCode::UNS_ARCHIVE_FORMAT, "tar failed: " + r.stdErr);
        break;
    }
    case Format::dmg:
        extractDMG(downloadedFile, tempDir, volumes);
        break;
    case Format::pkg:
        throw PelError(ErrorCode::UNS_PKG, "pkg installer — use installPkg() path");
    case Format::unknown:
        throw PelError(ErrorCode::UNS_ARCHIVE_FORMAT,
                       "unknown archive format: " + downloadedFile.lastPathComponent());
    }
    return install_detail::findApp(tempDir);
}

void Installer::extractDMG(const Url& downloadedFile, const Url& into, const VolumeQueries& volumes) {
    requireQuery(volumes.freeBytes, "Installer::extractDMG");
    requireQuery(volumes.blockSize, "Installer::extractDMG");
    const AttachedImage image(requireTool("hdiutil"), downloadedFile.filePath());
    copyPayloadOut(image.volume(), into, volumes);
}

bool Installer::detachImagesOf(const std::string& imagePath) {
    const auto hdiutil = Proc::which("hdiutil");
    if (!hdiutil) return false;
    try {
        const auto info = Proc::run(*hdiutil, {"info", "-plist"}, kInfoTimeout);
        if (!info.ok()) return false;
        const auto root = platform::PlistValue::parse(info.stdOut);
        const auto* images = root.find("images");
        if (images == nullptr) return true; // nothing attached at all
        if (!images->isArray()) return false;
        bool detached = true;
        for (const auto& image : *images->array()) {
            const auto path = image.stringForKey("image-path");
            if (!path || !sameFile(*path, imagePath)) continue;
            const auto target = detachTarget(image);
            if (!target || !detachQuietly(*hdiutil, *target)) detached = false;
        }
        return detached;
    } catch (const std::exception&) {
        return false;
    }
}

namespace install_detail {

std::string requireTool(std::string_view name) {
    auto path = Proc::which(name);
    if (!path) throw PelError(ErrorCode::INT_UNEXPECTED, fmt::format("{} not found", name));
    return *path;
}

bool fitsAboveFloor(std::int64_t need, std::optional<std::int64_t> free) {
    if (!free) return true;
    return *free > kFloor && need < *free - kFloor;
}

PelError diskFullAboveFloor(std::int64_t need, std::int64_t free) {
    return PelError(
        ErrorCode::ENV_DISK_FULL,
        fmt::format("need ~{} bytes free above the {} MiB kept free, have {}", need, kFloor >> 20, free));
}

std::optional<std::string> parseMountPoint(const std::string& hdiutilPlist) {
    return firstNonEmptyString(hdiutilPlist, "mount-point");
}

// ---- Finding the payload ----

Url findApp(const Url& folder) {
    if (auto apps = shallowApps(folder, folder); !apps.empty()) return apps.front();
    if (auto pkgs = shallowPkgs(folder, folder); !pkgs.empty()) return pkgs.front();
    if (auto root = resolved(folder.filePath())) {
        for (const auto& entry : listEntries(folder.filePath())) {
            // A link to a folder counts as a folder, but only one that stays inside the destination.
            auto real = resolved(entry);
            std::error_code ec;
            if (!real || !liesInside(*real, *root) || !fs::is_directory(*real, ec)) continue;
            const Url sub = Url::fromFilePath(entry.native());
            if (auto apps = shallowApps(sub, folder); !apps.empty()) return apps.front();
            if (auto pkgs = shallowPkgs(sub, folder); !pkgs.empty()) return pkgs.front();
        }
    }
    throw PelError(ErrorCode::UNS_ARCHIVE_FORMAT, "no .app or .pkg found in extracted archive");
}

std::vector<Url> shallowApps(const Url& folder, const Url& within) {
    return shallowMatching(folder, within,
                           [](const std::string& name) { return fileExtension(name) == "app"; });
}

std::vector<Url> shallowPkgs(const Url& folder, const Url& within) {
    return shallowMatching(folder, within,
                           [](const std::string& name) { return asciiLower(fileExtension(name)) == "pkg"; });
}

} // namespace install_detail

} // namespace pelkit
