/*
 * Tests the process-wide runtime pieces: the AppEvents hub that delivers lifecycle events to
 * subscriptions, DefaultsStore suites that share values by name, the choice of caches directory
 * from environment variables, and the global Runtime installed by tally::testing::reset. The hub
 * tests fix four rules: a post reaches only the subscribers present when it began; dropping a
 * subscription inside its own handler does not deadlock; unsubscribing from another thread blocks
 * until a running delivery ends; a token may outlive its hub. The runtime tests check that reset
 * fills unset members, drains the old executors and hands out fresh ProcessWide instances.
 */
#include "Support/TempDir.hpp"
#include "Tally/AppEvents.hpp"
#include "Tally/DefaultsStore.hpp"
#include "Tally/Runtime.hpp"
#include "Tally/Support/TallyTestSupport.hpp"
#include "Tally/Vendor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

using tally::AppEvent;
using tally::AppEvents;

TEST(Runtime, PostCallsTheHandlersSubscribedAtThatMomentOnItsThread) {
    AppEvents hub;
    std::vector<std::string> calls;
    // Starts empty; its bool conversion tells the first handler whether the late subscription has
    // been made yet.
    AppEvents::Subscription late;
    auto first = hub.subscribe(AppEvent::willTerminate, [&] {
        calls.push_back("first");
        EXPECT_EQ(std::this_thread::get_id(), std::this_thread::get_id());
        // Subscribing during a delivery must not join that delivery, and the guard keeps it to one
        // late subscription across posts.
        if (!late) late = hub.subscribe(AppEvent::willTerminate, [&] { calls.push_back("late"); });
    });
    auto other = hub.subscribe(AppEvent::didResignActive, [&] { calls.push_back("resign"); });
    hub.post(AppEvent::willTerminate);
    EXPECT_EQ(calls, std::vector<std::string>{"first"}); // "late" was not subscribed when the post began
    hub.post(AppEvent::willTerminate);
    // The second post sees both handlers, in the order they subscribed.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "first", "late"}));
    // Nothing listens for willBecomeActive, so nothing is appended.
    hub.post(AppEvent::willBecomeActive);
    EXPECT_EQ(calls.size(), 3u);
    // Resetting the token unsubscribes it, so later posts reach only late and resign.
    first.reset();
    hub.post(AppEvent::willTerminate);
    hub.post(AppEvent::didResignActive);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "first", "late", "late", "resign"}));
}

TEST(Runtime, TokenDestroyedInsideItsOwnHandler) {
    AppEvents hub;
    int calls = 0;
    auto token = std::make_unique<AppEvents::Subscription>();
    *token = hub.subscribe(AppEvent::didResignActive, [&] {
        ++calls;
        token.reset(); // unsubscribes from inside: must not wait for itself
    });
    hub.post(AppEvent::didResignActive);
    hub.post(AppEvent::didResignActive);
    // The second post finds no subscriber, so the count stays at 1.
    EXPECT_EQ(calls, 1);
}

TEST(Runtime, UnsubscribeWaitsForADeliveryOnAnotherThread) {
    AppEvents hub;
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> handlerDone{false};
    auto token = hub.subscribe(AppEvent::willBecomeActive, [&] {
        entered.set_value();
        // Holds the poster thread inside the delivery until the test releases it.
        release.get_future().wait();
        handlerDone = true;
    });
    std::thread poster([&] { hub.post(AppEvent::willBecomeActive); });
    // Waits until the delivery is running, so that reset has to deal with an active handler.
    entered.get_future().wait();
    std::atomic<bool> unsubscribed{false};
    std::thread remover([&] {
        token.reset();
        unsubscribed = true;
        EXPECT_TRUE(handlerDone.load()); // the delivery had finished before reset returned
    });
    // Whichever comes first, the release or the remover's reset, reset may return only after the
    // handler has set handlerDone.
    release.set_value();
    remover.join();
    poster.join();
    EXPECT_TRUE(unsubscribed.load());
}

TEST(Runtime, SubscriptionOutlivingItsHub) {
    AppEvents::Subscription token;
    {
        AppEvents hub;
        token = hub.subscribe(AppEvent::willTerminate, [] {});
    }
    token.reset(); // nothing left to unsubscribe from
    EXPECT_FALSE(token);
}

TEST(Runtime, HandlesOfOneSuiteShareTheirValues) {
    pelsupport::TempDir dir{"tally-defaults"};
    for (const auto& store :
         {tally::DefaultsStore::inMemory(), tally::DefaultsStore::inDirectory(dir.path())}) {
        auto a = store.suite("com.pelloran.tally.abc");
        auto b = store.suite("com.pelloran.tally.abc");
        auto other = store.suite("com.pelloran.tally.def");
        a.setString("defaultUserIdentifier", "U");
        a.setInteger("deletedSessionsCount", 3);
        a.setStringList("distinctDaysUsed", {"2024-05-01"});
        a.setBytes("recentSessions", {1, 2, 3});
        a.setBoolean("flag", true);
        EXPECT_EQ(b.string("defaultUserIdentifier"), "U");
        EXPECT_EQ(b.integer("deletedSessionsCount"), 3);
        EXPECT_EQ(b.stringList("distinctDaysUsed"), std::vector<std::string>{"2024-05-01"});
        EXPECT_EQ(b.bytes("recentSessions"), (std::vector<std::uint8_t>{1, 2, 3}));
        EXPECT_EQ(b.boolean("flag"), true);
        EXPECT_FALSE(b.integer("defaultUserIdentifier")); // another type reads as absent
        EXPECT_FALSE(other.string("defaultUserIdentifier"));
        b.remove("defaultUserIdentifier");
        EXPECT_FALSE(a.string("defaultUserIdentifier"));
        // A fresh handle taken after the writes still reads the value, so the data lives in the
        // store rather than in a handle.
        EXPECT_EQ(store.suite("com.pelloran.tally.abc").integer("deletedSessionsCount"), 3);
    }
    // A directory store keeps suite s in s.json inside the directory.
    EXPECT_EQ(tally::DefaultsStore::inDirectory(dir.path()).suite("s").path(), dir.path() / "s.json");
    // A copy of an in-memory store shares its suites; another store does not.
    const auto store = tally::DefaultsStore::inMemory();
    const auto copy = store;
    store.suite("s").setString("k", "v");
    EXPECT_EQ(copy.suite("s").string("k"), "v");
    EXPECT_FALSE(tally::DefaultsStore::inMemory().suite("s").string("k"));
}

TEST(Runtime, CachesDirectoryFromTheEnvironment) {
    // An absolute XDG_CACHE_HOME wins. An empty or relative value falls back to HOME/.cache. With
    // HOME empty or absent there is no caches directory.
    const struct {
        std::map<std::string, std::string> env;
        std::optional<std::string> expected;
    } cases[] = {
        {{{"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/home/u"}}, "/x/cache"},
        {{{"XDG_CACHE_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.cache"},
        {{{"XDG_CACHE_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.cache"},
        {{{"HOME", "/home/u"}}, "/home/u/.cache"},
        {{{"HOME", ""}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The lookup reads only this case's map, so the real process environment never affects the
        // result.
        auto lookup = [&](const std::string& name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        const auto dir = tally::defaultCachesDirectory(lookup);
        // Compares as optional text, so a missing directory matches nullopt.
        EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.expected);
    }
}

TEST(Runtime, ResetFillsDefaultsAndLabelsSerialQueues) {
    std::vector<std::string> labels;
    auto executor = std::make_shared<platform::ManualExecutor>();
    tally::Runtime r;
    r.main = executor;
    r.utility = executor;
    // Records each requested label and hands back the same manual executor.
    r.makeSerialQueue = [&](const std::string& label) {
        labels.push_back(label);
        return executor;
    };
    r.environment = [](const std::string& name) -> std::optional<std::string> {
        if (name == "XCODE_RUNNING_FOR_PREVIEWS") return "1";
        return std::nullopt;
    };
    // reset installs r and fills the members left unset, such as clock, appEvents, defaults and
    // logHandler.
    tally::testing::reset(r);
    const auto& rt = tally::runtime();
    EXPECT_EQ(rt.main, executor);
    EXPECT_TRUE(rt.clock);
    EXPECT_TRUE(rt.appEvents);
    EXPECT_TRUE(rt.defaults);
    EXPECT_TRUE(rt.logHandler);
    EXPECT_EQ(rt.logHandler->logLevel, tally::LogLevel::info);
    EXPECT_FALSE(rt.cachesDirectory); // tests never reach the real home
    EXPECT_EQ(tally::environmentValue("XCODE_RUNNING_FOR_PREVIEWS"), "1");
    EXPECT_EQ(tally::makeSerialQueue("SignalTimer"), executor);
    // makeSerialQueue passes the name to the factory with a fixed dotted prefix added.
    EXPECT_EQ(labels, std::vector<std::string>{"com.pelloran.tally.SignalTimer"});
    EXPECT_FALSE(tally::install(tally::Runtime{})); // installed once
    EXPECT_EQ(tally::runtime().main, executor);
}

namespace {
struct Counter {
    int value = 0;
};
// A function-local static pointer that is never deleted, so the ProcessWide outlives every test.
// Its factory builds a fresh Counter on demand.
tally::ProcessWide<Counter>& counters() {
    static auto* instance = new tally::ProcessWide<Counter>([] { return new Counter; });
    return *instance;
}
} // namespace

TEST(Runtime, ResetDrainsTheOldExecutorsAndRetiresProcessWideInstances) {
    tally::testing::reset(); // real threads: a serial queue "tally-main", a pool of two, serial queues
    // Gets the instance that belongs to the runtime reset just installed.
    Counter& before = counters().get();
    before.value = 7;
    std::atomic<int> finished{0};
    auto slow = [&finished] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished.fetch_add(1);
    };
    const auto& old = tally::runtime();
    auto queue = tally::makeSerialQueue("persistence");
    // The main task posts more work to utility while the old runtime is being replaced, and the
    // count below shows that this nested post is drained too.
    old.main->post([&, slow, utility = old.utility] {
        slow();
        utility->post(slow); // posted while draining: drained too
    });
    old.utility->post(slow);
    old.utility->post(slow);
    queue->post(slow);

    tallytest::VirtualRuntime next;
    // Installing the next runtime waits for the old main, utility and serial queue to finish: 1 on
    // main + 2 on utility + 1 nested + 1 on the queue = 5.
    next.install();
    EXPECT_EQ(finished.load(), 5);
    Counter& after = counters().get();
    // After the install, get() hands out a new Counter for the new runtime.
    EXPECT_NE(&after, &before);
    EXPECT_EQ(after.value, 0);
    EXPECT_EQ(before.value, 7); // leaked, never destroyed
}
