/*
 * Tests of rescan and of ignore/unignore, driven by ScanHarness, whose engine keeps each version
 * check pending until the test answers it. rescan posts "Scanning…", replaces the rows and marks
 * them all checking. It then asks for one check at a time in row order, posting "Resolved k / n"
 * after each answer and "Ready" at the end. An outdated answer ticks its row. Ticks and selection
 * entries already present are never removed by resolution, even for identifiers with no row. A row
 * removed by ignore is skipped or left unwritten, but it is still counted.
 */
#include "PelApp/Support/RowIds.hpp"
#include "PelApp/Support/ScanHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using pelapp::AppModelTestAccess;
using pelapp::AppRow;
using pelapptest::installedApp;
using pelapptest::resolution;
using pelapptest::ScanHarness;
using pelkit::ErrorCode;
using pelkit::Outcome;
using Ids = std::vector<std::string>;
using pelapptest::idsOf;
using IdSet = std::set<std::string>;

// Every test in this file shares one harness; the model is reached through it.
class AppModelScan : public ::testing::Test {
protected:
    pelapp::AppModel& model() { return *h.model; }
    ScanHarness h;
};

// ---- Full rescan and resolution ----

TEST_F(AppModelScan, ResolutionWritesRowsInOrderTicksOutdatedOnesAndNeverUnticks) {
    h.scanFinds({"com.a", "com.b", "com.c"});
    // Points the model at the harness engine, so that rescan checks against it.
    AppModelTestAccess::engine(model()) = &h.engine;
    // "gone.app" has no row; the test shows that resolution leaves both its selection and its tick
    // in place.
    model().setSelectionIDs({"com.b", "gone.app"});
    model().checkedIDs = {"com.b", "gone.app"};

    auto task = h.start(model().rescan());
    // waitForChecks waits until the pending checks are exactly this list, so only "com.a" is asked
    // first.
    ASSERT_TRUE(h.waitForChecks({"com.a"}));
    EXPECT_TRUE(model().busy);
    EXPECT_EQ(model().statusMessage, "Resolving latest versions…");
    // The scan date is already set while resolution is still under way.
    EXPECT_TRUE(model().lastScanDate.has_value());
    for (const auto& row : model().rows)
        EXPECT_TRUE(row.checking) << row.id;

    h.engine.answerCheck("com.a", resolution(Outcome::outdated, "2.0"));
    ASSERT_TRUE(h.waitForChecks({"com.b"}));
    EXPECT_FALSE(model().rows[0].checking);
    EXPECT_EQ(model().rows[0].remote->version, "2.0");
    EXPECT_TRUE(model().rows[1].checking) << "one check at a time, in row order";

    h.engine.answerCheck("com.b", resolution(Outcome::upToDate, "1.0"));
    ASSERT_TRUE(h.waitForChecks({"com.c"}));
    // The error carries a code, a bundle and a source; the row keeps only the code and the
    // message.
    const pelkit::PelError failure = pelkit::PelError(ErrorCode::NET_TIMEOUT, "feed timed out")
                                         .forBundle("com.c")
                                         .fromSource(pelkit::AppSource::sparkle);
    h.engine.answerCheck("com.c", resolution(Outcome::error, std::nullopt, failure));
    ASSERT_TRUE(h.runUntil([&] { return task.isDone(); }));

    // Each answer adds one "Resolved k / 3" line, and "Ready" follows the last one.
    EXPECT_EQ(h.statuses, (Ids{"Scanning…", "Resolving latest versions…", "Resolved 1 / 3", "Resolved 2 / 3",
                               "Resolved 3 / 3", "Ready"}));
    EXPECT_FALSE(model().busy);
    EXPECT_EQ(model().rows[2].outcome, Outcome::error);
    EXPECT_EQ(model().rows[2].errorCode, ErrorCode::NET_TIMEOUT);
    EXPECT_EQ(model().rows[2].errorMessage, "feed timed out");
    // "com.a" was answered outdated, so it gains a tick; "com.b" was up to date but keeps the tick
    // it already had.
    EXPECT_EQ(model().checkedIDs, (IdSet{"com.a", "com.b", "gone.app"}))
        << "the up-to-date tick and the tick without a row stay";
    EXPECT_EQ(model().selectionIDs, (IdSet{"com.b", "gone.app"}));
    EXPECT_EQ(h.engine.checkCalls(), (Ids{"com.a", "com.b", "com.c"}));
}

TEST_F(AppModelScan, AnEmptyScanIsReadyWithoutResolutionTexts) {
    AppModelTestAccess::engine(model()) = &h.engine;
    model().rows.push_back(AppRow::scanned(installedApp("com.old", "Old"), {}));
    // The stale "com.old" row is replaced by the empty result, and with zero rows no "Resolved"
    // line is posted.
    ASSERT_TRUE(h.runToEnd(model().rescan()));
    EXPECT_TRUE(model().rows.empty());
    EXPECT_EQ(h.statuses, (Ids{"Scanning…", "Resolving latest versions…", "Ready"}));
}

TEST_F(AppModelScan, ARowRemovedDuringItsCheckStillCountsAndOneRemovedBeforeItsTurnIsSkipped) {
    h.scanFinds({"com.a", "com.b", "com.c"});
    AppModelTestAccess::engine(model()) = &h.engine;
    auto task = h.start(model().rescan());
    ASSERT_TRUE(h.waitForChecks({"com.a"}));

    // An ignore while "com.a" is checked takes it away; another takes "com.b" before its turn.
    model().ignore(model().rows[0], "user ignored via UI");
    model().ignore(*model().findRow("com.b"), "user ignored via UI");
    h.engine.answerCheck("com.a", resolution(Outcome::outdated, "2.0"));
    ASSERT_TRUE(h.waitForChecks({"com.c"}));
    // The answer for the vanished "com.a" still counts as 1 of 3. "com.b" is skipped without a
    // check of its own, so the next line jumps to 3 / 3 once "com.c" answers.
    EXPECT_EQ(model().statusMessage, "Resolved 1 / 3");
    h.engine.answerCheck("com.c", resolution(Outcome::upToDate, "1.0"));
    ASSERT_TRUE(h.runUntil([&] { return task.isDone(); }));

    EXPECT_EQ(h.statuses, (Ids{"Scanning…", "Resolving latest versions…", "Ignored App com.a",
                               "Ignored App com.b", "Resolved 1 / 3", "Resolved 3 / 3", "Ready"}));
    EXPECT_EQ(idsOf(model().rows), Ids{"com.c"});
    // "com.a" answered outdated but no longer has a row, so nothing is ticked; "com.c" was up to
    // date.
    EXPECT_TRUE(model().checkedIDs.empty()) << "a vanished row is not ticked by its late answer";
    EXPECT_EQ(h.engine.checkCalls(), (Ids{"com.a", "com.c"}));
}

TEST_F(AppModelScan, OverlappingRescansEachResolveTheirRowsAndTheFirstToEndClearsBusy) {
    h.scanFinds({"com.a", "com.b"});
    AppModelTestAccess::engine(model()) = &h.engine;
    auto first = h.start(model().rescan());
    ASSERT_TRUE(h.waitForChecks({"com.a"}));

    h.scanFinds({"com.a", "com.b", "com.c"});
    auto second = h.start(model().rescan());
    // Both rescans start on "com.a", so the same identifier is pending twice.
    ASSERT_TRUE(h.waitForChecks({"com.a", "com.a"}));
    EXPECT_EQ(idsOf(model().rows), (Ids{"com.a", "com.b", "com.c"}));

    h.engine.answerCheck("com.a", resolution(Outcome::outdated, "2.0"));
    ASSERT_TRUE(h.waitForChecks({"com.b", "com.b"}));
    h.engine.answerCheck("com.b", resolution(Outcome::outdated, "3.0"));
    // The first rescan covered only "com.a" and "com.b", so it ends here while the second still
    // waits on "com.c".
    ASSERT_TRUE(h.runUntil([&] { return first.isDone() && h.engine.pendingChecks() == Ids{"com.c"}; }));
    EXPECT_FALSE(second.isDone());
    EXPECT_FALSE(model().busy) << "the first rescan to end clears busy";
    EXPECT_NE(std::find(h.statuses.begin(), h.statuses.end(), "Ready"), h.statuses.end());
    EXPECT_EQ(model().rows[1].remote->version, "3.0");
    EXPECT_TRUE(model().rows[2].checking);

    h.engine.answerCheck("com.c", resolution(Outcome::upToDate, "1.0"));
    ASSERT_TRUE(h.runUntil([&] { return second.isDone(); }));
    EXPECT_EQ(std::vector<std::string>(h.statuses.end() - 2, h.statuses.end()),
              (Ids{"Resolved 3 / 3", "Ready"}));
    // Only the two outdated answers tick; the up-to-date "com.c" does not.
    EXPECT_EQ(model().checkedIDs, (IdSet{"com.a", "com.b"}));
    for (const auto& row : model().rows)
        EXPECT_FALSE(row.checking) << row.id;
}

// ---- Ignore and unignore ----

TEST_F(AppModelScan, IgnoreTakesRowAndTickButKeepsTheSelection) {
    h.startedWithRows({"com.a", "com.b"});
    model().checkedIDs = {"com.a", "com.b"};
    model().selectionIDs = {"com.a"};
    model().ignore(model().rows[0], "user ignored via UI"); // a reference into the rows it removes

    // The row, its tick and its ignored entry go, but the selection keeps "com.a".
    EXPECT_EQ(model().statusMessage, "Ignored App com.a");
    EXPECT_EQ(idsOf(model().rows), Ids{"com.b"});
    EXPECT_EQ(model().checkedIDs, IdSet{"com.b"});
    EXPECT_EQ(model().selectionIDs, IdSet{"com.a"});
    const auto ignored = model().ignoredEntries();
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0].bundleID, "com.a");
    EXPECT_EQ(ignored[0].reason, "user ignored via UI");

    model().unignore("com.a");
    EXPECT_EQ(model().statusMessage, "Unignored com.a — rescan to see");
    EXPECT_TRUE(model().ignoredEntries().empty());
    // unignore only drops the ignored entry; the rows stay as they were until a scan runs, and the
    // engine counted none.
    EXPECT_EQ(idsOf(model().rows), Ids{"com.b"}) << "no scan starts";
    EXPECT_EQ(h.engine.scanCount(), 0);
}

} // namespace
