/*
 * Tests of single-row updates through QueueHarness and FakeEngine, whose scripts report phases and
 * bytes, fail, or hold until released. They cover the start line of the update log, phases logged
 * and shown with an elapsed-seconds ticker until the first byte report, byte reports merged into
 * one delivery, and dry runs. They also cover preflight failures, errors cleared by a later
 * success, and reports from an ended update being ignored. A row removed mid-update is not
 * recreated when the update ends.
 */
#include "PelApp/Support/QueueHarness.hpp"

#include "Platform/Clock.hpp"
#include "Platform/Errors.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using pelapp::AppModelTestAccess;
using pelapptest::FakeEngine;
using pelapptest::makeRow;
using pelapptest::QueueHarness;
using pelkit::ErrorCode;
using pelkit::Outcome;
using Report = FakeEngine::Report;
using namespace std::chrono_literals;

// 1 << 20 = 1,048,576 bytes, shown as "1.0 MB" in the progress texts.
constexpr std::int64_t kMiB = 1 << 20;

class AppModelUpdate : public ::testing::Test {
protected:
    QueueHarness h;
    pelapp::AppModel& m = h.model;

    // Queues the row and waits until its update has ended.
    void runUpdate(const std::string& id, FakeEngine::UpdateScript script, bool dryRun = false) {
        h.engine.setUpdateScript(id, std::move(script));
        m.updateOne(*m.findRow(id), dryRun);
        ASSERT_TRUE(h.idle());
    }
};

TEST_F(AppModelUpdate, StartLineNamesUnknownVersions) {
    // The row has no installed version, so the start line shows "?" for it.
    m.rows.push_back(makeRow("com.bare", "Bare", Outcome::outdated, std::nullopt, "3.1"));
    runUpdate("com.bare", {});
    EXPECT_EQ(m.updateLog.front(), "→ Bare ? → 3.1");

    // The version shown is the row's own; the entry carries what was requested.
    m.rows.push_back(makeRow("com.norow", "NoRemote", Outcome::outdated, "1.0"));
    h.engine.setUpdateScript("com.norow", {});
    pelkit::RemoteVersion remote;
    remote.version = "9.9";
    // Calls doUpdate directly with a remote that the row does not hold: the log shows the row's
    // "—" while the engine receives 9.9.
    auto task = pelapp::MainTask::start(
        h.executor, AppModelTestAccess::doUpdate(m, *m.findRow("com.norow"), remote, false, &h.engine));
    ASSERT_TRUE(h.settle([&] { return task.isDone(); }));
    h.drain();
    EXPECT_TRUE(h.logHas("→ NoRemote 1.0 → —"));
    EXPECT_EQ(h.engine.updateCalls().back().remote.version, "9.9");
}

TEST_F(AppModelUpdate, PhasesAreLoggedAndTheTickerCountsSecondsUntilTheFirstByte) {
    h.addOutdated("com.foo", "Foo");
    FakeEngine::UpdateScript script;
    script.reports = {Report::phaseText("Pre-flight")};
    // hold keeps the update open until release, so the ticker can be observed.
    script.hold = true;
    h.engine.setUpdateScript("com.foo", script);
    m.updateOne(*m.findRow("com.foo"), false);
    ASSERT_TRUE(h.settle([&] { return m.activePhase == "Pre-flight"; }));
    EXPECT_EQ(m.activeUpdateID, "com.foo");
    EXPECT_EQ(m.findRow("com.foo")->progressText, "Pre-flight");
    EXPECT_EQ(m.updateLog, (std::vector<std::string>{"→ Foo 1.0 → 2.0", "  · Pre-flight"}));

    h.executor.advance(500ms);
    // Elapsed seconds are truncated: 500 ms shows 0s, and 3000 ms shows 3s.
    EXPECT_EQ(m.findRow("com.foo")->progressText, "Pre-flight (0s elapsed)");
    h.executor.advance(2500ms);
    EXPECT_EQ(m.findRow("com.foo")->progressText, "Pre-flight (3s elapsed)");

    // From the first byte report on the ticker leaves the row alone.
    h.engine.updateCalls().back().bytesProgress(kMiB, -1);
    ASSERT_TRUE(h.settle([&] { return m.bytesDone.contains("com.foo"); }));
    h.executor.advance(2s);
    EXPECT_EQ(m.findRow("com.foo")->progressText, "Downloading 1.0 MB");

    h.engine.release("com.foo");
    ASSERT_TRUE(h.idle());
    h.executor.advance(2s);
    // After the update ends, the text is cleared and the ticker no longer writes to it.
    EXPECT_FALSE(m.findRow("com.foo")->progressText);
}

// A download reports every chunk; the main executor gets one delivery with the newest numbers
// instead of one per chunk, still ahead of the phase reported after them.
TEST_F(AppModelUpdate, ByteReportsWaitingTogetherReachTheModelOnceWithTheNewest) {
    h.addOutdated("com.foo", "Foo");
    FakeEngine::UpdateScript script;
    script.hold = true;
    h.engine.setUpdateScript("com.foo", script);
    m.updateOne(*m.findRow("com.foo"), false);
    ASSERT_TRUE(h.updateWaiting("com.foo"));
    const auto call = h.engine.updateCalls().back();

    const std::size_t before = h.executor.pendingCount();
    for (int chunk = 1; chunk <= 100; ++chunk)
        call.bytesProgress(chunk * kMiB / 10, 10 * kMiB);
    // Although 100 reports were made, only one delivery is posted.
    EXPECT_EQ(h.executor.pendingCount(), before + 1);
    call.progress("Extracting 10.0 MB");
    h.executor.runPending();
    // The newest report wins: chunk 100 gives 100 × kMiB / 10 = 10 MiB done.
    EXPECT_EQ(m.bytesDone.at("com.foo"), 10 * kMiB);
    EXPECT_EQ(m.bytesTotal.at("com.foo"), 10 * kMiB);
    EXPECT_EQ(m.activePhase, "Extracting 10.0 MB");

    // Once delivered, the next report is posted again.
    call.bytesProgress(11 * kMiB, 12 * kMiB);
    EXPECT_EQ(h.executor.pendingCount(), before + 1);
    h.executor.runPending();
    EXPECT_EQ(m.bytesDone.at("com.foo"), 11 * kMiB);
    // 11 / 12 is 91.67%, shown as 91%, so the percentage is truncated rather than rounded.
    EXPECT_EQ(m.findRow("com.foo")->progressText, "Downloading 11.0 / 12.0 MB (91%)");

    h.engine.release("com.foo");
    ASSERT_TRUE(h.idle());
}

TEST_F(AppModelUpdate, WithoutAPhaseTheTickerSaysWorking) {
    h.addOutdated("com.foo", "Foo");
    m.updateOne(*m.findRow("com.foo"), false);
    ASSERT_TRUE(h.updateWaiting("com.foo"));
    // With no phase left, the ticker falls back to "Working".
    m.activePhase.reset();
    h.executor.advance(1500ms);
    EXPECT_EQ(m.findRow("com.foo")->progressText, "Working (1s elapsed)");
}

TEST_F(AppModelUpdate, ADryRunQuitsNothingAndEndsLikeAnUpdate) {
    h.addOutdated("com.foo", "Foo");
    // The target runs as pid 31, but a dry run must send it no control.
    h.workspace.add({31, "/Applications/Foo.app", "com.foo"});
    FakeEngine::UpdateScript script;
    script.message = "dry-run: would install Foo 2.0";
    runUpdate("com.foo", script, true);
    EXPECT_TRUE(h.workspace.controls().empty());
    EXPECT_TRUE(h.engine.updateCalls().back().opts.dryRun);
    EXPECT_EQ(m.findRow("com.foo")->outcome, Outcome::upToDate);
    // A dry run marks the row up to date without ticking it.
    EXPECT_TRUE(m.checkedIDs.empty());
    EXPECT_EQ(m.updateLog.back(), "✓ Foo: dry-run: would install Foo 2.0");
}

TEST_F(AppModelUpdate, WithoutQuittingARunningTargetFailsInPreflight) {
    // With quitting off, the running target reaches the engine, and the engine's error is shown as
    // "[CODE] message".
    m.setQuitAppBeforeUpdate(false);
    h.addOutdated("com.foo", "Foo");
    h.workspace.add({31, "/Applications/Foo.app", "com.foo"});
    FakeEngine::UpdateScript script;
    script.error = std::make_exception_ptr(pelkit::PelError(ErrorCode::ENV_APP_RUNNING, "Foo is running"));
    runUpdate("com.foo", script);
    EXPECT_TRUE(h.workspace.controls().empty());
    EXPECT_EQ(m.findRow("com.foo")->progressText, "[ENV_APP_RUNNING] Foo is running");
    EXPECT_EQ(m.findRow("com.foo")->errorCode, ErrorCode::ENV_APP_RUNNING);
    EXPECT_EQ(m.findRow("com.foo")->errorMessage, "Foo is running");
}

TEST_F(AppModelUpdate, ASuccessAfterASecurityFailureClearsTheError) {
    h.addOutdated("com.foo", "Foo");
    FakeEngine::UpdateScript failing;
    failing.error =
        std::make_exception_ptr(pelkit::PelError(ErrorCode::SEC_SIGNATURE_INVALID, "bad signature"));
    runUpdate("com.foo", failing);
    ASSERT_EQ(m.findRow("com.foo")->errorCode, ErrorCode::SEC_SIGNATURE_INVALID);

    // The second run's empty script succeeds and clears every error field and the progress text.
    runUpdate("com.foo", {});
    const auto* row = m.findRow("com.foo");
    EXPECT_EQ(row->outcome, Outcome::upToDate);
    EXPECT_FALSE(row->errorCode);
    EXPECT_FALSE(row->errorMessage);
    EXPECT_FALSE(row->progressText);
}

TEST_F(AppModelUpdate, ReportsArrivingAfterTheUpdateEndedAreDropped) {
    h.addOutdated("com.foo", "Foo");
    runUpdate("com.foo", {});
    const auto first = h.engine.updateCalls().back();
    const auto logSize = m.updateLog.size();
    // These reports come from an update that has ended, so neither the row, the log nor the byte
    // maps may change.
    first.progress("Downloading Foo (late)");
    first.bytesProgress(kMiB, 4 * kMiB);
    h.executor.runPending();
    EXPECT_FALSE(m.findRow("com.foo")->progressText);
    EXPECT_EQ(m.updateLog.size(), logSize);
    EXPECT_FALSE(m.bytesDone.contains("com.foo"));
    EXPECT_FALSE(m.bytesTotal.contains("com.foo"));

    // A report of the earlier update does not reach the next update of the same row.
    m.findRow("com.foo")->outcome = Outcome::outdated;
    FakeEngine::UpdateScript held;
    held.hold = true;
    h.engine.setUpdateScript("com.foo", held);
    m.updateOne(*m.findRow("com.foo"), false);
    ASSERT_TRUE(h.updateWaiting("com.foo"));
    // A report from the first call arrives during the second update and must be ignored, while the
    // current call's report is shown.
    first.progress("stale phase");
    h.engine.updateCalls().back().progress("Extracting");
    ASSERT_TRUE(h.settle([&] { return m.activePhase == "Extracting"; }));
    EXPECT_FALSE(h.logHas("  · stale phase"));
    EXPECT_EQ(m.findRow("com.foo")->progressText, "Extracting");
    h.engine.release("com.foo");
    ASSERT_TRUE(h.idle());
}

TEST_F(AppModelUpdate, ARowRemovedDuringItsUpdateIsNotRecreated) {
    h.addOutdated("com.foo", "Foo");
    FakeEngine::UpdateScript script;
    script.reports = {Report::phaseText("Installing (atomic swap)")};
    script.hold = true;
    h.engine.setUpdateScript("com.foo", script);
    m.updateOne(*m.findRow("com.foo"), false);
    ASSERT_TRUE(h.settle([&] { return m.activePhase == "Installing (atomic swap)"; }));
    // All rows are removed while the update is held, so its ending has no row to write into but
    // still logs its result.
    m.rows.clear();
    h.executor.advance(1s);
    h.engine.release("com.foo");
    ASSERT_TRUE(h.idle());
    EXPECT_TRUE(m.rows.empty());
    EXPECT_EQ(m.updateLog.back(), "✓ Foo: installed");
    EXPECT_FALSE(m.runningUpdate);
}

} // namespace
