/*
 * Tests coroutine tasks on a main executor. start() posts rather than runs, sleeps wait on the
 * executor's manual clock, offMain runs work on another thread and posts its result back, and
 * cancel wakes a sleep and reaches worker code as a stop token. Each test drives the executor by
 * hand with runPending, advance and runUntil, and records progress as strings in a trace, whose
 * order it checks. Exceptions are tested both across awaits and escaping a task.
 */
#include "PelApp/Model/MainActor.hpp"
#include "PelApp/Support/RunUntil.hpp"
#include "PelKit/Core/Models.hpp"
#include "Platform/Errors.hpp"
#include "Platform/ManualExecutor.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using pelapp::MainTask;
using pelapp::Task;
using pelapptest::runUntil;

class MainActor : public ::testing::Test {
protected:
    platform::ManualExecutor executor;
    std::vector<std::string> trace;
};

// Logs, sleeps 10 ms on the executor's clock, logs again and returns its value, so a test can see
// where a task is parked.
Task<int> step(std::vector<std::string>* trace, std::string name, int value) {
    trace->push_back(name + " begins");
    co_await pelapp::sleepFor(10ms);
    trace->push_back(name + " ends");
    co_return value;
}

// Awaits two steps and one worker result in turn; "sum 6" (1 + 2 + 3) appears only if every value
// arrived.
Task<void> chain(std::vector<std::string>* trace) {
    int a = co_await step(trace, "a", 1);
    int b = co_await step(trace, "b", 2);
    int c = co_await pelapp::offMain([] { return 3; });
    trace->push_back("sum " + std::to_string(a + b + c));
}

TEST_F(MainActor, ChainedAwaitsResumeInOrderAndTheStartIsPosted) {
    auto task = MainTask::start(executor, chain(&trace));
    EXPECT_TRUE(trace.empty()) << "a task never runs inside start()";

    // Running the posted start takes the task as far as a's sleep, where it stops.
    executor.runPending();
    EXPECT_EQ(trace, (std::vector<std::string>{"a begins"}));
    executor.advance(9ms);
    EXPECT_EQ(trace.size(), 1u) << "the sleep waits on the executor's clock";
    executor.advance(1ms);
    EXPECT_EQ(trace, (std::vector<std::string>{"a begins", "a ends", "b begins"}));
    // This fires b's timer. The worker's result still has to be posted back, so runUntil keeps
    // running the executor until the task ends.
    executor.advance(10ms);
    ASSERT_TRUE(runUntil(executor, [&] { return task.isDone(); }));
    EXPECT_EQ(trace, (std::vector<std::string>{"a begins", "a ends", "b begins", "b ends", "sum 6"}));
}

// sleepFor yields true when the full time passes and false when a cancel wakes it. The task then
// checks its own cancelled flag and keeps the stop token its worker received, so one cancel can be
// seen from all three sides.
Task<void> sleepTwiceThenWork(std::vector<std::string>* trace, std::stop_token* seen) {
    bool full = co_await pelapp::sleepFor(10s);
    trace->push_back(full ? "slept" : "woken");
    bool again = co_await pelapp::sleepFor(10s);
    trace->push_back(again ? "slept" : "woken");
    auto self = co_await pelapp::currentTask();
    trace->push_back(self.isCancelled() ? "cancelled" : "running");
    *seen = co_await pelapp::offMain([](std::stop_token stop) { return stop; });
}

TEST_F(MainActor, CancellationIsObservedAtTheNextAwait) {
    std::stop_token seen;
    auto task = MainTask::start(executor, sleepTwiceThenWork(&trace, &seen));
    executor.runPending();
    executor.advance(1s);
    EXPECT_TRUE(trace.empty());

    task.cancel();
    EXPECT_TRUE(trace.empty()) << "cancel only posts the wake";
    // Once cancelled, the first sleep is woken and the second returns false without waiting ten
    // seconds, since the clock never advances.
    ASSERT_TRUE(runUntil(executor, [&] { return task.isDone(); }));
    EXPECT_EQ(trace, (std::vector<std::string>{"woken", "woken", "cancelled"}));
    EXPECT_TRUE(seen.stop_requested()) << "work off the main executor gets the cancel flag as its stop token";
    EXPECT_EQ(executor.pendingCount(), 0u) << "the ten-second timers were withdrawn";
}

TEST_F(MainActor, AnUncancelledSleepIsNotWokenByAnotherTasksCancel) {
    std::stop_token seenA, seenB;
    std::vector<std::string> traceB;
    auto a = MainTask::start(executor, sleepTwiceThenWork(&trace, &seenA));
    auto b = MainTask::start(executor, sleepTwiceThenWork(&traceB, &seenB));
    executor.runPending();
    a.cancel();
    ASSERT_TRUE(runUntil(executor, [&] { return a.isDone(); }));
    EXPECT_TRUE(traceB.empty());
    // Twenty seconds covers b's two ten-second sleeps, so b ends with both sleeps full and not
    // cancelled.
    executor.advance(20s);
    ASSERT_TRUE(runUntil(executor, [&] { return b.isDone(); }));
    EXPECT_EQ(traceB, (std::vector<std::string>{"slept", "slept", "running"}));
    EXPECT_FALSE(seenB.stop_requested());
}

// A throw inside a worker is rethrown at the co_await on the main side with its type kept, both
// for a standard error and for a PelError. A PelError's display text puts the code in brackets
// before the message.
Task<void> catchFromWorker(std::vector<std::string>* trace) {
    try {
        co_await pelapp::offMain([]() -> int { throw std::runtime_error("disk on fire"); });
        trace->push_back("no error");
    } catch (const std::runtime_error& e) {
        trace->push_back(std::string("caught ") + e.what());
    }
    try {
        co_await pelapp::offMain([] {
            throw pelkit::PelError(pelkit::ErrorCode::NET_TIMEOUT, "slow").forBundle("com.example.A");
        });
    } catch (const pelkit::PelError& e) {
        trace->push_back("caught " + pelkit::displayText(e));
    }
}

Task<void> throwAfterAwait() {
    co_await pelapp::sleepFor(1ms);
    throw platform::Cancelled();
}

Task<void> catchFromNestedTask(std::vector<std::string>* trace) {
    try {
        co_await throwAfterAwait();
    } catch (const platform::Cancelled& e) {
        trace->push_back(std::string("nested ") + e.what());
    }
}

TEST_F(MainActor, AnExceptionReachesTheAwaitingCode) {
    auto fromWorker = MainTask::start(executor, catchFromWorker(&trace));
    ASSERT_TRUE(runUntil(executor, [&] { return fromWorker.isDone(); }));
    auto nested = MainTask::start(executor, catchFromNestedTask(&trace));
    executor.runPending();
    executor.advance(1ms);
    // The throw after the 1 ms sleep and its catch in the awaiting task both complete inside
    // advance(), so no further run is needed.
    ASSERT_TRUE(nested.isDone());
    EXPECT_EQ(trace, (std::vector<std::string>{"caught disk on fire", "caught [NET_TIMEOUT] slow",
                                               "nested cancelled"}));
}

TEST_F(MainActor, AnEscapingErrorEndsOnlyItsOwnTask) {
    auto failing = MainTask::start(executor, throwAfterAwait());
    auto other = MainTask::start(executor, chain(&trace));
    executor.runPending();
    // Twenty milliseconds covers the failing task's 1 ms sleep and both of chain's 10 ms sleeps.
    executor.advance(20ms);
    ASSERT_TRUE(runUntil(executor, [&] { return failing.isDone() && other.isDone(); }));
    EXPECT_EQ(trace.back(), "sum 6");
}

Task<void> awaitGate(std::shared_future<void> gate, std::string name, std::vector<std::string>* trace,
                     std::thread::id* workerThread) {
    // The worker blocks on its gate, so the test decides when each worker finishes; each worker
    // records the thread it ran on.
    auto work = [gate, name, workerThread] {
        gate.wait();
        *workerThread = std::this_thread::get_id();
        return name;
    };
    std::string value = co_await pelapp::offMain(work);
    trace->push_back(value);
}

TEST_F(MainActor, ResultsPostedFromWorkersArriveInPostingOrder) {
    std::promise<void> gateA, gateB, gateC;
    std::thread::id workerA, workerB, workerC;
    auto a = MainTask::start(executor, awaitGate(gateA.get_future().share(), "A", &trace, &workerA));
    auto b = MainTask::start(executor, awaitGate(gateB.get_future().share(), "B", &trace, &workerB));
    auto c = MainTask::start(executor, awaitGate(gateC.get_future().share(), "C", &trace, &workerC));
    executor.runPending();
    // All three tasks are parked on their workers, so nothing waits on the main executor.
    ASSERT_EQ(executor.pendingCount(), 0u);

    // Let the workers finish in the order B, C, A, each one's result posted before the next starts.
    auto waitForPosts = [&](std::size_t n) {
        // Polls once per millisecond, at most 60,000 times, until the executor holds n posted
        // results.
        for (int i = 0; i < 60000 && executor.pendingCount() < n; ++i)
            std::this_thread::sleep_for(1ms);
        return executor.pendingCount() == n;
    };
    gateB.set_value();
    ASSERT_TRUE(waitForPosts(1));
    gateC.set_value();
    ASSERT_TRUE(waitForPosts(2));
    gateA.set_value();
    ASSERT_TRUE(waitForPosts(3));
    EXPECT_TRUE(trace.empty()) << "results wait for the main executor";

    executor.runPending();
    EXPECT_EQ(trace, (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_TRUE(a.isDone() && b.isDone() && c.isDone());
    EXPECT_NE(workerA, std::this_thread::get_id());
    // A was still blocked on its gate while B ran, so the two must have run on different threads.
    EXPECT_NE(workerB, workerA);
}

} // namespace
