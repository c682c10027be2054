/*
 * Checks that the detail pane updates in place instead of replacing widgets the user is using.
 * Each test shows one row next to a neighbour whose update is running, drives the model the way
 * that update would, and then checks that a pressed button, a text selection or a scroll position
 * has survived. Model edits are made directly on h.model and published with changed() followed by
 * flushUi(), as the pane receives them during a live run.
 */
#include "PelApp/Support/DetailPaneHarness.hpp"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

using pelapp::ModelChange;
using pelapptest::DetailPaneTest;
using pelapptest::flushUi;
using pelapptest::makeRow;
using pelapptest::outdatedRow;
using pelkit::ErrorCode;
using pelkit::Outcome;

// Fixture that adds a busy second row and a helper that replays its progress reports.
class DetailPaneRefresh : public DetailPaneTest {
protected:
    // The shown row and a second one whose update is under way.
    void showWithBusyNeighbour() {
        // 4 << 20 bytes is 4 MiB, the 4.0 MB total that the progress text reports.
        auto other = outdatedRow("com.other", "https://dl.test/Other.zip", 4 << 20);
        other.updating = true;
        other.progressText = "Preparing…";
        showRows({outdatedRow("com.shown", "https://dl.test/files/Shown-2.0.zip"), other}, {"com.shown"});
    }
    // What another row's update does to the model many times a second: a byte report and a ticker text.
    void otherRowProgresses(int step) {
        // Step n reports n MiB of 4 MiB; step 2, for example, gives "Downloading 2.0 / 4.0 MB" and
        // 2 << 20 bytes done.
        h.model.findRow("com.other")->progressText = "Downloading " + std::to_string(step) + ".0 / 4.0 MB";
        h.model.bytesDone["com.other"] = static_cast<std::int64_t>(step) << 20;
        h.model.bytesTotal["com.other"] = 4 << 20;
        // The ticker shows the neighbour's text, as during a real run.
        h.model.activePhase = h.model.findRow("com.other")->progressText;
        // Rows, run and status are announced together, so a single tick reaches the pane through
        // each of those change kinds.
        h.model.changed(ModelChange::rows | ModelChange::run | ModelChange::status);
        flushUi();
    }
    // A press or release as the window system delivers it: to whatever widget is under the pointer.
    QPoint inWindow(QWidget* widget) const { return widget->mapTo(pane.get(), widget->rect().center()); }
};

TEST_F(DetailPaneRefresh, AClickOnIgnoreLandsThoughAnotherRowProgressesBetweenPressAndRelease) {
    showWithBusyNeighbour();
    // A QPointer becomes null if the button is deleted, which is how the test notices a rebuild
    // under the pointer.
    QPointer<QPushButton> ignore = button("ignoreButton");
    ASSERT_TRUE(ignore);
    const QPoint at = inWindow(ignore);

    // Press and release go to the window at a position rather than to the widget, so a replaced
    // button would miss the release.
    QTest::mousePress(pane->windowHandle(), Qt::LeftButton, {}, at);
    for (int step = 1; step <= 3; ++step)
        otherRowProgresses(step);
    EXPECT_TRUE(ignore) << "the pressed button was destroyed under the pointer";
    if (ignore) {
        // The button must also still be held down, or the release would not count as a click.
        EXPECT_TRUE(ignore->isDown());
    }
    QTest::mouseRelease(pane->windowHandle(), Qt::LeftButton, {}, at);

    // The click took effect: the row left the model, and the override store gained one ignore with
    // the UI's reason.
    EXPECT_EQ(h.model.findRow("com.shown"), nullptr);
    const auto ignored = h.engine.overrides().ignoredEntries();
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0].bundleID, "com.shown");
    EXPECT_EQ(ignored[0].reason, "user ignored via UI");
}

TEST_F(DetailPaneRefresh, ASelectionInTheDownloadAddressSurvivesChangesOfOtherRows) {
    showWithBusyNeighbour();
    QPointer<QLabel> address = find<QLabel>("downloadAddress");
    ASSERT_TRUE(address);
    address->setSelection(8, 7);
    ASSERT_EQ(address->selectedText(), QString("dl.test"));

    otherRowProgresses(1);
    // The shown row's own progress text is not shown either, nor are the selection's ticks.
    h.model.findRow("com.shown")->progressText = "Pre-flight (2s elapsed)";
    // Checking another row changes the checked set without changing which row is shown.
    h.model.checkedIDs.insert("com.other");
    h.model.changed(ModelChange::rows | ModelChange::selection);
    flushUi();

    ASSERT_TRUE(address);
    EXPECT_EQ(address->selectedText(), QString("dl.test"));
    // The label is the same object, not a rebuilt copy with the same text.
    EXPECT_EQ(find<QLabel>("downloadAddress"), address.data());
}

// Each change of something the pane shows reaches it in the same turn, and the scroll position of
// the row stays where the user left it.
TEST_F(DetailPaneRefresh, AChangeOfTheShownRowsOwnFieldsShowsAtOnce) {
    // Each case edits the shown row in the model and checks the one widget that shows that field.
    struct Case {
        const char* what;
        std::function<void(pelapp::AppRow&)> change;
        std::function<void()> check;
    };
    // 1'572'864 bytes is 1.5 × 1'048'576, which the download row shows as 1.5 MB.
    const Case cases[] = {
        {"size filled by a probe", [](pelapp::AppRow& r) { r.remote->sizeBytes = 1'572'864; },
         [this] { EXPECT_EQ(value("downloadRow"), QString("Shown-2.0.zip · 1.5 MB")); }},
        {"new remote version", [](pelapp::AppRow& r) { r.remote->version = "2.1"; },
         [this] { EXPECT_EQ(text("remoteVersion"), QString("2.1")); }},
        {"checking", [](pelapp::AppRow& r) { r.checking = true; },
         [this] { EXPECT_FALSE(button("rescanButton")->isEnabled()); }},
        {"team recorded", [](pelapp::AppRow& r) { r.app.teamID = "TEAM123456"; },
         [this] { EXPECT_EQ(text("teamID"), QString("TEAM123456")); }},
        {"failed",
         [](pelapp::AppRow& r) {
             r.outcome = Outcome::error;
             r.errorCode = ErrorCode::SEC_TEAMID_MISMATCH;
             r.errorMessage = "team differs";
         },
         [this] {
             EXPECT_EQ(find("errorTitle")->findChild<QLabel*>("statusTitleText")->text(),
                       QString("SEC_TEAMID_MISMATCH"));
             EXPECT_EQ(text("errorMessage"), QString("team differs"));
         }},
    };
    // A small pane, so that the notes overflow and the scroll area has a range.
    pane->resize(360, 220);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto row = outdatedRow("com.shown", "https://dl.test/files/Shown-2.0.zip");
        std::string notes;
        // Thirty lines of notes make the content taller than the 220-pixel pane.
        for (int line = 1; line <= 30; ++line)
            notes += "Fixed issue " + std::to_string(line) + "\n";
        row.remote->notes = notes;
        row.app.archs = {"arm64", "x86_64"};
        showRow(row);
        QScrollBar* bar = pane->findChild<QScrollArea*>("detailScroll")->verticalScrollBar();
        // The scroll range must reach past 40, or the scroll check below would prove nothing.
        ASSERT_GT(bar->maximum(), 40);
        bar->setValue(40);

        // Edits the model's own copy of the row, not the local one used to show it.
        c.change(*h.model.findRow("com.shown"));
        h.model.changed(ModelChange::rows);
        flushUi();
        c.check();
        // The update kept the scroll offset the test set.
        EXPECT_EQ(bar->value(), 40);
    }

    // The busy state is the queue's, not the row's.
    showRow(outdatedRow("com.shown"));
    h.model.updateQueue.push_back("com.shown");
    h.model.changed(ModelChange::run);
    flushUi();
    EXPECT_EQ(button("updateButton")->text(), QString("Queued…"));
    // Clearing the queue and announcing it again restores the label, so the busy state follows the
    // queue both ways.
    h.model.updateQueue.clear();
    h.model.changed(ModelChange::run);
    flushUi();
    EXPECT_EQ(button("updateButton")->text(), QString("Update"));
}

} // namespace
