#pragma once

#include "PelKit/Core/Models.hpp"
#include "PelKit/Core/VolumeQueries.hpp"
#include "PelKit/Update/Archive/ArchiveFormat.hpp"
#include "Platform/Workspace.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class FileOps;
}

namespace pelkit {

class Journal;

// ---- Shared by every installer operation ----

// Named and shaped as the installer's interface fixes it.
struct InstallOptions {
    explicit InstallOptions(bool dryRun) : dryRun(dryRun) {}

    // Changes nothing and returns a successful result whose message begins "dry-run: ".
    bool dryRun;
};

// The outcome of one update, named and shaped as the installer's interface fixes it. A failure is
// thrown, never returned, so `success` is true in every result the installer and the engine build.
class InstallResult {
public:
    InstallResult(bool success, std::string message, std::optional<Url> backupURL,
                  std::optional<PelError> error)
        : success_(success), message_(std::move(message)), backupURL_(std::move(backupURL)),
          error_(std::move(error)) {}

    bool success() const { return success_; }
    const std::string& message() const { return message_; }
    const std::optional<Url>& backupURL() const { return backupURL_; }
    const std::optional<PelError>& error() const { return error_; }

private:
    bool success_;
    std::string message_;
    std::optional<Url> backupURL_;
    std::optional<PelError> error_;
};

// What a bundle replacement asks of the machine (Installer::ReplaceSeams); each member left empty
// takes the production default. Outside the class, so that it can be a defaulted argument there.
struct ReplaceSeams {
    // May the user write this path? Default: access(path, W_OK) == 0.
    std::function<bool(const std::string& path)> isWritable;
    // The moves and removals of the swap and its rollback. Default: plain calls.
    platform::FileOps* fileOps = nullptr;
    // Where the administrator staging folder is made when it is on the installed bundle's volume.
    // Default: the system temporary folder.
    std::optional<std::filesystem::path> temporaryDirectory;
    // The free space read while the new bundle is copied into place, the block each copy's volume
    // allocates files in, and which volume a folder is on (copies are summed per volume, and the
    // administrator's staged copy must be on the installed bundle's). Each query left empty reads
    // the volume (orVolume), resolved once as the operation begins.
    VolumeQueries volumes;
};

// Puts one downloaded update onto the machine. Stateless; every operation blocks until its tools end.
// The operations' names and signatures are the installer's interface; they stay as it fixes them.
class Installer {
public:
    Installer() = delete;

    using Format = ArchiveFormat; // the installer's interface fixes this name; below it, ArchiveFormat

    struct PkgSignatureInfo {
        bool isSigned = false; // the system tool reports the package as signed
        std::optional<std::string> teamID;
        std::optional<std::string> developer;

        bool operator==(const PkgSignatureInfo&) const = default;
    };

    // ---- Bundle replacement ----

    using ReplaceSeams = pelkit::ReplaceSeams;

    // Puts the verified bundle at the installed bundle's path under the installed name. Before the
    // first copy, every copy the install makes (stage copy and backup copy), summed on the volume
    // each goes to, must leave kFloor free, else ENV_DISK_FULL and nothing is copied. A writable
    // bundle is exchanged in one step with a backup copy kept under PelPaths::backupDir() and the
    // previous bundle kept as "<name>.backup" until `codesign --verify` has passed, else rolled back;
    // a bundle the user may not write goes through installAppAsAdmin, which journals
    // "install_set_aside" (bundleID, path, setAsidePath) to `journal` before its script runs. Once
    // the new bundle is in place, what interrupted administrator scripts left beside it
    // ("<name>.pel-old-<UUID>", "<name>.pel-new-<UUID>") goes. A dry run changes nothing. Throws
    // PelError or the tool runner's errors.
    static InstallResult install(const InstalledApp& app, const Url& verifiedApp,
                                 const InstallOptions& options, Journal* journal = nullptr,
                                 const ReplaceSeams& seams = {});

    // Replaces the bundle through an administrator script behind the system's password prompt, after
    // a backup copy has been made (none made: nothing is attempted). The new bundle is staged as the
    // user on the installed bundle's volume (the temporary folder when it is there, else beside the
    // bundle in ".pel-staging"), so the script only renames: the bundle aside to
    // "<name>.pel-old-<UUID>", the staged copy into place (put back when that fails), then the old
    // one removed. No rollback. Throws PelError, the tool runner's errors, or the error of creating
    // its staging folder.
    static InstallResult installAppAsAdmin(const InstalledApp& app, const Url& verifiedApp,
                                           const ReplaceSeams& seams = {});

    // True when the user may not write the installed bundle's path (the same test `install` uses).
    static bool needsAdminForApp(const InstalledApp& app, const ReplaceSeams& seams = {});

    // Where the backup copy of this installed bundle goes: backupDir/<bundle>/<version>/<name>, each
    // component made safe as in the download cache, an empty one (or a missing version) "unknown".
    // The version is the bundle's own, read from its Info.plist now; the record's only when the
    // bundle cannot be read.
    static Url backupCopyURL(const InstalledApp& app);

    // ---- Pre-flight, format detection and extraction ----

    // Absent when the update may go on; the caller throws what it returns. Running copies come from
    // the platform's workspace and free space from `freeBytes(on:)` unless given. Throws only for
    // an empty `freeBytes`, std::invalid_argument as at every entry point that takes a volume query.
    static std::optional<PelError>
    preflight(const InstalledApp& app, std::optional<std::int64_t> expectedDownloadBytes,
              const platform::Workspace& workspace = platform::Workspace::shared(),
              const FreeSpaceQuery& freeBytes = &Installer::freeBytes);

    // The volume's free space under the name the installer's interface fixes for it.
    static std::optional<std::int64_t> freeBytes(const Url& folder);

    // Content first (a disk image's trailer, then leading magic bytes), then the file name. Never fails.
    // The interface's name for detectArchiveFormat, which Archive owns.
    static Format detectFormat(const Url& file);

    // Unpacks `downloadedFile` into `tempDir` (created 0700) and returns the application bundle or installer
    // package found there. Throws PelError, the tool runner's errors, or the file system's error of
    // creating the folder.
    // First refuses with ENV_DISK_FULL an archive whose files would take the volume
    // `volumes.freeBytes` reports for `tempDir` to kFloor (what they occupy in the blocks
    // `volumes.blockSize` reports, or a disk image's declared size), and with UNS_ARCHIVE_FORMAT a
    // zip or tar whose listing cannot be read or that is a bomb. No space test is made when either
    // size cannot be had (a query that answers nothing). An empty free-space or block-size query is
    // std::invalid_argument. The listing ends at the first size past the free space and on `stop`
    // (with platform::Cancelled). The unpacking tool runs under the write guard (WriteGuard.hpp)
    // with what the listing counted: when the guard ends it, what it wrote is removed and its
    // ENV_DISK_FULL thrown.
    static Url extract(const Url& downloadedFile, const Url& tempDir, const VolumeQueries& volumes,
                       std::stop_token stop = {});

    // Mounts the image, copies its first top-level bundle (else package) into `into`, detaches. An
    // attach that fails to end in time is followed by detaching whatever got attached from the
    // image; an image not known to be detached stays recorded for Engine::sweepLeftovers.
    // The copy out of the image is watched as `extract` watches an unpacking, against the size of
    // the tree copied, and refused with ENV_DISK_FULL before it starts when that tree would not fit
    // above kFloor. An empty free-space or block-size query is std::invalid_argument.
    static void extractDMG(const Url& downloadedFile, const Url& into, const VolumeQueries& volumes);

    // Detaches every image that `hdiutil info` lists as attached from this file. True when none is
    // left attached; false when hdiutil is missing or fails, or a detach fails.
    static bool detachImagesOf(const std::string& imagePath);

    // ---- Installer packages and Homebrew ----

    // Called with one line of text; may be called from any thread.
    using Progress = std::function<void(const std::string& line)>;

    // `pkgutil --check-signature`: signed only with exit status 0 and a first "Status:" line that
    // begins "signed" and names no untrusted, revoked or expired certificate;
    // Team ID and developer from the first "Developer ID Installer:" certificate line (numbered or
    // not). A path holding a control character is not signed, and pkgutil does not run for it: the
    // tool echoes the name, where a line break would start a line of the name's choosing. An answer
    // holding a NUL byte is not signed either. Throws PelError when pkgutil is missing, or the tool
    // runner's errors.
    static PkgSignatureInfo inspectPkg(const Url& pkg);

    // Refuses a path holding a control character (SEC_SIGNATURE_INVALID), checks the package's
    // signature and, when one is expected, its Team ID: the package must show one on a Developer ID
    // Installer certificate that Apple issued, and it must match (else SEC_TEAMID_MISMATCH). Then an
    // administrator script behind the system's password prompt copies the package into a folder
    // only root can reach, runs pkgutil on that copy, and runs the system installer on it only when
    // pkgutil answers exactly what the check accepted (else INT_UNEXPECTED "installer failed: pkg
    // changed after its signature was checked; not installed"); the copy goes on every way out. A
    // dry run stops after the checks. Before the prompt, the package (in `volumes.blockSize` blocks,
    // with the folder it goes in) must fit above kFloor on the volume `volumes.freeBytes` reports
    // for that folder (/tmp), else ENV_DISK_FULL and nothing runs; each query left empty reads the
    // volume. Only `app.bundleID` is used (for errors); the journal is accepted and not used.
    static InstallResult installPkg(const InstalledApp& app, const Url& pkg,
                                    const std::optional<std::string>& expectedTeamID,
                                    const InstallOptions& options, Journal* journal = nullptr,
                                    const VolumeQueries& volumes = {});

    // A token of the catalogue's own form: lower-case ASCII letters, digits, "-", "_", ".", "@" and
    // "+", not empty and not beginning with "-" (which `brew` would read as an option).
    static bool isUsableCaskToken(std::string_view token);

    // `brew install --cask TOKEN --force`, no shell, 900 s. A token that is not usable is refused
    // with UNS_ARCHIVE_FORMAT "unusable cask token" before anything runs.
    static InstallResult installViaBrew(const std::string& token, const Progress& progress = {});

    // Where `brew` is among the fixed tool directories.
    static std::optional<std::string> brewPath();
};

std::string_view rawValue(Installer::Format v);
template <> std::optional<Installer::Format> fromRawValue<Installer::Format>(std::string_view raw);

} // namespace pelkit
