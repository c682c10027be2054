/*
 * Drives SessionManager against an in-memory defaults store with a virtual clock, a manual
 * executor and captured signal pipelines. It runs in a fixed UTC+10 zone, so local days differ
 * from UTC days. The tests cover recording the local day at construction, the first-session date
 * and the newInstallDetected signal, pruning sessions older than ninety days into
 * deletedSessionsCount, pausing timing while inactive, dropping sessions under a second, averaging
 * durations, and reading stored lists as JSON with st and dn fields. Queued work runs only when a
 * test calls run() or advance().
 */
#include "Platform/Json.hpp"
#include "Support/ScopedTimeZone.hpp"
#include "Tally/SessionManager.hpp"
#include "Tally/Support/CapturingPipeline.hpp"
#include "Tally/Support/TallyTestSupport.hpp"
#include "Tally/Tally.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using tally::AppEvent;
using tally::StoredSession;

namespace {

// Seconds in a day, used to place stored sessions a whole number of days before kNow.
constexpr auto kDay = std::chrono::seconds{86'400};

// 2024-05-01 20:00:00 UTC: already 2024-05-02 in the fixed zone (UTC+10).
const platform::TimePoint kNow{std::chrono::seconds{1'714'593'600}};

class SessionManager : public ::testing::Test {
protected:
    // The clock and pipeline factory are set before install so Tally picks them up. The extra
    // session signals are switched off so tests can count captured signals exactly.
    void SetUp() override {
        rt.clock->set(kNow);
        rt.makePipeline = pipelines.factory();
        rt.install();
        auto config = std::make_shared<tally::TelemetryManagerConfiguration>("com.pelloran");
        config->setSessionStatsEnabled(false);
        config->setSendNewSessionBeganSignal(false);
        config->setLogHandler(std::nullopt);
        tally::Tally::initialize(config);
    }
    void TearDown() override { tally::Tally::terminate(); }

    // Writes the encoded list as bytes under recentSessions, where SessionManager reads it.
    void storeSessions(const std::vector<StoredSession>& sessions) {
        const auto text = tally::encodeStoredSessions(sessions);
        store.setBytes("recentSessions", std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    void storeText(const std::string& text) {
        store.setBytes("recentSessions", std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    std::string storedText() const {
        const auto bytes = store.bytes("recentSessions");
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }
    std::vector<StoredSession> storedSessions() const {
        // Missing or unreadable text reads as an empty list here.
        return tally::decodeStoredSessions(storedText()).value_or(std::vector<StoredSession>{});
    }
    // run() executes queued tasks without moving time, while advance() moves the virtual clock and
    // fires any timers that come due.
    void run() { rt.executor->runPending(); }
    void advance(std::chrono::nanoseconds d) { rt.executor->advance(d); }
    void post(AppEvent event) { rt.appEvents->post(event); }

    pelsupport::ScopedTimeZone zone{"XST-10"};
    tallytest::VirtualRuntime rt;
    tallytest::CapturingPipelines pipelines;
    platform::Defaults store = platform::Defaults::inMemory();
};

TEST_F(SessionManager, FirstLaunchRecordsTheDayAndReportsANewInstall) {
    tally::SessionManager sessions(store);
    // Construction queues the recording of the day, and run() executes it.
    run();
    EXPECT_EQ(store.stringList("distinctDaysUsed"), std::vector<std::string>{"2024-05-02"});
    EXPECT_FALSE(store.contains("deletedSessionsCount"));
    EXPECT_FALSE(store.contains("firstSessionDate"));
    EXPECT_EQ(sessions.totalSessionsCount(), 0);
    // -1 marks that there are no sessions to average.
    EXPECT_EQ(sessions.averageSessionSeconds(), -1);

    sessions.startNewSession();
    run();
    EXPECT_EQ(store.string("firstSessionDate"), "2024-05-02");
    const auto signals = pipelines.signals();
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].name, "Tally.Acquisition.newInstallDetected");
    EXPECT_EQ(signals[0].parameters,
              (tally::Parameters{{"Tally.Acquisition.firstSessionDate", "2024-05-02"}}));
    EXPECT_FALSE(signals[0].floatValue);
    EXPECT_FALSE(signals[0].customUserID);

    // Advancing 3 s lets the session timer save the running session with its elapsed whole
    // seconds.
    advance(3s);
    EXPECT_EQ(storedSessions(), (std::vector<StoredSession>{{kNow, 3}}));
    EXPECT_EQ(sessions.totalSessionsCount(), 1);
    EXPECT_EQ(sessions.averageSessionSeconds(), 3);
    // A later session is no new install.
    sessions.startNewSession();
    EXPECT_EQ(pipelines.signals().size(), 1u);
}

TEST_F(SessionManager, SessionsOlderThanNinetyDaysArePrunedOnceAndCounted) {
    storeSessions({{kNow - 91 * kDay, 10}, {kNow - 90 * kDay, 15}, {kNow - 89 * kDay, 20}});
    store.setInteger("deletedSessionsCount", 4);
    tally::SessionManager sessions(store);
    // Sessions 91 and 90 days old are dropped at construction, so exactly ninety days already
    // counts as too old.
    EXPECT_EQ(sessions.recentSessions(), (std::vector<StoredSession>{{kNow - 89 * kDay, 20}}));
    run();
    // 4 earlier deletions + 2 pruned now = 6, written on run().
    EXPECT_EQ(store.integer("deletedSessionsCount"), 6);
    EXPECT_EQ(storedSessions(), (std::vector<StoredSession>{{kNow - 89 * kDay, 20}}));
    // The total counts deleted and kept sessions: 6 + 1 = 7.
    EXPECT_EQ(sessions.totalSessionsCount(), 7);
}

TEST_F(SessionManager, APrunedListIsWrittenWithItsCountEvenWithoutASession) {
    storeSessions({{kNow - 91 * kDay, 10}});
    // The first launch prunes and writes. The second finds nothing to prune, so the count stays at
    // 1 rather than 2.
    for (int launch = 0; launch < 2; ++launch) {
        tally::SessionManager sessions(store);
        run();
    }
    EXPECT_EQ(store.integer("deletedSessionsCount"), 1);
    EXPECT_TRUE(storedSessions().empty());
    // An emptied list is written as [] rather than removed.
    EXPECT_EQ(storedText(), "[]");
}

TEST_F(SessionManager, AUserAwayMoreThanNinetyDaysCountsAsANewInstall) {
    storeSessions({{kNow - 91 * kDay, 10}});
    store.setString("firstSessionDate", "2023-01-01");
    tally::SessionManager sessions(store);
    // With the only stored session pruned, the list is empty, so starting a session resets
    // firstSessionDate and signals a new install. The total of 1 is that pruned session.
    sessions.startNewSession();
    run();
    EXPECT_EQ(store.string("firstSessionDate"), "2024-05-02");
    EXPECT_EQ(pipelines.count("Tally.Acquisition.newInstallDetected"), 1u);
    EXPECT_EQ(sessions.totalSessionsCount(), 1);
}

TEST_F(SessionManager, EachLocalDayIsRecordedOnceAtStart) {
    store.setStringList("distinctDaysUsed", {"2024-04-30", "2024-05-02"});
    { tally::SessionManager sameDay(store); }
    run();
    EXPECT_EQ(store.stringList("distinctDaysUsed"), (std::vector<std::string>{"2024-04-30", "2024-05-02"}));

    rt.clock->set(kNow + 18h); // 2024-05-03 00:00 local, still 2024-05-02 in UTC
    { tally::SessionManager nextDay(store); }
    run();
    EXPECT_EQ(store.stringList("distinctDaysUsed"),
              (std::vector<std::string>{"2024-04-30", "2024-05-02", "2024-05-03"}));
    tally::SessionManager reader(store);
    EXPECT_EQ(reader.distinctDaysUsed().size(), 3u);
}

TEST_F(SessionManager, InactiveTimeIsNotCounted) {
    tally::SessionManager sessions(store);
    sessions.startNewSession();
    advance(60s);
    // Resigning pauses timing, so the 600 s inactive gap is left out and about 60 + 60 = 120 s is
    // stored.
    post(AppEvent::didResignActive);
    advance(600s);
    post(AppEvent::willBecomeActive);
    advance(60s);
    const auto stored = storedSessions();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].startedAt, kNow);
    EXPECT_GE(stored[0].durationInSeconds, 119);
    EXPECT_LE(stored[0].durationInSeconds, 121);
}

TEST_F(SessionManager, BecomeActiveBeforeASessionDoesNothing) {
    tally::SessionManager sessions(store);
    // With no session started, becoming active starts no timer, so nothing is ever written.
    post(AppEvent::willBecomeActive);
    advance(5s);
    EXPECT_FALSE(store.contains("recentSessions"));
    EXPECT_TRUE(sessions.recentSessions().empty());
}

TEST_F(SessionManager, ARepeatedBecomeActiveLeavesNoTimerBehindAfterResigning) {
    tally::SessionManager sessions(store);
    sessions.startNewSession();
    advance(5s);
    // Two becomeActive posts in a row must not leave a second timer running. After the resign, 60
    // more seconds leave the stored duration at 10.
    post(AppEvent::willBecomeActive);
    post(AppEvent::willBecomeActive);
    advance(5s);
    post(AppEvent::didResignActive);
    run();
    const auto atResign = storedSessions();
    ASSERT_EQ(atResign.size(), 1u);
    EXPECT_EQ(atResign[0].durationInSeconds, 10);
    advance(60s);
    EXPECT_EQ(storedSessions(), atResign);
}

TEST_F(SessionManager, ASessionUnderOneSecondIsNeverStored) {
    tally::SessionManager sessions(store);
    sessions.startNewSession();
    // After 0.9 s the first session is replaced by a new one; being under a second, it is never
    // stored.
    advance(900ms);
    sessions.startNewSession();
    const auto second = rt.clock->now();
    advance(900ms);
    EXPECT_FALSE(store.contains("recentSessions"));
    // At 1.1 s past the second start, the second session is saved with 1 s.
    advance(200ms);
    EXPECT_EQ(sessions.recentSessions(), (std::vector<StoredSession>{{second, 1}}));
    EXPECT_EQ(storedSessions(), (std::vector<StoredSession>{{kNow, 1}})); // 0.9 s past kNow, stored whole
    // Neither short session made the list non-empty, so both starts counted as new installs.
    EXPECT_EQ(pipelines.count("Tally.Acquisition.newInstallDetected"), 2u);
}

TEST_F(SessionManager, AverageLeavesTheLastSessionOut) {
    struct Case {
        std::vector<std::int64_t> durations;
        std::int64_t average;
    };
    // With more than one session, the last counts as the running one and is left out. {30,60,5}
    // averages 30 and 60 to 45, and {7,8,100} gives (7+8)/2 = 7 by integer division. A single
    // session is its own average, and none gives -1.
    for (const auto& c : {Case{{30, 60, 5}, 45}, Case{{30}, 30}, Case{{}, -1}, Case{{7, 8, 100}, 7}}) {
        std::vector<StoredSession> list;
        for (std::size_t i = 0; i < c.durations.size(); ++i) {
            // Start times rise with i, so the last duration belongs to the newest session.
            list.push_back({kNow - std::chrono::hours(10 - static_cast<int>(i)), c.durations[i]});
        }
        storeSessions(list);
        tally::SessionManager sessions(store);
        EXPECT_EQ(sessions.averageSessionSeconds(), c.average) << c.durations.size();
    }
}

TEST_F(SessionManager, AFractionalStartIsReadAndWrittenBackWhole) {
    storeText(R"([{"st":1714500000.75,"dn":3}])");
    tally::SessionManager sessions(store);
    ASSERT_EQ(sessions.recentSessions().size(), 1u);
    // In memory the fraction is kept to the millisecond. On writing, st is truncated to whole
    // seconds.
    EXPECT_EQ(sessions.recentSessions()[0].startedAt,
              platform::TimePoint{std::chrono::milliseconds{1'714'500'000'750}});
    sessions.startNewSession();
    advance(1s);
    const auto written = platform::Json::parse(storedText());
    ASSERT_EQ(written.size(), 2u);
    EXPECT_TRUE(written[0]["st"].is_number_integer());
    EXPECT_EQ(written[0]["st"], 1714500000);
    EXPECT_EQ(written[0]["dn"], 3);
    EXPECT_EQ(written[1]["st"], 1714593600);
}

TEST_F(SessionManager, StoredListsThatAreNotSessionListsReadAsEmpty) {
    for (const char* text :
         {"", "{}", "[1]", R"([{"st":1}])", R"([{"st":1,"dn":1.5}])", R"([{"st":"1","dn":1}])",
          R"([{"st":1e300,"dn":1}])", R"([{"st":1,"dn":18446744073709551615}])"}) {
        // Each text fails: empty, not an array, a non-object element, a missing dn, a fractional
        // dn, a string st, st out of range, or dn beyond int64.
        EXPECT_FALSE(tally::decodeStoredSessions(text)) << text;
    }
    storeText("not json");
    tally::SessionManager sessions(store);
    run();
    EXPECT_TRUE(sessions.recentSessions().empty());
    EXPECT_EQ(storedText(), "not json"); // kept until the running session is saved
    // Nothing was pruned, so no count is written.
    EXPECT_FALSE(store.contains("deletedSessionsCount"));
    sessions.startNewSession();
    advance(1s);
    EXPECT_EQ(storedSessions().size(), 1u);
}

TEST_F(SessionManager, WithoutAStoreNothingIsKept) {
    tally::Tally::terminate(); // no customDefaults either
    // Built with no store, so sessions live only in memory and no days are recorded.
    tally::SessionManager sessions;
    sessions.startNewSession();
    advance(2s);
    EXPECT_TRUE(sessions.recentSessions().size() == 1u);
    EXPECT_EQ(sessions.totalSessionsCount(), 1);
    EXPECT_TRUE(sessions.distinctDaysUsed().empty());
    EXPECT_FALSE(sessions.store());
}

TEST_F(SessionManager, SharedInstanceUsesTheInstalledManagersSuite) {
    // shared() uses Tally's customDefaults suite, so the day recorded by run() shows up there.
    auto& shared = tally::SessionManager::shared();
    run();
    auto suite = tally::Tally::customDefaults();
    ASSERT_TRUE(suite);
    EXPECT_EQ(suite->stringList("distinctDaysUsed"), std::vector<std::string>{"2024-05-02"});
    EXPECT_EQ(shared.distinctDaysUsed(), std::vector<std::string>{"2024-05-02"});
}

} // namespace
