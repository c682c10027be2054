/*
 * Drives the settings window through its named child widgets over a model harness, an in-memory
 * defaults store, a counting login item and a signing-team reader backed by fake tools. Each test
 * builds the view with make(), whose seams pin the home folder, login name and OS version, so the
 * feedback mail and the scrubbed journal are predictable. Clicks on toggles and buttons are
 * checked against what lands in the defaults, the login item, the model's status message or the
 * harness's opened URLs. Tests that show the view set `started`, because showing launches the
 * signing-team run on the harness executor, and the destructor waits for that run to end.
 */
#include "PelApp/Model/LoginItem.hpp"
#include "PelApp/Support/AppModelTestAccess.hpp"
#include "PelApp/Support/ModelHarness.hpp"
#include "PelApp/Support/QtTestApp.hpp"
#include "PelApp/Support/RunUntil.hpp"
#include "PelApp/Views/MainWindow.hpp"
#include "PelApp/Views/SettingsSigning.hpp"
#include "PelApp/Views/SettingsView.hpp"
#include "Platform/Time.hpp"
#include "Support/FakeTools.hpp"
#include "Support/TempDir.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using pelapp::LoginItemStatus;
using pelapptest::flushUi;

// The test sets the status directly. registerItem counts every attempt, refused or not. A set
// refusal makes both register and unregister throw with that text before the status changes.
struct CountingLoginItem final : pelapp::LoginItem {
    LoginItemStatus current = LoginItemStatus::notRegistered;
    std::optional<std::string> refusal;
    int registers = 0;
    LoginItemStatus status() const override { return current; }
    void registerItem() override {
        ++registers;
        if (refusal) throw std::runtime_error(*refusal);
        current = LoginItemStatus::enabled;
    }
    void unregisterItem() override {
        if (refusal) throw std::runtime_error(*refusal);
        current = LoginItemStatus::notRegistered;
    }
};

class SettingsView : public ::testing::Test {
protected:
    ~SettingsView() override {
        // Drops the view and flushes its queued UI events first. runUntil then waits for an answer
        // only when showView was called, since otherwise no run was started.
        view.reset();
        flushUi();
        // The signing-team run, when one started, must end before the executor goes.
        pelapptest::runUntil(h.executor, [this] { return !started || signingTeam.known(); });
    }

    // Builds a fresh view on each call and replaces any earlier one. The seam lambdas capture
    // this, so they read the fixture's home at call time.
    pelapp::SettingsView& make() {
        pelapp::SettingsSeams seams;
        seams.home = [this] { return home; };
        seams.loginName = [] { return std::string("dee"); };
        seams.osVersion = [] { return std::string("TestOS 1.0"); };
        view =
            std::make_unique<pelapp::SettingsView>(h.model, defaults, loginItem, signingTeam, nullptr, seams);
        return *view;
    }
    void showView() {
        started = true;
        view->show();
        flushUi();
    }
    // Looks a child up by object name and records a non-fatal failure naming it when nothing
    // matches.
    template <class T> T* find(const char* name) const {
        auto* found = view->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    pelsupport::FakeTools tools;
    pelsupport::TempDir tmp{"pel-settings"};
    fs::path home = tmp / "home";
    // The home lookup is pointed at a folder inside the temp dir, so the journal and cache folders
    // below resolve there.
    pelkit::testing::ScopedHomeOverride homeOverride{home};
    pelapptest::ModelHarness h;
    platform::Defaults defaults = platform::Defaults::inMemory();
    CountingLoginItem loginItem;
    pelapp::SigningTeam signingTeam{"/opt/pelloran"};
    bool started = false;
    std::unique_ptr<pelapp::SettingsView> view;
};

TEST_F(SettingsView, FourTabsInAFixedFrame) {
    auto& v = make();
    // The frame is 500 by 340 and cannot be resized, because equal minimum and maximum sizes pin
    // it.
    EXPECT_EQ(v.size(), QSize(500, 340));
    EXPECT_EQ(v.minimumSize(), v.maximumSize());
    auto* tabs = find<QTabWidget>("settingsTabs");
    ASSERT_EQ(tabs->count(), 4);
    const QStringList labels{"General", "Updates", "Advanced", "About"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(tabs->tabText(i), labels[i]);
        EXPECT_FALSE(tabs->tabIcon(i).isNull()) << i;
        EXPECT_EQ(tabs->widget(i)->layout()->contentsMargins(), QMargins(20, 20, 20, 20)) << i;
    }
    EXPECT_EQ(tabs->currentIndex(), 0);
    // Every push button and check box must carry an object name, since these tests reach widgets
    // only by name.
    for (QWidget* w : v.findChildren<QWidget*>())
        EXPECT_FALSE(w->objectName().isEmpty() &&
                     (qobject_cast<QPushButton*>(w) || qobject_cast<QCheckBox*>(w)));
}

TEST_F(SettingsView, IntervalPickerIsDisabledWhileAutoScanIsOffAndKeepsItsValue) {
    make();
    auto* autoScan = find<QCheckBox>("autoScanToggle");
    auto* picker = find<QComboBox>("autoScanIntervalPicker");
    EXPECT_FALSE(autoScan->isChecked());
    EXPECT_FALSE(picker->isEnabled());
    // With nothing stored, the picker shows the 24-hour default as Daily, the middle of its three
    // choices.
    EXPECT_EQ(picker->currentText(), "Daily");
    ASSERT_EQ(picker->count(), 3);
    EXPECT_EQ(picker->itemText(0), "Every 6 hours");
    EXPECT_EQ(picker->itemText(2), "Weekly");

    autoScan->click();
    EXPECT_EQ(defaults.boolean("pel.autoScan"), true);
    EXPECT_TRUE(picker->isEnabled());
    // setCurrentIndex does not emit activated, which Qt sends only for user choices, so the test
    // emits it to trigger the write. Index 2 is Weekly, stored as 168 hours.
    picker->setCurrentIndex(2);
    Q_EMIT picker->activated(2);
    EXPECT_EQ(defaults.integer("pel.autoScanIntervalHours"), 168);
    // Turning auto-scan back off disables the picker but leaves its choice in place.
    autoScan->click();
    EXPECT_FALSE(picker->isEnabled());
    EXPECT_EQ(picker->currentText(), "Weekly");
}

TEST_F(SettingsView, ConsentTogglesWriteTheirPreferences) {
    make();
    auto* telemetry = find<QCheckBox>("telemetryToggle");
    auto* analytics = find<QCheckBox>("analyticsToggle");
    EXPECT_TRUE(telemetry->isChecked());
    EXPECT_TRUE(analytics->isChecked());
    EXPECT_EQ(telemetry->text(), "Send crash + error reports");
    telemetry->click();
    analytics->click();
    EXPECT_EQ(defaults.boolean("pel.telemetry.enabled"), false);
    EXPECT_EQ(defaults.boolean("pel.analytics.enabled"), false);
}

TEST_F(SettingsView, LoginItemToggleShowsTheSystemStatus) {
    // requiresApproval counts as not enabled, so the toggle starts unchecked. The click registers
    // the item and it turns enabled.
    loginItem.current = LoginItemStatus::requiresApproval;
    make();
    auto* toggle = find<QCheckBox>("launchAtLoginToggle");
    EXPECT_FALSE(toggle->isChecked());
    toggle->click();
    EXPECT_EQ(loginItem.registers, 1);
    EXPECT_TRUE(toggle->isChecked());

    // The status goes back to requiresApproval and a refusal is armed. refresh re-reads the
    // status, so the next click tries to register again. The throw leaves the status as it was,
    // and its text reaches the model's status line prefixed with launch-at-login.
    loginItem.current = LoginItemStatus::requiresApproval;
    loginItem.refusal = "needs approval in System Settings";
    view->refresh();
    toggle->click();
    EXPECT_EQ(loginItem.registers, 2);
    EXPECT_FALSE(toggle->isChecked()) << "the toggle keeps showing the system's status";
    EXPECT_EQ(h.model.statusMessage, "launch-at-login: needs approval in System Settings");
}

TEST_F(SettingsView, FeedbackMailCarriesTheScrubbedTodaysJournal) {
    make();
    find<QPushButton>("sendFeedbackButton")->click();
    // With no journal for today the mail still opens, carrying a "(no journal)" placeholder.
    ASSERT_EQ(h.urls.opened.size(), 1u);
    const auto url = platform::Url::parse(h.urls.opened[0]);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "mailto");
    const std::string query = platform::percentDecode(url->query().value_or(""));
    EXPECT_NE(query.find("subject=Pelloran feedback (v1.2.3)&body="), std::string::npos) << query;
    EXPECT_NE(query.find("macOS: TestOS 1.0\n"), std::string::npos);
    EXPECT_NE(query.find("Recent journal (scrubbed):\n(no journal)"), std::string::npos) << query;

    const fs::path runs = home / ".local/state/pel/runs";
    fs::create_directories(runs);
    std::string escapedHome; // the journal writes "/" as "\/"
    // Puts a backslash before every slash of the home path, so the scrubber must match this
    // escaped form to replace it with $HOME.
    for (char c : home.string()) {
        if (c == '/') escapedHome += '\\';
        escapedHome += c;
    }
    // Today's journal file is named by the model clock's UTC day. Its one line holds the escaped
    // home and the seam's login name, which the mail must show as $HOME and $USER.
    pelsupport::writeText(runs / (platform::utcDay(h.model.clock().now()) + ".jsonl"),
                          "{\"path\":\"" + escapedHome + "\\/x\",\"who\":\"dee\"}\n");
    view->openFeedbackMail();
    ASSERT_EQ(h.urls.opened.size(), 2u);
    const std::string body =
        platform::percentDecode(platform::Url::parse(h.urls.opened[1])->query().value_or(""));
    EXPECT_NE(body.find(R"(Recent journal (scrubbed):
{"path":"$HOME\/x","who":"$USER"})"),
              std::string::npos)
        << body;
}

TEST_F(SettingsView, WebPagesAndFoldersOpenThroughTheWorkspace) {
    make();
    find<QPushButton>("privacyPolicyButton")->click();
    find<QPushButton>("termsOfServiceButton")->click();
    find<QPushButton>("openJournalButton")->click(); // missing folder: nothing opens
    fs::create_directories(home / ".cache/pel");
    find<QPushButton>("openCacheButton")->click();
    // Only three URLs open: the two web pages, and the cache folder because it was created first.
    EXPECT_EQ(h.urls.opened,
              (std::vector<std::string>{"https://pelloran.app/privacy", "https://pelloran.app/terms",
                                        pelkit::PelPaths::cacheDir().text()}));
}

TEST_F(SettingsView, AboutShowsVersionsAndTheSignerOnceKnown) {
    // The fake codesign answers on stderr, and the signer comes from its Authority line.
    tools.install("codesign",
                  pelsupport::FakeReply().withErr("Authority=Pelloran Test Signing\nTeamIdentifier=T1\n"));
    make();
    EXPECT_EQ(find<QLabel>("aboutVersion")->text(), "Version 1.2.3 (build 45)");
    EXPECT_EQ(find<QLabel>("aboutName")->text(), "Pelloran");
    auto* signedBy = find<QLabel>("aboutSignedBy");
    // The signer label stays hidden until the run, which starts when the view is shown, has an
    // answer.
    EXPECT_TRUE(signedBy->isHidden());
    showView();
    ASSERT_TRUE(pelapptest::runUntil(h.executor, [this] { return signingTeam.known(); }));
    EXPECT_EQ(signedBy->text(), "Signed by Pelloran Test Signing");
    EXPECT_FALSE(signedBy->isHidden());
    // Hiding, reshowing and refreshing must not run codesign a second time.
    view->hide();
    showView();
    view->refresh();
    EXPECT_EQ(tools.callCount("codesign"), 1) << "the answer is kept";
}

TEST_F(SettingsView, ResetOverridesReachesTheRunningEnginesStore) {
    make();
    // The override is set in the engine's store before the model is pointed at that engine, so the
    // reset button can clear it only through the model's engine.
    h.engine.overrides().setIgnore("com.a", "r");
    pelapp::AppModelTestAccess::engine(h.model) = &h.engine;
    find<QPushButton>("resetOverridesButton")->click();
    EXPECT_EQ(h.engine.overrides().count(), 0);
    EXPECT_TRUE(h.model.ignoredEntries().empty());
    EXPECT_EQ(h.model.statusMessage, "Ready");
}

TEST_F(SettingsView, TheFileMenuOpensOneSettingsWindow) {
    pelapp::MainWindow window(h.model);
    auto* action = window.fileMenu()->findChild<QAction*>("settingsAction");
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->menuRole(), QAction::PreferencesRole);
    // The action is triggered twice, yet only one visible settings window may result.
    action->trigger();
    action->trigger();
    flushUi();
    int windows = 0;
    QWidget* settings = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "settingsWindow" && w->isVisible()) {
            ++windows;
            settings = w;
        }
    }
    ASSERT_EQ(windows, 1);
    EXPECT_NE(settings->findChild<pelapp::SettingsView*>("settingsView"), nullptr);
    settings->close();
    flushUi();
    // The window started the process-wide signing-team run on this test's executor: let it end.
    auto& shared = pelapp::SigningTeam::shared(h.model.appInfo().bundlePath);
    EXPECT_TRUE(pelapptest::runUntil(h.executor, [&] { return shared.known(); }));
}

} // namespace
