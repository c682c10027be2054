/*
 * Tests the named duration timers, driving the fixture's virtual clock with at() and checking the
 * signals the test pipelines capture. Each test starts, stops or cancels timers and posts activity
 * events in between. A timer started without background time loses the span from the last resign
 * to the next activation, while one started with it counts wall time. Sends come out in stop
 * order. Start and stop parameters merge over the measured text. The measured seconds are floored
 * to milliseconds.
 */
#include "Tally/Signals/DurationSignalTracker.hpp"
#include "Tally/Support/SignalTestFixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using tally::AppEvent;
using tally::DurationSignalTracker;
using tally::Parameters;
using tally::Tally;

namespace {

// Parameter key under which every sent signal is expected to carry its measured duration text.
const std::string kDuration = "Tally.Signal.durationInSeconds";

// Builds the tracker after the base setup, so the tracker exists before any case posts an activity
// event.
class DurationSignal : public tallytest::SignalTest {
protected:
    void SetUp() override {
        SignalTest::SetUp();
        // Made now, so it hears the activity events a case posts before its first start.
        DurationSignalTracker::shared();
    }
};

// start leaves inactive time out of the duration and startIncluding counts it; resign and activate
// post the app's activity events.
enum class Op { start, startIncluding, stop, cancel, resign, activate };
struct Step {
    // Virtual-clock seconds set by at() just before the step runs; a smaller value than the last
    // step moves the clock back.
    double at;
    Op op;
    Parameters parameters = {};
};
struct Sent {
    // Exact expected text; extra holds the other parameters that must appear, and the signal may
    // carry no keys beyond these and the duration key.
    std::string durationText;
    Parameters extra = {};
};
struct DurationCase {
    const char* label;
    std::vector<Step> steps;
    std::vector<Sent> sent;
};

// Worked traces: in the excluded-period case, stop at 50 minus the inactive 10..40 span gives 20.
// With several resigns only the last one (30) opens the period, so 50 - 10 = 40. Started inactive
// at 20 and activated at 30, it reports 40 - 20 - 10 = 10. A restart at 10 replaces both the start
// time and the first parameters, giving 15 - 10 = 5. A clock moved back is reported as 0.0.
TEST_F(DurationSignal, TimersAcrossStartsStopsAndActivityChanges) {
    const std::vector<DurationCase> cases = {
        {"never started", {{5, Op::stop}, {6, Op::cancel}}, {}},
        {"stopped twice", {{0, Op::start}, {5, Op::stop}, {6, Op::stop}}, {{"5.0"}}},
        {"cancelled", {{0, Op::start}, {3, Op::cancel}, {5, Op::stop}}, {}},
        {"restarted",
         {{0, Op::start, {{"first", "1"}}}, {10, Op::start, {{"second", "2"}}}, {15, Op::stop}},
         {{"5.0", {{"second", "2"}}}}},
        {"background included",
         {{0, Op::startIncluding}, {10, Op::resign}, {40, Op::activate}, {50, Op::stop}},
         {{"50.0"}}},
        {"an excluded 30 s period",
         {{0, Op::start}, {10, Op::resign}, {40, Op::activate}, {50, Op::stop}},
         {{"20.0"}}},
        {"several resigns: the last one starts the period",
         {{0, Op::start}, {10, Op::resign}, {30, Op::resign}, {40, Op::activate}, {50, Op::stop}},
         {{"40.0"}}},
        {"become active without a resign", {{0, Op::start}, {5, Op::activate}, {10, Op::stop}}, {{"10.0"}}},
        {"started while inactive loses only its own inactive part",
         {{0, Op::resign}, {20, Op::start}, {30, Op::activate}, {40, Op::stop}},
         {{"10.0"}}},
        {"stopped while inactive, background excluded",
         {{0, Op::start}, {10, Op::resign}, {25, Op::stop}},
         {{"10.0"}}},
        {"stopped while inactive, background included",
         {{0, Op::startIncluding}, {10, Op::resign}, {25, Op::stop}},
         {{"25.0"}}},
        {"started and stopped within one inactive period",
         {{0, Op::resign}, {5, Op::start}, {9, Op::stop}},
         {{"0.0"}}},
        {"clock set back", {{100, Op::start}, {90, Op::stop}}, {{"0.0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Needed per case, since each case compares its signal count against a capture that must
        // start empty.
        restart();
        for (const auto& step : c.steps) {
            at(step.at);
            switch (step.op) {
            case Op::start:
                Tally::startDurationSignal("timer", step.parameters, false);
                break;
            case Op::startIncluding:
                Tally::startDurationSignal("timer", step.parameters, true);
                break;
            case Op::stop:
                Tally::stopAndSendDurationSignal("timer");
                break;
            case Op::cancel:
                Tally::cancelDurationSignal("timer");
                break;
            case Op::resign:
                rt.appEvents->post(AppEvent::didResignActive);
                break;
            case Op::activate:
                rt.appEvents->post(AppEvent::willBecomeActive);
                break;
            }
        }
        const auto signals = pipelines.signals();
        // A mismatch here ends the whole test, so the cases after a failing one are not checked.
        ASSERT_EQ(signals.size(), c.sent.size());
        for (std::size_t i = 0; i < signals.size(); ++i) {
            EXPECT_EQ(signals[i].name, "timer");
            // The expected map is the case's extra parameters plus the duration key, compared
            // whole, so any unexpected parameter fails the case.
            Parameters expected = c.sent[i].extra;
            expected[kDuration] = c.sent[i].durationText;
            EXPECT_EQ(signals[i].parameters, expected);
        }
    }
}

TEST_F(DurationSignal, TimersOfDifferentNamesRunApart) {
    at(0);
    Tally::startDurationSignal("a", {}, false);
    at(4);
    Tally::startDurationSignal("b", {}, true);
    at(6);
    rt.appEvents->post(AppEvent::didResignActive);
    at(16);
    rt.appEvents->post(AppEvent::willBecomeActive);
    at(20);
    Tally::stopAndSendDurationSignal("b");
    Tally::stopAndSendDurationSignal("a");
    const auto signals = pipelines.signals();
    ASSERT_EQ(signals.size(), 2U);
    EXPECT_EQ(signals[0].name, "b");
    EXPECT_EQ(signals[0].parameters.at(kDuration), "16.0");
    EXPECT_EQ(signals[1].name, "a");
    EXPECT_EQ(signals[1].parameters.at(kDuration), "10.0");
}

// 3.2574 s floors to "3.257". The stop's "screen" replaces the start's, and "kept" survives from
// the start. A duration key given at start replaces the measured text, and one given at stop
// replaces both. floatValue and customUserID pass through, and nullopt stays absent.
TEST_F(DurationSignal, StopParametersWinOverStartParametersWhichWinOverTheMeasuredText) {
    at(0);
    Tally::startDurationSignal("plain", {{"screen", "start"}, {"kept", "yes"}}, false);
    Tally::startDurationSignal("fixed", {{kDuration, "from start"}}, false);
    at(3.2574);
    Tally::stopAndSendDurationSignal("plain", {{"screen", "stop"}}, 1.5, "user-7");
    Tally::stopAndSendDurationSignal("fixed", {}, std::nullopt, std::nullopt);
    Tally::startDurationSignal("fixed", {{kDuration, "from start"}}, false);
    Tally::stopAndSendDurationSignal("fixed", {{kDuration, "from stop"}});

    const auto signals = pipelines.signals();
    ASSERT_EQ(signals.size(), 3U);
    EXPECT_EQ(signals[0].parameters, (Parameters{{kDuration, "3.257"}, {"screen", "stop"}, {"kept", "yes"}}));
    EXPECT_EQ(signals[0].floatValue, 1.5);
    EXPECT_EQ(signals[0].customUserID, "user-7");
    EXPECT_EQ(signals[1].parameters.at(kDuration), "from start");
    EXPECT_EQ(signals[1].floatValue, std::nullopt);
    EXPECT_EQ(signals[1].customUserID, std::nullopt);
    EXPECT_EQ(signals[2].parameters.at(kDuration), "from stop");
}

TEST_F(DurationSignal, TheSendHappensOutsideTheTrackersLock) {
    // A receiver that starts another timer from inside the send would wait forever on a held lock.
    pipelines.setHook([](const tallytest::CapturedSignal& signal) {
        // Runs during the send of "outer" at time 1, so "inner" starts then and its stop at 3
        // gives 2.0.
        if (signal.name == "outer") Tally::startDurationSignal("inner", {}, false);
    });
    at(0);
    Tally::startDurationSignal("outer", {}, false);
    at(1);
    Tally::stopAndSendDurationSignal("outer");
    at(3);
    Tally::stopAndSendDurationSignal("inner");
    const auto signals = pipelines.signals();
    ASSERT_EQ(signals.size(), 2U);
    EXPECT_EQ(signals[1].name, "inner");
    EXPECT_EQ(signals[1].parameters.at(kDuration), "2.0");
}

// Flooring, not rounding: 59.9999 stays below 60 as "59.999", and 0.0004 becomes "0.0". Whole
// seconds keep one decimal place. The name "t" is reused without a restart, so only the last
// captured signal is read.
TEST_F(DurationSignal, MeasuredDurationsAreFlooredToMilliseconds) {
    const std::vector<std::pair<double, std::string>> table = {
        {2.0004, "2.0"}, {59.9999, "59.999"}, {0.0004, "0.0"}, {12, "12.0"}};
    for (const auto& [seconds, text] : table) {
        at(0);
        Tally::startDurationSignal("t", {}, true);
        at(seconds);
        Tally::stopAndSendDurationSignal("t");
        EXPECT_EQ(pipelines.signals().back().parameters.at(kDuration), text) << seconds;
    }
}

} // namespace
