/*
 * Checks the progress text and byte bookkeeping the model builds from one byte-count report during
 * an update that is held open.
 */
#include "PelApp/Support/QueueHarness.hpp"

#include "Platform/Clock.hpp"
#include "Platform/Errors.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using pelapptest::FakeEngine;
using pelapptest::QueueHarness;
using Report = FakeEngine::Report;

// 1 << 20 = 1048576 bytes, so 12.3 * kMiB is shown as "12.3 MB".
constexpr std::int64_t kMiB = 1 << 20;

struct BytesCase {
    std::int64_t done;
    std::int64_t total;
    std::string text;
};

// A total of 0 or less gives the done-only form. Otherwise the percent is truncated, not rounded,
// and not capped: 2 of 3 bytes gives 66%, and 3 MB of 2 MB gives 150%.
TEST(UpdateBytes, ProgressTexts) {
    const std::vector<BytesCase> cases{
        {static_cast<std::int64_t>(12.3 * kMiB), -1, "Downloading 12.3 MB"},
        {static_cast<std::int64_t>(12.3 * kMiB), 0, "Downloading 12.3 MB"},
        {0, -1, "Downloading 0.0 MB"},
        {1 * kMiB, 4 * kMiB, "Downloading 1.0 / 4.0 MB (25%)"},
        {3 * kMiB / 2, 3 * kMiB, "Downloading 1.5 / 3.0 MB (50%)"},
        {2, 3, "Downloading 0.0 / 0.0 MB (66%)"},
        {4 * kMiB, 4 * kMiB, "Downloading 4.0 / 4.0 MB (100%)"},
        {3 * kMiB, 2 * kMiB, "Downloading 3.0 / 2.0 MB (150%)"},
    };
    for (const auto& c : cases) {
        QueueHarness h;
        h.addOutdated("com.foo", "Foo");
        FakeEngine::UpdateScript script;
        script.reports = {Report::byteCount(c.done, c.total)};
        // Holding keeps the update running, so the reported state can be read before release()
        // lets it finish.
        script.hold = true;
        h.engine.setUpdateScript("com.foo", script);
        h.model.updateOne(*h.model.findRow("com.foo"), false);
        ASSERT_TRUE(h.settle([&] { return h.model.bytesDone.contains("com.foo"); })) << c.text;
        EXPECT_EQ(h.model.findRow("com.foo")->progressText, c.text);
        EXPECT_EQ(h.model.activePhase, c.text);
        EXPECT_EQ(h.model.bytesDone["com.foo"], c.done);
        // A total is stored only when it is at least 1, matching the done-only text.
        EXPECT_EQ(h.model.bytesTotal.contains("com.foo"), c.total >= 1) << c.text;
        // Byte reports write no log line.
        EXPECT_EQ(h.model.updateLog.size(), 1u) << c.text;
        h.engine.release("com.foo");
        ASSERT_TRUE(h.idle());
    }
}

} // namespace
