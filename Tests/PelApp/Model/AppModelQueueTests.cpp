/*
 * Tests AppModel's update queue. Ticked outdated rows are queued, at most two run through the
 * engine at a time, and waiting entries start as slots free. The run's bookkeeping is cleared as
 * entries end: updateQueue, activeCount, runningUpdate, the sheet flags, ticks, per-row progress
 * and the update log. QueueHarness supplies the model, a fake engine and workspace, and helpers
 * that wait for an update to reach the engine, finish it, or run the executor until idle. running
 * and waiting read the model's internal active-task map and waiting queue through
 * AppModelTestAccess. Tests compare these with updateQueue, which lists every entry of the current
 * run.
 */
#include "PelApp/Support/QueueHarness.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using pelapp::AppModelTestAccess;
using pelapp::ModelChange;
using pelapptest::makeRow;
using pelapptest::QueueHarness;
using pelkit::Outcome;
using Ids = std::vector<std::string>;
using IdSet = std::set<std::string>;

// A set, because the active-task map gives no order worth checking.
IdSet running(pelapp::AppModel& m) {
    IdSet ids;
    for (const auto& [id, task] : AppModelTestAccess::activeTasks(m))
        ids.insert(id);
    return ids;
}

// Keeps queue order, because waiting entries start in that order.
Ids waiting(pelapp::AppModel& m) {
    Ids ids;
    for (const auto& entry : AppModelTestAccess::queue(m))
        ids.push_back(entry.row.id);
    return ids;
}

class AppModelQueue : public ::testing::Test {
protected:
    QueueHarness h;
    pelapp::AppModel& m = h.model;
};

TEST_F(AppModelQueue, ThreeTickedRowsRunTwoAtATimeAndTheThirdStartsWhenASlotFrees) {
    // addOutdated ticks the row unless its third argument is false, as the checkedIDs assertions
    // in later tests show.
    h.addOutdated("com.a", "A");
    h.addOutdated("com.b", "B");
    h.addOutdated("com.c", "C");
    // Ticked but up to date, so updateSelected leaves it out of the queue and its tick stays after
    // the run.
    m.rows.push_back(makeRow("com.d", "D", Outcome::upToDate, "1.0", "1.0"));
    m.checkedIDs.insert("com.d");

    m.updateSelected(false);
    EXPECT_EQ(m.updateQueue, (Ids{"com.a", "com.b", "com.c"}));
    EXPECT_EQ(m.activeCount, 2);
    EXPECT_EQ(running(m), (IdSet{"com.a", "com.b"}));
    EXPECT_EQ(waiting(m), (Ids{"com.c"}));
    EXPECT_TRUE(m.runningUpdate);
    EXPECT_TRUE(m.showUpdateSheet);
    // Registered before running: nothing has reached the engine yet.
    EXPECT_TRUE(h.engine.updateCalls().empty());
    EXPECT_TRUE(m.isBusy("com.c"));

    // Each update must reach the engine before finish can end it.
    ASSERT_TRUE(h.updateWaiting("com.a"));
    ASSERT_TRUE(h.updateWaiting("com.b"));
    // Ending A frees a slot, and C starts straight away; updateQueue drops A but keeps the running
    // B and C.
    ASSERT_TRUE(h.finish("com.a"));
    EXPECT_EQ(running(m), (IdSet{"com.b", "com.c"}));
    EXPECT_TRUE(waiting(m).empty());
    EXPECT_EQ(m.activeCount, 2);
    EXPECT_EQ(m.updateQueue, (Ids{"com.b", "com.c"}));
    ASSERT_TRUE(h.updateWaiting("com.c"));

    // Finishing C before B shows that the run lasts until its last entry ends, not its
    // last-started one.
    ASSERT_TRUE(h.finish("com.c"));
    EXPECT_TRUE(m.runningUpdate);
    ASSERT_TRUE(h.finish("com.b"));
    EXPECT_FALSE(m.runningUpdate);
    EXPECT_EQ(m.activeCount, 0);
    EXPECT_TRUE(m.updateQueue.empty());
    EXPECT_FALSE(m.activeUpdateID);
    EXPECT_FALSE(m.activePhase);
    EXPECT_EQ(m.checkedIDs, (IdSet{"com.d"}));
    for (const char* id : {"com.a", "com.b", "com.c"}) {
        EXPECT_EQ(m.findRow(id)->outcome, Outcome::upToDate) << id;
        EXPECT_FALSE(m.findRow(id)->updating) << id;
    }
    // Start and end lines interleave in the order they happened: C starts only after A's result.
    EXPECT_EQ(m.updateLog, (Ids{"→ A 1.0 → 2.0", "→ B 1.0 → 2.0", "✓ A: installed", "→ C 1.0 → 2.0",
                                "✓ C: installed", "✓ B: installed"}));
}

TEST_F(AppModelQueue, CancelAllWithTwoRunningAndThreeWaiting) {
    for (const char* id : {"com.a", "com.b", "com.c", "com.d", "com.e"})
        h.addOutdated(id, std::string(1, static_cast<char>(std::toupper(id[4]))));
    m.updateSelected(false);
    ASSERT_TRUE(h.updateWaiting("com.a"));
    ASSERT_TRUE(h.updateWaiting("com.b"));

    // Waiting entries are dropped at once. Running ones are only asked to stop, so they stay in
    // updateQueue until they end.
    m.cancelAll();
    EXPECT_EQ(m.statusMessage, "Cancelling…");
    EXPECT_TRUE(waiting(m).empty());
    EXPECT_EQ(m.updateQueue, (Ids{"com.a", "com.b"}));
    EXPECT_EQ(m.updateLog.back(), "· cancel requested (all)");
    // A dropped entry has no dry-run flag any more, so the optional is empty.
    EXPECT_FALSE(m.entryDryRun("com.c"));

    ASSERT_TRUE(h.idle());
    EXPECT_FALSE(m.runningUpdate);
    EXPECT_EQ(m.activeCount, 0);
    EXPECT_TRUE(m.updateQueue.empty());
    // Only the two entries that were running ever reached the engine.
    EXPECT_EQ(h.engine.updateCalls().size(), 2u);
    EXPECT_EQ(m.findRow("com.a")->progressText, "cancelled");
    EXPECT_TRUE(h.logHas("✗ A: cancelled"));
    EXPECT_TRUE(h.logHas("✗ B: cancelled"));
    // Waiting rows were dropped, not failed: they keep their ticks and their state.
    EXPECT_EQ(m.checkedIDs, (IdSet{"com.c", "com.d", "com.e"}));
    EXPECT_FALSE(m.findRow("com.c")->progressText);
}

TEST_F(AppModelQueue, AnEngineThatAnswersAtOnceNeverRunsMoreThanTwo) {
    for (const char* id : {"com.a", "com.b", "com.c", "com.d"}) {
        h.addOutdated(id, id);
        // An empty script makes the engine answer without waiting, so slots free and refill within
        // one pump.
        h.engine.setUpdateScript(id, {});
    }
    int most = 0;
    // Records the largest activeCount seen at any change notification, to catch a third task
    // starting even briefly.
    m.addObserver([&](ModelChange) { most = std::max(most, m.activeCount); });
    m.updateSelected(true);
    ASSERT_TRUE(h.idle());
    EXPECT_EQ(most, 2);
    EXPECT_EQ(h.engine.updateCalls().size(), 4u);
    EXPECT_FALSE(m.runningUpdate);
    EXPECT_TRUE(m.checkedIDs.empty());
    EXPECT_EQ(std::count_if(m.updateLog.begin(), m.updateLog.end(),
                            [](const std::string& l) { return l.starts_with("✓ "); }),
              4);
}

TEST_F(AppModelQueue, ByteReportsShowWhileRunningAndAreDroppedWhenTheTaskEnds) {
    h.addOutdated("com.a", "A");
    pelapptest::FakeEngine::UpdateScript script;
    // 1 MiB of 4 MiB received (1048576 of 4194304 bytes) shows as "Downloading 1.0 / 4.0 MB
    // (25%)". hold keeps the task running until release.
    script.reports = {pelapptest::FakeEngine::Report::byteCount(1 << 20, 4 << 20)};
    script.hold = true;
    h.engine.setUpdateScript("com.a", script);
    m.updateOne(*m.findRow("com.a"), false);
    ASSERT_TRUE(h.settle([&] { return m.bytesDone.contains("com.a"); }));
    EXPECT_EQ(m.bytesTotal["com.a"], 4 << 20);
    EXPECT_EQ(m.findRow("com.a")->progressText, "Downloading 1.0 / 4.0 MB (25%)");

    h.engine.release("com.a");
    ASSERT_TRUE(h.idle());
    // Ending the task removes its entries from both byte maps and clears the progress text.
    EXPECT_FALSE(m.bytesDone.contains("com.a"));
    EXPECT_FALSE(m.bytesTotal.contains("com.a"));
    EXPECT_FALSE(m.findRow("com.a")->progressText);
    EXPECT_EQ(m.findRow("com.a")->outcome, Outcome::upToDate);
}

TEST_F(AppModelQueue, UpdateIdleOutdatedQueuesNothingWhenEveryOutdatedAppRuns) {
    h.addOutdated("com.a", "A");
    h.addOutdated("com.b", "B", false);
    // Both outdated apps have running processes in the workspace, so neither counts as idle.
    h.workspace.set({{11, "/Applications/A.app", "com.a"}, {12, "/Applications/B.app", "com.b"}});
    m.updateIdleOutdated(false);
    EXPECT_EQ(m.statusMessage, "No idle outdated apps");
    EXPECT_TRUE(m.updateQueue.empty());
    // Nothing is queued, so com.a keeps its tick and com.b stays unticked.
    EXPECT_EQ(m.checkedIDs, (IdSet{"com.a"}));
    EXPECT_FALSE(m.runningUpdate);
}

TEST_F(AppModelQueue, UpdateIdleOutdatedLeavesTickedRunningAppsAlone) {
    h.addOutdated("com.idle", "Idle", false);
    h.addOutdated("com.busy", "Busy"); // ticked by resolution, and running
    // The workspace can answer a terminate request for Busy. The test checks that no control
    // request is sent at all.
    h.workspace.add({21, "/Applications/Busy.app", "com.busy"},
                    {pelsupport::ScriptedWorkspace::Quits::onTerminate, 0});
    m.updateIdleOutdated(false);
    EXPECT_EQ(m.updateQueue, (Ids{"com.idle"}));
    // The idle row is ticked when queued. The running, ticked row keeps its tick but is not
    // queued.
    EXPECT_EQ(m.checkedIDs, (IdSet{"com.idle", "com.busy"}));
    ASSERT_TRUE(h.finish("com.idle"));
    EXPECT_EQ(m.checkedIDs, (IdSet{"com.busy"}));
    EXPECT_TRUE(h.workspace.controls().empty());
    EXPECT_EQ(h.engine.updateCalls().size(), 1u);
}

TEST_F(AppModelQueue, UpdateOneIgnoresBusyRowsAndRowsWithoutARemoteVersion) {
    auto& busy = h.addOutdated("com.a", "A", false);
    // A row already updating is ignored. com.n has no latest version given, so it has no remote
    // version and is ignored too; status stays "Ready".
    busy.updating = true;
    m.rows.push_back(makeRow("com.n", "N", Outcome::outdated, "1.0"));
    m.updateOne(*m.findRow("com.a"), false);
    m.updateOne(*m.findRow("com.n"), false);
    EXPECT_TRUE(m.checkedIDs.empty());
    EXPECT_TRUE(m.updateQueue.empty());
    EXPECT_FALSE(m.showUpdateSheet);
    EXPECT_EQ(m.statusMessage, "Ready");

    // Any row with a remote version can be updated this way, whatever its outcome.
    m.rows.push_back(makeRow("com.e", "E", Outcome::error, "1.0", "2.0"));
    m.updateOne(*m.findRow("com.e"), false);
    EXPECT_EQ(m.updateQueue, (Ids{"com.e"}));
    EXPECT_TRUE(m.checkedIDs.contains("com.e"));
    // A second request for an entry already queued adds no entry and no task.
    m.updateOne(*m.findRow("com.e"), false);
    EXPECT_EQ(m.updateQueue, (Ids{"com.e"}));
    EXPECT_EQ(AppModelTestAccess::activeTasks(m).size(), 1u);
}

TEST_F(AppModelQueue, AHiddenSheetStaysHiddenForTheRunAndReopensForTheNext) {
    h.addOutdated("com.a", "A", false);
    h.addOutdated("com.b", "B", false);
    h.addOutdated("com.c", "C", false);
    m.updateOne(*m.findRow("com.a"), false);
    EXPECT_TRUE(m.showUpdateSheet);
    // Hiding during a run sets sheetSuppressed, so com.b's later request does not reopen the
    // sheet.
    m.hideUpdateSheet();
    EXPECT_FALSE(m.showUpdateSheet);
    EXPECT_TRUE(m.sheetSuppressed);
    m.updateOne(*m.findRow("com.b"), false);
    EXPECT_FALSE(m.showUpdateSheet);
    ASSERT_TRUE(h.finish("com.a"));
    ASSERT_TRUE(h.finish("com.b"));
    // The end of the run clears the suppression without reopening the sheet.
    EXPECT_FALSE(m.sheetSuppressed);
    EXPECT_FALSE(m.showUpdateSheet); // the end of a run closes nothing

    m.updateOne(*m.findRow("com.c"), false);
    EXPECT_TRUE(m.showUpdateSheet);
    // Hiding outside a run suppresses nothing.
    ASSERT_TRUE(h.finish("com.c"));
    // The run is over, so hiding now leaves sheetSuppressed false.
    m.hideUpdateSheet();
    EXPECT_FALSE(m.sheetSuppressed);
}

TEST_F(AppModelQueue, CancelOneDropsAWaitingEntryAndOnlyAsksARunningOneToStop) {
    h.addOutdated("com.a", "A");
    h.addOutdated("com.b", "B");
    h.addOutdated("com.c", "C");
    m.updateSelected(false);
    ASSERT_TRUE(h.updateWaiting("com.a"));

    // C is still waiting, so cancelling it removes its queue entry and its tick at once.
    m.cancelOne("com.c");
    EXPECT_TRUE(waiting(m).empty());
    EXPECT_EQ(m.updateQueue, (Ids{"com.a", "com.b"}));
    EXPECT_FALSE(m.checkedIDs.contains("com.c"));
    EXPECT_EQ(m.updateLog.back(), "· dequeued com.c");
    EXPECT_EQ(m.statusMessage, "Removed com.c from queue");

    const auto logSize = m.updateLog.size();
    // A is running, so cancelling it only logs the request and sets the status. Its entry and tick
    // stay until the task ends.
    m.cancelOne("com.a");
    EXPECT_EQ(m.updateLog.size(), logSize + 1);
    EXPECT_EQ(m.updateLog.back(), "· cancel requested (com.a)");
    EXPECT_EQ(m.statusMessage, "Cancelling com.a…");
    EXPECT_EQ(m.updateQueue, (Ids{"com.a", "com.b"}));
    EXPECT_TRUE(m.checkedIDs.contains("com.a"));
    ASSERT_TRUE(h.settle([&] { return !running(m).contains("com.a"); }));
    EXPECT_EQ(m.updateLog.back(), "✗ A: cancelled");
    EXPECT_EQ(m.updateQueue, (Ids{"com.b"}));
    EXPECT_FALSE(m.checkedIDs.contains("com.a")); // the ending removes the tick

    // An unknown ID gets the same dequeue log line and status as a waiting one.
    m.cancelOne("com.nowhere");
    EXPECT_EQ(m.updateLog.back(), "· dequeued com.nowhere");
    EXPECT_EQ(m.statusMessage, "Removed com.nowhere from queue");
}

TEST_F(AppModelQueue, RequestsWaitForTheEngineAndStayBusy) {
    // Without an engine, requests wait in the queue and keep their rows busy, but no run starts.
    AppModelTestAccess::engine(m) = nullptr;
    h.addOutdated("com.a", "A");
    m.updateSelected(true);
    EXPECT_EQ(m.updateQueue, (Ids{"com.a"}));
    EXPECT_EQ(waiting(m), (Ids{"com.a"}));
    EXPECT_TRUE(m.isBusy("com.a"));
    EXPECT_FALSE(m.runningUpdate);
    EXPECT_EQ(m.entryDryRun("com.a"), true);
    // A repeated request does not add a second waiting entry.
    m.updateSelected(true);
    EXPECT_EQ(waiting(m).size(), 1u);

    AppModelTestAccess::engine(m) = &h.engine;
    // After the engine is restored, pumping the queue starts the waiting entry, and its dry-run
    // flag reaches the engine call.
    AppModelTestAccess::pumpQueue(m);
    EXPECT_TRUE(m.runningUpdate);
    EXPECT_EQ(running(m), (IdSet{"com.a"}));
    ASSERT_TRUE(h.finish("com.a"));
    EXPECT_TRUE(h.engine.updateCalls()[0].opts.dryRun);
    EXPECT_FALSE(m.entryDryRun("com.a"));
}

TEST_F(AppModelQueue, EachEntryKeepsItsOwnDryRunFlagAndTheRunItsFirstLogLine) {
    // One older line puts the run's first line at index 1, which runLogStart then records.
    m.updateLog = {"older line"};
    h.addOutdated("com.a", "A", false);
    h.addOutdated("com.b", "B", false);
    h.addOutdated("com.c", "C", false);
    m.updateOne(*m.findRow("com.a"), true);
    m.updateOne(*m.findRow("com.b"), false);
    m.updateOne(*m.findRow("com.c"), true);
    EXPECT_EQ(m.runLogStart, 1u);
    EXPECT_EQ(m.entryDryRun("com.a"), true);
    EXPECT_EQ(m.entryDryRun("com.b"), false);
    EXPECT_EQ(m.entryDryRun("com.c"), true);
    // Each entry's dry-run flag reaches its own engine call; flags of entries started in the same
    // run do not affect one another.
    ASSERT_TRUE(h.finish("com.a"));
    ASSERT_TRUE(h.finish("com.b"));
    ASSERT_TRUE(h.finish("com.c"));
    EXPECT_FALSE(m.entryDryRun("com.a"));
    std::map<std::string, bool> dry;
    for (const auto& call : h.engine.updateCalls())
        dry[call.app.bundleID] = call.opts.dryRun;
    EXPECT_EQ(dry, (std::map<std::string, bool>{{"com.a", true}, {"com.b", false}, {"com.c", true}}));

    const auto before = m.updateLog.size();
    h.addOutdated("com.d", "D", false);
    // A new run starts where the log ended, so runLogStart points at D's start line.
    m.updateOne(*m.findRow("com.d"), false);
    EXPECT_EQ(m.runLogStart, before);
    ASSERT_TRUE(h.finish("com.d"));
    EXPECT_EQ(m.updateLog[m.runLogStart], "→ D 1.0 → 2.0");
}

TEST_F(AppModelQueue, TicksFollowToggleAndCheckAllVisible) {
    h.addOutdated("com.a", "A", false);
    h.addOutdated("com.b", "B", false);
    m.rows.push_back(makeRow("com.u", "U", Outcome::upToDate, "1.0", "1.0"));
    m.toggleCheck("com.a");
    EXPECT_EQ(m.checkedIDs, (IdSet{"com.a"}));
    m.toggleCheck("com.a");
    EXPECT_TRUE(m.checkedIDs.empty());

    // checkAllVisible adds ticks and removes none, so the stale "com.gone" survives.
    m.checkedIDs = {"com.gone"};
    m.setFilter(pelapp::Filter::all);
    m.setSearch("b");
    m.checkAllVisible();
    EXPECT_EQ(m.checkedIDs, (IdSet{"com.gone", "com.b"}));
    // With the search cleared, A joins. The up-to-date com.u stays unticked, so not every visible
    // row gets a tick.
    m.setSearch("");
    m.checkAllVisible();
    EXPECT_EQ(m.checkedIDs, (IdSet{"com.gone", "com.a", "com.b"}));
}

} // namespace
