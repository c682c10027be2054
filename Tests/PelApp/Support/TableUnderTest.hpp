/*
 * Builds an ApplicationTable over a given AppModel with its own WindowState and a recording
 * clipboard, shows it at a fixed size, and gives tests helpers that read row ids, the selection,
 * labels and visibility, and that click cells or their controls through the view's viewport. The
 * constructor shows the table and flushes events before any test reads geometry, and the
 * destructor deletes the table and flushes again. The `state` and `clipboard` members are declared
 * before `table`, so they are built before it and still exist while it is torn down.
 */
#pragma once

#include "PelApp/Model/AppModel.hpp"
#include "PelApp/Model/Clipboard.hpp"
#include "PelApp/Support/QtTestApp.hpp"
#include "PelApp/Views/ApplicationTable.hpp"
#include "PelApp/Views/ApplicationTableCells.hpp"
#include "PelApp/Views/ApplicationTableModel.hpp"
#include "PelApp/Views/WindowState.hpp"

#include <QLabel>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace pelapptest {

// Keeps every string handed to the clipboard, in call order and with duplicates, so tests can
// check exactly what a copy produced.
struct FakeClipboard final : pelapp::Clipboard {
    void setString(const std::string& text) override { strings.push_back(text); }
    std::vector<std::string> strings;
};

// The table over `model`, shown offscreen, with a fake clipboard.
struct TableUnderTest {
    // `state` is already constructed here because members are initialised in declaration order and
    // it is declared before `table`.
    explicit TableUnderTest(pelapp::AppModel& model)
        : table(std::make_unique<pelapp::ApplicationTable>(model, state)) {
        // The fake clipboard is set before the table is shown, so any copy during the test lands
        // in `strings`.
        table->setClipboard(clipboard);
        table->resize(1100, 500);
        table->show();
        // Flushing after show lets layout settle, so `visualRect` in the helpers below reads real
        // cell geometry.
        flushUi();
    }
    ~TableUnderTest() {
        // The table is deleted before the flush, so the flush handles events its teardown posted
        // while `state` and `clipboard` still exist.
        table.reset();
        flushUi();
    }

    QTableView* view() const { return table->view(); }
    pelapp::ApplicationTableModel* rows() const { return table->tableModel(); }
    // Row ids in the table model's current order, which can differ from the app model's order.
    std::vector<std::string> shownIDs() const {
        std::vector<std::string> ids;
        for (int r = 0; r < rows()->rowCount(); ++r)
            ids.push_back(rows()->rowAt(r).row.id);
        return ids;
    }
    // A set, so the order in which rows were selected does not matter to the comparison.
    std::set<std::string> viewSelection() const {
        std::set<std::string> ids;
        for (const QModelIndex& index : view()->selectionModel()->selectedRows())
            ids.insert(rows()->rowAt(index.row()).row.id);
        return ids;
    }
    // A missing child records a non-fatal failure that names it, and null is still returned.
    template <class T> T* find(const char* name) const {
        auto* found = table->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString text(const char* label) const { return find<QLabel>(label)->text(); }
    bool shown(const char* name) const { return !find<QWidget>(name)->isHidden(); }
    // The centre of a control in the row with `id`.
    QPoint controlAt(const std::string& id, int column, pelapp::CellControl control) const {
        const int row = rows()->rowOf(id);
        EXPECT_GE(row, 0) << id;
        const QRect cell = view()->visualRect(rows()->index(row, column));
        // Uses the same control rectangles the cell computes for the row and column; the first
        // target of the wanted kind wins, and if there is none a failure is added and a default
        // point is returned.
        for (const auto& t : pelapp::cellTargets(rows()->rowAt(row), column, cell)) {
            if (t.control == control) return t.rect.center();
        }
        ADD_FAILURE() << "no control in " << id << " column " << column;
        return {};
    }
    void click(const QPoint& at) const {
        QTest::mouseClick(view()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        flushUi();
    }
    void clickRow(const std::string& id, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const {
        // Clicks the centre of the row's status cell, with the given modifiers passed to the mouse
        // event.
        const QRect cell =
            view()->visualRect(rows()->index(rows()->rowOf(id), pelapp::ApplicationTableModel::statusColumn));
        QTest::mouseClick(view()->viewport(), Qt::LeftButton, modifiers, cell.center());
        flushUi();
    }

    pelapp::WindowState state;
    FakeClipboard clipboard;
    std::unique_ptr<pelapp::ApplicationTable> table;
};

} // namespace pelapptest
