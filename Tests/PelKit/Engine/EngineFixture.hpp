/*
 * Provides a gtest fixture that builds an Engine over three ScriptedSource update sources, with
 * its own temporary home, database and journal, each on its own ManualClock so tests control time.
 * Helpers build an InstalledApp with settable versions and render a RemoteVersion as Json with
 * every field, so journal lines and stored rows can be compared exactly. SetUp hands the fixture's
 * database to setSharedDB and TearDown passes null, so shared-database lookups during a test reach
 * this file. engine() passes the sources in the order given, defaulting to homebrew, sparkle, then
 * store.
 */
#pragma once

// An engine over scripted sources, with its own home, database and journal on manual clocks, and
// readers for what it journalled and stored.

#include "PelKit/Engine.hpp"

#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/DB.hpp"
#include "PelKit/Core/Journal.hpp"
#include "Platform/Time.hpp"
#include "Support/JournalRecords.hpp"
#include "Support/ScriptedSource.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelkit::enginetest {

using pelsupport::ScriptedSource;
using pelsupport::TempDir;

// Fills only the fields engine tests vary or need; the name, executable, path and architecture are
// fixed unless the path is passed.
inline InstalledApp makeApp(std::string bundleID, std::optional<std::string> shortVersion = "1.2",
                            std::optional<std::string> buildVersion = std::nullopt,
                            std::string path = "/Applications/Foo.app") {
    InstalledApp app;
    app.path = Url::fromFilePath(path);
    app.bundleID = std::move(bundleID);
    app.name = "Foo";
    app.shortVersion = std::move(shortVersion);
    app.buildVersion = std::move(buildVersion);
    app.executable = "Foo";
    app.archs = {"arm64"};
    return app;
}

// Every field of a release, for exact comparison.
inline Json describe(const std::optional<RemoteVersion>& r) {
    if (!r) return nullptr;
    // Empty optionals become JSON null, so an absent field and a present one never compare equal;
    // publishedAt is written as seconds.
    auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
    return Json{{"source", rawValue(r->source)},
                {"sourceToken", opt(r->sourceToken)},
                {"version", r->version},
                {"buildVersion", opt(r->buildVersion)},
                {"downloadURL", r->downloadURL ? Json(r->downloadURL->text()) : Json(nullptr)},
                {"sha256", opt(r->sha256)},
                {"sizeBytes", opt(r->sizeBytes)},
                {"minSystemVersion", opt(r->minSystemVersion)},
                {"publishedAt", r->publishedAt ? Json(platform::toSeconds(*r->publishedAt)) : Json(nullptr)},
                {"notes", opt(r->notes)},
                {"artifactType", opt(r->artifactType)}};
}

// Describes a release with only source, version and notes set, so every other field is null.
inline Json placeholder(AppSource source, std::string version, std::string notes) {
    RemoteVersion r;
    r.source = source;
    r.version = std::move(version);
    r.notes = std::move(notes);
    return describe(r);
}

// A journal record of an app_resolved event with these fields.
inline Json resolvedLine(Json fields) {
    // Adds the event name that journal records carry, so a test writes only the fields it expects.
    fields["event"] = "app_resolved";
    return fields;
}

class EngineFixture : public ::testing::Test {
protected:
    TempDir tmp{"pel-engine"};
    pelkit::testing::ScopedHomeOverride homeOverride{tmp / "home"};
    // The database's clock stamps and ages the resolution rows; the journal's stamps the lines.
    platform::ManualClock dbClock{platform::fromSeconds(1769900000.0)};
    platform::ManualClock journalClock{platform::fromSeconds(1769903998.7)};
    // The engine's own clock, reached through seams(); it starts at the same instant as the
    // database clock.
    platform::ManualClock engineClock{platform::fromSeconds(1769900000.0)};
    // Initialised after tmp and dbClock because members initialise in declaration order and the
    // database uses both.
    DB db{Url::fromFilePath((tmp / "pel.db").string()), dbClock};
    Overrides overrides{OverridesFile{}, std::nullopt};
    // The fixed run id keeps journal lines predictable; the journal also takes the database and
    // its own clock.
    Journal journal{"01TESTRUN000", &db, journalClock};

    std::shared_ptr<ScriptedSource> brew = std::make_shared<ScriptedSource>(AppSource::homebrew);
    std::shared_ptr<ScriptedSource> sparkle = std::make_shared<ScriptedSource>(AppSource::sparkle);
    std::shared_ptr<ScriptedSource> store = std::make_shared<ScriptedSource>(AppSource::macAppStore);

    void SetUp() override { pelkit::testing::setSharedDB(&db); }
    void TearDown() override { pelkit::testing::setSharedDB(nullptr); }

    // Points the engine at the fixture's clock and database rather than its defaults.
    EngineSeams seams() {
        EngineSeams s;
        s.clock = &engineClock;
        s.db = &db;
        return s;
    }

    // Sources are passed in the order given, and the engine is built with the fixture's overrides
    // and journal.
    std::unique_ptr<Engine> engine(std::vector<std::shared_ptr<UpdateSource>> list) {
        return std::make_unique<Engine>(overrides, journal, std::move(list), seams());
    }
    std::unique_ptr<Engine> engine() { return engine({brew, sparkle, store}); }

    std::vector<std::string> rawLines() { return pelsupport::journalLines(journal); }

    // The journal's records without the fields the journal adds itself (the event name kept).
    std::vector<Json> events() { return pelsupport::journalEvents(journal); }

    void storeRow(const std::string& bundleID, const RemoteVersion& remote) {
        db.setResolved(bundleID, remote);
    }
    // The stored row's version and age in seconds, whatever its age.
    std::optional<std::pair<std::string, double>> row(const std::string& bundleID) {
        // An age limit of 1e12 seconds lets any stored row through; the age is the database
        // clock's now minus the row's resolvedAt.
        auto cached = db.getResolved(bundleID, 1e12);
        if (!cached) return std::nullopt;
        return std::pair{cached->remote.version,
                         dbClock.nowSeconds() - platform::toSeconds(cached->resolvedAt)};
    }
};

} // namespace pelkit::enginetest
