/*
 * Checks that QtClipboard replaces everything on the system clipboard with a single plain-text
 * entry, so earlier HTML and custom formats are dropped and non-ASCII text survives.
 */
#include "PelApp/Model/Clipboard.hpp"
#include "PelApp/Views/ApplicationTable.hpp"
#include "PelApp/Views/ApplicationTableCells.hpp"
#include "PelApp/Views/ApplicationTableModel.hpp"
#include "PelApp/Views/QtClipboard.hpp"
#include "PelApp/Views/WindowState.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(QtClipboard, ReplacesTheWholeContentWithPlainText) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // The clipboard takes ownership of the mime data passed to setMimeData.
    auto* before = new QMimeData;
    before->setHtml("<b>old</b>");
    before->setData("application/x-other", "bytes");
    clipboard->setMimeData(before);

    // The non-ASCII characters check that the text is stored without loss.
    pelapp::QtClipboard().setString("com.example.Ünïcode");
    const QMimeData* now = clipboard->mimeData();
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->text(), QString("com.example.Ünïcode"));
    EXPECT_FALSE(now->hasHtml());
    EXPECT_FALSE(now->hasFormat("application/x-other"));
}

} // namespace
