/*
 * Ties the scanner, the update sources, the resolution cache and the journal into the scan and
 * check operations the application calls. A check tries a fixed chain in order: a Setapp
 * placeholder, the App Store source or its placeholder, a cached resolution (only when useCache is
 * set), then each source in turn. The first step that applies decides the result. Each decided
 * check journals exactly one "app_resolved" line through journalResolved, and a check no source
 * can answer journals "app_unresolved". EngineSeams replace the clock, database, roots and volume
 * queries; the constructor fills in the clock and volumes so later steps can use them without
 * checks.
 */
#include "PelKit/Engine.hpp"

#include "PelKit/Core/DB.hpp"
#include "PelKit/Core/Journal.hpp"
#include "PelKit/Core/VersionCompare.hpp"
#include "PelKit/Net/HTTP.hpp"
#include "PelKit/Update/Leftovers.hpp"
#include "PelKit/UpdateSources/HomebrewCask.hpp"
#include "PelKit/UpdateSources/MacAppStore.hpp"
#include "PelKit/UpdateSources/Sparkle.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace pelkit {
namespace fs = std::filesystem;

namespace {

constexpr const char* kUnknownFailure = "unknown error";

// Dropping null sources here keeps every later s->kind() and source->latest() call on a real
// object.
std::vector<std::shared_ptr<UpdateSource>> withoutNulls(std::vector<std::shared_ptr<UpdateSource>> sources) {
    std::erase(sources, nullptr);
    return sources;
}

// The scanner keeps a shared pointer; the caller owns the overrides and keeps them alive.
Scanner makeScanner(Overrides& overrides, const EngineSeams& seams) {
    // The aliasing constructor with an empty owner gives a pointer that never deletes the
    // overrides; their lifetime stays the caller's.
    std::shared_ptr<Overrides> shared(std::shared_ptr<Overrides>{}, &overrides);
    // Explicit roots take precedence over a home directory, which takes precedence over the user's
    // own default roots.
    if (seams.scanRoots) return Scanner(std::move(shared), *seams.scanRoots);
    if (seams.home) return Scanner(std::move(shared), Scanner::defaultRoots(*seams.home));
    return Scanner(std::move(shared));
}

std::vector<std::shared_ptr<UpdateSource>> productionSources(Journal& journal) {
    HTTP& http = HTTP::shared();
    // The Homebrew source must stay first: the constructor sets `homebrew` from the front of the
    // list.
    return {std::make_shared<HomebrewCaskSource>(http, &journal), std::make_shared<SparkleSource>(http),
            std::make_shared<MacAppStoreSource>(http)};
}

Json textOrNull(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// What the Setapp, App Store and fresh lines show for the installed version.
std::string shownInstalled(const InstalledApp& app) {
    return app.shortVersion.value_or("?");
}

} // namespace

std::int64_t elapsedMilliseconds(double seconds) {
    // Truncation goes toward zero: 1.2345 s gives 1234 ms, and -0.0019 s gives -1 ms.
    const double ms = std::trunc(seconds * 1000.0);
    // 2^63 is exact as a double; every double in [-2^63, 2^63) fits.
    constexpr double limit = 9223372036854775808.0;
    if (!std::isfinite(ms) || ms < -limit || ms >= limit) return 0;
    return static_cast<std::int64_t>(ms);
}

std::int64_t elapsedMilliseconds(TimePoint start, TimePoint end) {
    // Exact in integer ticks unless they overflow.
    TimePoint::rep ticks = 0;
    // The GCC/Clang overflow builtin detects a wrap-around. Only then does the difference fall
    // back to converting both readings to seconds, which may lose precision.
    if (__builtin_sub_overflow(end.time_since_epoch().count(), start.time_since_epoch().count(), &ticks)) {
        return elapsedMilliseconds(platform::toSeconds(end) - platform::toSeconds(start));
    }
    // Ticks are turned into seconds as a double and then truncated: 2,500,000 ticks of a
    // microsecond clock give 2.5 s, which gives 2500 ms.
    return elapsedMilliseconds(std::chrono::duration<double>(TimePoint::duration(ticks)).count());
}

Engine::Engine(Overrides& overrides, Journal& journal)
    : Engine(overrides, journal, productionSources(journal)) {}

Engine::Engine(Overrides& overrides, Journal& journal, std::vector<std::shared_ptr<UpdateSource>> sources,
               EngineSeams seams)
    : overrides(overrides), journal(journal), scanner(makeScanner(overrides, seams)),
      sources(withoutNulls(std::move(sources))),
      homebrew(this->sources.empty() ? nullptr
                                     : std::dynamic_pointer_cast<HomebrewCaskSource>(this->sources.front())),
      seams_(std::move(seams)) {
    // A seam that sets the clock to nullptr still ends with the system clock, so
    // resolveFromSources can dereference it.
    if (!seams_.clock) seams_.clock = &platform::systemClock();
    // Resolved once here: every step below is given a query that is set.
    seams_.volumes = orVolume(std::move(seams_.volumes));
}

void Engine::sweepLeftovers() const {
    std::error_code ec;
    // A failing temp_directory_path leaves the path empty and `ec` set; the sweep is then skipped,
    // so this never throws.
    const fs::path root = seams_.temporaryRoot ? *seams_.temporaryRoot : fs::temp_directory_path(ec);
    if (!root.empty()) leftovers::sweep(root, *seams_.clock);
}

DB& Engine::db() const {
    return seams_.db ? *seams_.db : DB::shared();
}

ScanResult Engine::scan() const {
    ScanResult result = scanner.scan();
    // Journalled only after the scan returns, so the counts cover every root and a scan yields one
    // "run_started" before its app lines.
    journal.emit("run_started", Json{{"command", "scan"},
                                     {"appsFound", static_cast<std::int64_t>(result.apps.size())},
                                     {"skipped", static_cast<std::int64_t>(result.skipped.size())}});
    for (const InstalledApp& app : result.apps) {
        journal.emit("app_scanned", Json{{"bundleID", app.bundleID},
                                         {"name", app.name},
                                         {"shortVersion", textOrNull(app.shortVersion)},
                                         {"buildVersion", textOrNull(app.buildVersion)},
                                         {"teamID", textOrNull(app.teamID)},
                                         {"isMacAppStore", app.isMacAppStore},
                                         {"hasSparkle", app.sparkleFeedURL.has_value()},
                                         {"archs", app.archs}});
    }
    for (const SkippedApp& skipped : result.skipped) {
        journal.emit("app_ignored", Json{{"path", skipped.path.filePath()}, {"reason", skipped.reason}});
    }
    return result;
}

bool Engine::isSetapp(const InstalledApp& app) {
    return app.bundleID.ends_with("-setapp") || app.path.filePath().find("/Setapp/") != std::string::npos;
}

RemoteVersion Engine::setappPlaceholder(const InstalledApp& app) {
    RemoteVersion r;
    r.source = AppSource::none;
    r.version = shownInstalled(app);
    r.notes = setappNotes;
    return r;
}

RemoteVersion Engine::appStorePlaceholder(const InstalledApp& app) {
    RemoteVersion r;
    r.source = AppSource::macAppStore;
    r.version = shownInstalled(app);
    r.notes = appStoreNotes;
    return r;
}

Outcome Engine::outcomeFor(const InstalledApp& app, const RemoteVersion& remote, AppSource decidingKind) {
    // App Store decisions are never compared; their versions only fill the display.
    if (decidingKind == AppSource::macAppStore) return Outcome::unsupported;
    std::optional<std::string_view> build;
    if (app.buildVersion) build = *app.buildVersion;
    // Installed "1.2" against remote "1.3" compares ascending, which gives outdated; an equal or
    // newer installed version gives upToDate.
    const auto c = VersionCompare::compareWithBuild(app.shortVersion.value_or("0"), build, remote.version);
    return c == ComparisonResult::ascending ? Outcome::outdated : Outcome::upToDate;
}

void Engine::sourceFailed(const InstalledApp& app, AppSource kind, std::string_view code,
                          const std::string& message) {
    journal.emit(
        "source_failed",
        Json{{"bundleID", app.bundleID}, {"source", rawValue(kind)}, {"code", code}, {"message", message}});
}

ResolvedApp Engine::check(const InstalledApp& app, bool useCache) {
    // Looked up before the Setapp test, although only the App Store and source steps use the
    // entry.
    const std::optional<OverrideEntry> entry = overrides.entry(app.bundleID);
    // Setapp is tested before the App Store flag, so an application that is both is reported as
    // Setapp. Only the remaining applications may be served from the cache.
    if (isSetapp(app)) return resolveSetapp(app);
    if (app.isMacAppStore) return resolveAppStore(app, entry);
    if (useCache) {
        if (std::optional<ResolvedApp> cached = resolveFromCache(app)) return std::move(*cached);
    }
    return resolveFromSources(app, entry);
}

void Engine::journalResolved(const InstalledApp& app, const std::string& installed, const std::string& latest,
                             std::string_view source, Outcome outcome, Json formFields) {
    // The common fields overwrite any same-named keys a form passed in.
    formFields["bundleID"] = app.bundleID;
    formFields["installed"] = installed;
    formFields["latest"] = latest;
    formFields["source"] = source;
    formFields["outcome"] = rawValue(outcome);
    journal.emit("app_resolved", formFields);
}

ResolvedApp Engine::resolveSetapp(const InstalledApp& app) {
    const std::string installed = shownInstalled(app);
    journalResolved(app, installed, installed, "setapp", Outcome::unsupported);
    return ResolvedApp{app, setappPlaceholder(app), Outcome::unsupported, std::nullopt};
}

ResolvedApp Engine::resolveAppStore(const InstalledApp& app, const std::optional<OverrideEntry>& entry) {
    std::optional<RemoteVersion> remote;
    // Only the first source of the App Store kind is consulted.
    auto store = std::find_if(sources.begin(), sources.end(),
                              [](const auto& s) { return s->kind() == AppSource::macAppStore; });
    if (store != sources.end()) {
        // Any exception is swallowed without a "source_failed" line; the placeholder then stands
        // in for the answer.
        try {
            remote = (*store)->latest(app, entry);
        } catch (...) {
            // The placeholder says all there is to say about an App Store application.
        }
    }
    if (!remote) remote = appStorePlaceholder(app);
    journalResolved(app, shownInstalled(app), remote->version, rawValue(AppSource::macAppStore),
                    Outcome::unsupported);
    return ResolvedApp{app, std::move(remote), Outcome::unsupported, std::nullopt};
}

std::optional<ResolvedApp> Engine::resolveFromCache(const InstalledApp& app) {
    std::optional<DB::CachedRemote> cached = db().getResolved(app.bundleID, resolvedMaxAgeSeconds);
    if (!cached) return std::nullopt;
    // The outcome is recomputed against the current installed version, using the kind of the
    // source that produced the cached answer.
    const Outcome outcome = outcomeFor(app, cached->remote, cached->remote.source);
    // Unlike the other forms, this one records a missing short version as "0": the version its
    // outcome was compared as.
    journalResolved(app, app.shortVersion.value_or("0"), cached->remote.version,
                    rawValue(cached->remote.source), outcome, Json{{"cache", true}});
    return ResolvedApp{app, std::move(cached->remote), outcome, std::nullopt};
}

std::optional<RemoteVersion> Engine::askSource(UpdateSource& source, const InstalledApp& app,
                                               const std::optional<OverrideEntry>& entry) {
    // Read before the call so the handlers can name the source even when latest() throws.
    const AppSource kind = source.kind();
    try {
        return source.latest(app, entry);
    } catch (const PelError& e) {
        sourceFailed(app, kind, rawValue(e.code()), e.message());
    } catch (const std::exception& e) {
        sourceFailed(app, kind, rawValue(ErrorCode::INT_UNEXPECTED), e.what());
    } catch (...) {
        sourceFailed(app, kind, rawValue(ErrorCode::INT_UNEXPECTED), kUnknownFailure);
    }
    return std::nullopt;
}

ResolvedApp Engine::resolveFromSources(const InstalledApp& app, const std::optional<OverrideEntry>& entry) {
    platform::Clock& clock = *seams_.clock;
    for (const auto& source : sources) {
        // Each source gets its own start reading, so durationMs covers only the answering source,
        // not the failed ones before it.
        const TimePoint started = clock.now();
        std::optional<RemoteVersion> remote = askSource(*source, app, entry);
        if (!remote) continue;

        const AppSource kind = source->kind();
        const std::int64_t durationMs = elapsedMilliseconds(started, clock.now());
        const Outcome outcome = outcomeFor(app, *remote, kind);
        // Only fresh answers are stored; a cache hit is not written back, so its age keeps
        // counting from the original fetch.
        db().setResolved(app.bundleID, *remote);
        journalResolved(app, shownInstalled(app), remote->version, rawValue(kind), outcome,
                        Json{{"sourceToken", textOrNull(remote->sourceToken)},
                             {"durationMs", durationMs},
                             {"usedOverride", entry.has_value()}});
        return ResolvedApp{app, std::move(remote), outcome, std::nullopt};
    }

    // Nothing is cached here, so the next check asks every source again.
    journal.emit("app_unresolved", Json{{"bundleID", app.bundleID}});
    return ResolvedApp{app, std::nullopt, Outcome::unresolved, std::nullopt};
}

} // namespace pelkit
