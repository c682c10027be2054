/*
 * Tests the sheet that lists ignored apps from the override store and lets the user unignore them,
 * rescan or close it. The fixture puts three ignores into a store file under a temporary home,
 * builds a model harness around that store, and presents the sheet inside a dialog. The sheet
 * lists entries only when the model has an engine and the sheet has been shown, so most tests
 * attach the engine first and then call present(). The footer tests also set the working
 * directory, because the file the footer names can come from there.
 */
#include "PelApp/Model/AppModel.hpp"
#include "PelApp/Model/OverridesLocation.hpp"
#include "PelApp/Support/AppModelTestAccess.hpp"
#include "PelApp/Support/RunUntil.hpp"
#include "PelApp/Support/StripsHarness.hpp"
#include "PelApp/Views/IgnoredSheet.hpp"
#include "PelApp/Views/WindowState.hpp"
#include "PelKit/Core/Config.hpp"
#include "Support/ScopedWorkingDirectory.hpp"
#include "Support/TempDir.hpp"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pelapptest::flushUi;

using pelsupport::ScopedWorkingDirectory;

class IgnoredSheet : public ::testing::Test {
protected:
    // Three ignores, one with an empty reason, added out of order so that the sorting shows.
    IgnoredSheet() {
        store->setIgnore("org.zeta.Tool", "user ignored via UI");
        store->setIgnore("com.alpha.App", "");
        store->setIgnore("net.mid.Player", "beta channel only");
    }
    // The sheet is dropped and the event loop flushed before the model and store it refers to are
    // destroyed.
    ~IgnoredSheet() override {
        sheet.reset();
        flushUi();
    }

    // Points the model at the harness engine; without it the sheet lists nothing.
    void attachEngine() { pelapp::AppModelTestAccess::engine(h.model) = &h.engine; }
    // Builds the sheet and shows it in a dialog, as the window presents it.
    void present() {
        sheet.reset(); // the dialog owns it too
        // A new dialog each time, replacing any earlier one.
        dialog = std::make_unique<QDialog>();
        sheet = std::make_unique<pelapp::IgnoredSheet>(h.model, state);
        // Counts onClose calls for the Return-key test.
        sheet->onClose = [this] { ++closes; };
        auto* layout = new QVBoxLayout(dialog.get());
        layout->addWidget(sheet.get());
        dialog->show();
        flushUi();
    }
    // Bundle IDs of the rows visible within the sheet, in widget order; rows that are not visible
    // are skipped.
    std::vector<std::string> shownIDs() const {
        std::vector<std::string> ids;
        for (auto* row : sheet->findChildren<QWidget*>("ignoredRow")) {
            if (row->isVisibleTo(sheet.get()))
                ids.push_back(row->property("bundleID").toString().toStdString());
        }
        return ids;
    }
    // The visible row for one bundle ID, or null if there is none.
    QWidget* row(const std::string& id) const {
        for (auto* r : sheet->findChildren<QWidget*>("ignoredRow")) {
            if (r->isVisibleTo(sheet.get()) && r->property("bundleID").toString().toStdString() == id)
                return r;
        }
        return nullptr;
    }
    QString label(const char* name) const { return sheet->findChild<QLabel*>(name)->text(); }
    void click(QPushButton* button) {
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        flushUi();
    }

    // A temporary home, overridden for the fixture's lifetime so the default state directory lies
    // inside it.
    pelsupport::TempDir home{"pel-ignored-home"};
    pelkit::testing::ScopedHomeOverride homeOverride{home.path()};
    // Loaded from the state-directory path under that home, the same file the footer tests expect
    // to see named.
    std::shared_ptr<pelkit::Overrides> store = pelkit::Overrides::load(
        platform::Url::fromFilePath((home / ".local/state/pel/overrides.json").string()));
    // The harness is built around this store, so ignores set here are the ones the sheet reads
    // through the engine.
    pelapptest::ProbeModelHarness h{store};
    pelapp::WindowState state;
    std::unique_ptr<QDialog> dialog;
    std::unique_ptr<pelapp::IgnoredSheet> sheet;
    // Number of times onClose has been called.
    int closes = 0;
};

TEST_F(IgnoredSheet, WithoutAnEngineTheSheetIsEmpty) {
    present();
    // With no engine the sheet shows its empty state and a count of zero.
    EXPECT_TRUE(sheet->entries().empty());
    EXPECT_EQ(label("ignoredCount"), QString("0 entries"));
    EXPECT_TRUE(sheet->findChild<QWidget*>("ignoredEmpty")->isVisibleTo(sheet.get()));
    EXPECT_EQ(label("noAppsIgnoredLabel"), QString("No apps ignored"));
    EXPECT_FALSE(sheet->findChild<QWidget*>("ignoredList")->isVisibleTo(sheet.get()));
    EXPECT_EQ(label("ignoredTitle"), QString("Ignored Apps"));
}

TEST_F(IgnoredSheet, EntriesLoadWhenShownSortedWithReasonsOnlyWhenPresent) {
    attachEngine();
    // Built but never shown, the sheet has read nothing yet.
    sheet = std::make_unique<pelapp::IgnoredSheet>(h.model, state);
    EXPECT_TRUE(sheet->entries().empty()) << "nothing is read before the sheet is shown";
    sheet.reset();

    present();
    // Sorted by bundle ID, not in the order the ignores were added.
    EXPECT_EQ(shownIDs(), (std::vector<std::string>{"com.alpha.App", "net.mid.Player", "org.zeta.Tool"}));
    EXPECT_EQ(label("ignoredCount"), QString("3 entries"));
    EXPECT_FALSE(sheet->findChild<QWidget*>("ignoredEmpty")->isVisibleTo(sheet.get()));

    // The empty reason produces no reason label at all.
    EXPECT_EQ(row("com.alpha.App")->findChild<QLabel*>("ignoredReason"), nullptr);
    auto* reason = row("org.zeta.Tool")->findChild<QLabel*>("ignoredReason");
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->text(), QString("user ignored via UI"));
    EXPECT_EQ(reason->textFormat(), Qt::PlainText);
    EXPECT_EQ(row("net.mid.Player")->findChild<QLabel*>("ignoredBundleID")->text(),
              QString("net.mid.Player"));
}

TEST_F(IgnoredSheet, UnignoreRemovesTheRowAtOnceAndRereadsTheStore) {
    attachEngine();
    present();
    // A change the sheet does not watch: it shows only at the next reload point.
    store->setIgnore("com.beta.Late", "later");
    EXPECT_EQ(shownIDs().size(), 3u);

    // Unignoring removes the row and reloads the list, which picks up com.beta.Late, so the count
    // stays at 3.
    click(row("net.mid.Player")->findChild<QPushButton*>("unignoreButton"));
    EXPECT_EQ(shownIDs(), (std::vector<std::string>{"com.alpha.App", "com.beta.Late", "org.zeta.Tool"}));
    EXPECT_EQ(label("ignoredCount"), QString("3 entries"));
    EXPECT_FALSE(store->entry("net.mid.Player").has_value());
    // The status message tells the user a rescan is needed to see the app again.
    EXPECT_EQ(h.model.statusMessage, "Unignored net.mid.Player — rescan to see");
}

TEST_F(IgnoredSheet, RescanReloadsTheListOnlyAfterTheScanHasFinished) {
    attachEngine();
    present();
    h.model.busy = true; // the toolbar's Rescan is disabled now; this one never is
    h.model.changed(pelapp::ModelChange::status);
    flushUi();
    auto* rescan = sheet->findChild<QPushButton*>("rescanButton");
    EXPECT_TRUE(rescan->isEnabled());
    h.model.busy = false;

    // Removed from the store before the click, yet it stays listed until the scan has finished.
    store->clearIgnore("org.zeta.Tool");
    click(rescan);
    EXPECT_EQ(shownIDs().size(), 3u) << "the rescan has not run yet";
    // Runs the executor until one scan has completed and the model is idle; the list is reloaded
    // only after that.
    ASSERT_TRUE(pelapptest::runUntil(h.executor, [&] { return h.engine.scanCount() == 1 && !h.model.busy; }));
    flushUi();
    EXPECT_EQ(shownIDs(), (std::vector<std::string>{"com.alpha.App", "net.mid.Player"}));
}

TEST_F(IgnoredSheet, ARescanOutlivingTheSheetLeavesItAlone) {
    attachEngine();
    present();
    click(sheet->findChild<QPushButton*>("rescanButton"));
    // The sheet is destroyed while the scan is still pending.
    sheet.reset();
    flushUi();
    ASSERT_TRUE(pelapptest::runUntil(h.executor, [&] { return h.engine.scanCount() == 1 && !h.model.busy; }));
    // Drains any work left after the scan, with no sheet left to reload.
    h.executor.runPending();
}

TEST_F(IgnoredSheet, ReturnPressesCloseWhichCallsOnClose) {
    present();
    auto* close = sheet->findChild<QPushButton*>("closeButton");
    // Close is the dialog's default button, so Return triggers it.
    EXPECT_TRUE(close->isDefault());
    QTest::keyClick(dialog.get(), Qt::Key_Return);
    flushUi();
    EXPECT_EQ(closes, 1);
}

// The footer names the file the overrides are written to.
TEST_F(IgnoredSheet, FooterNamesTheStateDirectoryFileInTheUsualCase) {
    // An empty working directory, so there is no local overrides file to take precedence.
    pelsupport::TempDir work{"pel-ignored-cwd"};
    ScopedWorkingDirectory cwd(work.path());
    // The default file under the overridden home's state directory.
    const std::string stateFile = (home.path() / ".local/state/pel/overrides.json").string();

    present(); // no engine yet: where start-up would load it from
    EXPECT_EQ(label("overridesPathLabel"), QString::fromStdString("Written to " + stateFile));
    EXPECT_EQ(sheet->findChild<QLabel*>("overridesPathLabel")->textFormat(), Qt::PlainText);

    attachEngine(); // the store was loaded from the state directory
    present();
    EXPECT_EQ(label("overridesPathLabel"), QString::fromStdString("Written to " + stateFile));
}

TEST_F(IgnoredSheet, FooterNamesTheWorkingDirectoryFileWhenOneIsThere) {
    pelsupport::TempDir work{"pel-ignored-cwd"};
    const fs::path local = work.path() / "config/overrides.json";
    // A minimal overrides file in the working directory's config folder.
    pelsupport::writeText(local, R"({"schemaVersion": 1, "apps": {}})");
    ScopedWorkingDirectory cwd(work.path());

    present(); // no engine: the working directory's file wins
    EXPECT_EQ(label("overridesPathLabel"), QString::fromStdString("Written to " + local.string()));
    // The model's lookup of the file in use agrees with the footer label.
    EXPECT_EQ(pelapp::overridesFileInUse(h.model).filePath(), local.string());

    // An engine whose store came from the state directory keeps writing there, whatever is in the
    // working directory now.
    attachEngine();
    present();
    const std::string stateFile = (home.path() / ".local/state/pel/overrides.json").string();
    EXPECT_EQ(label("overridesPathLabel"), QString::fromStdString("Written to " + stateFile));
}

} // namespace
