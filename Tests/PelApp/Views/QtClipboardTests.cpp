#include "PelApp/Model/Clipboard.hpp"
#include "PelApp/Support/ModelHarness.hpp"
#include "PelApp/Support/QtTestApp.hpp"
#include "PelApp/Support/ScanHarness.hpp"
#include "PelApp/Views/ApplicationTable.hpp"
#include "PelApp/Views/ApplicationTableCells.hpp"
#include "PelApp/Views/ApplicationTableModel.hpp"
#include "PelApp/Views/QtClipboard.hpp"
#include "PelApp/Views/WindowState.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using pelapp::ApplicationTable;
using pelapp::ApplicationTableModel;
using pelapp::CellControl;
using pelapp::Filter;
using pelapptest::flushUi;
using pelapptest::makeRow;
using pelkit::Outcome;

TEST(QtClipboard, ReplacesTheWholeContentWithPlainText) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    auto* before = new QMimeData;
    before->setHtml("<b>old</b>");
    before->setData("application/x-other", "bytes");
    clipboard->setMimeData(before);

    pelapp::QtClipboard().setString("com.example.Ünïcode");
    const QMimeData* now = clipboard->mimeData();
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->text(), QString("com.example.Ünïcode"));
    EXPECT_FALSE(now->hasHtml());
    EXPECT_FALSE(now->hasFormat("application/x-other"));
}

} // namespace
