/*
 * Exercises the pelapp::ApplicationTable widget through TableUnderTest, which builds the table
 * over a harness model and lets tests click rows and cell controls by ID. The fixture seeds four
 * rows (two outdated, one up to date, one unsupported) with the filter set to all. Tests edit the
 * model, announce the edit with changed() or a model setter, and flush the event loop before
 * reading the view. They cover the selection kept as a set of IDs in the model, cell controls that
 * call the model, tooltips, the empty state, footer texts and the context menu.
 */
#include "PelApp/Model/Clipboard.hpp"
#include "PelApp/Support/ModelHarness.hpp"
#include "PelApp/Support/QtTestApp.hpp"
#include "PelApp/Support/TableUnderTest.hpp"
#include "PelApp/Views/ApplicationTable.hpp"
#include "PelApp/Views/ApplicationTableCells.hpp"
#include "PelApp/Views/ApplicationTableModel.hpp"
#include "PelApp/Views/QtClipboard.hpp"
#include "PelApp/Views/WindowState.hpp"

#include <QHelpEvent>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using pelapp::ApplicationTableModel;
using pelapp::CellControl;
using pelapp::Filter;
using pelapptest::flushUi;
using pelapptest::makeRow;
using pelapptest::TableUnderTest;
using pelkit::Outcome;

class ApplicationTable : public ::testing::Test {
protected:
    ApplicationTable() {
        h.model.rows = {makeRow("com.a", "Alpha", Outcome::outdated, "1.0", "2.0"),
                        makeRow("com.b", "Beta", Outcome::upToDate, "2.0", "2.0"),
                        makeRow("com.c", "Gamma", Outcome::outdated, "3.0", "3.1"),
                        makeRow("com.d", "Delta", Outcome::unsupported, "1.0")};
        h.model.filter = Filter::all;
        // The table is built only after the rows and filter are set, so its first view already
        // shows all four rows.
        t = std::make_unique<TableUnderTest>(h.model);
    }
    // Destroys the table while h, and the model the table watches, still exist.
    ~ApplicationTable() override { t.reset(); }

    void changed() {
        // Announces every kind of change the table listens to and flushes the event loop, so the
        // view is current before the next assertion.
        h.model.changed(pelapp::ModelChange::rows | pelapp::ModelChange::status |
                        pelapp::ModelChange::selection | pelapp::ModelChange::run |
                        pelapp::ModelChange::filters);
        flushUi();
    }

    pelapptest::ModelHarness h;
    std::unique_ptr<TableUnderTest> t;
};

TEST_F(ApplicationTable, SelectionIsTheModelsSetAndSurvivesFiltering) {
    t->clickRow("com.b");
    EXPECT_EQ(h.model.selectionIDs, std::set<std::string>{"com.b"});
    t->clickRow("com.d", Qt::ControlModifier);
    EXPECT_EQ(h.model.selectionIDs, (std::set<std::string>{"com.b", "com.d"}));

    // Hidden rows stay selected in the model and show selected again when they return.
    h.model.setFilter(Filter::outdated);
    flushUi();
    EXPECT_EQ(t->shownIDs(), (std::vector<std::string>{"com.a", "com.c"}));
    EXPECT_TRUE(t->viewSelection().empty());
    EXPECT_EQ(h.model.selectionIDs, (std::set<std::string>{"com.b", "com.d"}));
    h.model.setFilter(Filter::all);
    flushUi();
    EXPECT_EQ(t->viewSelection(), (std::set<std::string>{"com.b", "com.d"}));

    // The model's selection shows in the view.
    h.model.setSelectionIDs({"com.c", "com.gone"});
    flushUi();
    EXPECT_EQ(t->viewSelection(), std::set<std::string>{"com.c"});
    EXPECT_EQ(h.model.selectionIDs, (std::set<std::string>{"com.c", "com.gone"}));
}

TEST_F(ApplicationTable, ClicksOnCellControlsCallTheModelAndLeaveTheSelection) {
    using Col = ApplicationTableModel::Column;
    // The outdated row's box toggles its tick; an up-to-date row's box is disabled.
    t->click(t->controlAt("com.a", Col::checkColumn, CellControl::checkBox));
    EXPECT_TRUE(h.model.checkedIDs.contains("com.a"));
    EXPECT_TRUE(t->rows()->rowAt(0).checked);
    t->click(t->controlAt("com.a", Col::checkColumn, CellControl::checkBox));
    EXPECT_FALSE(h.model.checkedIDs.contains("com.a"));
    // The tick on com.b is set through the model, since its box cannot set it; the click that
    // follows must leave the tick in place.
    h.model.checkedIDs.insert("com.b");
    changed();
    t->click(t->controlAt("com.b", Col::checkColumn, CellControl::checkBox));
    EXPECT_TRUE(h.model.checkedIDs.contains("com.b"));
    EXPECT_TRUE(t->rows()->rowAt(1).checked);
    EXPECT_EQ(h.model.selectionIDs, std::set<std::string>{"com.b"}); // a click on a disabled box selects

    h.model.setSelectionIDs({});
    flushUi();
    // With dry run on in the window state, the Update control queues com.c as a dry run and,
    // unlike a row click, leaves the selection empty.
    t->state.setDryRun(true);
    t->click(t->controlAt("com.c", Col::actionColumn, CellControl::update));
    EXPECT_EQ(h.model.updateQueue, std::vector<std::string>{"com.c"});
    EXPECT_EQ(h.model.entryDryRun("com.c"), true);
    EXPECT_TRUE(h.model.selectionIDs.empty());

    // Once queued the row offers Cancel in place of Update.
    EXPECT_EQ(t->rows()->rowAt(t->rows()->rowOf("com.c")).busy, true);
    t->click(t->controlAt("com.c", Col::actionColumn, CellControl::cancel));
    EXPECT_TRUE(h.model.updateQueue.empty());
}

TEST_F(ApplicationTable, ARowThatIsCheckingHasItsRescanButtonDisabled) {
    using Col = ApplicationTableModel::Column;
    // While the row is checking, the rescan control does nothing when clicked (no progress text
    // appears), and the spinner timer runs until no row is checking.
    h.model.rows[0].checking = true;
    changed();
    const QPoint rescan = t->controlAt("com.a", Col::actionColumn, CellControl::rescan);
    t->click(rescan);
    EXPECT_EQ(h.model.rows[0].progressText, std::nullopt);
    EXPECT_TRUE(t->table->findChild<QObject*>("spinnerTimer")->property("active").toBool());
    h.model.rows[0].checking = false;
    changed();
    EXPECT_FALSE(t->table->findChild<QObject*>("spinnerTimer")->property("active").toBool());
}

TEST_F(ApplicationTable, HelpBelongsToTheRunningDotAndTheButtons) {
    using Col = ApplicationTableModel::Column;
    h.model.runningBundleIDs.insert("com.c");
    changed();
    auto helpAt = [&](const QPoint& at) {
        // Sends a tooltip help event at a viewport point and returns the text shown, or an empty
        // string when no tooltip appears.
        QHelpEvent help(QEvent::ToolTip, at, t->view()->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(t->view()->viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    EXPECT_EQ(helpAt(t->controlAt("com.a", Col::nameColumn, CellControl::runningDot)),
              QString("<qt>Idle</qt>"));
    EXPECT_EQ(helpAt(t->controlAt("com.c", Col::nameColumn, CellControl::runningDot)),
              QString("<qt>Running (or helpers active)</qt>"));
    // The name beside the dot carries no help.
    const QRect name = t->view()->visualRect(t->rows()->index(0, Col::nameColumn));
    // No clickable target of the name cell lies within 2 pixels of the cell's centre, so hovering
    // the name itself finds no help.
    for (const auto& target : pelapp::cellTargets(t->rows()->rowAt(0), Col::nameColumn, name))
        EXPECT_FALSE(target.rect.adjusted(-2, -2, 2, 2).contains(name.center()));
    EXPECT_EQ(helpAt(t->controlAt("com.a", Col::sizeColumn, CellControl::probe)),
              QString("<qt>Probe size (HEAD request)</qt>"));
    EXPECT_EQ(helpAt(t->controlAt("com.b", Col::actionColumn, CellControl::ignore)),
              QString("<qt>Ignore this app</qt>"));
    // Hides the tooltip so it does not carry over into later tests.
    QToolTip::hideText();
}

TEST_F(ApplicationTable, EmptyStateFollowsFilterAndBusy) {
    EXPECT_FALSE(t->shown("emptyState"));
    h.model.rows.clear();
    changed();
    // With no rows under the all filter, the message is generic and Show All Apps stays hidden;
    // the button appears only under a narrower filter.
    EXPECT_TRUE(t->shown("emptyState"));
    EXPECT_EQ(t->text("emptyStateMessage"), QString("No apps found."));
    EXPECT_FALSE(t->shown("showAllAppsButton"));

    h.model.setFilter(Filter::ignored);
    flushUi();
    EXPECT_EQ(t->text("emptyStateMessage"), QString("No ignored apps yet."));
    EXPECT_TRUE(t->shown("showAllAppsButton"));

    // While the model is busy, the empty state is hidden even with no rows.
    h.model.busy = true;
    changed();
    EXPECT_FALSE(t->shown("emptyState"));
    h.model.busy = false;
    changed();
    QTest::mouseClick(t->find<QPushButton>("showAllAppsButton"), Qt::LeftButton);
    EXPECT_EQ(h.model.filter, Filter::all);

    // Rows kept out by the filter leave the table empty too.
    h.model.rows = {makeRow("com.b", "Beta", Outcome::upToDate, "2.0", "2.0")};
    h.model.setFilter(Filter::outdated);
    flushUi();
    EXPECT_TRUE(t->shown("emptyState"));
    EXPECT_EQ(t->text("emptyStateMessage"),
              QString("Nothing outdated. All apps up to date or informational."));
}

TEST_F(ApplicationTable, FooterCountsScanTimeAndStatus) {
    // com.a and com.c are outdated; nothing is searched yet, so none is hidden, and with no
    // lastScanDate the scan label is hidden.
    EXPECT_EQ(t->text("footerCounts"), QString("4 shown · 2 outdated · 0 hidden by filter"));
    EXPECT_FALSE(t->shown("lastScanLabel"));
    EXPECT_EQ(t->text("statusLabel"), QString("Ready"));

    // ALPHA matches only Alpha, leaving one row shown and three hidden, yet the outdated count
    // stays 2, so it is not limited to shown rows.
    h.model.setSearch("ALPHA");
    h.model.lastScanDate = h.executor.clock().now();
    // The manual clock moves three minutes past lastScanDate, which gives the label "3 min. ago".
    h.executor.manualClock().advance(std::chrono::minutes(3));
    h.model.statusMessage = "Resolved 4 / 4";
    changed();
    EXPECT_EQ(t->text("footerCounts"), QString("1 shown · 2 outdated · 3 hidden by filter"));
    EXPECT_TRUE(t->shown("lastScanLabel"));
    EXPECT_EQ(t->text("lastScanLabel"), QString("Last scan: 3 min. ago"));
    EXPECT_EQ(t->text("statusLabel"), QString("Resolved 4 / 4"));
}

TEST_F(ApplicationTable, ContextMenuOpensForTheSelectionOrTheRowUnderThePointer) {
    h.model.setSelectionIDs({"com.a", "com.c"});
    flushUi();
    auto centreOf = [&](const std::string& id) {
        return t->view()->visualRect(t->rows()->index(t->rows()->rowOf(id), 2)).center();
    };
    // A point on a selected row targets the whole selection, a point on an unselected row targets
    // just that row, and a point near the viewport's bottom edge, past the four rows, targets
    // nothing.
    EXPECT_EQ(t->table->contextMenuIDs(centreOf("com.c")), (std::set<std::string>{"com.a", "com.c"}));
    EXPECT_EQ(t->table->contextMenuIDs(centreOf("com.b")), std::set<std::string>{"com.b"});
    EXPECT_TRUE(t->table->contextMenuIDs(QPoint(5, t->view()->viewport()->height() - 2)).empty());

    QMenu empty;
    // fillContextMenu returns false and adds nothing when it is given no IDs or only IDs that have
    // no row.
    EXPECT_FALSE(t->table->fillContextMenu(empty, {}));
    EXPECT_FALSE(t->table->fillContextMenu(empty, {"com.removed"}));
    EXPECT_TRUE(empty.isEmpty());
}

TEST_F(ApplicationTable, ContextMenuActionsCallTheModel) {
    h.model.rows[0].app.name = "Alpha & Omega";
    changed();
    QMenu menu;
    ASSERT_TRUE(t->table->fillContextMenu(menu, {"com.a"}));
    std::vector<QString> texts;
    for (QAction* a : menu.actions())
        texts.push_back(a->isSeparator() ? QString("-") : a->text());
    // The & in the name is doubled so Qt shows it literally rather than as a shortcut marker.
    EXPECT_EQ(texts, (std::vector<QString>{"Update Alpha && Omega", "Rescan Alpha && Omega", "-",
                                           "Ignore Alpha && Omega", "Copy Bundle ID"}));

    menu.findChild<QAction*>("copyBundleIDAction")->trigger();
    EXPECT_EQ(t->clipboard.strings, std::vector<std::string>{"com.a"});

    menu.findChild<QAction*>("updateRowAction")->trigger();
    EXPECT_EQ(h.model.updateQueue, std::vector<std::string>{"com.a"});
    // This fixture never turns dry run on, and the entry is queued with dry run false.
    EXPECT_EQ(h.model.entryDryRun("com.a"), false);
    QMenu again;
    t->table->fillContextMenu(again, {"com.a"});
    // Once com.a is queued, a fresh menu for it has Update disabled.
    EXPECT_FALSE(again.findChild<QAction*>("updateRowAction")->isEnabled());
}

} // namespace
