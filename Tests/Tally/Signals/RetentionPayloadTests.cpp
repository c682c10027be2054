/*
 * Checks the retention and acquisition fields of the default signal payload. seed() installs a
 * manager and returns its custom defaults, and the test writes session statistics there. payload()
 * then reads those fields. The session list, the deleted-session count, the first-session date and
 * the used days each feed one or more fields. The list is written with encodeStoredSessions as the
 * bytes under "recentSessions".
 */
#include "Support/ScopedTimeZone.hpp"
#include "Tally/HostInfo.hpp"
#include "Tally/SessionManager.hpp"
#include "Tally/Signals/DefaultSignalPayload.hpp"
#include "Tally/Support/CapturingPipeline.hpp"
#include "Tally/Support/PayloadFixture.hpp"
#include "Tally/Support/TallyTestSupport.hpp"
#include "Tally/Tally.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using pelsupport::ScopedTimeZone;

namespace {

// Fixture whose captured pipelines must outlive each seed() call, since the installed runtime
// builds its pipelines from their factory.
class RetentionPayload : public tallytest::PayloadTest {
protected:
    // Installs a manager so the session statistics have a store, seeded before they are first read.
    platform::Defaults seed() {
        // The runtime must be installed before initialize, so the manager's pipeline comes from
        // the capturing factory.
        rt.makePipeline = pipelines.factory();
        rt.install();
        auto config = std::make_shared<tally::TelemetryManagerConfiguration>("com.pelloran");
        config->setSessionStatsEnabled(false);
        tally::Tally::initialize(config);
        // Writes made through the returned defaults are expected to show up in the next payload().
        return *tally::Tally::customDefaults();
    }
    static std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

    tallytest::CapturingPipelines pipelines;
};

TEST_F(RetentionPayload, PreviousSessionIsTheSecondToLast) {
    ScopedTimeZone zone("UTC");
    auto store = seed();
    const auto now = rt.clock->now();
    // Sessions of 10, 20 and 99 s: the previous session is the second to last (20). The average is
    // (10 + 20) / 2 = 15, leaving the 99 s entry out. The total is 3 stored plus 4 deleted, giving
    // 7.
    store.setBytes("recentSessions",
                   bytes(tally::encodeStoredSessions({{now - 72h, 10}, {now - 48h, 20}, {now - 24h, 99}})));
    store.setInteger("deletedSessionsCount", 4);
    store.setString("firstSessionDate", "2023-01-02");
    store.setStringList("distinctDaysUsed", {"2023-09-01", "2023-10-15", "2023-10-16", "2023-11-13"});
    const auto p = payload();
    EXPECT_EQ(p.at("Tally.Retention.previousSessionSeconds"), "20");
    EXPECT_EQ(p.at("Tally.Retention.averageSessionSeconds"), "15");
    EXPECT_EQ(p.at("Tally.Retention.totalSessionsCount"), "7");
    EXPECT_EQ(p.at("Tally.Retention.distinctDaysUsed"), "4");
    // 2023-11-14 22:13 UTC less 30 days is 2023-10-15.
    EXPECT_EQ(p.at("Tally.Retention.distinctDaysUsedLastMonth"), "3");
    EXPECT_EQ(p.at("Tally.Acquisition.firstSessionDate"), "2023-01-02");
}

// With no stored sessions, the average reads "-1" and the total is just the deleted count. The
// first-session date falls back to today's local day.
TEST_F(RetentionPayload, OneSessionOrNoneGivesNoPreviousSession) {
    auto store = seed();
    store.setInteger("deletedSessionsCount", 2);
    auto p = payload();
    EXPECT_FALSE(p.contains("Tally.Retention.previousSessionSeconds"));
    EXPECT_EQ(p.at("Tally.Retention.averageSessionSeconds"), "-1");
    EXPECT_EQ(p.at("Tally.Retention.totalSessionsCount"), "2");
    EXPECT_EQ(p.at("Tally.Acquisition.firstSessionDate"), tally::localDay(rt.clock->now()));

    store = seed(); // a fresh runtime, so the statistics load again
    // A single 30 s session gives an average of 30 but still no previous session.
    store.setBytes("recentSessions", bytes(tally::encodeStoredSessions({{rt.clock->now() - 1h, 30}})));
    p = payload();
    EXPECT_FALSE(p.contains("Tally.Retention.previousSessionSeconds"));
    EXPECT_EQ(p.at("Tally.Retention.averageSessionSeconds"), "30");
}

} // namespace
