/*
 * Tests how the engine resolves an installed app to its latest release and how it scans bundles,
 * journalling every step. EngineTest gives each test a temp directory and home, a database and a
 * journal with their own manual clocks, and three scripted sources asked in homebrew, Sparkle, App
 * Store order. A test scripts the sources, calls check or scan, and then compares four things: the
 * ResolvedApp, how many times each source was called, the journal events with the fields the
 * journal adds stripped, and the stored resolution row with its age. SetUp must register the
 * shared database before any engine runs, and events() must flush the journal before reading it.
 */
#include "PelKit/Engine.hpp"

#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/DB.hpp"
#include "PelKit/Core/Journal.hpp"
#include "PelKit/Net/HTTP.hpp"
#include "PelKit/UpdateSources/HomebrewCask.hpp"
#include "Platform/Time.hpp"
#include "Support/BundleBuilder.hpp"
#include "Support/FakeBundleTools.hpp"
#include "Support/FakeTools.hpp"
#include "Support/MachOBytes.hpp"
#include "Support/ScriptedSource.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>

using namespace pelkit;
namespace fs = std::filesystem;
using pelsupport::BundleBuilder;
using pelsupport::FakeBundleTools;
using pelsupport::FakeTools;
using pelsupport::scriptedRemote;
using pelsupport::ScriptedSource;
using pelsupport::TempDir;

namespace {

// Only the bundle ID, versions and path vary; name, executable and the single arm64 arch are
// fixed, so equality checks on the returned app compare just these.
InstalledApp makeApp(std::string bundleID, std::optional<std::string> shortVersion = "1.2",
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
Json describe(const std::optional<RemoteVersion>& r) {
    // An absent release becomes JSON null, so a test can expect nullptr for "no release".
    if (!r) return nullptr;
    // Every optional field is written as its value or as null, so an absent field still shows up
    // as a key and the comparison covers each field.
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

// Builds the release the engine returns when it gives a note instead of a real answer: only
// source, version (the installed one) and notes are set, and every other field is null.
Json placeholder(AppSource source, std::string version, std::string notes) {
    RemoteVersion r;
    r.source = source;
    r.version = std::move(version);
    r.notes = std::move(notes);
    return describe(r);
}

class EngineTest : public ::testing::Test {
protected:
    // Each test gets a fresh directory, and the database file and home override both live under
    // it.
    TempDir tmp{"pel-engine"};
    pelkit::testing::ScopedHomeOverride homeOverride{tmp / "home"};
    // The database's clock stamps and ages the resolution rows; the journal's stamps the lines.
    platform::ManualClock dbClock{platform::fromSeconds(1769900000.0)};
    // Journal lines take their ts from this clock, which starts 3998.7 s after the database clock
    // and never moves, so both lines in the exact-bytes test carry the same ts.
    platform::ManualClock journalClock{platform::fromSeconds(1769903998.7)};
    // Durations are measured on this clock, which is kept apart from dbClock: advancing dbClock
    // ages rows without changing durationMs, so durationMs stays 0 unless a source's onCall moves
    // this clock.
    platform::ManualClock engineClock{platform::fromSeconds(1769900000.0)};
    DB db{Url::fromFilePath((tmp / "pel.db").string()), dbClock};
    // No override entries and no second argument, so usedOverride is false in the default cases.
    Overrides overrides{OverridesFile{}, std::nullopt};
    // The run ID reappears as the "run" field of each raw line, and events() strips it.
    Journal journal{"01TESTRUN000", &db, journalClock};

    // One scripted source per kind; calls() and callLog() show whether and how each source was
    // asked.
    std::shared_ptr<ScriptedSource> brew = std::make_shared<ScriptedSource>(AppSource::homebrew);
    std::shared_ptr<ScriptedSource> sparkle = std::make_shared<ScriptedSource>(AppSource::sparkle);
    std::shared_ptr<ScriptedSource> store = std::make_shared<ScriptedSource>(AppSource::macAppStore);

    // The shared pointer is cleared in TearDown, before the fixture's db is destroyed.
    void SetUp() override { pelkit::testing::setSharedDB(&db); }
    void TearDown() override { pelkit::testing::setSharedDB(nullptr); }

    // Injects the fixture's engine clock and database; scan tests add scan roots on top of these.
    EngineSeams seams() {
        EngineSeams s;
        s.clock = &engineClock;
        s.db = &db;
        return s;
    }

    // Tests pass their own list to control which sources exist and in what order; the fixture's
    // overrides and journal are always used.
    std::unique_ptr<Engine> engine(std::vector<std::shared_ptr<UpdateSource>> list) {
        return std::make_unique<Engine>(overrides, journal, std::move(list), seams());
    }
    std::unique_ptr<Engine> engine() { return engine({brew, sparkle, store}); }

    // Flushes first so buffered lines are on disk, then returns one JSON text per line of the
    // journal file.
    std::vector<std::string> rawLines() {
        journal.flush();
        std::vector<std::string> out;
        std::istringstream in(pelsupport::readText(journal.file().filePath()));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    // The journal's records without the fields the journal adds itself (the event name kept).
    std::vector<Json> events() {
        std::vector<Json> out;
        for (const auto& line : rawLines()) {
            Json j = Json::parse(line);
            j.erase("ts");
            j.erase("run");
            j.erase("schemaVersion");
            out.push_back(std::move(j));
        }
        return out;
    }

    // The row is stamped with dbClock's current time, so advancing dbClock afterwards ages it.
    void storeRow(const std::string& bundleID, const RemoteVersion& remote) {
        db.setResolved(bundleID, remote);
    }
    // The stored row's version and age in seconds, whatever its age.
    std::optional<std::pair<std::string, double>> row(const std::string& bundleID) {
        // A maximum age of 1e12 seconds returns any row. The age is dbClock's now minus
        // resolvedAt: a row stored and then aged by 60 s gives 60.0, and a row written during the
        // check gives 0.0.
        auto cached = db.getResolved(bundleID, 1e12);
        if (!cached) return std::nullopt;
        return std::pair{cached->remote.version,
                         dbClock.nowSeconds() - platform::toSeconds(cached->resolvedAt)};
    }
};

// Expected lines list only the fields they check; this adds the event name the journal writes.
Json resolvedLine(Json fields) {
    fields["event"] = "app_resolved";
    return fields;
}

// ---- Resolution paths ----

struct PathCase {
    std::string name;
    InstalledApp app;
    // Passed as check's second argument; false makes the engine ask the sources even when a fresh
    // row exists.
    bool useCache = true;
    std::optional<RemoteVersion> storedRow; // written 60 s before the check
    // Sets each source's reply before the check; the three references are the fixture's sources.
    std::function<void(ScriptedSource& brew, ScriptedSource& sparkle, ScriptedSource& store)> script;
    // The case's expected results follow.
    Outcome outcome;
    // Compared with describe() of the returned release, so every field must match.
    Json remote;
    std::array<int, 3> calls; // homebrew, sparkle, macAppStore
    // Expected journal events after events() strips the journal's own fields.
    std::vector<Json> lines;
    // The row after the check: its version and age (0: written by the check); nullopt: no row.
    std::optional<std::pair<std::string, double>> rowAfter;
};

// Lets gtest print a failing case by its name.
void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.name;
}

// Each case names one resolution rule and pins its outcome, the sources asked, the journal line
// and what happens to the row.
std::vector<PathCase> pathCases() {
    // A cached homebrew row for 9.9. Where rowAfter is ("9.9", 60.0), the check neither replaced
    // nor rewrote it.
    const RemoteVersion oldRow = scriptedRemote(AppSource::homebrew, "9.9", "foo");
    // Every source would answer 2.0, so the calls array alone shows which sources a rule actually
    // asked.
    const auto answerAll = [](ScriptedSource& b, ScriptedSource& s, ScriptedSource& m) {
        b.always(scriptedRemote(AppSource::homebrew, "2.0", "foo"));
        s.always(scriptedRemote(AppSource::sparkle, "2.0"));
        m.always(scriptedRemote(AppSource::macAppStore, "2.0"));
    };
    RemoteVersion storeAnswer = scriptedRemote(AppSource::macAppStore, "3.1", "123456");
    storeAnswer.notes = "store notes";
    std::vector<PathCase> cases;

    // A bundle ID ending in "-setapp" is unsupported before the cache is read. No source is asked,
    // and the 9.9 row is neither served nor touched. The result is a placeholder with source none
    // and the installed 1.2, while the line names the source "setapp" and has no duration,
    // override or token fields.
    cases.push_back({"SetappBySuffix",
                     makeApp("com.example.foo-setapp"),
                     true,
                     oldRow,
                     answerAll,
                     Outcome::unsupported,
                     placeholder(AppSource::none, "1.2", Engine::setappNotes),
                     {0, 0, 0},
                     {resolvedLine({{"bundleID", "com.example.foo-setapp"},
                                    {"installed", "1.2"},
                                    {"latest", "1.2"},
                                    {"source", "setapp"},
                                    {"outcome", "unsupported"}})},
                     std::pair{std::string("9.9"), 60.0}});
    // An app under a Setapp folder with no short version reports "?" as both installed and latest.
    // The Setapp notes are spelled out here as text.
    cases.push_back({"SetappByFolder",
                     makeApp("com.example.foo", std::nullopt, "7", "/Applications/Setapp/Foo.app"),
                     true,
                     oldRow,
                     answerAll,
                     Outcome::unsupported,
                     placeholder(AppSource::none, "?", "Setapp-managed \u2014 update via the Setapp app"),
                     {0, 0, 0},
                     {resolvedLine({{"bundleID", "com.example.foo"},
                                    {"installed", "?"},
                                    {"latest", "?"},
                                    {"source", "setapp"},
                                    {"outcome", "unsupported"}})},
                     std::pair{std::string("9.9"), 60.0}});
    // A lower-case "setapp" folder does not match the Setapp rule, so the usual search runs:
    // homebrew answers first, the outcome is outdated, and a new row is written with age 0.
    cases.push_back({"LowerCaseSetappFolderIsAsked",
                     makeApp("com.example.foo", "1.2", std::nullopt, "/Applications/setapp/Foo.app"),
                     true,
                     std::nullopt,
                     answerAll,
                     Outcome::outdated,
                     describe(scriptedRemote(AppSource::homebrew, "2.0", "foo")),
                     {1, 0, 0},
                     {resolvedLine({{"bundleID", "com.example.foo"},
                                    {"installed", "1.2"},
                                    {"latest", "2.0"},
                                    {"source", "homebrew"},
                                    {"sourceToken", "foo"},
                                    {"durationMs", 0},
                                    {"usedOverride", false},
                                    {"outcome", "outdated"}})},
                     std::pair{std::string("2.0"), 0.0}});

    // An App Store app, flagged by isMacAppStore.
    InstalledApp storeApp = makeApp("com.example.store", "3.0");
    storeApp.isMacAppStore = true;
    // An App Store app asks only the App Store source, although homebrew and Sparkle would answer.
    // Even a newer 3.1 is unsupported. The cached 9.9 row is neither served nor rewritten, so its
    // age stays at 60.
    cases.push_back({"AppStoreAnswers",
                     storeApp,
                     true,
                     oldRow,
                     [=](ScriptedSource& b, ScriptedSource& s, ScriptedSource& m) {
                         answerAll(b, s, m);
                         m.always(storeAnswer);
                     },
                     Outcome::unsupported,
                     describe(storeAnswer),
                     {0, 0, 1},
                     {resolvedLine({{"bundleID", "com.example.store"},
                                    {"installed", "3.0"},
                                    {"latest", "3.1"},
                                    {"source", "macAppStore"},
                                    {"outcome", "unsupported"}})},
                     std::pair{std::string("9.9"), 60.0}});
    // When the App Store gives nothing or fails, latest equals the installed 3.0, and no
    // source_failed line precedes it.
    const auto storeLine = resolvedLine({{"bundleID", "com.example.store"},
                                         {"installed", "3.0"},
                                         {"latest", "3.0"},
                                         {"source", "macAppStore"},
                                         {"outcome", "unsupported"}});
    // No answer gives a placeholder carrying the App Store notes and the installed version; no row
    // is written.
    cases.push_back({"AppStoreAnswersNothing",
                     storeApp,
                     true,
                     std::nullopt,
                     [=](ScriptedSource& b, ScriptedSource& s, ScriptedSource& m) {
                         answerAll(b, s, m);
                         m.always(pelsupport::ScriptedNothing{});
                     },
                     Outcome::unsupported,
                     placeholder(AppSource::macAppStore, "3.0", Engine::appStoreNotes),
                     {0, 0, 1},
                     {storeLine},
                     std::nullopt});
    // A timeout gives the same placeholder and line as no answer, and the error stays out of the
    // result; the notes are spelled out as text.
    cases.push_back(
        {"AppStoreFails",
         storeApp,
         true,
         std::nullopt,
         [=](ScriptedSource& b, ScriptedSource& s, ScriptedSource& m) {
             answerAll(b, s, m);
             m.always(PelError(ErrorCode::NET_TIMEOUT, "lookup timed out"));
         },
         Outcome::unsupported,
         placeholder(AppSource::macAppStore, "3.0", "Mac App Store \u2014 update via App Store.app"),
         {0, 0, 1},
         {storeLine},
         std::nullopt});
    // A non-PelError exception is handled the same way. Turning the cache off changes nothing for
    // App Store apps.
    cases.push_back({"AppStoreFailsWithAnyError",
                     storeApp,
                     false,
                     std::nullopt,
                     [=](ScriptedSource& b, ScriptedSource& s, ScriptedSource& m) {
                         answerAll(b, s, m);
                         m.always(std::runtime_error("boom"));
                     },
                     Outcome::unsupported,
                     placeholder(AppSource::macAppStore, "3.0", Engine::appStoreNotes),
                     {0, 0, 1},
                     {storeLine},
                     std::nullopt});

    // A cached row whose source is the App Store, used for an app that is not itself an App Store
    // app.
    const RemoteVersion storeRow = scriptedRemote(AppSource::macAppStore, "5.0");
    // A cached row from the App Store source makes the outcome unsupported even though 5.0 is
    // newer than 1.0; the line carries cache:true and no source is asked.
    cases.push_back({"CachedAppStoreRowIsUnsupported",
                     makeApp("com.example.foo", "1.0"),
                     true,
                     storeRow,
                     answerAll,
                     Outcome::unsupported,
                     describe(storeRow),
                     {0, 0, 0},
                     {resolvedLine({{"bundleID", "com.example.foo"},
                                    {"installed", "1.0"},
                                    {"latest", "5.0"},
                                    {"source", "macAppStore"},
                                    {"cache", true},
                                    {"outcome", "unsupported"}})},
                     std::pair{std::string("5.0"), 60.0}});
    // The row was written while 1.2 was installed (outdated then); 9.9 is installed now.
    cases.push_back({"CachedRowIsComparedWithTheInstalledCopy",
                     makeApp("com.example.foo", "9.9"),
                     true,
                     oldRow,
                     answerAll,
                     Outcome::upToDate,
                     describe(oldRow),
                     {0, 0, 0},
                     {resolvedLine({{"bundleID", "com.example.foo"},
                                    {"installed", "9.9"},
                                    {"latest", "9.9"},
                                    {"source", "homebrew"},
                                    {"cache", true},
                                    {"outcome", "upToDate"}})},
                     std::pair{std::string("9.9"), 60.0}});
    // With the cache off, homebrew is asked despite the fresh row, and the 9.9 row is replaced by
    // 2.0 with age 0.
    cases.push_back({"WithoutCacheTheRowIsAskedAgainAndRewritten",
                     makeApp("com.example.foo", "1.2"),
                     false,
                     oldRow,
                     answerAll,
                     Outcome::outdated,
                     describe(scriptedRemote(AppSource::homebrew, "2.0", "foo")),
                     {1, 0, 0},
                     {resolvedLine({{"bundleID", "com.example.foo"},
                                    {"installed", "1.2"},
                                    {"latest", "2.0"},
                                    {"source", "homebrew"},
                                    {"sourceToken", "foo"},
                                    {"durationMs", 0},
                                    {"usedOverride", false},
                                    {"outcome", "outdated"}})},
                     std::pair{std::string("2.0"), 0.0}});
    return cases;
}

class EnginePathTest : public EngineTest, public ::testing::WithParamInterface<PathCase> {};

// The row is stored first and the clock then moves 60 s, so a surviving row reads 60 and one the
// check writes reads 0.
TEST_P(EnginePathTest, ResolvesByTheFirstRuleThatApplies) {
    const PathCase& c = GetParam();
    if (c.storedRow) storeRow(c.app.bundleID, *c.storedRow);
    dbClock.advance(std::chrono::seconds(60));
    // Scripting happens after the row is stored, so the sources' call counts start at zero for the
    // check.
    c.script(*brew, *sparkle, *store);

    // A fresh engine per case; the cache lives in the database, not in the engine.
    ResolvedApp r = engine()->check(c.app, c.useCache);

    EXPECT_EQ(r.app, c.app);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(describe(r.remote), c.remote);
    // No path sets the result's error, not even one where a source throws.
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ((std::array<int, 3>{brew->calls(), sparkle->calls(), store->calls()}), c.calls);
    EXPECT_EQ(events(), c.lines);
    EXPECT_EQ(row(c.app.bundleID), c.rowAfter);
}

// Each instantiated test is named after its case.
INSTANTIATE_TEST_SUITE_P(Paths, EnginePathTest, ::testing::ValuesIn(pathCases()),
                         [](const auto& info) { return info.param.name; });

// A second App Store source that would answer 4.0 is never reached: only the first App Store
// source is asked, and its lack of an answer yields the placeholder.
TEST_F(EngineTest, AppStoreApplicationAsksOnlyTheFirstAppStoreSource) {
    auto second = std::make_shared<ScriptedSource>(AppSource::macAppStore);
    second->always(scriptedRemote(AppSource::macAppStore, "4.0"));
    store->always(pelsupport::ScriptedNothing{});
    InstalledApp app = makeApp("com.example.store", "3.0");
    app.isMacAppStore = true;

    ResolvedApp r = engine({brew, store, second})->check(app, true);
    EXPECT_EQ(describe(r.remote), placeholder(AppSource::macAppStore, "3.0", Engine::appStoreNotes));
    EXPECT_EQ(brew->calls() + second->calls(), 0);
    EXPECT_EQ(store->calls(), 1);

    // Without any App Store source the placeholder is given at once.
    ResolvedApp none = engine({brew, sparkle})->check(app, true);
    EXPECT_EQ(none.outcome, Outcome::unsupported);
    EXPECT_EQ(describe(none.remote), placeholder(AppSource::macAppStore, "3.0", Engine::appStoreNotes));
    EXPECT_EQ(brew->calls() + sparkle->calls(), 0);
}

// The cache age limit is inclusive. At exactly 21600 s the 9.9 row is still served; at 21601 s the
// search runs again, unscripted homebrew gives nothing, and Sparkle answers 2.0. Sparkle's single
// call shows the first check came from the cache.
TEST_F(EngineTest, ACacheRowOlderThanSixHoursIsNotServed) {
    storeRow("com.example.foo", scriptedRemote(AppSource::homebrew, "9.9"));
    dbClock.advance(std::chrono::seconds(21600));
    sparkle->always(scriptedRemote(AppSource::sparkle, "2.0"));
    auto e = engine();
    EXPECT_EQ(e->check(makeApp("com.example.foo"), true).remote->version, "9.9"); // exactly six hours
    dbClock.advance(std::chrono::seconds(1));
    EXPECT_EQ(e->check(makeApp("com.example.foo"), true).remote->version, "2.0");
    EXPECT_EQ(sparkle->calls(), 1);
}

// ---- Outcome rule ----

struct OutcomeCase {
    std::string name;
    // A missing short or build version on the installed copy.
    std::optional<std::string> shortVersion, buildVersion;
    // The release's version text, with an optional build after a comma.
    std::string release;
    Outcome outcome;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.name;
}

class EngineOutcomeTest : public EngineTest, public ::testing::WithParamInterface<OutcomeCase> {};

// Each release is checked fresh and then served from the cache: both give the same outcome.
TEST_P(EngineOutcomeTest, ComparesTheInstalledCopyWithTheRelease) {
    const OutcomeCase& c = GetParam();
    sparkle->answer(scriptedRemote(AppSource::sparkle, c.release));
    InstalledApp app = makeApp("com.example.foo", c.shortVersion, c.buildVersion);
    auto e = engine();

    EXPECT_EQ(e->check(app, true).outcome, c.outcome);
    EXPECT_EQ(e->check(app, true).outcome, c.outcome);
    EXPECT_EQ(sparkle->calls(), 1);

    auto lines = events();
    ASSERT_EQ(lines.size(), 2u);
    // When the short version is missing, the fresh line shows "?" but the cached line shows "0",
    // the value the comparison uses.
    EXPECT_EQ(lines[0]["installed"], c.shortVersion.value_or("?"));
    EXPECT_EQ(lines[1]["installed"], c.shortVersion.value_or("0"));
    for (const auto& line : lines) {
        EXPECT_EQ(line["latest"], c.release);
        EXPECT_EQ(line["outcome"], rawValue(c.outcome));
    }
}

// The short version is compared first. A build after the comma counts only when it is numeric: a
// non-numeric or empty build part is ignored. A numeric 101 against an installed 100, or against
// no installed build, is outdated. A missing installed short version compares as 0, so 0 against
// 0.1 is outdated and 0 against 0 is up to date. With 1.2 build 900 installed, release 1.3 is
// outdated whatever the build.
INSTANTIATE_TEST_SUITE_P(
    Rule, EngineOutcomeTest,
    ::testing::Values(
        OutcomeCase{"HashBuildCarriesNoOrder", "1.2", std::nullopt, "1.2,abc1234defg", Outcome::upToDate},
        OutcomeCase{"HashBuildWithInstalledBuild", "1.2", "100", "1.2,abc1234defg", Outcome::upToDate},
        OutcomeCase{"NewerBuild", "1.2", "100", "1.2,101", Outcome::outdated},
        OutcomeCase{"SameBuild", "1.2", "101", "1.2,101", Outcome::upToDate},
        OutcomeCase{"BuildWithoutInstalledBuild", "1.2", std::nullopt, "1.2,101", Outcome::outdated},
        OutcomeCase{"EmptyBuildPart", "1.2", std::nullopt, "1.2,", Outcome::upToDate},
        OutcomeCase{"InstalledNewer", "2.0", std::nullopt, "1.9", Outcome::upToDate},
        OutcomeCase{"InstalledOlder", "1.2", "900", "1.3", Outcome::outdated},
        OutcomeCase{"NoShortVersionIsZero", std::nullopt, "5", "0.1", Outcome::outdated},
        OutcomeCase{"NoShortVersionAgainstZero", std::nullopt, std::nullopt, "0", Outcome::upToDate}),
    [](const auto& info) { return info.param.name; });

// ---- Source failures and order ----

TEST_F(EngineTest, FailuresAreJournalledInSourceOrderUntilOneAnswers) {
    // Homebrew fails, Sparkle gives nothing, and the App Store answers. Only the failure gets a
    // line; nothing from a source is silent.
    brew->fail(PelError(ErrorCode::NET_HTTP_5XX, "catalogue: HTTP 503"));
    sparkle->nothing();
    store->answer(scriptedRemote(AppSource::macAppStore, "4.0", "99"));

    ResolvedApp r = engine()->check(makeApp("com.example.foo", "1.0"), true);

    // An answer from the App Store source is unsupported even for an app that is not an App Store
    // app, yet it is still stored as a row and gets a full line with token and duration.
    EXPECT_EQ(r.outcome, Outcome::unsupported);
    EXPECT_EQ(r.remote->version, "4.0");
    EXPECT_EQ(events(), (std::vector<Json>{Json{{"event", "source_failed"},
                                                {"bundleID", "com.example.foo"},
                                                {"source", "homebrew"},
                                                {"code", "NET_HTTP_5XX"},
                                                {"message", "catalogue: HTTP 503"}},
                                           resolvedLine({{"bundleID", "com.example.foo"},
                                                         {"installed", "1.0"},
                                                         {"latest", "4.0"},
                                                         {"source", "macAppStore"},
                                                         {"sourceToken", "99"},
                                                         {"durationMs", 0},
                                                         {"usedOverride", false},
                                                         {"outcome", "unsupported"}})}));
    EXPECT_EQ(row("com.example.foo"), (std::pair{std::string("4.0"), 0.0}));
}

TEST_F(EngineTest, EverySourceFailingLeavesTheApplicationUnresolved) {
    brew->fail(PelError(ErrorCode::SRC_FEED_MALFORMED, "bad catalogue"));
    // failWith gives a plain message; it is journalled with code INT_UNEXPECTED.
    sparkle->failWith("appcast exploded");
    store->fail(PelError(ErrorCode::NET_TIMEOUT, "lookup timed out"));
    InstalledApp app = makeApp("com.example.foo");

    ResolvedApp r = engine()->check(app, true);

    EXPECT_EQ(r.app, app);
    // When every source fails, the result is unresolved with no release and no error. The failures
    // appear only as journal lines, and no row is written.
    EXPECT_EQ(r.outcome, Outcome::unresolved);
    EXPECT_FALSE(r.remote.has_value());
    EXPECT_FALSE(r.error.has_value());
    auto failed = [](const char* source, const char* code, const char* message) {
        return Json{{"event", "source_failed"},
                    {"bundleID", "com.example.foo"},
                    {"source", source},
                    {"code", code},
                    {"message", message}};
    };
    EXPECT_EQ(events(),
              (std::vector<Json>{failed("homebrew", "SRC_FEED_MALFORMED", "bad catalogue"),
                                 failed("sparkle", "INT_UNEXPECTED", "appcast exploded"),
                                 failed("macAppStore", "NET_TIMEOUT", "lookup timed out"),
                                 Json{{"event", "app_unresolved"}, {"bundleID", "com.example.foo"}}}));
    EXPECT_FALSE(row("com.example.foo").has_value());
}

// Unscripted sources give nothing. Each is asked once and no source_failed line is written.
TEST_F(EngineTest, NothingFromEverySourceOrNoSourcesIsUnresolved) {
    ResolvedApp r = engine()->check(makeApp("com.example.foo"), true);
    EXPECT_EQ(r.outcome, Outcome::unresolved);
    EXPECT_EQ((std::array{brew->calls(), sparkle->calls(), store->calls()}), (std::array{1, 1, 1}));

    // An empty source list ends unresolved as well, with just the app_unresolved line.
    ResolvedApp none = engine({})->check(makeApp("com.example.bar"), true);
    EXPECT_EQ(none.outcome, Outcome::unresolved);
    EXPECT_EQ(events(),
              (std::vector<Json>{Json{{"event", "app_unresolved"}, {"bundleID", "com.example.foo"}},
                                 Json{{"event", "app_unresolved"}, {"bundleID", "com.example.bar"}}}));
}

// The app's override entry is handed to every source that is asked. Homebrew gives nothing,
// Sparkle answers, and the search stops before the App Store. usedOverride is true because an
// entry exists.
TEST_F(EngineTest, AnAnswerEndsTheSearchAndEverySourceGetsTheOverrideEntry) {
    OverrideEntry entry;
    entry.caskToken = "foo-beta";
    Overrides withEntry{OverridesFile{1, {{"com.example.foo", entry}}}, std::nullopt};
    brew->nothing();
    sparkle->answer(scriptedRemote(AppSource::sparkle, "2.0"));
    Engine e(withEntry, journal, {brew, sparkle, store}, seams());

    ResolvedApp r = e.check(makeApp("com.example.foo"), false);

    EXPECT_EQ(r.outcome, Outcome::outdated);
    EXPECT_EQ(store->calls(), 0);
    ASSERT_EQ(brew->callLog().size(), 1u);
    ASSERT_EQ(sparkle->callLog().size(), 1u);
    EXPECT_EQ(brew->callLog()[0].overrides, entry);
    EXPECT_EQ(sparkle->callLog()[0].overrides, entry);
    EXPECT_EQ(events().back()["usedOverride"], true);
}

// A thrown non-exception value is journalled as INT_UNEXPECTED with "unknown error", while a
// std::exception keeps its what() text. The three lines are the two failures and then
// app_unresolved.
TEST_F(EngineTest, AFailureOfAnyKindIsCaught) {
    struct Throws final : UpdateSource {
        AppSource kind() const override { return AppSource::homebrew; }
        std::optional<RemoteVersion> latest(const InstalledApp&,
                                            const std::optional<OverrideEntry>&) override {
            throw 42;
        }
    };
    sparkle->always(std::runtime_error("no appcast here"));
    ResolvedApp r = engine({std::make_shared<Throws>(), sparkle})->check(makeApp("com.example.foo"), true);
    EXPECT_EQ(r.outcome, Outcome::unresolved);
    auto lines = events();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["code"], "INT_UNEXPECTED");
    EXPECT_EQ(lines[0]["message"], "unknown error");
    EXPECT_EQ(lines[1]["code"], "INT_UNEXPECTED");
    EXPECT_EQ(lines[1]["message"], "no appcast here");
}

// A disconnected database neither serves nor keeps rows, so with the cache on homebrew is still
// asked on both checks.
TEST_F(EngineTest, AStoreWithoutADatabaseAsksTheSourcesEveryTime) {
    auto disconnected = DB::disconnected(dbClock);
    EngineSeams s = seams();
    s.db = disconnected.get();
    brew->always(scriptedRemote(AppSource::homebrew, "2.0", "foo"));
    Engine e(overrides, journal, {brew, sparkle, store}, s);
    EXPECT_EQ(e.check(makeApp("com.example.foo"), true).outcome, Outcome::outdated);
    EXPECT_EQ(e.check(makeApp("com.example.foo"), true).outcome, Outcome::outdated);
    EXPECT_EQ(brew->calls(), 2);
}

// ---- Exact lines and durations ----

TEST_F(EngineTest, FreshAndCacheLinesHaveExactlyTheseBytes) {
    // Even a default-constructed entry counts as an override, so usedOverride is true.
    Overrides withEntry{OverridesFile{1, {{"com.example.foo", OverrideEntry{}}}}, std::nullopt};
    sparkle->answer(scriptedRemote(AppSource::sparkle, "1.3"));
    // The source call moves the engine clock by 1.2349 s, and durationMs is truncated to 1234.
    sparkle->onCall = [&](const InstalledApp&) { engineClock.advance(std::chrono::microseconds(1234900)); };
    Engine e(withEntry, journal, {brew, sparkle, store}, seams());

    e.check(makeApp("com.example.foo", "1.2"), true);
    // The second check is served from the cache. Its line has cache:true, installed "0" for the
    // missing short version, and no duration, override or token fields. The fresh line writes
    // sourceToken as null. Keys appear in sorted order in both lines.
    e.check(makeApp("com.example.foo", std::nullopt), true);

    EXPECT_EQ(
        rawLines(),
        (std::vector<std::string>{
            R"({"bundleID":"com.example.foo","durationMs":1234,"event":"app_resolved","installed":"1.2",)"
            R"("latest":"1.3","outcome":"outdated","run":"01TESTRUN000","schemaVersion":1,"source":"sparkle",)"
            R"("sourceToken":null,"ts":"2026-01-31T23:59:58Z","usedOverride":true})",
            R"({"bundleID":"com.example.foo","cache":true,"event":"app_resolved","installed":"0",)"
            R"("latest":"1.3","outcome":"outdated","run":"01TESTRUN000","schemaVersion":1,"source":"sparkle",)"
            R"("ts":"2026-01-31T23:59:58Z"})"}));
}

// A clock one second later at every reading: the order of two readings shows the order of two steps.
class TickingClock final : public platform::Clock {
public:
    // Each reading returns the base time plus the number of earlier readings, then counts one
    // more. The mutex keeps the count exact if readers overlap, and the count is mutable because
    // now() is const.
    TimePoint now() const override {
        std::lock_guard lock(mutex_);
        return platform::fromSeconds(1769900000.0 + static_cast<double>(ticks_++));
    }

private:
    mutable std::mutex mutex_;
    mutable int ticks_ = 0;
};

// The database and journal share one ticking clock, so the row's stamp being earlier than the
// line's ts shows the row was written first. The comparison is on the formatted strings.
TEST_F(EngineTest, AFreshRowIsWrittenBeforeItsLine) {
    TickingClock ticking;
    DB tickingDB{Url::fromFilePath((tmp / "ticking.db").string()), ticking};
    Journal tickingJournal{"01TESTRUN001", &tickingDB, ticking};
    EngineSeams s = seams();
    s.db = &tickingDB;
    brew->answer(scriptedRemote(AppSource::homebrew, "2.0"));
    Engine e(overrides, tickingJournal, {brew}, s);

    e.check(makeApp("com.example.foo"), false);
    tickingJournal.flush();

    auto stored = tickingDB.getResolved("com.example.foo", 1e12);
    ASSERT_TRUE(stored.has_value());
    Json line = Json::parse(pelsupport::readText(tickingJournal.file().filePath()));
    EXPECT_LT(platform::iso8601UTC(stored->resolvedAt), line["ts"].get<std::string>());
}

// The duration is the raw difference of two clock readings: a clock moved back 2.5 s gives -2500,
// not 0.
TEST_F(EngineTest, DurationFollowsTheWallClockEvenBackwards) {
    brew->answer(scriptedRemote(AppSource::homebrew, "2.0"));
    brew->onCall = [&](const InstalledApp&) { engineClock.advance(-std::chrono::milliseconds(2500)); };
    engine()->check(makeApp("com.example.foo"), true);
    EXPECT_EQ(events().back()["durationMs"], -2500);
}

// Seconds become milliseconds truncated toward zero: 1.2349 gives 1234 and -0.0015 gives -1.
// 9.2e15 s is 9.2e18 ms, which still fits in int64. 9.3e15 s overflows and yields 0, as do
// infinities and NaN.
TEST(EngineElapsed, MillisecondsAreTruncatedTowardZeroAndNeverFail) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, std::int64_t>> cases = {
        {1.2349, 1234}, {0.0, 0},      {0.0009, 0},
        {-0.0015, -1},  {-2.5, -2500}, {9.2e15, 9200000000000000000},
        {9.3e15, 0},    {-9.3e15, 0},  {1e300, 0},
        {inf, 0},       {-inf, 0},     {std::nan(""), 0},
    };
    for (const auto& [seconds, ms] : cases) {
        EXPECT_EQ(elapsedMilliseconds(seconds), ms) << seconds;
    }
}

// ---- Scan ----

class EngineScanTest : public EngineTest {
protected:
    fs::path applications = tmp / "Applications";
    // The second root's flag is true. The scan test expects a bundle under it to be skipped as
    // Apple-owned even with a non-Apple bundle ID.
    fs::path system = tmp / "System/Applications";
    FakeTools tools;
    // Bundle facts the scan reads, such as team IDs, come from these fakes; the scan test sets
    // Beta's team ID to none.
    FakeBundleTools fakes{tools};

    EngineSeams scanSeams() {
        EngineSeams s = seams();
        s.scanRoots = std::vector<ScanRoot>{{Url::fromFilePath(applications.string()), false},
                                            {Url::fromFilePath(system.string()), true}};
        return s;
    }
};

// Alpha has a feed URL, so it shows hasSparkle. Beta has no versions, has a receipt so it is an
// App Store app, and has a thin arm64 executable. Safari, the ignored Muted, the plist-less Broken
// and Notes in the system root are skipped, leaving 2 apps and 4 skips.
TEST_F(EngineScanTest, JournalsEveryKeptAndSkippedBundleInResultOrder) {
    const fs::path alpha = BundleBuilder("Alpha.app")
                               .bundleID("com.example.alpha")
                               .shortVersion("2.1")
                               .buildVersion("210")
                               .feedURL("https://example.com/appcast.xml")
                               .build(applications);
    const fs::path beta = BundleBuilder("Beta.app")
                              .bundleID("com.example.beta")
                              .remove("CFBundleShortVersionString")
                              .remove("CFBundleVersion")
                              .receipt()
                              .executableBytes(pelsupport::thinMachO(pelsupport::machO::arm64))
                              .build(applications);
    fakes.teamID(beta.string(), std::nullopt);
    BundleBuilder("Safari.app").bundleID("com.apple.Safari").build(applications);
    BundleBuilder("Muted.app").bundleID("com.example.muted").build(applications);
    BundleBuilder("Broken.app").withoutInfoPlist().build(applications);
    BundleBuilder("Notes.app").bundleID("com.example.notes").build(system);

    OverrideEntry muted;
    muted.ignore = true;
    muted.ignoreReason = "too noisy";
    Overrides withIgnore{OverridesFile{1, {{"com.example.muted", muted}}}, std::nullopt};
    Engine e(withIgnore, journal, {brew}, scanSeams());

    // The scan writes run_started with the counts, then app_scanned lines in result order, then
    // app_ignored lines in skipped order.
    const ScanResult result = e.scan();

    ASSERT_EQ(result.apps.size(), 2u);
    ASSERT_EQ(result.skipped.size(), 4u);
    // The result is the scanner's own.
    const ScanResult direct = e.scanner.scan();
    EXPECT_EQ(result.apps, direct.apps);
    ASSERT_EQ(direct.skipped.size(), result.skipped.size());

    std::vector<Json> expected = {
        Json{{"event", "run_started"}, {"command", "scan"}, {"appsFound", 2}, {"skipped", 4}}};
    for (const auto& app : result.apps) {
        if (app.bundleID == "com.example.alpha") {
            expected.push_back(Json{{"event", "app_scanned"},
                                    {"bundleID", "com.example.alpha"},
                                    {"name", "Alpha"},
                                    {"shortVersion", "2.1"},
                                    {"buildVersion", "210"},
                                    {"teamID", FakeBundleTools::defaultTeamID},
                                    {"isMacAppStore", false},
                                    {"hasSparkle", true},
                                    {"archs", Json::array({"x86_64", "arm64"})}});
        } else {
            EXPECT_EQ(app.bundleID, "com.example.beta");
            expected.push_back(Json{{"event", "app_scanned"},
                                    {"bundleID", "com.example.beta"},
                                    {"name", "Beta"},
                                    {"shortVersion", nullptr},
                                    {"buildVersion", nullptr},
                                    {"teamID", nullptr},
                                    {"isMacAppStore", true},
                                    {"hasSparkle", false},
                                    {"archs", Json::array({"arm64"})}});
        }
    }
    std::set<std::string> reasons;
    for (std::size_t i = 0; i < result.skipped.size(); ++i) {
        const SkippedApp& skipped = result.skipped[i];
        EXPECT_EQ(skipped.path, direct.skipped[i].path);
        EXPECT_EQ(skipped.reason, direct.skipped[i].reason);
        expected.push_back(
            Json{{"event", "app_ignored"}, {"path", skipped.path.filePath()}, {"reason", skipped.reason}});
        // Only the text before any colon is compared, so detail after it does not matter; the
        // Apple-owned reasons keep the bundle ID in parentheses.
        reasons.insert(skipped.reason.substr(0, skipped.reason.find(':')));
    }
    EXPECT_EQ(reasons,
              (std::set<std::string>{"Apple-owned (com.apple.Safari)", "Apple-owned (com.example.notes)",
                                     "override ignore", "bundle read failed"}));
    EXPECT_EQ(events(), expected);
    // Scanning never asks a source.
    EXPECT_EQ(brew->calls(), 0);
}

// The roots were never created, so nothing is found, and only run_started with zero counts is
// written.
TEST_F(EngineScanTest, AnEmptyScanWritesOnlyItsStart) {
    Engine e(overrides, journal, {}, scanSeams());
    const ScanResult result = e.scan();
    EXPECT_TRUE(result.apps.empty());
    EXPECT_TRUE(result.skipped.empty());
    EXPECT_EQ(events(),
              (std::vector<Json>{
                  Json{{"event", "run_started"}, {"command", "scan"}, {"appsFound", 0}, {"skipped", 0}}}));
}

// ---- Construction ----

TEST_F(EngineTest, ProductionEngineAsksHomebrewSparkleThenTheAppStore) {
    // The two-argument constructor builds its own sources, and this test runs it with a shared
    // HTTP client installed for its duration.
    HTTP http;
    pelkit::testing::ScopedSharedHTTP shared(http);
    Engine e(overrides, journal);

    // Sources come in homebrew, Sparkle, App Store order. The homebrew member is the same object
    // as the first source and uses the engine's journal. The engine and its scanner refer to the
    // caller's overrides and journal rather than to copies of them.
    ASSERT_EQ(e.sources.size(), 3u);
    EXPECT_EQ(e.sources[0]->kind(), AppSource::homebrew);
    EXPECT_EQ(e.sources[1]->kind(), AppSource::sparkle);
    EXPECT_EQ(e.sources[2]->kind(), AppSource::macAppStore);
    ASSERT_NE(e.homebrew, nullptr);
    EXPECT_EQ(std::static_pointer_cast<UpdateSource>(e.homebrew), e.sources[0]);
    EXPECT_EQ(e.homebrew->journal(), &journal);
    EXPECT_EQ(&e.overrides, &overrides);
    EXPECT_EQ(&e.journal, &journal);
    EXPECT_EQ(e.scanner.overrides.get(), &overrides);
}

// homebrew is set only when the first source is a real Homebrew cask source. A later cask source,
// a scripted source of homebrew kind or an empty list leaves it null, and null entries are dropped
// from the source list.
TEST_F(EngineTest, HomebrewIsSetOnlyWhenItIsTheFirstSource) {
    HTTP http;
    HomebrewCaskOptions options;
    options.systemVersion = platform::SystemVersion{14, 0, 0};
    auto cask = std::make_shared<HomebrewCaskSource>(http, &journal, options);

    EXPECT_EQ(engine({cask, sparkle})->homebrew, cask);
    EXPECT_EQ(engine({sparkle, cask})->homebrew, nullptr);
    EXPECT_EQ(engine({brew, sparkle})->homebrew, nullptr); // a homebrew kind is not enough
    EXPECT_EQ(engine({})->homebrew, nullptr);
    EXPECT_EQ(engine({nullptr, sparkle, nullptr})->sources,
              (std::vector<std::shared_ptr<UpdateSource>>{sparkle}));
}

} // namespace
