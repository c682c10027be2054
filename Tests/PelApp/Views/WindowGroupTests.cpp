/*
 * Checks that a WindowGroup opens MainWindows on one shared model while each window keeps its own
 * WindowState. The test opens a window, asks it for a second one through newWindowAction, and
 * checks the per-window switches and the shared filter. It then checks the shared update-sheet
 * flag and that closed windows leave the group. flushUi after each action lets queued UI events
 * settle before anything is checked.
 */
#include "PelApp/Support/ModelHarness.hpp"
#include "PelApp/Support/QtTestApp.hpp"
#include "PelApp/Views/ApplicationTable.hpp"
#include "PelApp/Views/IgnoredSheet.hpp"
#include "PelApp/Views/MainWindow.hpp"
#include "PelApp/Views/UpdateSheet.hpp"
#include "PelApp/Views/WindowGroup.hpp"
#include "PelApp/Views/WindowState.hpp"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>

#include <gtest/gtest.h>

#include <string>

namespace {

using pelapp::MainWindow;
using pelapptest::flushUi;

TEST(WindowGroup, WindowsShareTheModelButNotTheirSwitches) {
    pelapptest::ModelHarness h;
    pelapp::WindowGroup group(h.model);
    int shown = 0;
    // Counts onWindowShown calls, which should be one per window shown.
    group.onWindowShown = [&](MainWindow&) { ++shown; };
    MainWindow* first = group.openWindow();
    first->findChild<QAction*>("newWindowAction")->trigger();
    flushUi();
    ASSERT_EQ(group.windows().size(), 2u);
    MainWindow* second = group.windows()[1];
    EXPECT_EQ(shown, 2) << "each window starts its start-up work when shown";
    EXPECT_EQ(&second->model(), &first->model());

    first->findChild<QCheckBox*>("dryRunToggle")->click();
    // The inspector toggle is triggered only in the first window, so only its inspectorColumn
    // should hide.
    first->findChild<QAction*>("inspectorAction")->trigger();
    flushUi();
    EXPECT_TRUE(first->state().dryRun());
    EXPECT_FALSE(second->state().dryRun());
    EXPECT_FALSE(second->findChild<QCheckBox*>("dryRunToggle")->isChecked());
    EXPECT_FALSE(first->findChild<QWidget*>("inspectorColumn")->isVisible());
    EXPECT_TRUE(second->findChild<QWidget*>("inspectorColumn")->isVisible());

    // One model: a filter chosen in one window shows in the other, and both present the sheet.
    auto* picker = first->findChild<QComboBox*>("filterPicker");
    picker->setCurrentIndex(0);
    // setCurrentIndex does not emit activated, so the test emits it by hand to act like a user's
    // choice; the second picker then showing "All" proves the choice went through the model.
    Q_EMIT picker->activated(0);
    flushUi();
    EXPECT_EQ(second->findChild<QComboBox*>("filterPicker")->currentText(), QString("All"));
    EXPECT_NE(first->findChild<pelapp::ApplicationTable*>(), nullptr);
    EXPECT_NE(second->findChild<pelapp::ApplicationTable*>(), nullptr);
    h.model.setShowUpdateSheet(true);
    flushUi();
    EXPECT_NE(first->updateSheet(), nullptr);
    EXPECT_NE(second->updateSheet(), nullptr);
    // Closing the sheet in one window clears the shared flag, which removes the first window's
    // sheet too.
    second->updateSheet()->close();
    flushUi();
    EXPECT_EQ(first->updateSheet(), nullptr) << "the cleared flag closes the other window's sheet too";

    // A window closed with its sheet open leaves the flag, and the other window's sheet, alone.
    h.model.setShowUpdateSheet(true);
    flushUi();
    ASSERT_NE(second->updateSheet(), nullptr);
    // Closing the whole window, unlike closing its sheet, leaves showUpdateSheet set.
    second->close();
    flushUi();
    EXPECT_TRUE(h.model.showUpdateSheet);
    EXPECT_NE(first->updateSheet(), nullptr);
    h.model.setShowUpdateSheet(false);
    flushUi();

    // A window closed is gone from the group (and deleted).
    flushUi();
    // Only the first window is left once the second's close has been processed.
    EXPECT_EQ(group.windows().size(), 1u);
    first->close();
    flushUi();
    EXPECT_TRUE(group.windows().empty());
}

} // namespace
