/*
 * Tests pelkit::Engine's check path and its construction, using EngineFixture with scripted
 * sources. They cover App Store apps and which sources they ask, the six-hour cache limit, and how
 * failures of each kind are journalled in source order until a source answers. They also cover the
 * override entry handed to each source asked, a disconnected database, and the exact bytes of
 * fresh and cached journal lines. The last tests check that a fresh row is stored before its line,
 * that durations follow the wall clock, which sources a production engine builds, and when its
 * homebrew member is set.
 */
#include "PelKit/Engine.hpp"

#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/DB.hpp"
#include "PelKit/Core/Journal.hpp"
#include "PelKit/Engine/EngineFixture.hpp"
#include "PelKit/Net/HTTP.hpp"
#include "PelKit/UpdateSources/HomebrewCask.hpp"
#include "Platform/Time.hpp"
#include "Support/ScriptedSource.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace pelkit;
using namespace pelkit::enginetest;
using pelsupport::scriptedRemote;
using pelsupport::ScriptedSource;

namespace {

// Named for the suite; pelkit::Engine is the class under test.
class Engine : public EngineFixture {};

// An App Store app asks only the first App Store source. Here that source answers nothing, and
// second, which would answer 4.0, is not asked.
TEST_F(Engine, AppStoreApplicationAsksOnlyTheFirstAppStoreSource) {
    auto second = std::make_shared<ScriptedSource>(AppSource::macAppStore);
    second->always(scriptedRemote(AppSource::macAppStore, "4.0"));
    store->always(pelsupport::ScriptedNothing{});
    InstalledApp app = makeApp("com.example.store", "3.0");
    app.isMacAppStore = true;

    // The source order is brew, store, second: brew comes first yet is skipped.
    ResolvedApp r = engine({brew, store, second})->check(app, true);
    EXPECT_EQ(describe(r.remote), placeholder(AppSource::macAppStore, "3.0", pelkit::Engine::appStoreNotes));
    EXPECT_EQ(brew->calls() + second->calls(), 0);
    EXPECT_EQ(store->calls(), 1);

    // Without any App Store source the placeholder is given at once.
    ResolvedApp none = engine({brew, sparkle})->check(app, true);
    EXPECT_EQ(none.outcome, Outcome::unsupported);
    EXPECT_EQ(describe(none.remote),
              placeholder(AppSource::macAppStore, "3.0", pelkit::Engine::appStoreNotes));
    EXPECT_EQ(brew->calls() + sparkle->calls(), 0);
}

// The age limit is inclusive: at exactly 21600 seconds the stored 9.9 is served, and one second
// later sparkle is asked.
TEST_F(Engine, ACacheRowOlderThanSixHoursIsNotServed) {
    storeRow("com.example.foo", scriptedRemote(AppSource::homebrew, "9.9"));
    dbClock.advance(std::chrono::seconds(21600));
    sparkle->always(scriptedRemote(AppSource::sparkle, "2.0"));
    auto e = engine();
    // brew and store have no script, so they answer nothing; sparkle's 2.0 is what a fresh ask
    // returns.
    EXPECT_EQ(e->check(makeApp("com.example.foo"), true).remote->version, "9.9"); // exactly six hours
    dbClock.advance(std::chrono::seconds(1));
    EXPECT_EQ(e->check(makeApp("com.example.foo"), true).remote->version, "2.0");
    // Only the second check reached sparkle.
    EXPECT_EQ(sparkle->calls(), 1);
}

// ---- Source failures and order ----

TEST_F(Engine, FailuresAreJournalledInSourceOrderUntilOneAnswers) {
    // brew fails, sparkle answers nothing and store answers 4.0. That gives one source_failed line
    // for brew and none for sparkle's empty answer.
    brew->fail(PelError(ErrorCode::NET_HTTP_5XX, "catalogue: HTTP 503"));
    sparkle->nothing();
    store->answer(scriptedRemote(AppSource::macAppStore, "4.0", "99"));

    ResolvedApp r = engine()->check(makeApp("com.example.foo", "1.0"), true);

    // An App Store answer makes even an app not marked as an App Store app unsupported, yet a
    // fresh row is still written at age 0.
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

TEST_F(Engine, EverySourceFailingLeavesTheApplicationUnresolved) {
    brew->fail(PelError(ErrorCode::SRC_FEED_MALFORMED, "bad catalogue"));
    // failWith gives an error that is not a PelError, which is journalled as INT_UNEXPECTED with
    // its message.
    sparkle->failWith("appcast exploded");
    store->fail(PelError(ErrorCode::NET_TIMEOUT, "lookup timed out"));
    InstalledApp app = makeApp("com.example.foo");

    ResolvedApp r = engine()->check(app, true);

    EXPECT_EQ(r.app, app);
    EXPECT_EQ(r.outcome, Outcome::unresolved);
    // Unresolved means no remote and no error on the result; the failures appear only in the
    // journal.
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
    // No row is written when no source answers.
    EXPECT_FALSE(row("com.example.foo").has_value());
}

TEST_F(Engine, NothingFromEverySourceOrNoSourcesIsUnresolved) {
    // Sources with no script answer nothing, and each of the three is asked once.
    ResolvedApp r = engine()->check(makeApp("com.example.foo"), true);
    EXPECT_EQ(r.outcome, Outcome::unresolved);
    EXPECT_EQ((std::array{brew->calls(), sparkle->calls(), store->calls()}), (std::array{1, 1, 1}));

    // With an empty source list, the check still journals app_unresolved.
    ResolvedApp none = engine({})->check(makeApp("com.example.bar"), true);
    EXPECT_EQ(none.outcome, Outcome::unresolved);
    EXPECT_EQ(events(),
              (std::vector<Json>{Json{{"event", "app_unresolved"}, {"bundleID", "com.example.foo"}},
                                 Json{{"event", "app_unresolved"}, {"bundleID", "com.example.bar"}}}));
}

TEST_F(Engine, AnAnswerEndsTheSearchAndEverySourceGetsTheOverrideEntry) {
    // The entry only sets a cask token, yet it is passed to every source asked and marks the line
    // usedOverride.
    OverrideEntry entry;
    entry.caskToken = "foo-beta";
    Overrides withEntry{OverridesFile{1, {{"com.example.foo", entry}}}, std::nullopt};
    brew->nothing();
    sparkle->answer(scriptedRemote(AppSource::sparkle, "2.0"));
    // Built directly so the engine gets withEntry instead of the fixture's overrides.
    pelkit::Engine e(withEntry, journal, {brew, sparkle, store}, seams());

    ResolvedApp r = e.check(makeApp("com.example.foo"), false);

    EXPECT_EQ(r.outcome, Outcome::outdated);
    // sparkle answered, so store, the third source, is not asked.
    EXPECT_EQ(store->calls(), 0);
    ASSERT_EQ(brew->callLog().size(), 1u);
    ASSERT_EQ(sparkle->callLog().size(), 1u);
    EXPECT_EQ(brew->callLog()[0].overrides, entry);
    EXPECT_EQ(sparkle->callLog()[0].overrides, entry);
    EXPECT_EQ(events().back()["usedOverride"], true);
}

TEST_F(Engine, AFailureOfAnyKindIsCaught) {
    // Throws throws an int, which is not an exception type. It is still caught and journalled as
    // INT_UNEXPECTED with the message unknown error.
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
    // Two source_failed lines, followed by the closing line for the unresolved app.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["code"], "INT_UNEXPECTED");
    EXPECT_EQ(lines[0]["message"], "unknown error");
    EXPECT_EQ(lines[1]["code"], "INT_UNEXPECTED");
    EXPECT_EQ(lines[1]["message"], "no appcast here");
}

TEST_F(Engine, AStoreWithoutADatabaseAsksTheSourcesEveryTime) {
    // With a disconnected database no row is served, so both checks reach brew.
    auto disconnected = DB::disconnected(dbClock);
    EngineSeams s = seams();
    s.db = disconnected.get();
    brew->always(scriptedRemote(AppSource::homebrew, "2.0", "foo"));
    pelkit::Engine e(overrides, journal, {brew, sparkle, store}, s);
    EXPECT_EQ(e.check(makeApp("com.example.foo"), true).outcome, Outcome::outdated);
    EXPECT_EQ(e.check(makeApp("com.example.foo"), true).outcome, Outcome::outdated);
    EXPECT_EQ(brew->calls(), 2);
}

// ---- Exact lines and durations ----

TEST_F(Engine, FreshAndCacheLinesHaveExactlyTheseBytes) {
    // An empty override entry still counts as an override: the fresh line has usedOverride true.
    Overrides withEntry{OverridesFile{1, {{"com.example.foo", OverrideEntry{}}}}, std::nullopt};
    sparkle->answer(scriptedRemote(AppSource::sparkle, "1.3"));
    // The engine clock moves 1234.9 ms during the call, and the fresh line shows durationMs 1234,
    // so the fraction is dropped, not rounded.
    sparkle->onCall = [&](const InstalledApp&) { engineClock.advance(std::chrono::microseconds(1234900)); };
    pelkit::Engine e(withEntry, journal, {brew, sparkle, store}, seams());

    // The first check is fresh with 1.2 installed. The second, with no short version, is served
    // from the row the first wrote and journals installed as 0.
    e.check(makeApp("com.example.foo", "1.2"), true);
    e.check(makeApp("com.example.foo", std::nullopt), true);

    // Keys appear in sorted order. The cache line carries cache true and has no durationMs,
    // sourceToken or usedOverride.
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
    // Each call returns one second more than the last, counting from a fixed start; the lock keeps
    // two readers from getting the same tick.
    TimePoint now() const override {
        std::lock_guard lock(mutex_);
        return platform::fromSeconds(1769900000.0 + static_cast<double>(ticks_++));
    }

private:
    mutable std::mutex mutex_;
    // mutable so the const now() can count its calls.
    mutable int ticks_ = 0;
};

TEST_F(Engine, AFreshRowIsWrittenBeforeItsLine) {
    // The database and journal made below both read this clock, so the row's time and the line's
    // time can be put in order.
    TickingClock ticking;
    DB tickingDB{Url::fromFilePath((tmp / "ticking.db").string()), ticking};
    Journal tickingJournal{"01TESTRUN001", &tickingDB, ticking};
    EngineSeams s = seams();
    s.db = &tickingDB;
    brew->answer(scriptedRemote(AppSource::homebrew, "2.0"));
    pelkit::Engine e(overrides, tickingJournal, {brew}, s);

    e.check(makeApp("com.example.foo"), false);
    // The journal is flushed so its file holds the line before it is read.
    tickingJournal.flush();

    auto stored = tickingDB.getResolved("com.example.foo", 1e12);
    ASSERT_TRUE(stored.has_value());
    Json line = Json::parse(pelsupport::readText(tickingJournal.file().filePath()));
    // ISO 8601 UTC strings in one format sort in time order, so a smaller string means the row was
    // stamped first.
    EXPECT_LT(platform::iso8601UTC(stored->resolvedAt), line["ts"].get<std::string>());
}

TEST_F(Engine, DurationFollowsTheWallClockEvenBackwards) {
    brew->answer(scriptedRemote(AppSource::homebrew, "2.0"));
    // The engine clock goes back 2.5 s during the call. The duration is the plain difference,
    // -2500 ms, with no clamp at zero.
    brew->onCall = [&](const InstalledApp&) { engineClock.advance(-std::chrono::milliseconds(2500)); };
    engine()->check(makeApp("com.example.foo"), true);
    EXPECT_EQ(events().back()["durationMs"], -2500);
}

// ---- Construction ----

TEST_F(Engine, ProductionEngineAsksHomebrewSparkleThenTheAppStore) {
    HTTP http;
    pelkit::testing::ScopedSharedHTTP shared(http);
    // Built with only overrides and journal, so the engine makes its own three sources.
    pelkit::Engine e(overrides, journal);

    ASSERT_EQ(e.sources.size(), 3u);
    EXPECT_EQ(e.sources[0]->kind(), AppSource::homebrew);
    EXPECT_EQ(e.sources[1]->kind(), AppSource::sparkle);
    EXPECT_EQ(e.sources[2]->kind(), AppSource::macAppStore);
    ASSERT_NE(e.homebrew, nullptr);
    // homebrew is the same object as the first source.
    EXPECT_EQ(std::static_pointer_cast<UpdateSource>(e.homebrew), e.sources[0]);
    EXPECT_EQ(e.homebrew->journal(), &journal);
    EXPECT_EQ(&e.overrides, &overrides);
    EXPECT_EQ(&e.journal, &journal);
    // The scanner refers to the engine's own overrides object.
    EXPECT_EQ(e.scanner.overrides.get(), &overrides);
}

TEST_F(Engine, HomebrewIsSetOnlyWhenItIsTheFirstSource) {
    HTTP http;
    HomebrewCaskOptions options;
    options.systemVersion = platform::SystemVersion{14, 0, 0};
    // A real HomebrewCaskSource with a fixed system version, so the engine can recognise its type.
    auto cask = std::make_shared<HomebrewCaskSource>(http, &journal, options);

    // homebrew is set only when a HomebrewCaskSource comes first; in second place it stays null.
    EXPECT_EQ(engine({cask, sparkle})->homebrew, cask);
    EXPECT_EQ(engine({sparkle, cask})->homebrew, nullptr);
    EXPECT_EQ(engine({brew, sparkle})->homebrew, nullptr); // a homebrew kind is not enough
    EXPECT_EQ(engine({})->homebrew, nullptr);
    // Null entries are dropped from the source list, and the rest keep their order.
    EXPECT_EQ(engine({nullptr, sparkle, nullptr})->sources,
              (std::vector<std::shared_ptr<UpdateSource>>{sparkle}));
}

} // namespace
