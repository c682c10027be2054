// The update pipeline of one application: hand-off or pre-flight, download through the cache,
// installer package or extraction, verification and installation, each step journalled.

#include "PelKit/Engine.hpp"

#include "PelKit/Core/InUse.hpp"
#include "PelKit/Core/Journal.hpp"
#include "PelKit/Core/Telemetry.hpp"
#include "PelKit/Core/TempNames.hpp"
#include "PelKit/Core/VersionCompare.hpp"
#include "PelKit/Core/WorkFolder.hpp"
#include "PelKit/Discovery/BundleReader.hpp"
#include "PelKit/Net/HTTP.hpp"
#include "PelKit/Update/DownloadCache.hpp"
#include "PelKit/Update/Verifier.hpp"
#include "Platform/Ascii.hpp"
#include "Platform/Files.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <system_error>

namespace pelkit {
namespace fs = std::filesystem;

namespace {

constexpr double kBytesPerMiB = 1048576.0;

void report(const Engine::UpdateProgress& progress, const std::string& text) {
    if (progress) progress(text);
}

std::int64_t millisecondsSince(const platform::Clock& clock, TimePoint start) {
    return elapsedMilliseconds(start, clock.now());
}

bool handedToHomebrew(const RemoteVersion& remote, const std::optional<OverrideEntry>& entry,
                      const std::string& artifact) {
    if (remote.source != AppSource::homebrew || !remote.sourceToken) return false;
    if (entry && entry->useBrew == true) return true;
    return artifact != "app" && artifact != "pkg" && artifact != "unknown";
}

// The override's Team ID wins (read afresh: the user may have changed it meanwhile), else the
// installed copy's.
std::optional<std::string> expectedTeamID(const Overrides& overrides, const InstalledApp& app) {
    if (auto entry = overrides.entry(app.bundleID); entry && entry->expectedTeamID)
        return entry->expectedTeamID;
    return app.teamID;
}

// " (installed V, advertised R)" when the package left a version older than advertised. The
// advertised version may carry a cask's ",build", so the bundle's build takes part.
std::string versionNote(const InstalledApp& app, const RemoteVersion& remote) {
    try {
        const InstalledApp now = BundleReader::read(app.path);
        if (!now.shortVersion) return {};
        std::optional<std::string_view> build;
        if (now.buildVersion) build = *now.buildVersion;
        if (VersionCompare::compareWithBuild(*now.shortVersion, build, remote.version) !=
            ComparisonResult::ascending)
            return {};
        return " (installed " + *now.shortVersion + ", advertised " + remote.version + ")";
    } catch (...) {
        return {};
    }
}

// The bound of the transfer: no more than the verifier would still take for the published size.
std::optional<SizeLimit> transferLimit(const RemoteVersion& remote) {
    if (!remote.sizeBytes) return std::nullopt;
    return SizeLimit{*remote.sizeBytes, Verifier::largestMatchingSize(*remote.sizeBytes)};
}

// Without a published size the pre-flight had nothing to test, and only the free space of the
// volume bounds what a server may send.
std::optional<VolumeQueries> transferSpace(const RemoteVersion& remote, const EngineSeams& seams) {
    if (remote.sizeBytes) return std::nullopt;
    return seams.volumes;
}

// Journals each step of a verification, then fails when it aborted.
void settleVerification(Journal& journal, const InstalledApp& app, const VerifyResult& verified) {
    for (const VerifyStep& step : verified.steps) {
        journal.emit("verify_step", Json{{"bundleID", app.bundleID},
                                         {"step", step.name},
                                         {"passed", step.passed},
                                         {"detail", step.detail}});
    }
    if (!verified.aborted) return;
    const ErrorCode code = verified.abortCode.value_or(ErrorCode::INT_UNEXPECTED);
    throw PelError(code, verified.abortMessage.value_or("verify aborted")).forBundle(app.bundleID);
}

// A failure caused by the downloaded file itself: served again from the cache it would fail the
// same way. Failures of the machine (application running, disk full, not writable, the
// administrator prompt refused) say nothing against the file, which a retry is meant to reuse.
bool spoilsDownload(ErrorCode code) {
    switch (code) {
    case ErrorCode::UNS_ARCHIVE_FORMAT: // no format recognised, unpacking failed, nothing inside
    case ErrorCode::ENV_MOUNT_FAILED:   // not an image the system can attach
    case ErrorCode::SRC_FEED_MALFORMED: // size refused
    case ErrorCode::SRC_HASH_MISMATCH:
    case ErrorCode::SEC_SIGNATURE_INVALID:
    case ErrorCode::SEC_TEAMID_MISMATCH:
    case ErrorCode::SEC_BUNDLEID_CHANGED:
        return true;
    default:
        return false;
    }
}

// Holds one bundle identifier in the engine's set of running updates.
class UpdateClaim {
public:
    UpdateClaim(std::mutex& mutex, std::set<std::string>& updating, const std::string& bundleID)
        : mutex_(mutex), updating_(updating), bundleID_(bundleID) {
        std::lock_guard lock(mutex_);
        if (!updating_.insert(bundleID_).second)
            throw PelError(ErrorCode::INT_UNEXPECTED, "an update of " + bundleID_ + " is already running")
                .forBundle(bundleID_);
    }
    ~UpdateClaim() {
        std::lock_guard lock(mutex_);
        updating_.erase(bundleID_);
    }
    UpdateClaim(const UpdateClaim&) = delete;
    UpdateClaim& operator=(const UpdateClaim&) = delete;

private:
    std::mutex& mutex_;
    std::set<std::string>& updating_;
    const std::string bundleID_;
};

} // namespace

InstallResult Engine::update(const InstalledApp& app, const RemoteVersion& remote, const EngineOptions& opts,
                             const UpdateProgress& progress, const BytesProgress& bytesProgress,
                             std::stop_token stop) {
    try {
        const UpdateClaim claim(updatingMutex_, updating_, app.bundleID);
        return updateInner(app, remote, opts, progress, bytesProgress, std::move(stop));
    } catch (const PelError& e) {
        updateFailed(app, rawValue(e.code()), e.message());
        Telemetry::captureError(e,
                                {{"installed", app.shortVersion.value_or("?")}, {"remote", remote.version}});
        throw;
    } catch (const std::exception& e) {
        const std::string message = e.what();
        updateFailed(app, rawValue(ErrorCode::INT_UNEXPECTED), message);
        Telemetry::captureError(PelError(ErrorCode::INT_UNEXPECTED, message).forBundle(app.bundleID));
        throw;
    } catch (...) {
        const std::string message = "unknown error";
        updateFailed(app, rawValue(ErrorCode::INT_UNEXPECTED), message);
        Telemetry::captureError(PelError(ErrorCode::INT_UNEXPECTED, message).forBundle(app.bundleID));
        throw;
    }
}

void Engine::updateFailed(const InstalledApp& app, std::string_view code, const std::string& message) {
    journal.emit("install_result",
                 Json{{"bundleID", app.bundleID}, {"success", false}, {"code", code}, {"message", message}});
}

struct Engine::Download {
    Url downloadedFile;
    std::int64_t bytes = 0;
    std::optional<std::string> digest; // of `downloadedFile`, when already known
};

InstallResult Engine::updateInner(const InstalledApp& app, const RemoteVersion& remote,
                                  const EngineOptions& opts, const UpdateProgress& progress,
                                  const BytesProgress& bytesProgress, std::stop_token stop) {
    const std::optional<OverrideEntry> entry = overrides.entry(app.bundleID);
    const std::string artifact = remote.artifactType.value_or("unknown");
    if (handedToHomebrew(remote, entry, artifact))
        return handOffToHomebrew(app, remote, artifact, opts, progress);

    const Url& url = passPreflight(app, remote, progress);

    const fs::path root = seams_.temporaryRoot ? *seams_.temporaryRoot : fs::temp_directory_path();
    const ScopedWorkFolder<InUse> workFolder(root, tempnames::kWorkFolder);

    // The name comes from the feed: "..", "." or an encoded "/" must not address a folder, since
    // the downloader replaces whatever is at its destination.
    const std::string filename = DownloadCache::sanitizedFileName(url.lastPathComponent());

    if (opts.dryRun) {
        journal.emit("download_finished", Json{{"bundleID", app.bundleID}, {"dryRun", true}});
        return InstallResult(true, "dry-run: would download " + url.text() + " and install", std::nullopt,
                             std::nullopt);
    }

    const Download download = obtainDownload(app, remote, filename, progress, bytesProgress, stop);
    try {
        return installDownload(app, remote, download.downloadedFile, download.digest, download.bytes,
                               workFolder.path(), progress, stop);
    } catch (const PelError& e) {
        if (spoilsDownload(e.code())) DownloadCache::evict(app.bundleID, remote.version, filename);
        throw;
    }
}

InstallResult Engine::handOffToHomebrew(const InstalledApp& app, const RemoteVersion& remote,
                                        const std::string& artifact, const EngineOptions& opts,
                                        const UpdateProgress& progress) {
    const platform::Clock& clock = *seams_.clock;
    const std::string& token = *remote.sourceToken;
    // Refused before a dry run too, which would otherwise promise a hand-off that cannot happen.
    if (!Installer::isUsableCaskToken(token))
        throw PelError(ErrorCode::UNS_ARCHIVE_FORMAT, "unusable cask token").forBundle(app.bundleID);
    if (opts.dryRun) {
        return InstallResult(true,
                             "dry-run: would run 'brew install --cask " + token +
                                 " --force' (artifact=" + artifact + ")",
                             std::nullopt, std::nullopt);
    }
    report(progress, "Handing off to Homebrew (artifact=" + artifact + ")");
    const TimePoint started = clock.now();
    InstallResult result = Installer::installViaBrew(token, progress);
    journal.emit("install_result", Json{{"bundleID", app.bundleID},
                                        {"success", result.success()},
                                        {"durationMs", millisecondsSince(clock, started)},
                                        {"path", "brew"},
                                        {"source", "brew"},
                                        {"message", result.message()}});
    return result;
}

const Url& Engine::passPreflight(const InstalledApp& app, const RemoteVersion& remote,
                                 const UpdateProgress& progress) const {
    if (!remote.downloadURL)
        throw PelError(ErrorCode::UNS_ARCHIVE_FORMAT, "no download URL").forBundle(app.bundleID);

    report(progress, "Pre-flight");
    const platform::Workspace& workspace =
        seams_.workspace ? *seams_.workspace : platform::Workspace::shared();
    const std::optional<PelError> blocked =
        Installer::preflight(app, remote.sizeBytes, workspace, seams_.volumes.freeBytes);
    if (blocked) throw *blocked;
    return *remote.downloadURL;
}

Engine::Download Engine::obtainDownload(const InstalledApp& app, const RemoteVersion& remote,
                                        const std::string& filename, const UpdateProgress& progress,
                                        const BytesProgress& bytesProgress, std::stop_token stop) {
    if (auto cached =
            DownloadCache::lookup(app.bundleID, remote.version, filename, remote.sha256, remote.sizeBytes))
        return reuseCachedDownload(app, remote, *cached, filename, progress);
    return fetchDownload(app, remote, filename, progress, bytesProgress, std::move(stop));
}

Engine::Download Engine::reuseCachedDownload(const InstalledApp& app, const RemoteVersion& remote,
                                             const Url& downloadedFile, const std::string& filename,
                                             const UpdateProgress& progress) {
    report(progress, "Reusing cached download (" + filename + ")");
    journal.emit("download_started",
                 Json{{"bundleID", app.bundleID}, {"url", remote.downloadURL->text()}, {"cache", true}});
    const auto bytes = static_cast<std::int64_t>(fs::file_size(fs::path(downloadedFile.filePath())));
    journal.emit("download_finished", Json{{"bundleID", app.bundleID}, {"bytes", bytes}, {"cache", true}});
    // A hit under a published hash has just been hashed against it.
    return Download{downloadedFile, bytes, remote.sha256};
}

Engine::Download Engine::fetchDownload(const InstalledApp& app, const RemoteVersion& remote,
                                       const std::string& filename, const UpdateProgress& progress,
                                       const BytesProgress& bytesProgress, std::stop_token stop) {
    const platform::Clock& clock = *seams_.clock;
    const Url& url = *remote.downloadURL;
    journal.emit("download_started", Json{{"bundleID", app.bundleID}, {"url", url.text()}});
    const TimePoint started = clock.now();
    std::string sizeText;
    if (remote.sizeBytes)
        sizeText = fmt::format(" ({:.1f} MB)", static_cast<double>(*remote.sizeBytes) / kBytesPerMiB);
    report(progress, "Downloading " + app.name + sizeText);
    HTTP& http = seams_.http ? *seams_.http : HTTP::shared();
    // Received beside its place in the cache and renamed there: written once, hashed as it
    // arrives, and the key holds the former file or the whole new one.
    Download download{DownloadCache::path(app.bundleID, remote.version, filename), 0, std::nullopt};
    const fs::path downloadedFile = download.downloadedFile.filePath();
    platform::createDirectories(downloadedFile.parent_path(), 0700);
    HTTP::DownloadedFile got = http.downloadFile(url, downloadedFile, bytesProgress, stop,
                                                 transferLimit(remote), transferSpace(remote, seams_));
    download.bytes = got.bytes;
    download.digest = std::move(got.sha256);
    journal.emit("download_finished", Json{{"bundleID", app.bundleID},
                                           {"bytes", download.bytes},
                                           {"durationMs", millisecondsSince(clock, started)}});
    return download;
}

InstallResult Engine::installDownload(const InstalledApp& app, const RemoteVersion& remote,
                                      const Url& downloadedFile, const std::optional<std::string>& digest,
                                      std::int64_t bytes, const fs::path& workDir,
                                      const UpdateProgress& progress, std::stop_token stop) {
    // Nothing is installed, unpacked or attached before the file is known to be the published one:
    // its size and hash are checked once, here. A failure is journalled at once; passed steps are
    // journalled with the rest of the verification (a package's before its install, a bundle's
    // with the bundle's steps).
    CheckedDownload downloadChecked =
        Verifier::verifyDownload(downloadedFile, remote.sizeBytes, remote.sha256, digest);
    if (Installer::detectFormat(downloadedFile) == Installer::Format::pkg) {
        report(progress, "Inspecting pkg signature");
        settleVerification(journal, app, downloadChecked.result());
        return installPackage(app, remote, downloadedFile, PackageFound::asDownload);
    }
    if (downloadChecked.aborted()) settleVerification(journal, app, downloadChecked.result());

    report(progress, fmt::format("Extracting {:.1f} MB", static_cast<double>(bytes) / kBytesPerMiB));
    const Url extracted = Installer::extract(
        downloadedFile, Url::fromFilePath((workDir / "extracted").string()), seams_.volumes, stop);

    if (platform::asciiLower(platform::fileExtension(extracted.lastPathComponent())) == "pkg") {
        report(progress, "Inspecting inner pkg signature");
        settleVerification(journal, app, downloadChecked.result());
        return installPackage(app, remote, extracted, PackageFound::insideDownload);
    }

    report(progress, "Verifying signature + Team ID");
    settleVerification(
        journal, app,
        Verifier::verify(std::move(downloadChecked), extracted, app, remote, overrides.entry(app.bundleID)));

    report(progress, "Installing (atomic swap)");
    Installer::ReplaceSeams replace;
    replace.isWritable = seams_.isWritable;
    replace.fileOps = seams_.fileOps;
    replace.temporaryDirectory = seams_.temporaryRoot;
    replace.volumes = seams_.volumes;
    const platform::Clock& clock = *seams_.clock;
    const TimePoint started = clock.now();
    InstallResult result = Installer::install(app, extracted, InstallOptions(false), &journal, replace);
    journal.emit("install_result", Json{{"bundleID", app.bundleID},
                                        {"success", result.success()},
                                        {"durationMs", millisecondsSince(clock, started)},
                                        {"message", result.message()}});
    return result;
}

InstallResult Engine::installPackage(const InstalledApp& app, const RemoteVersion& remote, const Url& pkg,
                                     PackageFound found) {
    const platform::Clock& clock = *seams_.clock;
    const TimePoint started = clock.now();
    InstallResult result = Installer::installPkg(app, pkg, expectedTeamID(overrides, app),
                                                 InstallOptions(false), &journal, seams_.volumes);
    const std::int64_t durationMs = millisecondsSince(clock, started);
    // Intended: only a package downloaded as it is gets the version note (and a result made around
    // it); one found in a disk image or archive is journalled and answered as the installer said.
    const bool bare = found == PackageFound::asDownload;
    if (bare)
        result = InstallResult(result.success(), result.message() + versionNote(app, remote), std::nullopt,
                               std::nullopt);
    journal.emit("install_result", Json{{"bundleID", app.bundleID},
                                        {"success", result.success()},
                                        {"durationMs", durationMs},
                                        {"path", bare ? "pkg" : "pkg-in-dmg"},
                                        {"message", result.message()}});
    return result;
}

} // namespace pelkit
