/*
 * Stress test in which eight sender threads, one thread that keeps replacing the session ID of
 * whatever configuration is current, and one thread that installs 200 managers all race, while the
 * test thread drains the shared executor. Every third new manager is terminated right away. The
 * clock never moves during the race. Afterwards the test checks that every captured signal carries
 * a recorded session ID, that the only fallback log lines are not-initialized drops, and that each
 * initialize built exactly one pipeline.
 */
#include "Platform/Uuid.hpp"
#include "Tally/Support/CapturingPipeline.hpp"
#include "Tally/Support/TallyTestSupport.hpp"
#include "Tally/Tally.hpp"
#include "Tally/TelemetryManager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tally::Tally;
using tally::TelemetryManager;

namespace {

// Every session identifier that some configuration held.
class Assigned {
public:
    // Adds under the lock because the session thread and the installer thread both record IDs at
    // once.
    void add(const std::string& id) {
        std::lock_guard lock(mutex_);
        ids_.insert(id);
    }
    bool contains(const std::string& id) const {
        std::lock_guard lock(mutex_);
        return ids_.contains(id);
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> ids_;
};

TEST(TallyConcurrency, SendsWhileSessionsChangeAndManagersComeAndGo) {
    tallytest::VirtualRuntime rt;
    tallytest::CapturingPipelines pipelines;
    tallytest::CapturedLog fallbackLog;
    rt.makePipeline = pipelines.factory();
    rt.logHandler = fallbackLog.handler();
    rt.install();

    Assigned assigned;
    std::atomic<bool> go{false};
    std::atomic<bool> installing{true};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            // Senders run at least 200 rounds and keep going while the installer is still working,
            // so their sends overlap every install and terminate.
            for (int i = 0; i < 200 || installing; ++i) {
                Tally::signal("s" + std::to_string(t), {{"k", "v"}});
                Tally::internalSignal("i");
                TelemetryManager::send("legacy", "user", 1.0, {});
            }
            ++finished;
        });
    }
    threads.emplace_back([&] {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) {
            auto configuration = TelemetryManager::shared()->configuration();
            const auto id = platform::uuidV4();
            // The ID is recorded before it is set, so any signal that goes out under it already
            // finds it in the set.
            assigned.add(id);
            configuration->setSessionID(id);
        }
        ++finished;
    });
    threads.emplace_back([&] {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
            auto configuration =
                std::make_shared<tally::TelemetryManagerConfiguration>("app" + std::to_string(i));
            configuration->setLogHandler(std::nullopt);
            configuration->setSessionStatsEnabled(i % 2 == 0);
            assigned.add(configuration->sessionID());
            Tally::initialize(configuration);
            std::this_thread::yield();
            // Terminating every third manager leaves gaps in which senders take the
            // not-initialized path and log to the fallback handler; the next initialize replaces
            // the managers that were left running.
            if (i % 3 == 0) Tally::terminate();
        }
        installing = false;
        ++finished;
    });
    go = true;
    // The main executor runs the posted session steps meanwhile, without moving the clock.
    while (finished < static_cast<int>(threads.size())) {
        rt.executor->runPending();
        std::this_thread::yield();
    }
    for (auto& thread : threads) {
        thread.join();
    }
    Tally::terminate();
    rt.executor->runPending();
    // The clock stood still throughout, so the delayed first-session steps are still pending;
    // their fresh session IDs are the only unrecorded ones, which is why none of them may add a
    // signal.
    const auto beforeFirstSessions = pipelines.signals().size();
    rt.executor->advance(1s); // every first-session step finds its manager gone
    EXPECT_EQ(pipelines.signals().size(), beforeFirstSessions);

    const auto signals = pipelines.signals();
    EXPECT_FALSE(signals.empty());
    for (const auto& signal : signals) {
        ASSERT_TRUE(assigned.contains(signal.sessionID)) << signal.name << " " << signal.sessionID;
    }
    for (const auto& line : fallbackLog.lines()) {
        ASSERT_TRUE(line.starts_with("ERROR Tally is not initialized; signal '")) << line;
    }
    // One pipeline per initialize, so there are 200 for the 200 configurations.
    EXPECT_EQ(pipelines.creations(), 200);
}

} // namespace
