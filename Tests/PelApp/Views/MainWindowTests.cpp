/*
 * Drives a shown main window over a harness model and checks its layout, its toolbar rules, its
 * two-way bindings, its sheets, the permissions menu and object naming. Tests change the model
 * either through its setters or by writing fields and then announcing the change. They then call
 * flushUi so the window can refresh before anything is read back. Sheets exist only while their
 * model flag is set and are destroyed when it clears. Different ways of closing a sheet are told
 * apart by whether sheetSuppressed is set.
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
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using pelapp::Filter;
using pelapptest::flushUi;

// Each test gets a fresh harness and a main window built on its model, already shown and settled.
class MainWindow : public ::testing::Test {
protected:
    MainWindow() {
        window = std::make_unique<pelapp::MainWindow>(h.model);
        window->show();
        flushUi();
    }
    ~MainWindow() override {
        // The window is destroyed and the queued events drained while the harness model still
        // exists.
        window.reset();
        flushUi();
    }

    // A missing child records a failure that names it, and the null is still returned to the
    // caller.
    template <class T> T* find(const char* name) const {
        auto* found = window->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QAction* action(const char* name) const { return find<QAction>(name); }
    // Marks every group changed, as the model's writers do, and lets the window refresh.
    void modelChanged() {
        h.model.changed(pelapp::ModelChange::run | pelapp::ModelChange::status |
                        pelapp::ModelChange::selection | pelapp::ModelChange::filters);
        flushUi();
    }

    pelapptest::ModelHarness h;
    std::unique_ptr<pelapp::MainWindow> window;
};

// The inspector is visible by default, and dry run starts off.
TEST_F(MainWindow, WindowHasItsTitleMinimumSizeAndInspectorColumn) {
    EXPECT_EQ(window->windowTitle(), QString("Pelloran"));
    EXPECT_EQ(window->minimumSize(), QSize(900, 560));
    auto* inspector = find<QWidget>("inspectorColumn");
    EXPECT_EQ(inspector->minimumWidth(), 280);
    EXPECT_TRUE(inspector->isVisible());
    EXPECT_TRUE(window->state().showInspector());
    EXPECT_FALSE(window->state().dryRun());
    for (const char* part : {"applicationTable", "banners", "bucketBar", "detailPane", "mainToolbar"}) {
        EXPECT_NE(window->findChild<QWidget*>(part), nullptr) << part;
    }
}

// Expected rules: Rescan is enabled only when not busy; Update Checked is enabled only when
// something is ticked and no update is running, whatever the scan state, and its text always shows
// the count. For example, "scanning, one ticked" gives Rescan disabled, Update Checked enabled and
// the text "Update Checked (1)".
TEST_F(MainWindow, ToolbarEnabledAndVisibleRulesFollowTheModel) {
    struct Case {
        const char* name;
        bool busy;
        int checked;
        bool runningUpdate;
        bool rescanEnabled;
        bool updateCheckedEnabled;
        const char* updateCheckedText;
    };
    const Case cases[] = {
        {"idle, nothing ticked", false, 0, false, true, false, "Update Checked (0)"},
        {"scanning", true, 0, false, false, false, "Update Checked (0)"},
        {"two ticked", false, 2, false, true, true, "Update Checked (2)"},
        {"two ticked during a run", false, 2, true, true, false, "Update Checked (2)"},
        {"run, nothing ticked", false, 0, true, true, false, "Update Checked (0)"},
        {"scanning, one ticked", true, 1, false, false, true, "Update Checked (1)"},
        {"scanning during a run", true, 12, true, false, false, "Update Checked (12)"},
    };
    const std::vector<const char*> alwaysEnabled{"updateIdleAction", "appStoreUpdatesAction", "ignoredAction",
                                                 "inspectorAction"};
    const std::vector<const char*> alwaysEnabledWidgets{"filterPicker", "searchField", "quitAppToggle",
                                                        "dryRunToggle", "permissionsMenuButton"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.model.busy = c.busy;
        h.model.runningUpdate = c.runningUpdate;
        // Clearing first means each case starts from exactly its own ticked count.
        h.model.checkedIDs.clear();
        for (int i = 0; i < c.checked; ++i)
            h.model.checkedIDs.insert("com.example.app" + std::to_string(i));
        // The fields above are written directly without notifying anyone, so the window only sees
        // them after the change is announced.
        modelChanged();

        EXPECT_EQ(action("rescanAction")->isEnabled(), c.rescanEnabled);
        EXPECT_EQ(action("updateCheckedAction")->isEnabled(), c.updateCheckedEnabled);
        EXPECT_EQ(action("updateCheckedAction")->text(), QString(c.updateCheckedText));
        for (const char* name : alwaysEnabled) {
            EXPECT_TRUE(action(name)->isEnabled()) << name;
            EXPECT_TRUE(action(name)->isVisible()) << name;
        }
        for (const char* name : alwaysEnabledWidgets) {
            EXPECT_TRUE(find<QWidget>(name)->isEnabled()) << name;
            EXPECT_TRUE(find<QWidget>(name)->isVisible()) << name;
        }
        // These buttons stay visible even while their actions are disabled.
        for (const char* name : {"rescanActionButton", "updateCheckedActionButton"}) {
            EXPECT_TRUE(find<QWidget>(name)->isVisible()) << name;
        }
    }
}

TEST_F(MainWindow, TogglesAndSearchBindToTheModelAndTheWindow) {
    auto* quitApp = find<QCheckBox>("quitAppToggle");
    // The toggle starts from the model's default of true.
    EXPECT_TRUE(quitApp->isChecked()) << "shows the model's value";
    QTest::mouseClick(quitApp, Qt::LeftButton);
    // The click writes the model at once, with no event-loop turn needed.
    EXPECT_FALSE(h.model.quitAppBeforeUpdate);
    h.model.setQuitAppBeforeUpdate(true);
    flushUi();
    EXPECT_TRUE(quitApp->isChecked());

    auto* dryRun = find<QCheckBox>("dryRunToggle");
    QTest::mouseClick(dryRun, Qt::LeftButton);
    EXPECT_TRUE(window->state().dryRun());

    auto* search = find<QLineEdit>("searchField");
    EXPECT_EQ(search->placeholderText(), QString("Search"));
    // The search field has a fixed width of 200.
    EXPECT_EQ(search->width(), 200);
    QTest::keyClicks(search, "beta");
    EXPECT_EQ(h.model.search, "beta");
    // The ampersand must come back verbatim in the field's text.
    h.model.setSearch("Gamma & co");
    flushUi();
    EXPECT_EQ(search->text(), QString("Gamma & co"));

    // The inspector action flips the window state each time, hiding and then showing the column.
    action("inspectorAction")->trigger();
    flushUi();
    EXPECT_FALSE(window->state().showInspector());
    EXPECT_FALSE(find<QWidget>("inspectorColumn")->isVisible());
    action("inspectorAction")->trigger();
    flushUi();
    EXPECT_TRUE(find<QWidget>("inspectorColumn")->isVisible());
}

TEST_F(MainWindow, FilterPickerListsTheFiveFiltersAndFollowsTheModel) {
    auto* picker = find<QComboBox>("filterPicker");
    QStringList items;
    for (int i = 0; i < picker->count(); ++i)
        items << picker->itemText(i);
    EXPECT_EQ(items, QStringList({"All", "Outdated only", "Outdated & idle", "Unsupported", "Ignored"}));
    // The model starts on "Outdated only".
    EXPECT_EQ(picker->currentText(), QString("Outdated only")) << "the model starts on outdated";

    h.model.setFilter(Filter::all); // as the table's "Show all apps" link does
    flushUi();
    EXPECT_EQ(picker->currentText(), QString("All"));
    h.model.setFilter(Filter::ignored);
    flushUi();
    // Index 4 is "Ignored".
    EXPECT_EQ(picker->currentIndex(), 4);

    // QComboBox::activated is emitted only for user interaction, so it proves the model was
    // written by the user's pick and not by the window's own sync.
    QSignalSpy activated(picker, &QComboBox::activated);
    picker->setFocus();
    // Moving up from "Ignored" at index 4 picks "Unsupported" at index 3.
    QTest::keyClick(picker, Qt::Key_Up); // the user picks the entry above
    ASSERT_EQ(activated.count(), 1);
    EXPECT_EQ(h.model.filter, Filter::unsupported);
}

TEST_F(MainWindow, SheetsOpenAndCloseWithTheirFlags) {
    // No sheet exists until its flag is set.
    EXPECT_EQ(window->updateSheet(), nullptr);
    h.model.setShowUpdateSheet(true);
    flushUi();
    QDialog* sheet = window->updateSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    // The sheet is window-modal and parented to the main window.
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->parentWidget(), window.get());
    EXPECT_NE(sheet->findChild<pelapp::UpdateSheet*>(), nullptr);

    h.model.setShowUpdateSheet(false);
    flushUi();
    // Clearing the flag destroys the sheet and does not merely hide it.
    EXPECT_EQ(window->updateSheet(), nullptr);

    h.model.setShowIgnored(true);
    flushUi();
    ASSERT_NE(window->ignoredSheet(), nullptr);
    EXPECT_TRUE(window->ignoredSheet()->isVisible());
    EXPECT_NE(window->ignoredSheet()->findChild<pelapp::IgnoredSheet*>(), nullptr);
    h.model.setShowIgnored(false);
    flushUi();
    EXPECT_EQ(window->ignoredSheet(), nullptr);
}

// A close from the window manager only clears showUpdateSheet and leaves sheetSuppressed alone, so
// a later request shows the sheet again.
TEST_F(MainWindow, WindowManagerCloseOfTheUpdateSheetOnlyClearsTheFlag) {
    h.model.runningUpdate = true;
    h.model.setShowUpdateSheet(true);
    flushUi();
    ASSERT_NE(window->updateSheet(), nullptr);
    window->updateSheet()->close(); // what the window manager's close button does
    flushUi();
    EXPECT_FALSE(h.model.showUpdateSheet);
    EXPECT_FALSE(h.model.sheetSuppressed) << "hideUpdateSheet was not called";
    EXPECT_EQ(window->updateSheet(), nullptr);

    // (Escape is the sheet's own close action: see the update sheet's tests.)
    h.model.setShowUpdateSheet(true);
    flushUi();
    ASSERT_NE(window->updateSheet(), nullptr);
    EXPECT_TRUE(window->updateSheet()->isVisible()) << "the sheet shows again at the next request";
}

// The sheet's own close goes through onClose, and while a run is in progress it also sets
// sheetSuppressed.
TEST_F(MainWindow, TheUpdateSheetsOwnButtonCallsHideUpdateSheet) {
    h.model.runningUpdate = true;
    h.model.setShowUpdateSheet(true);
    flushUi();
    ASSERT_NE(window->updateSheet(), nullptr);
    auto* content = window->updateSheet()->findChild<pelapp::UpdateSheet*>();
    ASSERT_NE(content, nullptr);
    ASSERT_TRUE(content->onClose);
    content->onClose();
    flushUi();
    EXPECT_FALSE(h.model.showUpdateSheet) << "the sheet's own button hides it";
    EXPECT_TRUE(h.model.sheetSuppressed) << "a run in progress keeps the sheet hidden";
    EXPECT_EQ(window->updateSheet(), nullptr);
}

TEST_F(MainWindow, IgnoredButtonFlipsTheFlagAndEveryCloseLeavesItFalse) {
    auto* ignored = action("ignoredAction");
    ignored->trigger();
    EXPECT_TRUE(h.model.showIgnored);
    ignored->trigger();
    // Each trigger flips the flag, so two triggers bring it back to false.
    EXPECT_FALSE(h.model.showIgnored) << "flips rather than sets";

    ignored->trigger();
    flushUi();
    ASSERT_NE(window->ignoredSheet(), nullptr);
    QTest::mouseClick(window->ignoredSheet()->findChild<QPushButton*>("closeButton"), Qt::LeftButton);
    // The Close button clears the flag at once, and the sheet is gone after the next flush.
    EXPECT_FALSE(h.model.showIgnored) << "the sheet's own Close";
    flushUi();
    EXPECT_EQ(window->ignoredSheet(), nullptr);

    ignored->trigger();
    flushUi();
    ASSERT_NE(window->ignoredSheet(), nullptr) << "the next press shows the sheet again";
    // A window-manager close also clears the flag, so the next trigger sets it back to true
    // instead of flipping it off.
    window->ignoredSheet()->close();
    flushUi();
    EXPECT_FALSE(h.model.showIgnored) << "a window-manager close";
    ignored->trigger();
    EXPECT_TRUE(h.model.showIgnored);
}

TEST_F(MainWindow, PermissionsMenuOpensTheExactSettingsPanes) {
    auto* button = find<QToolButton>("permissionsMenuButton");
    EXPECT_EQ(button->toolTip(),
              QString("Open the relevant System Settings pane to grant/reset permissions"));
    QMenu* menu = button->menu();
    ASSERT_NE(menu, nullptr);
    const auto actions = menu->actions();
    // Seven entries with a separator at index 2 leave six pane actions.
    ASSERT_EQ(actions.size(), 7);
    EXPECT_TRUE(actions[2]->isSeparator());
    QStringList titles;
    for (QAction* a : actions) {
        if (a->isSeparator()) continue;
        titles << a->text();
        EXPECT_FALSE(a->objectName().isEmpty());
    }
    // "&&" is Qt's escape for a literal ampersand in action text.
    EXPECT_EQ(titles,
              QStringList({QString::fromUtf8("App Management…"), QString::fromUtf8("Full Disk Access…"),
                           QString::fromUtf8("Notifications…"), QString::fromUtf8("Automation…"),
                           QString::fromUtf8("Files && Folders…"), QString::fromUtf8("Accessibility…")}));

    // A selection is set so that the expected URLs show it is not used; the notifications pane
    // names the app's own identifier, not the selected one.
    h.model.selectionIDs = {"com.example.selected"};
    for (QAction* a : actions) {
        if (!a->isSeparator()) a->trigger();
    }
    // The harness records opened URLs in the order the actions were triggered.
    EXPECT_EQ(h.urls.opened,
              (std::vector<std::string>{
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_AppBundles",
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles",
                  "x-apple.systempreferences:com.apple.preference.notifications?id=com.pelloran.Pelloran",
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation",
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders",
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
              }));
}

// Every button, combo box, line edit, toolbar and menu in the window must have an object name.
TEST_F(MainWindow, EveryControlHasAnObjectName) {
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // This is the line edit's built-in icon button, made by Qt.
        if (w->inherits("QLineEditIconButton")) continue;
        if (w->inherits("QAbstractButton") || w->inherits("QComboBox") || w->inherits("QLineEdit") ||
            w->inherits("QToolBar") || w->inherits("QMenu")) {
            // Qt's own internals (the tool bar's extension button, the line edit's clear button) are
            // named by Qt.
            EXPECT_FALSE(w->objectName().isEmpty()) << w->metaObject()->className();
        }
    }
    for (QAction* a : window->findChildren<QAction*>()) {
        // Separators, parentless actions and actions owned by line edits are skipped.
        if (a->isSeparator() || !a->parent() || a->parent()->inherits("QLineEdit")) continue;
        // The toolbar's toggle-view action is created by Qt.
        if (a == window->findChild<QToolBar*>("mainToolbar")->toggleViewAction()) continue;
        if (a->text().isEmpty()) continue;
        EXPECT_FALSE(a->objectName().isEmpty()) << a->text().toStdString();
    }
}

} // namespace
