/*
 * Runs the update sheet over the real queue through QueueHarness, checking the header and counters
 * as entries are queued, finished and failed. The fixture shows the sheet on construction. label()
 * flushes UI events before reading, so each check sees the sheet after the model's latest change.
 * The destructor drains the harness before dropping the sheet.
 */
#include "PelApp/Support/QtTestApp.hpp"
#include "PelApp/Support/QueueHarness.hpp"
#include "PelApp/Views/UpdateSheet.hpp"
#include "PelApp/Views/WindowState.hpp"

#include <QLabel>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using pelapptest::flushUi;
using pelapptest::QueueHarness;

// The sheet over the real queue, with the scripted engine.
class UpdateSheetRun : public ::testing::Test {
protected:
    UpdateSheetRun() {
        sheet = std::make_unique<pelapp::UpdateSheet>(h.model, state);
        sheet->show();
    }
    ~UpdateSheetRun() override {
        h.drain();
        sheet.reset();
        flushUi();
    }
    std::string label(const char* name) {
        flushUi();
        auto* found = sheet->findChild<QLabel*>(name);
        return found ? found->text().toStdString() : "<missing>";
    }

    QueueHarness h;
    pelapp::AppModel& m = h.model;
    pelapp::WindowState state;
    std::unique_ptr<pelapp::UpdateSheet> sheet;
};

TEST_F(UpdateSheetRun, DryRunHeaderOnlyWhenEveryListedEntryIsADryRun) {
    h.addOutdated("com.a", "A");
    h.addOutdated("com.b", "B");
    h.addOutdated("com.c", "C", false);
    // com.c, added with false, is left out of this dry run, so the header counts only A and B.
    m.updateSelected(true);
    EXPECT_EQ(label("sheetHeader"), "Dry-run · 0.0 MB + 2 unknown — no writes will happen");

    // A real update joins the dry ones: the run writes after all.
    m.updateOne(*m.findRow("com.c"), false);
    EXPECT_EQ(label("sheetHeader"), "Updating 3 apps · 0.0 MB + 3 unknown");
}

TEST_F(UpdateSheetRun, SwitchTurnedOnDuringARealRunPromisesNothing) {
    h.addOutdated("com.a", "A");
    m.updateSelected(false);
    // Turning on dry-run after a real run has begun does not relabel that run.
    state.setDryRun(true);
    EXPECT_EQ(label("sheetHeader"), "Updating 1 app · 0.0 MB + 1 unknown");
}

TEST_F(UpdateSheetRun, CountersCountTheCurrentRunAndAgreeWithTotal) {
    h.addOutdated("com.a", "A");
    h.addOutdated("com.b", "B");
    m.updateSelected(false);
    EXPECT_EQ(label("counters"), "0 ok · 0 failed · 2 total");
    ASSERT_TRUE(h.updateWaiting("com.a"));
    ASSERT_TRUE(h.updateWaiting("com.b"));
    ASSERT_TRUE(h.finish("com.a"));
    // total counts what remains: with Alpha done, only Beta is left.
    EXPECT_EQ(label("counters"), "1 ok · 0 failed · 1 total");
    pelapptest::FakeEngine::UpdateScript failing;
    failing.error = std::make_exception_ptr(std::runtime_error("disk full"));
    // Beta's scripted update now fails, so the run ends with one failure and nothing left.
    h.engine.setUpdateScript("com.b", failing);
    ASSERT_TRUE(h.idle());
    ASSERT_FALSE(m.runningUpdate);
    EXPECT_EQ(label("counters"), "1 ok · 1 failed · 0 total");

    // The second run counts from where it began, not from the first line of the log.
    h.addOutdated("com.c", "C");
    m.updateOne(*m.findRow("com.c"), false);
    EXPECT_EQ(label("counters"), "0 ok · 0 failed · 1 total");
    ASSERT_TRUE(h.updateWaiting("com.c"));
    ASSERT_TRUE(h.finish("com.c"));
    ASSERT_TRUE(h.idle());
    EXPECT_EQ(label("counters"), "1 ok · 0 failed · 0 total");
}

} // namespace
