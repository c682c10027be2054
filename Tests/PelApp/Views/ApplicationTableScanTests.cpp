/*
 * Runs a full rescan through a scan harness with a table attached. It checks that the table keeps
 * the user's selection and row order, and that the Ignore control records an override and hides
 * the row. The engine answers every check as outdated at 9.0, and the rescan task is pumped until
 * it is done.
 */
#include "PelApp/Model/Clipboard.hpp"
#include "PelApp/Support/QtTestApp.hpp"
#include "PelApp/Support/ScanHarness.hpp"
#include "PelApp/Support/TableUnderTest.hpp"
#include "PelApp/Views/ApplicationTable.hpp"
#include "PelApp/Views/ApplicationTableCells.hpp"
#include "PelApp/Views/ApplicationTableModel.hpp"
#include "PelApp/Views/QtClipboard.hpp"
#include "PelApp/Views/WindowState.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pelapp::ApplicationTableModel;
using pelapp::CellControl;
using pelapp::Filter;
using pelapptest::flushUi;
using pelapptest::TableUnderTest;
using pelkit::Outcome;

TEST(ApplicationTableScan, SelectionSurvivesARescanAndIgnoreUsesTheTablesReason) {
    pelapptest::ScanHarness h;
    h.startedWithRows({"com.a", "com.b", "com.c"});
    h.model->filter = Filter::all;
    h.scanFinds({"com.a", "com.b", "com.c"});
    for (const char* id : {"com.a", "com.b", "com.c"})
        h.engine.setCheckReply(id, pelapptest::resolution(Outcome::outdated, "9.0"));
    TableUnderTest t(*h.model);
    t.clickRow("com.b");
    ASSERT_EQ(h.model->selectionIDs, std::set<std::string>{"com.b"});

    auto task = h.start(h.model->rescan());
    // Each runUntil step also flushes the Qt event queue, so the table sees model changes while
    // the scan is still running.
    ASSERT_TRUE(h.runUntil([&] {
        flushUi();
        return task.isDone();
    }));
    flushUi();
    EXPECT_EQ(h.model->selectionIDs, std::set<std::string>{"com.b"});
    EXPECT_EQ(t.viewSelection(), std::set<std::string>{"com.b"});
    EXPECT_EQ(t.shownIDs(), (std::vector<std::string>{"com.a", "com.b", "com.c"}));

    t.click(t.controlAt("com.a", ApplicationTableModel::actionColumn, CellControl::ignore));
    const auto ignored = h.engine.overrides().ignoredEntries();
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0].bundleID, "com.a");
    // The Ignore control stores a fixed reason string with the override; the row leaves the shown
    // list while com.b stays selected.
    EXPECT_EQ(ignored[0].reason, std::optional<std::string>("user ignored via UI"));
    EXPECT_EQ(t.shownIDs(), (std::vector<std::string>{"com.b", "com.c"}));
    EXPECT_EQ(t.viewSelection(), std::set<std::string>{"com.b"});
}

} // namespace
