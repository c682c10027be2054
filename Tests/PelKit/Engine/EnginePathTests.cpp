/*
 * Drives Engine::check through a table of cases. Each case names an installed app, says whether
 * the cache may be used, may hold a cache row stored sixty seconds before the check, and scripts
 * the three fixture sources. The single test stores the row, advances the database clock by sixty
 * seconds, runs the script, checks once, then compares the outcome, the described remote, the
 * per-source call counts, the journal events and the row left behind. The cases cover Setapp apps
 * found by bundle suffix and by folder, App Store apps whose source answers, gives nothing or
 * fails, a cached App Store row, a cached row compared with a newer installed copy, and a check
 * with the cache turned off. PrintTo and the name generator make each case's name its gtest label.
 */
#include "PelKit/Engine/EngineFixture.hpp"
#include "Support/ScriptedSource.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace pelkit;
using namespace pelkit::enginetest;
using pelsupport::scriptedRemote;
using pelsupport::ScriptedSource;

namespace {

// ---- Resolution paths ----

struct PathCase {
    // Used both as the printed parameter and as the test-name suffix, so each name must be unique
    // and a valid gtest identifier.
    std::string name;
    InstalledApp app;
    // Passed straight to Engine::check as its second argument; false makes the check ask the
    // sources even when a fresh row is stored.
    bool useCache = true;
    // Stored under app.bundleID before the clock moves; nullopt stores nothing.
    std::optional<RemoteVersion> storedRow; // written 60 s before the check
    // Run after the clock advance and before the check, with the fixture's homebrew, sparkle and
    // App Store sources in that order.
    std::function<void(ScriptedSource& brew, ScriptedSource& sparkle, ScriptedSource& store)> script;
    Outcome outcome;
    // Compared with describe(r.remote); cases built with placeholder expect a result the engine
    // made up, not one a source returned.
    Json remote;
    // Compared as a whole array in this order, so {1, 0, 0} means only homebrew was asked, exactly
    // once.
    std::array<int, 3> calls; // homebrew, sparkle, macAppStore
    // Every journal event expected after the check, in the order events() gives them.
    std::vector<Json> lines;
    // The row after the check: its version and age (0: written by the check); nullopt: no row.
    std::optional<std::pair<std::string, double>> rowAfter;
};

// gtest finds this overload when it prints a parameter, so a failing case is shown by its name
// instead of the struct's raw bytes.
void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.name;
}

// The shared values below are reused by several cases, so each case states only what differs.
std::vector<PathCase> pathCases() {
    // A homebrew row at 9.9. A case that expects it back at age 60 shows the check neither rewrote
    // nor removed it.
    const RemoteVersion oldRow = scriptedRemote(AppSource::homebrew, "9.9", "foo");
    // Every source answers 2.0 on every call. A case that expects zero calls therefore shows the
    // engine chose its path without asking anyone.
    const auto answerAll = [](ScriptedSource& b, ScriptedSource& s, ScriptedSource& m) {
        b.always(scriptedRemote(AppSource::homebrew, "2.0", "foo"));
        s.always(scriptedRemote(AppSource::sparkle, "2.0"));
        m.always(scriptedRemote(AppSource::macAppStore, "2.0"));
    };
    // The notes make this answer's description differ from the App Store placeholder's, so the
    // test can tell a real answer from the fallback.
    RemoteVersion storeAnswer = scriptedRemote(AppSource::macAppStore, "3.1", "123456");
    storeAnswer.notes = "store notes";
    std::vector<PathCase> cases;

    // Setapp found by the bundle ID suffix: no source is asked and the result is a placeholder
    // with source none at the installed 1.2. The journal names the source setapp, and the stored
    // 9.9 row is neither served nor replaced.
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
    // Setapp found by the /Applications/Setapp/ folder instead. With no short version, installed
    // and latest both read ? even though a build version 7 is given.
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
    // The folder match is case-sensitive: a lower-case setapp folder takes the normal path.
    // Homebrew answers 2.0 first, so sparkle and the store are not asked, and the check writes a
    // fresh row at age 0.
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

    // An App Store app at 3.0, shared by the four App Store cases below.
    InstalledApp storeApp = makeApp("com.example.store", "3.0");
    storeApp.isMacAppStore = true;
    // An App Store app asks only the App Store source, even with a homebrew row stored. Its 3.1 is
    // returned but the outcome stays unsupported, and the old 9.9 row stays at age 60 instead of
    // being replaced.
    cases.push_back({"AppStoreAnswers",
                     storeApp,
                     true,
                     oldRow,
                     [=](ScriptedSource& b, ScriptedSource& s, ScriptedSource& m) {
                         // Homebrew and sparkle keep their 2.0 answers, so any call to them would
                         // show up in the counts; only the App Store source is then given
                         // storeAnswer.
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
    // The journal line shared by every App Store case that gets no answer: latest falls back to
    // the installed 3.0.
    const auto storeLine = resolvedLine({{"bundleID", "com.example.store"},
                                         {"installed", "3.0"},
                                         {"latest", "3.0"},
                                         {"source", "macAppStore"},
                                         {"outcome", "unsupported"}});
    // ScriptedNothing makes the store answer nothing. The placeholder at 3.0 comes back, and since
    // no row was stored beforehand none exists afterwards.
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
    // A PelError from the store ends like an empty answer: no source_failed event is expected,
    // only the unsupported line, and no row is written.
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
    // An exception that is not a PelError is absorbed too; with the cache off the result is the
    // same placeholder.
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

    // A row whose source is the App Store, stored for an app that is not marked as an App Store
    // app.
    const RemoteVersion storeRow = scriptedRemote(AppSource::macAppStore, "5.0");
    // The row is served from the cache (cache true, no source asked). Because it came from the App
    // Store, the outcome is unsupported even though 5.0 is newer than the installed 1.0.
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
    // With useCache false the stored 9.9 is ignored: homebrew is asked, its 2.0 makes 1.2
    // outdated, and the row is overwritten with 2.0 at age 0.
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

// Joins the engine fixture with gtest's parameter access; GetParam returns the current PathCase.
class EnginePath : public EngineFixture, public ::testing::WithParamInterface<PathCase> {};

TEST_P(EnginePath, ResolvesByTheFirstRuleThatApplies) {
    const PathCase& c = GetParam();
    // The row is stored before the clock moves, so it is 60 seconds old at the check; a rowAfter
    // of 60.0 therefore means this same row survived.
    if (c.storedRow) storeRow(c.app.bundleID, *c.storedRow);
    dbClock.advance(std::chrono::seconds(60));
    // Scripts are set before engine() builds the engine, so every answer the check may ask for is
    // already in place.
    c.script(*brew, *sparkle, *store);

    ResolvedApp r = engine()->check(c.app, c.useCache);

    EXPECT_EQ(r.app, c.app);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(describe(r.remote), c.remote);
    // No case expects an error on the result, even where a source fails or throws.
    EXPECT_FALSE(r.error.has_value());
    // Call counts of the three fixture sources, in the same order as PathCase::calls.
    EXPECT_EQ((std::array<int, 3>{brew->calls(), sparkle->calls(), store->calls()}), c.calls);
    EXPECT_EQ(events(), c.lines);
    // row() is compared with rowAfter: the stored version and its age, or nullopt when no row
    // exists.
    EXPECT_EQ(row(c.app.bundleID), c.rowAfter);
}

// Each case's name becomes the test's suffix, for example
// Paths/EnginePath.ResolvesByTheFirstRuleThatApplies/SetappBySuffix.
INSTANTIATE_TEST_SUITE_P(Paths, EnginePath, ::testing::ValuesIn(pathCases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
