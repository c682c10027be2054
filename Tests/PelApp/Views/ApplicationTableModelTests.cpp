/*
 * Drives pelapp::ApplicationTableModel against a harness model of six rows and checks how each
 * refresh reaches Qt views. The fixture fills the rows, sets the filter to all and calls refresh
 * once. Each test then edits the harness model, calls refresh again and watches dataChanged,
 * rowsInserted, rowsRemoved and modelReset through signal spies. In-place edits are expected to
 * arrive as per-row dataChanged, filter changes as runs of removals and insertions, and reordered
 * or duplicated IDs as a full reset. A QAbstractItemModelTester watches the table throughout, so
 * any inconsistent signal sequence fails the test.
 */
#include "PelApp/Support/ModelHarness.hpp"
#include "PelApp/Views/ApplicationTableModel.hpp"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pelapp::Filter;
using pelapptest::makeRow;
using pelkit::Outcome;

class ApplicationTableModel : public ::testing::Test {
protected:
    ApplicationTableModel() {
        // Even indices are outdated and odd ones up to date, so com.app0, com.app2 and com.app4
        // are outdated; the filter test relies on this alternation.
        for (int i = 0; i < 6; ++i) {
            const std::string id = "com.app" + std::to_string(i);
            h.model.rows.push_back(makeRow(id, "App " + std::to_string(i),
                                           i % 2 == 0 ? Outcome::outdated : Outcome::upToDate, "1.0", "2.0"));
        }
        h.model.filter = Filter::all;
        table.refresh(h.model);
    }

    // Reads the IDs in the table's current row order, so they can be compared with modelIDs, the
    // order the model's filtered() yields.
    std::vector<std::string> shownIDs() const {
        std::vector<std::string> ids;
        for (int r = 0; r < table.rowCount(); ++r)
            ids.push_back(table.rowAt(r).row.id);
        return ids;
    }
    std::vector<std::string> modelIDs() const {
        std::vector<std::string> ids;
        for (const auto& row : h.model.filtered())
            ids.push_back(row.id);
        return ids;
    }

    pelapptest::ModelHarness h;
    pelapp::ApplicationTableModel table;
    // Declared after table, so it is constructed once the table exists and destroyed before it;
    // Fatal mode stops the test at the first broken model contract.
    QAbstractItemModelTester tester{&table, QAbstractItemModelTester::FailureReportingMode::Fatal};
};

TEST_F(ApplicationTableModel, ShowsTheFilteredRowsWithTheirCells) {
    EXPECT_EQ(table.columnCount(), 9);
    EXPECT_EQ(shownIDs(), modelIDs());
    const QModelIndex first = table.index(0, pelapp::ApplicationTableModel::nameColumn);
    EXPECT_EQ(first.data().toString(), QString("App 0"));
    EXPECT_EQ(first.data(pelapp::ApplicationTableModel::idRole).toString(), QString("com.app0"));
    EXPECT_EQ(table.index(0, pelapp::ApplicationTableModel::latestColumn).data().toString(), QString("2.0"));
    EXPECT_EQ(table.index(0, pelapp::ApplicationTableModel::sizeColumn).data().toString(), QString("?"));
    EXPECT_EQ(table.index(1, pelapp::ApplicationTableModel::sizeColumn).data().toString(), QString("—"));
    EXPECT_EQ(table.index(0, pelapp::ApplicationTableModel::statusColumn).data().toString(),
              QString("Update available"));
    // There are nine columns, 0 to 8: column 0 has an empty header, column 2 is Name and column 8
    // is Action.
    EXPECT_EQ(table.headerData(2, Qt::Horizontal).toString(), QString("Name"));
    EXPECT_EQ(table.headerData(8, Qt::Horizontal).toString(), QString("Action"));
    EXPECT_TRUE(table.headerData(0, Qt::Horizontal).toString().isEmpty());
}

TEST_F(ApplicationTableModel, ARowUpdateRepaintsThatRowOnly) {
    QSignalSpy changed(&table, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&table, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&table, &QAbstractItemModel::rowsInserted);

    h.model.rows[3].checking = true;
    table.refresh(h.model);
    // Setting checking on row 3 yields exactly one dataChanged, spanning that row from column 0 to
    // column 8, rather than a reset.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 3);
    EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 3);
    EXPECT_EQ(changed[0][0].value<QModelIndex>().column(), 0);
    EXPECT_EQ(changed[0][1].value<QModelIndex>().column(), 8);
    EXPECT_TRUE(table.anyChecking());

    // Nothing changed: nothing announced.
    table.refresh(h.model);
    EXPECT_EQ(changed.count(), 1);

    // A tick, a queued update and a running application each change how a row draws.
    h.model.checkedIDs.insert("com.app1");
    table.refresh(h.model);
    h.model.updateQueue.push_back("com.app2");
    table.refresh(h.model);
    h.model.runningBundleIDs.insert("com.app4");
    table.refresh(h.model);
    // Three edits bring three more signals, one per refresh that altered a row, and each names
    // only that row.
    ASSERT_EQ(changed.count(), 4);
    EXPECT_EQ(changed[1][0].value<QModelIndex>().row(), 1);
    EXPECT_EQ(changed[2][0].value<QModelIndex>().row(), 2);
    EXPECT_EQ(changed[3][0].value<QModelIndex>().row(), 4);
    EXPECT_TRUE(table.rowAt(1).checked);
    EXPECT_TRUE(table.rowAt(2).busy);
    EXPECT_TRUE(table.rowAt(4).running);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(inserted.count(), 0);
}

TEST_F(ApplicationTableModel, FilterChangesRemoveAndInsertRunsOfRows) {
    QSignalSpy reset(&table, &QAbstractItemModel::modelReset);
    QSignalSpy removed(&table, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&table, &QAbstractItemModel::rowsInserted);

    h.model.setFilter(Filter::outdated);
    table.refresh(h.model);
    EXPECT_EQ(shownIDs(), modelIDs());
    // Outdated keeps app0, app2 and app4; the hidden app1, app3 and app5 are not adjacent, so each
    // leaves in its own rowsRemoved, and app4 ends up at row 2.
    EXPECT_EQ(removed.count(), 3);
    EXPECT_EQ(table.rowOf("com.app4"), 2);
    EXPECT_EQ(table.rowOf("com.app1"), -1);

    h.model.setSearch("app 4");
    table.refresh(h.model);
    EXPECT_EQ(shownIDs(), std::vector<std::string>{"com.app4"});

    h.model.setSearch("");
    h.model.setFilter(Filter::all);
    table.refresh(h.model);
    EXPECT_EQ(shownIDs(), modelIDs());
    // Returning to all restores the rows between the survivors; the test requires only at least
    // two insertion runs.
    EXPECT_GE(inserted.count(), 2);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(table.rowOf("com.app5"), 5);
}

TEST_F(ApplicationTableModel, ReorderedOrRepeatedRowsResetTheTable) {
    QSignalSpy reset(&table, &QAbstractItemModel::modelReset);
    // A swap of rows 0 and 5 is expected to reset the table rather than move rows.
    std::swap(h.model.rows[0], h.model.rows[5]);
    table.refresh(h.model);
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(shownIDs(), modelIDs());

    // A second com.app2 makes the ID list hold a duplicate, which also resets the table.
    h.model.rows.push_back(makeRow("com.app2", "App 2 again", Outcome::outdated, "1", "2"));
    table.refresh(h.model);
    EXPECT_EQ(reset.count(), 2);
    EXPECT_EQ(shownIDs(), modelIDs());

    h.model.rows.clear();
    table.refresh(h.model);
    EXPECT_EQ(table.rowCount(), 0);
    EXPECT_FALSE(table.anyChecking());
}

TEST_F(ApplicationTableModel, ARescanWithFreshRowsKeepsTheRowsInPlace) {
    QSignalSpy reset(&table, &QAbstractItemModel::modelReset);
    QSignalSpy removed(&table, &QAbstractItemModel::rowsRemoved);
    // A full scan rebuilds every row (unresolved again), drops one application and finds a new one.
    std::vector<pelapp::AppRow> fresh;
    for (const auto& row : h.model.rows) {
        // AppRow::scanned with no source rebuilds each row as unresolved; com.app3 is left out.
        if (row.id != "com.app3") fresh.push_back(pelapp::AppRow::scanned(row.app, std::nullopt));
    }
    fresh.push_back(makeRow("com.new", "New", Outcome::unresolved));
    h.model.rows = fresh;
    table.refresh(h.model);
    // Matching rows by ID keeps the survivors in place: one removal for com.app3, no reset, and
    // row 0, rebuilt with no source, reads "No source".
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(shownIDs(), modelIDs());
    EXPECT_EQ(table.index(0, pelapp::ApplicationTableModel::statusColumn).data().toString(),
              QString("No source"));
}

} // namespace
