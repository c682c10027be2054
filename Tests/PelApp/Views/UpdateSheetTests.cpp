/*
 * Tests the update sheet against a plain model holding three outdated rows: Alpha, Beta and Gamma.
 * Each test edits the model's queue, rows, byte counts, phase or log, then calls changed(), which
 * announces a run, rows and log change and flushes UI events. The sheet's widgets are then read by
 * object name, and lines() returns the visible per-app lines in screen order. Progress, meaning
 * bytes and phase, is drawn at a limited rate timed on the harness's manual executor, so those
 * tests advance it by kProgressInterval; anything else is drawn at once.
 */
#include "PelApp/Model/UpdateSheetTexts.hpp"
#include "PelApp/Support/ModelHarness.hpp"
#include "PelApp/Support/QtTestApp.hpp"
#include "PelApp/Views/MainWindow.hpp"
#include "PelApp/Views/UpdateSheet.hpp"
#include "PelApp/Views/WindowState.hpp"

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using pelapp::ModelChange;
using pelapptest::flushUi;
using pelapptest::makeRow;
using pelkit::ErrorCode;
using pelkit::Outcome;

class UpdateSheet : public ::testing::Test {
protected:
    UpdateSheet() {
        m.rows = {makeRow("com.a", "Alpha", Outcome::outdated, "1.0", "2.0"),
                  makeRow("com.b", "Beta", Outcome::outdated, "3.1", "3.2"),
                  makeRow("com.c", "Gamma", Outcome::outdated, "0.9", "1.0")};
    }
    ~UpdateSheet() override {
        // Drops the sheet and flushes its pending UI events while the model it reads is still
        // alive.
        sheet.reset();
        flushUi();
    }

    pelapp::UpdateSheet& open() {
        sheet = std::make_unique<pelapp::UpdateSheet>(m, state);
        sheet->onClose = [this] { ++closes; };
        sheet->show();
        flushUi();
        return *sheet;
    }
    void changed() {
        m.changed(ModelChange::run | ModelChange::rows | ModelChange::log);
        flushUi();
    }
    // Searches the sheet, or a given line inside it, and records a non-fatal failure when nothing
    // carries the name.
    template <class T> T* find(const char* name, QWidget* in = nullptr) const {
        auto* found = (in ? in : static_cast<QWidget*>(sheet.get()))->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString text(const char* label) const { return find<QLabel>(label)->text(); }
    // The visible lines, top to bottom.
    std::vector<QWidget*> lines() const {
        std::vector<QWidget*> found;
        for (auto* w : sheet->findChildren<QWidget*>("updateSheetLine")) {
            if (w->isVisible()) found.push_back(w);
        }
        // findChildren's order need not match the layout, so lines are sorted by their y position
        // to read them top to bottom.
        std::sort(found.begin(), found.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
        return found;
    }
    QStringList lineNames() const {
        QStringList names;
        for (QWidget* w : lines())
            names << find<QLabel>("appName", w)->text();
        return names;
    }
    QWidget* line(std::size_t index) const { return lines().at(index); }
    // Opens the sheet over a running download of Alpha, 50,000 bytes long; answers its bar.
    QProgressBar* openDownload() {
        // Puts Alpha mid-run with 0 of 50,000 bytes done, so each 1,000-byte report moves the bar
        // by a fiftieth.
        m.updateQueue = {"com.a"};
        m.rows[0].updating = true;
        m.runningUpdate = true;
        m.bytesDone["com.a"] = 0;
        m.bytesTotal["com.a"] = 50'000;
        open();
        return find<QProgressBar>("downloadBar");
    }
    // The 50th report, the last, is drawn at the latest one interval after it came.
    void expectLastReportShownAfterAnInterval(QProgressBar* bar) {
        h.executor.advance(pelapp::UpdateSheet::kProgressInterval);
        // 50,000 of 50,000 bytes fills the bar to its full scale, and both the line and the run
        // phase show the last report's text.
        EXPECT_EQ(bar->value(), pelapp::sheet::kBarScale);
        EXPECT_EQ(find<QLabel>("progressText", line(0))->text(), QString("Downloading 50"));
        EXPECT_EQ(text("runPhase"), QString("Downloading 50"));
    }
    // The download's `i`-th report of 1,000 bytes, in its own turn of the event loop, 20 ms after the
    // one before: 50 reports a second.
    void downloadReport(int i) {
        // The row's progress text and the run phase both carry the report number, so a test can
        // tell which report was drawn.
        m.bytesDone["com.a"] = i * 1'000;
        m.rows[0].progressText = "Downloading " + std::to_string(i);
        m.activePhase = m.rows[0].progressText;
        changed();
        h.executor.advance(20ms);
    }

    pelapptest::ModelHarness h;
    pelapp::AppModel& m = h.model;
    pelapp::WindowState state;
    std::unique_ptr<pelapp::UpdateSheet> sheet;
    int closes = 0;
};

TEST_F(UpdateSheet, LinesFollowTheQueueOrderAndSkipIdentifiersWithoutARow) {
    // com.gone has no row, so only two lines appear, and the header and counters count two.
    m.updateQueue = {"com.c", "com.gone", "com.a"};
    // Alpha's 12 MiB shows as 12.0 MB, and Gamma, with no known size, counts as one unknown.
    m.rows[0].remote->sizeBytes = 12 * 1'048'576;
    open();
    EXPECT_EQ(lineNames(), QStringList({"Gamma", "Alpha"}));
    EXPECT_EQ(text("sheetHeader"), QString("Updating 2 apps · 12.0 MB + 1 unknown"));
    EXPECT_EQ(text("counters"), QString("0 ok · 0 failed · 2 total"));
    EXPECT_EQ(find<QLabel>("versionLine", line(0))->text(), QString("0.9 → 1.0  ·  Sparkle"));

    m.updateQueue = {"com.a", "com.b"};
    changed();
    EXPECT_EQ(lineNames(), QStringList({"Alpha", "Beta"}));
    EXPECT_EQ(text("sheetHeader"), QString("Updating 2 apps · 12.0 MB + 1 unknown"));

    m.updateQueue = {"com.b"};
    changed();
    EXPECT_EQ(lineNames(), QStringList({"Beta"}));
    // Beta alone brings no size: 0.0 MB plus one unknown.
    EXPECT_EQ(text("sheetHeader"), QString("Updating 1 app · 0.0 MB + 1 unknown"));
    m.updateQueue.clear();
    changed();
    EXPECT_TRUE(lineNames().isEmpty());
    // With an empty queue the header drops the size part.
    EXPECT_EQ(text("sheetHeader"), QString("Updating 0 apps"));
}

TEST_F(UpdateSheet, ChipsShowTheStateOfEachLine) {
    m.updateQueue = {"com.a", "com.b", "com.c"};
    m.rows[0].updating = true; // no progress text yet
    m.rows[1].errorCode = ErrorCode::ENV_APP_RUNNING;
    // A leftover error, with a message eight sentences long that the chip must cut to two lines
    // within 260 wide.
    m.rows[1].errorMessage = QString("Beta is still running and refused to quit; ").repeated(8).toStdString();
    open();

    auto visible = [&](QWidget* in, const char* name) { return find<QWidget>(name, in)->isVisible(); };
    QWidget* alpha = line(0);
    EXPECT_TRUE(visible(alpha, "updatingChip"));
    EXPECT_EQ(find<QLabel>("progressText", alpha)->text(), QString("working…"));
    EXPECT_EQ(find<QToolButton>("cancelUpdateButton", alpha)->toolTip(), QString("Cancel this update"));

    QWidget* beta = line(1);
    EXPECT_TRUE(visible(beta, "errorChip")) << "an old error comes before Queued";
    EXPECT_FALSE(visible(beta, "queuedChip"));
    EXPECT_EQ(find<QLabel>("errorCode", beta)->text(), QString("ENV_APP_RUNNING"));
    EXPECT_EQ(find<QLabel>("errorMessage", beta)->text().count('\n'), 1) << "two lines at most";
    EXPECT_LE(find<QWidget>("errorChip", beta)->width(), 260);

    QWidget* gamma = line(2);
    EXPECT_TRUE(visible(gamma, "queuedChip"));
    EXPECT_EQ(find<QToolButton>("removeFromQueueButton", gamma)->toolTip(), QString("Remove from queue"));

    // Alpha ends up to date while an error code is also set, and the done chip still shows.
    m.rows[0].progressText = "Downloading 1.0 MB";
    m.rows[0].updating = false;
    m.rows[0].outcome = Outcome::upToDate;
    m.rows[0].errorCode = ErrorCode::ENV_DISK_FULL;
    changed();
    EXPECT_TRUE(visible(alpha, "doneChip"));
    EXPECT_FALSE(visible(alpha, "updatingChip"));

    // The remove button asks the model to dequeue.
    QTest::mouseClick(find<QToolButton>("removeFromQueueButton", gamma), Qt::LeftButton);
    EXPECT_EQ(m.updateQueue, (std::vector<std::string>{"com.a", "com.b"}));
    EXPECT_EQ(m.updateLog.back(), "· dequeued com.c");
}

TEST_F(UpdateSheet, RunningStateShowsSpinnerPhaseCancelAllAndHide) {
    m.updateQueue = {"com.a"};
    open();
    // When idle there is no spinner and no cancel-all, and Close is the default button.
    EXPECT_FALSE(find<QWidget>("runSpinner")->isVisible());
    EXPECT_FALSE(find<QWidget>("cancelAllButton")->isVisible());
    auto* close = find<QPushButton>("closeButton");
    EXPECT_EQ(close->text(), QString("Close"));
    EXPECT_EQ(close->toolTip(), QString("Close"));
    EXPECT_TRUE(close->isDefault());

    // A running update turns on the spinner and cancel-all, and makes the same button Hide.
    m.runningUpdate = true;
    changed();
    EXPECT_TRUE(find<QWidget>("runSpinner")->isVisible());
    EXPECT_EQ(text("runPhase"), QString("working…"));
    auto* cancelAll = find<QPushButton>("cancelAllButton");
    EXPECT_TRUE(cancelAll->isVisible());
    EXPECT_EQ(cancelAll->toolTip(),
              QString("Cancel remaining downloads. In-progress installs finish cleanly."));
    EXPECT_EQ(close->text(), QString("Hide"));
    EXPECT_EQ(close->toolTip(), QString("Hide the sheet — updates continue in background"));
    m.activePhase = "Verifying";
    changed();
    h.executor.advance(
        pelapp::UpdateSheet::kProgressInterval); // a phase is progress: drawn at the limited rate
    EXPECT_EQ(text("runPhase"), QString("Verifying"));

    // Cancel-all asks the model and logs the request. Close/Hide calls onClose, which is counted
    // in closes.
    QTest::mouseClick(cancelAll, Qt::LeftButton);
    EXPECT_EQ(m.updateLog.back(), "· cancel requested (all)");
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_EQ(closes, 1);
}

TEST_F(UpdateSheet, DownloadBarIsDeterminateOnlyWithAKnownTotal) {
    m.updateQueue = {"com.a"};
    m.rows[0].updating = true;
    open();
    EXPECT_FALSE(find<QProgressBar>("downloadBar")->isVisible()) << "no report yet";

    // 3 GiB done with no total: the bar shows, but with a maximum of 0 it is Qt's busy indicator.
    m.bytesDone["com.a"] = 3LL << 30;
    changed();
    auto* bar = find<QProgressBar>("downloadBar");
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->maximum(), 0) << "no total: indeterminate";
    m.bytesTotal["com.a"] = 0;
    changed();
    EXPECT_EQ(bar->maximum(), 0) << "a total of 0: indeterminate";
    m.bytesTotal["com.a"] = 4LL << 30;
    // Advances one interval first, so this progress change is not held back by the limited rate. 3
    // GiB of 4 GiB is beyond a 32-bit int, yet the bar must read exactly three quarters of its
    // scale.
    h.executor.advance(pelapp::UpdateSheet::kProgressInterval);
    changed();
    EXPECT_EQ(bar->maximum(), pelapp::sheet::kBarScale);
    EXPECT_EQ(bar->value(), pelapp::sheet::kBarScale * 3 / 4);

    // With no byte counts left for Alpha, the bar hides again.
    m.bytesDone.erase("com.a");
    m.bytesTotal.erase("com.a");
    changed();
    EXPECT_FALSE(bar->isVisible());
}

TEST_F(UpdateSheet, ByteReportsRedrawAtALimitedRateAndTheLastOneIsShown) {
    auto* bar = openDownload();
    QSignalSpy redraws(bar, &QProgressBar::valueChanged);
    // 50 reports 20 ms apart span one second: the bar must redraw several times, but no more than
    // once per interval.
    for (int i = 1; i <= 50; ++i)
        downloadReport(i);
    EXPECT_GE(redraws.count(), 5) << "the bar keeps moving";
    EXPECT_LE(redraws.count(), 11) << "at most one redraw per interval";
    expectLastReportShownAfterAnInterval(bar);

    // Anything else than progress is drawn at once, even inside the interval.
    m.bytesDone["com.a"] = 10;
    m.updateLog.push_back("  · Verifying");
    changed();
    EXPECT_EQ(find<QPlainTextEdit>("updateLogPane")->toPlainText(), QString("  · Verifying"));
}

// The clock the sheet measures its interval on is set back an hour in the middle of a download: the
// bar goes on moving at the limited rate instead of waiting for the clock to catch up.
TEST_F(UpdateSheet, ByteReportsKeepRedrawingAfterTheClockIsSetBack) {
    auto* bar = openDownload();
    for (int i = 1; i <= 10; ++i)
        downloadReport(i);
    // After 10 reports and one interval, 10,000 of 50,000 bytes is a fifth of the scale.
    h.executor.advance(pelapp::UpdateSheet::kProgressInterval);
    ASSERT_EQ(bar->value(), pelapp::sheet::kBarScale / 5);

    h.executor.manualClock().advance(-1h);
    QSignalSpy redraws(bar, &QProgressBar::valueChanged);
    for (int i = 11; i <= 50; ++i)
        downloadReport(i);
    // 40 reports over 800 ms must still give between 4 and 9 redraws.
    EXPECT_GE(redraws.count(), 4) << "the bar keeps moving";
    EXPECT_LE(redraws.count(), 9) << "at most one redraw per interval";
    expectLastReportShownAfterAnInterval(bar);
}

TEST_F(UpdateSheet, LogPaneAppearsWithTheFirstLineAndScrollsOnlyOnNewLines) {
    open();
    auto* pane = find<QPlainTextEdit>("updateLogPane");
    // With an empty log the pane and its divider stay hidden. The pane is 120 high.
    EXPECT_FALSE(pane->isVisible());
    EXPECT_FALSE(find<QWidget>("logDivider")->isVisible());
    EXPECT_EQ(pane->height(), 120);
    // Markup and an entity in a log line must appear as written, not rendered.
    m.updateLog.push_back("→ Alpha 1.0 → 2.0 <b>&amp;</b>");
    changed();
    EXPECT_TRUE(pane->isVisible());
    EXPECT_EQ(pane->toPlainText(), QString("→ Alpha 1.0 → 2.0 <b>&amp;</b>")) << "verbatim";
    // The sheet is closed and reopened over a 40-line log to check how it scrolls when first
    // shown.
    sheet.reset();

    for (int i = 0; i < 40; ++i)
        m.updateLog.push_back("  · phase " + std::to_string(i));
    open();
    pane = find<QPlainTextEdit>("updateLogPane");
    QScrollBar* scroll = pane->verticalScrollBar();
    ASSERT_GT(scroll->maximum(), 0);
    EXPECT_EQ(scroll->value(), 0) << "no scroll when the pane is first shown";
    // Unlike reopening over old lines, an added line scrolls the pane to the newest one.
    m.updateLog.push_back("✓ Alpha: installed");
    changed();
    EXPECT_EQ(scroll->value(), scroll->maximum()) << "the newest line comes into view";
    EXPECT_TRUE(pane->toPlainText().endsWith("✓ Alpha: installed"));
}

} // namespace
