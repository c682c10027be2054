/*
 * Drives a real MainWindow on the harness model to check how keys close the update sheet. The
 * fixture shows the window and flushes pending UI events before each test, then destroys the
 * window and flushes again afterwards. openDuringRun marks a run as in progress, raises
 * showUpdateSheet and returns the UpdateSheet content inside the window's sheet, or null when no
 * sheet exists.
 */
#include "PelApp/Model/UpdateSheetTexts.hpp"
#include "PelApp/Support/ModelHarness.hpp"
#include "PelApp/Support/QtTestApp.hpp"
#include "PelApp/Views/MainWindow.hpp"
#include "PelApp/Views/UpdateSheet.hpp"
#include "PelApp/Views/WindowState.hpp"

#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using pelapp::UpdateSheet;
using pelapptest::flushUi;

class UpdateSheetWindow : public ::testing::Test {
protected:
    UpdateSheetWindow() {
        window = std::make_unique<pelapp::MainWindow>(h.model);
        window->show();
        flushUi();
    }
    ~UpdateSheetWindow() override {
        // The explicit reset and flush let deferred deletions run while the harness model still
        // exists.
        window.reset();
        flushUi();
    }
    UpdateSheet* openDuringRun() {
        h.model.runningUpdate = true;
        h.model.setShowUpdateSheet(true);
        flushUi();
        // updateSheet() returns the sheet container, and the UpdateSheet content is a child of it.
        return window->updateSheet() ? window->updateSheet()->findChild<UpdateSheet*>() : nullptr;
    }

    pelapptest::ModelHarness h;
    std::unique_ptr<pelapp::MainWindow> window;
};

TEST_F(UpdateSheetWindow, EscapeAndReturnBothHideTheSheetThroughItsCloseAction) {
    for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
        SCOPED_TRACE(key == Qt::Key_Escape ? "Escape" : "Return");
        // Cleared each round so the second key's check cannot pass on the first key's result.
        h.model.sheetSuppressed = false;
        UpdateSheet* content = openDuringRun();
        ASSERT_NE(content, nullptr);
        QTest::keyClick(content, key);
        EXPECT_FALSE(h.model.showUpdateSheet);
        EXPECT_TRUE(h.model.sheetSuppressed) << "hideUpdateSheet ran, not a plain close";
        // The sheet is only gone from the window after pending events are processed.
        flushUi();
        EXPECT_EQ(window->updateSheet(), nullptr);
    }
}

} // namespace
