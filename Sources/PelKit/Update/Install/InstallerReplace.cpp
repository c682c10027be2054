// Bundle replacement: the user-space swap with backup and rollback (the swap itself in
// InstallerSwap.cpp), and the administrator path.

#include "PelKit/Update/Install/Installer.hpp"

#include "PelKit/Core/Codesign.hpp"
#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/InUse.hpp"
#include "PelKit/Core/Journal.hpp"
#include "PelKit/Core/Proc.hpp"
#include "PelKit/Core/Removal.hpp"
#include "PelKit/Core/SafeNames.hpp"
#include "PelKit/Core/TempNames.hpp"
#include "PelKit/Core/WorkFolder.hpp"
#include "PelKit/Update/Install/InstallerInternal.hpp"
#include "PelKit/Update/Install/InstallerSwap.hpp"
#include "PelKit/Update/Install/ScriptQuoting.hpp"
#include "PelKit/Update/Install/WriteGuard.hpp"
#include "Platform/FileOps.hpp"
#include "Platform/Files.hpp"
#include "Platform/OwnFolder.hpp"
#include "Platform/Plist.hpp"
#include "Platform/Saturating.hpp"
#include "Platform/Unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace pelkit {
namespace fs = std::filesystem;

namespace {

using namespace install_detail;

// The installed bundle's path, refused when it names no bundle: the administrator script removes
// this path, and the swap works beside it.
fs::path installedPathOf(const InstalledApp& app) {
    fs::path path = bundlePathOf(app.path);
    const std::string name = path.filename().string();
    if (!path.is_absolute() || name.empty() || name == "." || name == ".." || path.parent_path() == path)
        throw PelError(ErrorCode::INT_UNEXPECTED,
                       fmt::format("installed bundle path is not usable: {}", path.string()))
            .forBundle(app.bundleID);
    return path;
}

// The block size and the identity of the volume a folder is on.
std::int64_t blockOf(const VolumeQueries& volumes, const fs::path& folder) {
    return volumes.blockSize(Url::fromFilePath(folder.string()));
}
std::optional<std::uint64_t> idOf(const VolumeQueries& volumes, const fs::path& folder) {
    return volumes.volumeId(Url::fromFilePath(folder.string()));
}

// Copies the new bundle to `staged`, the copy watched against the size of the tree copied; a
// copy ended for filling the volume leaves nothing behind.
ProcResult stageCopy(const std::string& ditto, const fs::path& newBundle, const fs::path& staged,
                     const VolumeQueries& volumes) {
    const ExpectedWrite copied = treeSize(newBundle, blockOf(volumes, staged.parent_path()));
    return WriteGuard(volumes.freeBytes, staged.parent_path(), copied, "copy of the new bundle")
        .run(ditto, {newBundle.string(), staged.string()}, kDittoTimeout, staged);
}

// One copy an install makes: the tree copied and the folder the copy goes in.
struct PlannedCopy {
    fs::path tree;
    fs::path into;
};

// The folder itself or, when it is not made yet, the nearest folder above it that is: the volume
// a copy goes to.
fs::path existingFolder(fs::path folder) {
    std::error_code ec;
    while (!fs::is_directory(folder, ec) && folder.has_relative_path())
        folder = folder.parent_path();
    return folder;
}

// Refuses, before anything is copied, an install whose copies would take any volume down to the
// floor. The copies are summed per volume, a volume told apart by its identity alone, and its free
// space read once: a writer beside the install changes what each reading says, never how many
// volumes there are. A folder whose identity cannot be read may lie on any of them: its copies count
// on every volume, and against its own reading all the copies count.
void checkWholeInstall(const InstalledApp& app, const std::vector<PlannedCopy>& copies,
                       const VolumeQueries& volumes) {
    struct Volume {
        std::optional<std::uint64_t> id;
        fs::path folder; // the first folder seen on it
        std::int64_t need = 0;
    };
    std::vector<Volume> found;
    std::int64_t unknownNeed = 0;
    std::int64_t total = 0;
    for (const PlannedCopy& copy : copies) {
        const fs::path folder = existingFolder(copy.into);
        const std::optional<std::uint64_t> id = idOf(volumes, folder);
        const std::int64_t size = treeSize(copy.tree, blockOf(volumes, folder)).onDisk;
        auto it = std::find_if(found.begin(), found.end(), [&](const Volume& v) { return v.id == id; });
        if (it == found.end()) it = found.insert(found.end(), Volume{id, folder});
        it->need = platform::add_sat(it->need, size);
        if (!id) unknownNeed = platform::add_sat(unknownNeed, size);
        total = platform::add_sat(total, size);
    }
    for (const Volume& v : found) {
        const std::int64_t need = v.id ? platform::add_sat(v.need, unknownNeed) : total;
        const std::optional<std::int64_t> free = volumes.freeBytes(Url::fromFilePath(v.folder.string()));
        if (!fitsAboveFloor(need, free)) throw diskFullAboveFloor(need, *free).forBundle(app.bundleID);
    }
}

bool defaultIsWritable(const std::string& path) {
    return ::access(path.c_str(), W_OK) == 0;
}

bool isWritable(const Installer::ReplaceSeams& seams, const fs::path& path) {
    return seams.isWritable ? seams.isWritable(path.string()) : defaultIsWritable(path.string());
}

// Best effort: the attribute may be missing, or the tool absent. -s acts on each link itself, so
// no attribute of a link's target outside the bundle is ever cleared.
void removeQuarantine(const fs::path& bundle) {
    auto xattr = Proc::which("xattr");
    if (!xattr) return;
    try {
        Proc::run(*xattr, {"-drs", "com.apple.quarantine", bundle.string()}, kXattrTimeout);
    } catch (const std::exception&) {
        // An attribute left in place only makes the first launch ask; the install stands.
    }
}

std::optional<std::string> readFinderComment(const fs::path& bundle) {
    auto mdls = Proc::which("mdls");
    if (!mdls) return std::nullopt;
    try {
        auto r = Proc::run(*mdls, {"-name", "kMDItemFinderComment", "-raw", bundle.string()}, kMdlsTimeout);
        std::string comment = platform::unicode::trim(r.stdOut);
        if (comment.empty() || comment == "(null)") return std::nullopt;
        return comment;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The script has no shell, so path and comment are escaped for the script's string literals only.
std::string finderCommentScript(const fs::path& bundle, const std::string& comment) {
    return "tell application \"Finder\" to set comment of (POSIX file \"" +
           appleScriptEscape(bundle.string()) + "\" as alias) to \"" + appleScriptEscape(comment) + "\"";
}

void writeFinderComment(const fs::path& bundle, const std::string& comment) {
    auto osascript = Proc::which("osascript");
    if (!osascript) return;
    try {
        Proc::run(*osascript, {"-e", finderCommentScript(bundle, comment)}, kFinderTimeout);
    } catch (const std::exception&) {
        // A comment that cannot be carried over is the user's note lost, not the update.
    }
}

// The installed bundle's own short version, read when the backup is made: the record may be older
// than the bundle (a retry after an update the next scan has not seen yet). The record's value
// serves only when the bundle cannot be read; a readable bundle without one is "unknown".
std::optional<std::string> installedShortVersion(const InstalledApp& app, const fs::path& installed) {
    try {
        const auto plist = platform::PlistValue::readFile((installed / "Contents/Info.plist").string());
        if (plist.isDictionary()) return plist.stringForKey("CFBundleShortVersionString");
    } catch (const std::exception&) {
        // An unreadable bundle: the record's version serves, as said above.
    }
    return app.shortVersion;
}

fs::path backupCopyPath(const InstalledApp& app, const fs::path& installed) {
    return fs::path(PelPaths::backupDir().filePath()) / safePathComponent(app.bundleID) /
           safePathComponent(installedShortVersion(app, installed).value_or("unknown")) /
           installed.filename();
}

std::string reasonOf(const ProcResult& r) {
    std::string err = platform::unicode::trim(r.stdErr);
    if (err.empty()) return fmt::format("ditto exit status {}", r.status);
    return err;
}

// Puts the finished copy `temp` at `backup`, over an earlier copy if there is one. Throws the file
// system's error; the earlier copy is then still at `backup`.
void moveCopyInPlace(const fs::path& temp, const fs::path& backup) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(backup, ec))) {
        fs::rename(temp, backup);
        return;
    }
    try {
        platform::exchangePaths(temp, backup);
        removeAndReport(temp); // now the earlier copy
        return;
    } catch (const std::system_error& e) {
        if (!platform::isExchangeUnsupported(e.code().value())) throw;
    }
    const fs::path aside = backup.parent_path() / tempnames::fresh(tempnames::kBackupSetAside);
    const InUse mark(aside);
    fs::rename(backup, aside);
    try {
        fs::rename(temp, backup);
    } catch (const std::exception&) {
        fs::rename(aside, backup, ec);
        throw;
    }
    removeAndReport(aside);
}

// A backup copy not made, with the reason the failed step gave.
PelError backupNotMade(std::string why) {
    return PelError(ErrorCode::INT_UNEXPECTED, std::move(why));
}

// Copies the installed bundle to its backup place; nothing when the copy was made, else why not.
// The copy is made under a temporary name beside the backup and only a finished copy replaces an
// earlier one, so a failed copy never costs the previous backup. The copy is watched as the stage
// copy is: when the guard ends it, what it wrote is gone and its ENV_DISK_FULL is thrown, since
// going on would take the volume further down.
std::optional<PelError> makeBackupCopy(const std::string& ditto, const fs::path& installed,
                                       const fs::path& backup, const VolumeQueries& volumes) {
    try {
        platform::createDirectories(backup.parent_path(), 0700);
    } catch (const std::exception& e) {
        return backupNotMade(e.what());
    }
    const fs::path temp = backup.parent_path() / tempnames::fresh(tempnames::kBackupInProgress);
    const InUse mark(temp);
    try {
        const ExpectedWrite copied = treeSize(installed, blockOf(volumes, backup.parent_path()));
        auto r = WriteGuard(volumes.freeBytes, backup.parent_path(), copied, "backup copy")
                     .run(ditto, {installed.string(), temp.string()}, kDittoTimeout, temp);
        if (!r.ok()) {
            removeAndReport(temp);
            return backupNotMade(reasonOf(r));
        }
        moveCopyInPlace(temp, backup);
    } catch (const PelError& e) {
        removeAndReport(temp);
        if (e.code() == ErrorCode::ENV_DISK_FULL) throw;
        return backupNotMade(e.what());
    } catch (const std::exception& e) {
        removeAndReport(temp);
        return backupNotMade(e.what());
    }
    return std::nullopt;
}

// A staging folder that cannot be had, named with why: the install stops before any copy.
PelError stagingRefused(const InstalledApp& app, const fs::path& folder, const std::string& why) {
    return PelError(ErrorCode::ENV_NOT_WRITABLE,
                    fmt::format("staging folder not usable: {} {}",
                                platform::unicode::escapedForReport(folder.string()), why))
        .forBundle(app.bundleID);
}

// Before each use of a staging folder by path: is the path still the folder checked, the user's own
// and closed? Otherwise what the path names now is not touched.
void checkStaging(const InstalledApp& app, const platform::OwnFolder& folder) {
    try {
        folder.check();
    } catch (const platform::FolderRefused& e) {
        throw stagingRefused(app, folder.path(), e.reason());
    }
}

// The staging folder beside the installed bundle, ".pel-staging" in its folder, which others may
// write: made, or taken only when it is the user's own real folder, and closed to everyone else.
platform::OwnFolder stagingFolderBeside(const InstalledApp& app, const fs::path& installed) {
    const fs::path folder = installed.parent_path() / tempnames::kStagingFolder;
    try {
        return platform::OwnFolder::claim(folder);
    } catch (const platform::FolderRefused& e) {
        throw stagingRefused(app, folder, e.reason());
    } catch (const fs::filesystem_error& e) {
        throw stagingRefused(app, folder, "cannot be made: " + e.code().message());
    }
}

// Where the new bundle is staged in `folder`, under the installed bundle's name, with an earlier
// staged copy gone: the copy must not be merged into what is left there.
fs::path clearedStagedPath(const InstalledApp& app, const platform::OwnFolder& folder,
                           const std::string& name) {
    const fs::path staged = folder.path() / name;
    checkStaging(app, folder);
    removeAndReport(staged);
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        throw stagingRefused(app, folder.path(),
                             fmt::format("holds {} from an earlier update, which cannot be removed",
                                         platform::unicode::escapedForReport(name)));
    return staged;
}

// The previous copy an install keeps, once the swap has passed its check: the backup copy when one
// was made (the swap backup then goes), else the swap backup, the only previous copy left (the
// next swap of this bundle replaces it).
fs::path keepPreviousCopy(platform::FileOps& ops, const fs::path& swapBackup,
                          const std::optional<fs::path>& backupCopy) {
    if (!backupCopy) return swapBackup;
    try {
        ops.remove(swapBackup);
    } catch (const std::system_error&) {
        // The backup copy is kept either way; this old one is replaced by the next swap.
    }
    return *backupCopy;
}

// What administrator scripts that ended early left beside the installed bundle. Once a new bundle
// is in place they are superseded copies, so they go then; while the installed path is missing,
// one of them may be the user's only copy, and nothing here touches it.
std::vector<fs::path> leftoversBeside(const fs::path& installed) {
    std::vector<fs::path> out;
    std::error_code ec;
    const std::string bundle = installed.filename().string();
    for (fs::directory_iterator it(installed.parent_path(), ec), end; !ec && it != end; it.increment(ec))
        if (tempnames::isBundleLeftover(it->path().filename().string(), bundle)) out.push_back(it->path());
    return out;
}

// Moves `staged` (on the installed bundle's volume) to `installed` through an administrator script
// behind the system's password prompt. ENV_NOT_WRITABLE when the prompt is cancelled,
// INT_UNEXPECTED with the script's standard error when it fails otherwise.
void replaceAsAdmin(const InstalledApp& app, const std::string& osascript, const fs::path& staged,
                    const fs::path& installed, const fs::path& setAside,
                    const std::vector<fs::path>& superseded) {
    // Renames only: the data was copied, as the user and watched, before the prompt. The bundle is
    // renamed aside, the staged copy renamed into place, and only then is the old one removed;
    // nothing runs between the two renames. A rename into place that fails puts the bundle back, so
    // it is never left half removed (a removal can fail midway, an immutable file say). The name
    // is not hidden and does not end in ".app": nothing takes it for an application, and one left
    // behind stays visible to the user. An old bundle that cannot be removed whole stays under it:
    // the new one is in place, and the install stands.
    auto q = [](const fs::path& p) { return appleScriptEscape(shellQuote(p.string())); };
    std::string shell = fmt::format(
        "/bin/mv {installed} {old} || exit $?; "
        "/bin/mv {staged} {installed} || {{ pel_status=$?; /bin/mv {old} {installed}; exit $pel_status; }}; "
        "/bin/rm -rf {old} || :",
        fmt::arg("staged", q(staged)), fmt::arg("old", q(setAside)), fmt::arg("installed", q(installed)));
    for (const fs::path& p : superseded)
        shell += "; /bin/rm -rf " + q(p) + " || :";
    const std::string script = "do shell script \"" + shell + "\" with administrator privileges";
    auto run = Proc::run(osascript, {"-e", script}, kAdminTimeout);
    if (!run.ok()) {
        const std::string err = platform::unicode::trim(run.stdErr);
        if (isPromptCancelled(err))
            throw PelError(ErrorCode::ENV_NOT_WRITABLE, "admin password prompt cancelled")
                .forBundle(app.bundleID);
        throw PelError(ErrorCode::INT_UNEXPECTED, "admin install failed: " + err).forBundle(app.bundleID);
    }
}

// True only when both folders are known to be on one volume.
bool onOneVolume(const VolumeQueries& volumes, const fs::path& a, const fs::path& b) {
    const auto idA = idOf(volumes, a);
    return idA && idA == idOf(volumes, b);
}

// Removes a staged copy left when the install ends early; nothing once it has been moved away, and
// nothing when the staging folder's path names another folder now.
struct StagedCopy {
    const platform::OwnFolder& folder;
    fs::path path;
    ~StagedCopy() {
        if (folder.isAt()) removeAndReport(path);
    }
};

// The administrator path. The new bundle is copied once, as the user and under the write guard,
// to a folder on the installed bundle's volume: the temporary folder when it is there (a Mac's own
// case), else the staging folder beside the bundle. The script then only renames. When the staged
// copy is not known to be on that volume, nothing is attempted: the script's move would be a copy
// as root that nothing watches. The journal records where the old bundle is set aside before the
// script runs, so an interrupted script leaves a record of it.
InstallResult installAsAdmin(const InstalledApp& app, const Url& verifiedApp, Journal* journal,
                             const Installer::ReplaceSeams& seams) {
    const fs::path installed = installedPathOf(app);
    const fs::path destination = installed.parent_path();
    const fs::path newBundle = bundlePathOf(verifiedApp);
    const std::string name = installed.filename().string();
    const VolumeQueries volumes = orVolume(seams.volumes);

    const std::string osascript = requireTool("osascript");
    const std::string ditto = requireTool("ditto");

    const fs::path root = seams.temporaryDirectory ? *seams.temporaryDirectory : fs::temp_directory_path();
    const bool inTemporary = onOneVolume(volumes, existingFolder(root), destination);
    const fs::path backup = backupCopyPath(app, installed);
    checkWholeInstall(app, {{newBundle, inTemporary ? root : destination}, {installed, backup.parent_path()}},
                      volumes);
    std::optional<ScopedWorkFolder<InUse>> adminFolder;
    std::optional<platform::OwnFolder> beside;
    if (inTemporary) {
        try {
            adminFolder.emplace(root, tempnames::kAdminFolder);
        } catch (const platform::FolderRefused& e) {
            throw stagingRefused(app, e.path1(), e.reason());
        }
    } else {
        beside.emplace(stagingFolderBeside(app, installed));
    }
    const platform::OwnFolder& folder = inTemporary ? adminFolder->folder() : *beside;
    const StagedCopy staged{folder,
                            inTemporary ? folder.path() / name : clearedStagedPath(app, folder, name)};

    checkStaging(app, folder);
    auto copy = stageCopy(ditto, newBundle, staged.path, volumes);
    checkStaging(app, folder); // the copy went where it was checked to go
    if (!copy.ok()) throw PelError(ErrorCode::INT_UNEXPECTED, "user-space stage copy failed: " + copy.stdErr);
    if (!onOneVolume(volumes, staged.path.parent_path(), destination))
        throw PelError(ErrorCode::INT_UNEXPECTED,
                       "admin install not attempted: no staging folder on the volume of " +
                           destination.string())
            .forBundle(app.bundleID);

    removeQuarantine(staged.path);

    // The script replaces the installed bundle with no undo; without a backup nothing is attempted.
    if (auto why = makeBackupCopy(ditto, installed, backup, volumes))
        throw PelError(why->code(), "backup copy failed; admin install not attempted: " + why->message())
            .forBundle(app.bundleID);

    // Nothing another account can reach lies between the staged copy and the script: the folder is
    // still the user's own, closed, and at its path.
    checkStaging(app, folder);
    const std::optional<platform::FileIdentity> judged = folder.identityOf(name);
    const fs::path setAside = destination / tempnames::bundleSetAside(name);
    if (journal != nullptr) {
        journal->emit("install_set_aside", Json{{"bundleID", app.bundleID},
                                                {"path", installed.string()},
                                                {"setAsidePath", setAside.string()}});
        journal->flush();
    }
    replaceAsAdmin(app, osascript, staged.path, installed, setAside, leftoversBeside(installed));

    // The script moves by path, and the folder holding the bundle may be writable by others while
    // the prompt is up: the bundle in place must be the very copy that was checked.
    if (!judged || platform::identityAt(installed) != judged)
        throw PelError(ErrorCode::SEC_SIGNATURE_INVALID,
                       "post-install check failed: the bundle in place is not the copy that was checked")
            .forBundle(app.bundleID);

    const std::optional<ProcResult> check = codesignVerify(installed.string());
    if (check && !check->ok())
        throw PelError(ErrorCode::SEC_SIGNATURE_INVALID, "post-install codesign failed: " + check->stdErr)
            .forBundle(app.bundleID);

    return InstallResult(true, "installed " + app.name + " (admin escalation)",
                         Url::fromFilePath(backup.string()), std::nullopt);
}

} // namespace

Url Installer::backupCopyURL(const InstalledApp& app) {
    return Url::fromFilePath(backupCopyPath(app, bundlePathOf(app.path)).string());
}

bool Installer::needsAdminForApp(const InstalledApp& app, const ReplaceSeams& seams) {
    return !isWritable(seams, bundlePathOf(app.path));
}

InstallResult Installer::install(const InstalledApp& app, const Url& verifiedApp,
                                 const InstallOptions& options, Journal* journal, const ReplaceSeams& seams) {
    if (options.dryRun)
        return InstallResult(true, "dry-run: would replace " + bundlePathOf(app.path).string(), std::nullopt,
                             std::nullopt);

    const fs::path installed = installedPathOf(app);
    if (!isWritable(seams, installed)) return installAsAdmin(app, verifiedApp, journal, seams);

    const fs::path newBundle = bundlePathOf(verifiedApp);
    const std::string name = installed.filename().string();
    const VolumeQueries volumes = orVolume(seams.volumes);

    removeQuarantine(newBundle);
    const std::optional<std::string> comment = readFinderComment(installed);

    const std::string ditto = requireTool("ditto");
    const platform::OwnFolder staging = stagingFolderBeside(app, installed);
    const fs::path staged = clearedStagedPath(app, staging, name);
    const fs::path backup = backupCopyPath(app, installed);
    // The staging folder lies in the installed bundle's folder, on its volume.
    checkWholeInstall(app, {{newBundle, installed.parent_path()}, {installed, backup.parent_path()}},
                      volumes);
    checkStaging(app, staging);
    auto copy = stageCopy(ditto, newBundle, staged, volumes);
    checkStaging(app, staging); // the copy went where it was checked to go
    if (!copy.ok()) throw PelError(ErrorCode::INT_UNEXPECTED, "stage copy failed: " + copy.stdErr);

    std::optional<fs::path> backupCopy;
    try {
        if (!makeBackupCopy(ditto, installed, backup, volumes)) backupCopy = backup;
    } catch (const PelError&) {
        // The volume is full: the staged copy goes too, and the installed bundle stays as it was.
        if (staging.isAt()) removeAndReport(staged);
        throw;
    }

    platform::FileOps plainOps;
    platform::FileOps& ops = seams.fileOps ? *seams.fileOps : plainOps;
    const fs::path swapBackup = installed.parent_path() / (name + ".backup");
    checkStaging(app, staging);
    try {
        swapIn(ops, staged, installed, swapBackup);
    } catch (const SwapFailure& f) {
        throw swapError(app, f);
    }

    checkSwappedBundle(app, ops, {installed, swapBackup, staged}, backupCopy);

    const fs::path kept = keepPreviousCopy(ops, swapBackup, backupCopy);
    for (const fs::path& p : leftoversBeside(installed))
        removeAndReport(p);
    if (comment && !comment->empty()) writeFinderComment(installed, *comment);
    return InstallResult(true, "installed " + app.name, Url::fromFilePath(kept.string()), std::nullopt);
}

InstallResult Installer::installAppAsAdmin(const InstalledApp& app, const Url& verifiedApp,
                                           const ReplaceSeams& seams) {
    return installAsAdmin(app, verifiedApp, nullptr, seams);
}

} // namespace pelkit
