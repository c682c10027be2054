#include "PelKit/Core/Telemetry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace pelkit;

namespace {

struct RecordingSink : TelemetrySink {
    std::vector<Tags> captured;
    void captureError(const PelError&, const Tags& tags) override { captured.push_back(tags); }
    void breadcrumb(const std::string&, const std::string&, const Json&) override {}
};

struct SinkScope {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    SinkScope() { Telemetry::setImpl(sink); }
    ~SinkScope() { Telemetry::setImpl(std::make_shared<NoopTelemetry>()); }
};

} // namespace

TEST(Telemetry, InitialSinkDoesNothing) {
    EXPECT_NE(dynamic_cast<NoopTelemetry*>(Telemetry::impl().get()), nullptr);
    Telemetry::captureError(PelError(ErrorCode::INT_UNEXPECTED, "x"), {{"a", "b"}});
}

TEST(Telemetry, TagPrecedence) {
    struct Case {
        std::string name;
        PelError error;
        Tags extra;
        Tags expected;
    };
    const Case cases[] = {
        {"error's code wins",
         PelError(ErrorCode::SEC_TEAMID_MISMATCH, "m"),
         {{"code", "OTHER"}, {"installed", "1.0"}},
         {{"code", "SEC_TEAMID_MISMATCH"}, {"class", "safety"}, {"installed", "1.0"}}},
        {"caller's source survives without one on the error",
         PelError(ErrorCode::UNS_ARCHIVE_FORMAT, "m"),
         {{"source", "sparkle"}, {"bundleID", "c.d"}},
         {{"code", "UNS_ARCHIVE_FORMAT"},
          {"class", "unsupported"},
          {"source", "sparkle"},
          {"bundleID", "c.d"}}},
        {"source none is set",
         PelError(ErrorCode::SRC_NO_MATCH, "m").forBundle("a.b").fromSource(AppSource::none),
         {{"source", "homebrew"}, {"bundleID", "x"}},
         {{"code", "SRC_NO_MATCH"}, {"class", "sourceDefect"}, {"source", "none"}, {"bundleID", "a.b"}}},
        {"no bundleID without one",
         PelError(ErrorCode::ENV_MOUNT_FAILED, "m").fromSource(AppSource::homebrew),
         {},
         {{"code", "ENV_MOUNT_FAILED"}, {"class", "localEnv"}, {"source", "homebrew"}}},
    };
    for (const auto& c : cases) {
        SinkScope scope;
        Telemetry::captureError(c.error, c.extra);
        ASSERT_EQ(scope.sink->captured.size(), 1u) << c.name;
        EXPECT_EQ(scope.sink->captured[0], c.expected) << c.name;
    }
}

// A race test: its data races are the thread sanitizer's to find. What it asserts itself is that a
// swap takes effect for the reports after it and that each report reaches one sink exactly once.
// Every swap waits until a report has run wholly after it, so swaps and reports overlap.
TEST(Telemetry, SwappingWhileReportingIsSafe) {
    struct CountingSink : TelemetrySink {
        std::atomic<int> reports{0};
        void captureError(const PelError&, const Tags&) override { ++reports; }
        void breadcrumb(const std::string&, const std::string&, const Json&) override {}
    };
    std::vector<std::shared_ptr<CountingSink>> sinks{std::make_shared<CountingSink>()};
    Telemetry::setImpl(sinks.back());
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread reporter([&] {
        while (!stop) {
            Telemetry::captureError(PelError(ErrorCode::NET_DNS, "m"));
            ++sent;
        }
    });
    for (int i = 0; i < 200; ++i) {
        sinks.push_back(std::make_shared<CountingSink>());
        Telemetry::setImpl(sinks.back());
        // The report under way may have taken the sink before; the one after it takes this one.
        const int before = sent;
        while (sent < before + 2)
            std::this_thread::yield();
    }
    stop = true;
    reporter.join();
    Telemetry::setImpl(std::make_shared<NoopTelemetry>());

    int received = 0;
    for (std::size_t i = 1; i < sinks.size(); ++i)
        EXPECT_GE(sinks[i]->reports, 1) << "sink " << i;
    for (const auto& sink : sinks)
        received += sink->reports;
    EXPECT_EQ(received, sent);
}
