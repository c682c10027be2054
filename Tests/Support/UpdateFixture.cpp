/*
 * Assembles a full update environment: a fresh database installed as the shared one, recording
 * telemetry, fake system tools, an HTTP client for the local test server with test clocks, a
 * journal, and an Engine wired to them through seams. Tests build bundles and archives, publish
 * them as a RemoteVersion and run update. They then inspect journal events, telemetry reports,
 * leftover work folders and file snapshots. Changing overrides, file operations or writability
 * rebuilds the engine, which takes them at construction.
 */
#include "Support/UpdateFixture.hpp"

#include "PelKit/Discovery/BundleReader.hpp"
#include "PelKit/Update/DownloadCache.hpp"
#include "Platform/Sha256.hpp"
#include "Support/ArchiveBuilder.hpp"
#include "Support/FakeDiskTools.hpp"
#include "Support/FakeInstallTools.hpp"
#include "Support/FakeReplaceTools.hpp"
#include "Support/FakeVerifyTools.hpp"
#include "Support/JournalRecords.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <stdexcept>

namespace pelsupport {
namespace fs = std::filesystem;
using namespace pelkit;

void RecordingTelemetry::captureError(const PelError& error, const Tags& tags) {
    // Runs under the mutex so a report added while reports() copies the list cannot tear it.
    std::lock_guard lock(mutex_);
    reports_.push_back({error, tags});
}

std::vector<RecordingTelemetry::Report> RecordingTelemetry::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

// Rethrows the stored exception to learn its type. The result is nullopt both when nothing was
// thrown and when something other than a PelError was; errorText tells those apart.
std::optional<PelError> UpdateRun::pelError() const {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const PelError& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

// The database and engine clocks start at the same instant; the journal's starts 3998 seconds
// later.
UpdateFixture::UpdateFixture()
    : home_(dir / "home"), dbClock_(platform::fromSeconds(1769900000.0)),
      db_(Url::fromFilePath((dir / "pel.db").string()), dbClock_),
      engineClock(platform::fromSeconds(1769900000.0)), journalClock(platform::fromSeconds(1769903998.0)) {
    // The shared database and telemetry are process-wide; the destructor puts both back.
    pelkit::testing::setSharedDB(&db_);
    Telemetry::setImpl(telemetry);

    addCodesignVerify(fakes);
    installFakeSpctl(tools);
    installFakeDitto(tools);
    installFakeHdiutil(tools);
    installFakeXattr(tools);
    installFakeMdls(tools);
    installReplaceOsascript(tools);
    installFakePkgutil(tools);
    installFakeInstaller(tools);
    installFakeBrew(tools);

    fs::create_directories(dir / "built");
    HTTPOptions options;
    options.caFile = server.caFile();
    options.clock = &httpClock;
    options.sleeper = &sleeper;
    // The wrapper reads the member at each write, so a test can set or clear downloadWriteFault
    // after the HTTP client exists.
    options.downloadWriteFault = [this](std::int64_t size) -> std::optional<int> {
        return downloadWriteFault ? downloadWriteFault(size) : std::nullopt;
    };
    http = std::make_unique<HTTP>(options);

    journal = std::make_unique<Journal>("01TESTRUN000", &db_, journalClock);
    rebuildEngine();
}

UpdateFixture::~UpdateFixture() {
    // The engine goes first because it holds references to the overrides and the journal. The
    // journal is flushed before it goes so its last events reach the database.
    engine.reset();
    overrides.reset();
    if (journal) journal->flush();
    journal.reset();
    Telemetry::setImpl(std::make_shared<NoopTelemetry>());
    pelkit::testing::setSharedDB(nullptr);
}

void UpdateFixture::rebuildEngine() {
    // The old engine refers to *overrides, which is replaced next, so it must go first.
    engine.reset();
    OverridesFile file;
    file.apps = overrideApps_;
    overrides = std::make_unique<Overrides>(std::move(file), std::nullopt);

    EngineSeams seams;
    // No scan roots and no update sources: tests hand the engine their apps and releases directly.
    seams.scanRoots = std::vector<ScanRoot>{};
    seams.clock = &engineClock;
    seams.db = &db_;
    seams.http = http.get();
    seams.temporaryRoot = temporaryRoot();
    seams.workspace = &workspace;
    // A test's freeBytesQuery wins; otherwise the atomic freeBytes is read at each query, so a
    // test may change it mid-run.
    seams.volumes.freeBytes = [this](const Url& folder) {
        if (freeBytesQuery) return freeBytesQuery(folder);
        return std::optional<std::int64_t>(freeBytes.load());
    };
    // Writability is forced only after setWritable. The value is copied, so a later change needs
    // this rebuild.
    if (writable_) {
        const bool writable = *writable_;
        seams.isWritable = [writable](const std::string&) { return writable; };
    }
    seams.fileOps = fileOps_.get();
    engine = std::make_unique<Engine>(*overrides, *journal, std::vector<std::shared_ptr<UpdateSource>>{},
                                      std::move(seams));
}

void UpdateFixture::setOverrides(std::map<std::string, OverrideEntry> apps) {
    overrideApps_ = std::move(apps);
    rebuildEngine();
}

void UpdateFixture::setFileOps(platform::FileOps::FaultHook hook) {
    // Reset before the FileOps is replaced, because the engine holds its raw pointer.
    engine.reset();
    fileOps_ = std::make_unique<platform::FileOps>(std::move(hook));
    rebuildEngine();
}

void UpdateFixture::setWritable(bool writable) {
    writable_ = writable;
    rebuildEngine();
}

InstalledApp UpdateFixture::installApp(const BundleBuilder& bundle) {
    const fs::path path = bundle.build(applications());
    return BundleReader::read(Url::fromFilePath(path.string()));
}

fs::path UpdateFixture::packFolder() {
    // Pack folders are numbered from 1, so every archive is built from a folder of its own.
    const fs::path folder = dir / "packs" / std::to_string(++packs_);
    fs::create_directories(folder);
    return folder;
}

fs::path UpdateFixture::zipBundle(const BundleBuilder& bundle, const std::string& name) {
    const fs::path folder = packFolder();
    bundle.build(folder);
    return buildZip(folder, dir / "built" / name);
}

fs::path UpdateFixture::tarGzBundle(const BundleBuilder& bundle, const std::string& name) {
    const fs::path folder = packFolder();
    bundle.build(folder);
    return buildTarGz(folder, dir / "built" / name);
}

fs::path UpdateFixture::diskImageBundle(const BundleBuilder& bundle, const std::string& name) {
    const fs::path folder = packFolder();
    bundle.build(folder);
    return buildDiskImage(folder, dir / "built" / name);
}

fs::path UpdateFixture::zipBundleOfSize(BundleBuilder bundle, std::int64_t size, const std::string& name) {
    // Random bytes do not deflate, so the archive grows with them nearly byte for byte; a few
    // rounds of correction reach the exact size.
    auto build = [&](std::int64_t padding) {
        const fs::path folder = packFolder();
        const fs::path app = bundle.build(folder);
        std::string bytes(static_cast<std::size_t>(padding), '\0');
        // A fixed seed gives every round the same bytes, so two rounds differ only in length.
        std::mt19937 random(7);
        for (char& c : bytes)
            c = static_cast<char>(random() & 0xFF);
        writeText(app / "Contents/Resources/padding.bin", bytes);
        // The old zip goes first so buildZip writes a fresh archive each round.
        fs::remove(dir / "built" / name);
        return buildZip(folder, dir / "built" / name);
    };
    // Starts 2048 bytes under the target to leave room for the zip's overhead, then corrects by
    // the miss: for a target of 100000, padding 97952 giving 100300 becomes 97652. Gives up after
    // 8 rounds or when padding falls to zero or below.
    std::int64_t padding = size - 2048;
    for (int round = 0; round < 8 && padding > 0; ++round) {
        const fs::path zip = build(padding);
        const auto actual = static_cast<std::int64_t>(fs::file_size(zip));
        if (actual == size) return zip;
        padding += size - actual;
    }
    throw std::runtime_error("zip of exact size could not be built");
}

fs::path UpdateFixture::zipFile(const fs::path& item, const std::string& name) {
    const fs::path folder = packFolder();
    fs::copy(item, folder / item.filename(), fs::copy_options::recursive);
    return buildZip(folder, dir / "built" / name);
}

fs::path UpdateFixture::diskImageFile(const fs::path& item, const std::string& name) {
    const fs::path folder = packFolder();
    fs::copy(item, folder / item.filename(), fs::copy_options::recursive);
    return buildDiskImage(folder, dir / "built" / name);
}

RemoteVersion UpdateFixture::publish(const fs::path& file, const std::string& path,
                                     const std::string& version) {
    // The server serves the file at path, and the checksum and size are the file's own, so the
    // download matches them. Every release made here names Homebrew as its source.
    server.script(path, {Reply::fromFile(file)});
    RemoteVersion remote;
    remote.source = AppSource::homebrew;
    remote.version = version;
    remote.downloadURL = server.url(path);
    remote.sha256 = platform::sha256HexOfFile(file.string());
    remote.sizeBytes = static_cast<std::int64_t>(fs::file_size(file));
    return remote;
}

UpdateRun UpdateFixture::update(const InstalledApp& app, const RemoteVersion& remote, bool dryRun,
                                std::stop_token stop) {
    UpdateRun run;
    // The progress callbacks guard the run's lists with this local mutex and call the test's hooks
    // after releasing it. An exception ends up in run.error and leaves result unset.
    std::mutex mutex;
    EngineOptions options;
    options.dryRun = dryRun;
    try {
        run.result = engine->update(
            app, remote, options,
            [&](const std::string& text) {
                {
                    std::lock_guard lock(mutex);
                    run.texts.push_back(text);
                }
                if (onText) onText(text);
            },
            [&](std::int64_t got, std::int64_t expected) {
                {
                    std::lock_guard lock(mutex);
                    run.bytes.emplace_back(got, expected);
                }
                if (onBytes) onBytes(got, expected);
            },
            std::move(stop));
    } catch (...) {
        run.error = std::current_exception();
    }
    return run;
}

std::vector<Json> UpdateFixture::events() {
    return journalEvents(*journal);
}

std::vector<Json> UpdateFixture::events(const std::string& name) {
    std::vector<Json> all = events();
    // Keeps only entries whose event field equals name.
    std::erase_if(all, [&](const Json& j) { return j.value("event", "") != name; });
    return all;
}

std::optional<std::string> installedVersion(const InstalledApp& app) {
    // Reads the bundle back from disk, so it shows what the update left rather than what app
    // recorded.
    return BundleReader::read(app.path).shortVersion;
}

std::optional<std::string> installedVersion(const fs::path& bundle) {
    return BundleReader::read(Url::fromFilePath(bundle.string())).shortVersion;
}

std::vector<fs::path> UpdateFixture::workDirs() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // Lists what sits directly under the temporary root; a missing root gives an empty list.
    for (fs::directory_iterator it(temporaryRoot(), ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path());
    return out;
}

fs::path UpdateFixture::cacheFile(const std::string& bundleID, const std::string& version,
                                  const std::string& filename) const {
    return DownloadCache::path(bundleID, version, filename).filePath();
}

// Maps every path under root, root included, to its mode, size and, for regular files, SHA-256.
// Links are described, not followed, so two snapshots can be compared to show a tree unchanged.
std::map<std::string, std::string> UpdateFixture::snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    auto add = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            out[p.string()] = "missing";
            return;
        }
        std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
        if (S_ISREG(st.st_mode)) entry += " " + platform::sha256HexOfFile(p.string());
        out[p.string()] = entry;
    };
    add(root);
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(root, ec)))
        for (const auto& e : fs::recursive_directory_iterator(root))
            add(e.path());
    return out;
}

} // namespace pelsupport
