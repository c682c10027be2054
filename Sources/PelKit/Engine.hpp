#pragma once

#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/Models.hpp"
#include "PelKit/Core/VolumeQueries.hpp"
#include "PelKit/Discovery/Scanner.hpp"
#include "PelKit/Update/Install/Installer.hpp"
#include "PelKit/UpdateSources/UpdateSource.hpp"
#include "Platform/Clock.hpp"
#include "Platform/HttpTransport.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace platform {
class FileOps;
class Workspace;
} // namespace platform

namespace pelkit {

class DB;
class HTTP;
class HomebrewCaskSource;
class Journal;

// How one update is run. Only `dryRun` is ever consulted; the other two travel with it.
struct EngineOptions {
    bool dryRun = false;
    bool verbose = false;
    bool quiet = false;
};

// What tests put in place of the engine's outside dependencies; each default is the production one.
struct EngineSeams {
    // The folders the scanner walks, in order; none: the default roots of `home`.
    std::optional<std::vector<ScanRoot>> scanRoots;
    // The home directory of the default roots; none: the user's, looked up at every scan.
    std::optional<std::string> home;
    // The wall clock of "durationMs".
    platform::Clock* clock = &platform::systemClock();
    // The resolution cache; nullptr: DB::shared() at each use.
    DB* db = nullptr;

    // The client of update downloads; nullptr: HTTP::shared() at each update.
    HTTP* http = nullptr;
    // Where the work directories of updates (and the administrator's staging folder) are made;
    // none: the system temporary directory.
    std::optional<std::filesystem::path> temporaryRoot;
    // The running applications the pre-flight looks at; nullptr: the platform's.
    const platform::Workspace* workspace = nullptr;
    // The volumes' free space (the pre-flight's, extraction's, the replacement's, the package's root
    // copy's and that of a download without a published size), block size (extraction, replacement,
    // the package's root copy) and identity (the replacement's sums per volume); each query left
    // empty reads the volume (resolved once, when the engine is made).
    VolumeQueries volumes;
    // Whether the user may write the installed bundle; empty: the installer's own test.
    std::function<bool(const std::string& path)> isWritable;
    // The moves and removals of the bundle swap; nullptr: plain calls.
    platform::FileOps* fileOps = nullptr;
};

// What the application scans, resolves and updates through. The rest of what it uses of the
// library it calls directly: the Homebrew hand-off (Installer::installViaBrew) and the size probe
// (HTTP::shared().head), which work without an engine, and the paths, overrides, journal, bundle
// reader, tools, permission probe, kill switch and telemetry sink. Its fields are set by the
// constructor and never change; the overrides and the journal are the caller's and outlive it.
//
// Threads: scan, check and update may run at the same time on different threads, and so may
// updates of different applications; a second update of a bundle identifier while one runs is
// refused. The overrides are edited (setIgnore, clearIgnore) from one thread only, since their
// file is written outside their lock.
class Engine final {
public:
    // A served resolution is at most six hours old.
    static constexpr double resolvedMaxAgeSeconds = 21600;
    static constexpr const char* setappNotes = "Setapp-managed — update via the Setapp app";
    static constexpr const char* appStoreNotes = "Mac App Store — update via App Store.app";

    // The production engine: the scanner over the default roots, and the Homebrew, Sparkle and App
    // Store sources on HTTP::shared(), in that order; the Homebrew source journals to `journal`.
    Engine(Overrides& overrides, Journal& journal);
    // The given sources in the given order (null entries are dropped); `homebrew` is the first
    // source when that is a HomebrewCaskSource, else empty.
    Engine(Overrides& overrides, Journal& journal, std::vector<std::shared_ptr<UpdateSource>> sources,
           EngineSeams seams = {});
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Walks the application folders and journals what it found; returns the scanner's result unchanged.
    ScanResult scan() const;

    // The newest release and update state of one application. Blocks on the caller's thread while
    // the sources are asked one after another; never throws: failures become journal lines.
    ResolvedApp check(const InstalledApp& app, bool useCache);

    // Removes what crashed, killed or timed-out runs left behind (work folders, partial stores of
    // the download cache, administrator staging folders, unfinished backup copies, images still
    // attached) when older than an hour on the clock and not in use by this process. Never throws;
    // cheap when there is nothing.
    void sweepLeftovers() const;

    // A progress text; called from whatever thread the update runs on.
    using UpdateProgress = std::function<void(const std::string& text)>;
    // Bytes received so far and the expected total (-1 unknown); called from the transfer's thread.
    using BytesProgress = platform::ProgressHandler;

    // Carries one application to `remote`: a Homebrew hand-off, or pre-flight, download (or a
    // cached copy), then an installer package or extraction, verification and installation.
    // Blocks on the caller's thread. The transfer and the archive's listing watch `stop`. A
    // failure is journalled once, reported to the telemetry sink and rethrown as it was raised: a
    // PelError, or any other exception (file system, platform::Cancelled) unchanged. While an
    // update of the same bundle identifier runs, fails at once with INT_UNEXPECTED "an update of
    // <bundle identifier> is already running" and touches nothing (the two would share staging
    // and backup places).
    InstallResult update(const InstalledApp& app, const RemoteVersion& remote, const EngineOptions& opts,
                         const UpdateProgress& progress = {}, const BytesProgress& bytesProgress = {},
                         std::stop_token stop = {});

    Overrides& overrides;
    Journal& journal;
    const Scanner scanner;
    const std::vector<std::shared_ptr<UpdateSource>> sources;
    const std::shared_ptr<HomebrewCaskSource> homebrew;

    // Managed by the Setapp app: identifier ends "-setapp" or the path has a "/Setapp/" folder.
    static bool isSetapp(const InstalledApp& app);
    static RemoteVersion setappPlaceholder(const InstalledApp& app);
    static RemoteVersion appStorePlaceholder(const InstalledApp& app);
    // `unsupported` when the deciding kind is the App Store; otherwise `outdated` exactly when the
    // installed copy (no short version counts as "0") is older by the build-aware comparison.
    static Outcome outcomeFor(const InstalledApp& app, const RemoteVersion& remote, AppSource decidingKind);

private:
    DB& db() const;
    void sourceFailed(const InstalledApp& app, AppSource kind, std::string_view code,
                      const std::string& message);
    // The steps of a check, in order; the first that applies decides it.
    ResolvedApp resolveSetapp(const InstalledApp& app);
    ResolvedApp resolveAppStore(const InstalledApp& app, const std::optional<OverrideEntry>& entry);
    std::optional<ResolvedApp> resolveFromCache(const InstalledApp& app);
    ResolvedApp resolveFromSources(const InstalledApp& app, const std::optional<OverrideEntry>& entry);
    // One source's answer; a failure is journalled and answers nothing.
    std::optional<RemoteVersion> askSource(UpdateSource& source, const InstalledApp& app,
                                           const std::optional<OverrideEntry>& entry);
    // The "app_resolved" line of every form; `formFields` are those only that form records.
    void journalResolved(const InstalledApp& app, const std::string& installed, const std::string& latest,
                         std::string_view source, Outcome outcome, Json formFields = Json::object());
    InstallResult updateInner(const InstalledApp& app, const RemoteVersion& remote, const EngineOptions& opts,
                              const UpdateProgress& progress, const BytesProgress& bytesProgress,
                              std::stop_token stop);
    // The steps of an update before the install, in order.
    InstallResult handOffToHomebrew(const InstalledApp& app, const RemoteVersion& remote,
                                    const std::string& artifact, const EngineOptions& opts,
                                    const UpdateProgress& progress);
    // The release's download URL, once the machine can take the update; throws the reason otherwise.
    const Url& passPreflight(const InstalledApp& app, const RemoteVersion& remote,
                             const UpdateProgress& progress) const;
    // The downloaded file, from the cache or fetched into it, with its size and, when known, SHA-256.
    struct Download;
    Download obtainDownload(const InstalledApp& app, const RemoteVersion& remote, const std::string& filename,
                            const UpdateProgress& progress, const BytesProgress& bytesProgress,
                            std::stop_token stop);
    Download reuseCachedDownload(const InstalledApp& app, const RemoteVersion& remote,
                                 const Url& downloadedFile, const std::string& filename,
                                 const UpdateProgress& progress);
    Download fetchDownload(const InstalledApp& app, const RemoteVersion& remote, const std::string& filename,
                           const UpdateProgress& progress, const BytesProgress& bytesProgress,
                           std::stop_token stop);
    // The steps after the download: installer package, or extraction, verification and the swap.
    // `digest` is downloadedFile's SHA-256 when already known, so the verifier does not read it again.
    InstallResult installDownload(const InstalledApp& app, const RemoteVersion& remote,
                                  const Url& downloadedFile, const std::optional<std::string>& digest,
                                  std::int64_t bytes, const std::filesystem::path& workDir,
                                  const UpdateProgress& progress, std::stop_token stop);
    // Where an installer package came from: the download itself, or a disk image or archive.
    enum class PackageFound { asDownload, insideDownload };
    // Installs an installer package and journals its "install_result".
    InstallResult installPackage(const InstalledApp& app, const RemoteVersion& remote, const Url& pkg,
                                 PackageFound found);
    void updateFailed(const InstalledApp& app, std::string_view code, const std::string& message);

    EngineSeams seams_;

    // The bundle identifiers whose update is running.
    std::mutex updatingMutex_;
    std::set<std::string> updating_;
};

// Seconds as whole milliseconds, truncated toward zero; 0 for a value that is not finite or does
// not fit in 64 bits.
std::int64_t elapsedMilliseconds(double seconds);
// The same for the interval between two clock readings, taken from their exact difference (two
// absolute times as doubles would lose a millisecond to rounding now and then).
std::int64_t elapsedMilliseconds(TimePoint start, TimePoint end);

} // namespace pelkit
