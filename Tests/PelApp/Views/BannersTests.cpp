/*
 * Checks the Banners strip hosted over a probe-capable harness model. The strip holds the App
 * Management permission banner and the running-update banner, each with its divider, inside a
 * container. Tests set model fields, announce run, permission and rows changes, flush events and
 * then read widgets by object name. Button tests read what the harness recorded: the URLs opened,
 * the paths probed, and the errno the probe is set to return.
 */
#include "PelApp/Model/AppModel.hpp"
#include "PelApp/Support/ModelHarness.hpp"
#include "PelApp/Support/StripsHarness.hpp"
#include "PelApp/Views/Banners.hpp"
#include "PelApp/Views/SettingsPanes.hpp"
#include "PelApp/Views/WindowState.hpp"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using pelapp::ModelChange;
using pelapptest::flushUi;
using pelkit::Outcome;
using pelkit::PermissionStatus;

class Banners : public ::testing::Test {
protected:
    void modelChanged() {
        h.model.changed(ModelChange::run | ModelChange::permission | ModelChange::rows);
        flushUi();
    }
    QString text(const char* name) const { return ui.find<QLabel>(name)->text(); }
    void click(const char* name) {
        QTest::mouseClick(ui.find<QPushButton>(name), Qt::LeftButton);
        flushUi();
    }
    // A run with one update running and two more queued.
    void startRun() {
        // activeUpdateID com.a has a row here, while com.c in the queue has none.
        h.model.rows = {pelapptest::makeRow("com.a", "Alpha", Outcome::outdated, "1.0", "2.0"),
                        pelapptest::makeRow("com.b", "Beta", Outcome::outdated, "1.0", "1.1")};
        h.model.runningUpdate = true;
        h.model.activeCount = 1;
        h.model.updateQueue = {"com.a", "com.b", "com.c"};
        h.model.activeUpdateID = "com.a";
    }

    pelapptest::ProbeModelHarness h;
    pelapp::WindowState state;
    pelapptest::Hosted<pelapp::Banners> ui{h.model, state};
};

TEST_F(Banners, EachBannerAndItsDividerShowOnlyWhileItsConditionHolds) {
    struct Case {
        PermissionStatus permission;
        bool running;
        bool permissionBanner;
    };
    // The permission banner follows only a denied status, the running banner only runningUpdate,
    // and the container shows when either does; the six cases cover every combination.
    const Case cases[] = {
        {PermissionStatus::unknown, false, false}, {PermissionStatus::granted, false, false},
        {PermissionStatus::denied, false, true},   {PermissionStatus::unknown, true, false},
        {PermissionStatus::granted, true, false},  {PermissionStatus::denied, true, true},
    };
    for (const Case& c : cases) {
        // Names each case by its status and run state, so a failure shows which case broke.
        SCOPED_TRACE(std::string(pelkit::rawValue(c.permission)) + (c.running ? " running" : " idle"));
        h.model.permissionStatus = c.permission;
        h.model.runningUpdate = c.running;
        modelChanged();
        EXPECT_EQ(ui.shows("permissionBanner"), c.permissionBanner);
        EXPECT_EQ(ui.shows("permissionBannerDivider"), c.permissionBanner);
        EXPECT_EQ(ui.shows("runningBanner"), c.running);
        EXPECT_EQ(ui.shows("runningBannerDivider"), c.running);
        EXPECT_EQ(ui.shows("banners"), c.permissionBanner || c.running);
    }
}

TEST_F(Banners, PermissionBannerTexts) {
    h.model.permissionStatus = PermissionStatus::denied;
    modelChanged();
    EXPECT_EQ(text("permissionTitle"), QString("App Management permission not granted"));
    EXPECT_EQ(text("permissionDetail"),
              QString::fromUtf8(
                  "Installs into /Applications will fail with ENV_NOT_WRITABLE. Grant in System Settings "
                  "> Privacy & Security > App Management."));
    // The detail is plain text, so the & and > in it are shown as written rather than parsed as
    // markup.
    EXPECT_EQ(ui.find<QLabel>("permissionDetail")->textFormat(), Qt::PlainText);
    EXPECT_FALSE(ui.find<QLabel>("permissionIcon")->pixmap().isNull());
}

TEST_F(Banners, OpenSettingsOpensTheAppManagementPane) {
    h.model.permissionStatus = PermissionStatus::denied;
    modelChanged();
    click("openSettingsButton");
    ASSERT_EQ(h.urls.opened.size(), 1u);
    EXPECT_EQ(h.urls.opened[0], pelapp::appManagementSettingsUrl().text());
}

TEST_F(Banners, RecheckProbesThroughTheModelsSeamAndStoresTheAnswer) {
    h.model.permissionStatus = PermissionStatus::denied;
    modelChanged();

    // Still denied: the banner stays.
    click("recheckButton");
    // Recheck probes an Info.plist under the harness's Applications folder; this first probe, made
    // before probeErrno is set here, leaves the status denied.
    ASSERT_EQ(h.probedPaths.size(), 1u);
    EXPECT_EQ(h.probedPaths[0], (h.applications / "Other.app/Contents/Info.plist").string());
    EXPECT_EQ(h.model.permissionStatus, PermissionStatus::denied);
    EXPECT_TRUE(ui.shows("permissionBanner"));

    // A probe that succeeds (errno 0) stores granted, which hides the banner and, with no run, the
    // whole container.
    h.probeErrno = 0;
    click("recheckButton");
    EXPECT_EQ(h.model.permissionStatus, PermissionStatus::granted);
    EXPECT_FALSE(ui.shows("permissionBanner"));
    EXPECT_FALSE(ui.shows("banners"));
}

TEST_F(Banners, RecheckWithNoConclusiveAttemptHidesTheBanner) {
    h.model.permissionStatus = PermissionStatus::denied;
    modelChanged();
    // ENOENT settles nothing, so the status becomes unknown and the banner hides.
    h.probeErrno = ENOENT;
    click("recheckButton");
    EXPECT_EQ(h.model.permissionStatus, PermissionStatus::unknown);
    EXPECT_FALSE(ui.shows("permissionBanner"));
}

TEST_F(Banners, RunningBannerCountsRunningEntriesAndNamesTheActiveRow) {
    startRun();
    h.model.activePhase = "Downloading";
    modelChanged();
    // With activeCount 1 and three queued IDs the title reads "Updating 1 of 3";
    // runningBannerTitle gives the same text without the widget.
    EXPECT_EQ(text("runningTitle"), QString("Updating 1 of 3"));
    EXPECT_EQ(pelapp::runningBannerTitle(h.model), QString("Updating 1 of 3"));
    EXPECT_TRUE(ui.shows("runningAppName"));
    // The name comes from the row whose ID is activeUpdateID and, like the phase, is prefixed with
    // a middle dot.
    EXPECT_EQ(text("runningAppName"), QString::fromUtf8("· Alpha"));
    EXPECT_TRUE(ui.shows("runningPhase"));
    EXPECT_EQ(text("runningPhase"), QString::fromUtf8("· Downloading"));
    // All three labels are plain text, so app names and phases are never read as rich text.
    for (const char* label : {"runningTitle", "runningAppName", "runningPhase"}) {
        EXPECT_EQ(ui.find<QLabel>(label)->textFormat(), Qt::PlainText) << label;
    }
}

TEST_F(Banners, RunningBannerLeavesOutANameWhoseRowIsGoneAndAnAbsentPhase) {
    startRun();
    h.model.activeUpdateID = "com.gone";
    h.model.activePhase.reset();
    modelChanged();
    // An activeUpdateID with no row gives no name, and a reset phase hides the phase label.
    EXPECT_EQ(pelapp::runningBannerAppName(h.model), std::nullopt);
    EXPECT_FALSE(ui.shows("runningAppName"));
    EXPECT_FALSE(ui.shows("runningPhase"));

    // No active update at all.
    h.model.activeUpdateID.reset();
    modelChanged();
    EXPECT_FALSE(ui.shows("runningAppName"));
    EXPECT_TRUE(ui.shows("runningTitle"));
}

TEST_F(Banners, ShowDetailsReopensAHiddenSheetAndCancelAllCancels) {
    startRun();
    // The sheet is hidden and suppressed, and Show Details sets showUpdateSheet back on regardless
    // of the suppression.
    h.model.showUpdateSheet = false;
    h.model.sheetSuppressed = true;
    modelChanged();
    click("showDetailsButton");
    EXPECT_TRUE(h.model.showUpdateSheet);

    // Cancel All logs a cancel request for all entries and sets the status message.
    click("cancelAllButton");
    ASSERT_FALSE(h.model.updateLog.empty());
    EXPECT_EQ(h.model.updateLog.back(), "· cancel requested (all)");
    EXPECT_EQ(h.model.statusMessage, "Cancelling…");
}

} // namespace
