/*
 * Checks that updateSelected with no eligible row only sets the "Nothing checked" status and
 * changes no other state.
 */
#include "PelApp/Support/QueueHarness.hpp"

#include <gtest/gtest.h>

namespace {

using pelapptest::makeRow;
using pelapptest::QueueHarness;
using pelkit::Outcome;

struct NothingCase {
    const char* name;
    std::function<void(QueueHarness&)> setup;
};

// Eligible means ticked, outdated and neither queued nor updating. Each case breaks one of these,
// and each runs on a fresh harness so nothing carries over.
TEST(QueueRequests, NothingCheckedChangesNothingElse) {
    const std::vector<NothingCase> cases{
        {"no ticks", [](QueueHarness& h) { h.addOutdated("com.a", "A", false); }},
        {"ticks on rows that are not outdated",
         [](QueueHarness& h) {
             h.model.rows.push_back(makeRow("com.u", "U", Outcome::upToDate, "1.0", "1.0"));
             h.model.rows.push_back(makeRow("com.x", "X", Outcome::error, "1.0", "2.0"));
             h.model.checkedIDs = {"com.u", "com.x"};
         }},
        {"ticks on busy rows",
         [](QueueHarness& h) {
             // With its default argument addOutdated ticks the row; Q is made ineligible by being
             // queued and W by being marked updating.
             h.addOutdated("com.q", "Q");
             h.model.updateQueue.push_back("com.q");
             h.addOutdated("com.w", "W").updating = true;
         }},
    };
    for (const auto& c : cases) {
        QueueHarness h;
        c.setup(h);
        // Snapshots of ticks and queue taken before the call, so the checks below prove
        // updateSelected left them as they were.
        const auto ticks = h.model.checkedIDs;
        const auto listed = h.model.updateQueue;
        h.model.updateSelected(false);
        EXPECT_EQ(h.model.statusMessage, "Nothing checked") << c.name;
        EXPECT_EQ(h.model.checkedIDs, ticks) << c.name;
        EXPECT_EQ(h.model.updateQueue, listed) << c.name;
        EXPECT_FALSE(h.model.showUpdateSheet) << c.name;
        EXPECT_FALSE(h.model.runningUpdate) << c.name;
        EXPECT_TRUE(h.model.updateLog.empty()) << c.name;
    }
}

} // namespace
