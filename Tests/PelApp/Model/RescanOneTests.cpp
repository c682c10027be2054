/*
 * Checks rescanOne on readable bundles through a RescanScene. The bundle is read again from disk
 * and an engine check is started for its possibly new bundle identifier. While the check is
 * pending the row shows a checking state; when the answer comes the row takes the outcome and is
 * ticked only if outdated. It also covers rows that disappear mid-check and identifiers that are
 * not in the model.
 */
#include "PelApp/Support/RescanScene.hpp"
#include "PelApp/Support/ScanHarness.hpp"

#include "PelApp/Support/RowIds.hpp"
#include "Support/BundleBuilder.hpp"
#include "Support/FakeBundleTools.hpp"
#include "Support/FakeTools.hpp"

#include <gtest/gtest.h>

namespace {

using pelapp::AppRow;
using pelapptest::RescanScene;
using pelapptest::resolution;
using pelkit::Outcome;
using Ids = std::vector<std::string>;
using pelapptest::idsOf;
using IdSet = std::set<std::string>;

// Mixing in RescanScene gives the tests direct use of h, model(), bundle() and startedWith().
class RescanOne : public ::testing::Test, protected RescanScene {};

// The bundle on disk carries a new identifier and version 1.5. The row keeps "com.x" as its id,
// while its app data and the engine check switch to "com.x.renamed".
TEST_F(RescanOne, AReadableBundleIsReadAgainResolvedAndTickedByItsOutcome) {
    pelsupport::FakeTools tools;
    pelsupport::FakeBundleTools fakes(tools);
    const std::string path = bundle(
        pelsupport::BundleBuilder("Xylo.app").bundleID("com.x.renamed").name("Xylo").shortVersion("1.5"));
    startedWith("com.x", "Xylo", path);
    // Clearing the ticks makes the first outdated step prove that the rescan itself adds the tick.
    model().checkedIDs.clear();

    struct Step {
        Outcome outcome;
        bool ticked;
    };
    // Outdated, then up to date, then unresolved, then outdated again shows the tick added,
    // removed and added once more according to the last outcome.
    for (const Step step : {Step{Outcome::outdated, true}, Step{Outcome::upToDate, false},
                            Step{Outcome::unresolved, false}, Step{Outcome::outdated, true}}) {
        h.statuses.clear();
        auto task = h.start(model().rescanOne("com.x"));
        ASSERT_TRUE(h.waitForChecks({"com.x.renamed"}));
        const AppRow* row = model().findRow("com.x");
        ASSERT_NE(row, nullptr) << "the row keeps its identifier";
        EXPECT_TRUE(row->checking);
        EXPECT_EQ(row->progressText, "Rescanning…");
        EXPECT_EQ(row->app.shortVersion, "1.5") << "the fresh reading replaced the scanned one";
        EXPECT_EQ(row->app.bundleID, "com.x.renamed");

        h.engine.answerCheck("com.x.renamed", resolution(step.outcome, "2.0"));
        ASSERT_TRUE(h.runUntil([&] { return task.isDone(); }));
        row = model().findRow("com.x");
        EXPECT_FALSE(row->checking);
        EXPECT_FALSE(row->progressText.has_value());
        EXPECT_EQ(row->outcome, step.outcome);
        EXPECT_EQ(model().checkedIDs.contains("com.x"), step.ticked);
        EXPECT_EQ(h.statuses, (Ids{"Rescanning Xylo…", "Rescan done"}));
    }
    // Selection stays on the row through all four rescans.
    EXPECT_EQ(model().selectionIDs, IdSet{"com.x"});
}

// The row is deleted while the engine check is pending. The late answer must not bring it back,
// and the rescan still ends with "Rescan done".
TEST_F(RescanOne, ARowThatVanishesDuringTheCheckIsNotBroughtBack) {
    const std::string path = bundle(pelsupport::BundleBuilder("Xylo.app").bundleID("com.x"));
    pelsupport::FakeTools tools;
    pelsupport::FakeBundleTools fakes(tools);
    startedWith("com.x", "Xylo", path);
    auto task = h.start(model().rescanOne("com.x"));
    ASSERT_TRUE(h.waitForChecks({"com.x"}));
    model().rows.erase(model().rows.begin());
    h.engine.answerCheck("com.x", resolution(Outcome::outdated, "2.0"));
    ASSERT_TRUE(h.runUntil([&] { return task.isDone(); }));
    EXPECT_EQ(idsOf(model().rows), Ids{"com.other"});
    EXPECT_EQ(model().statusMessage, "Rescan done");
}

// An identifier with no row ends the rescan at once: no status is pushed and both rows stay.
TEST_F(RescanOne, AnUnknownIdentifierChangesNothing) {
    startedWith("com.x", "Xylo", "/nowhere/Xylo.app");
    ASSERT_TRUE(h.runToEnd(model().rescanOne("com.nope")));
    EXPECT_TRUE(h.statuses.empty());
    EXPECT_EQ(model().rows.size(), 2u);
}

} // namespace
