/*
 * Exercises the detail pane's action buttons for one shown row: Update, the Homebrew and App Store
 * hand-offs, the hints for unresolved rows, and the background size probe. Each test builds rows
 * with the local helpers or the harness's makeRow and outdatedRow, shows them through the
 * DetailPaneTest fixture, and reads buttons and labels back by object name. Tool availability
 * comes from the fake tool registry, and the tests call touch() between a tool change and the next
 * check. After a model edit announced with changed(), flushUi() runs before anything is read; the
 * window's dry-run switch is checked straight away without a flush.
 */
#include "PelApp/Support/AppModelTestAccess.hpp"
#include "PelApp/Support/DetailPaneHarness.hpp"
#include "PelKit/Core/Config.hpp"
#include "Support/TempDir.hpp"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using pelapp::AppModelTestAccess;
using pelapptest::DetailPaneTest;
using pelapptest::makeRow;
using pelapptest::outdatedRow;
using pelkit::AppSource;
using pelkit::Outcome;

// Builds an outdated row with a 2048-byte download whose remote record comes from Homebrew; the
// default token "tool-cask" is the one the brew tooltip test expects, and std::nullopt gives a
// Homebrew row with nothing to hand over.
pelapp::AppRow brewRow(const std::string& id, std::optional<std::string> token = "tool-cask") {
    auto row = outdatedRow(id, "https://dl.test/Tool.zip", 2048);
    row.remote->source = AppSource::homebrew;
    row.remote->sourceToken = std::move(token);
    return row;
}

// Builds a store row flagged as App Store on both the installed app and the remote record; its
// outcome is unsupported, and the token is passed through as given, whether it is empty or absent.
pelapp::AppRow appStoreRow(const std::string& id, std::optional<std::string> token) {
    auto row = makeRow(id, "Store App", Outcome::unsupported, "3.0", "3.1");
    row.app.isMacAppStore = true;
    row.remote->source = AppSource::macAppStore;
    row.remote->sourceToken = std::move(token);
    return row;
}

// Gives these tests their own suite name on top of the shared pane fixture.
class DetailPaneAction : public DetailPaneTest {};

TEST_F(DetailPaneAction, BusyRowReadsQueuedAndDisablesUpdateAndHomebrewButNotIgnore) {
    tools.install("brew", pelsupport::FakeReply());
    auto row = brewRow("com.busy");
    // Checking alone does not make the row busy: Update and the brew hand-off stay enabled, and
    // only Rescan is disabled.
    row.checking = true;
    showRow(row);
    EXPECT_EQ(button("updateButton")->text(), QString("Update"));
    EXPECT_TRUE(button("updateButton")->isEnabled());
    EXPECT_TRUE(button("brewButton")->isEnabled());
    EXPECT_FALSE(button("rescanButton")->isEnabled());

    // Queuing the row is what makes it busy; the run change and the flush are needed before the
    // pane reads the queue.
    h.model.updateQueue.push_back("com.busy");
    h.model.changed(pelapp::ModelChange::run);
    pelapptest::flushUi();
    EXPECT_EQ(button("updateButton")->text(), QString("Queued…"));
    EXPECT_FALSE(button("updateButton")->isEnabled());
    EXPECT_FALSE(button("brewButton")->isEnabled());
    // Ignore stays enabled even while the row is queued.
    EXPECT_TRUE(button("ignoreButton")->isEnabled());
    // Empties the queue this test pushed into directly, so the shared model is left as it was.
    h.model.updateQueue.clear();
}

// The pane's Update honours the window's dry-run switch; the hand-offs, which always install, wait
// while it is on.
TEST_F(DetailPaneAction, DryRunSwitchMakesUpdateADryRunAndDisablesTheHandoffs) {
    tools.install("brew", pelsupport::FakeReply());
    tools.install("mas", pelsupport::FakeReply());
    // Two brew rows with only com.dry selected, so the first Update click applies to it.
    showRows({brewRow("com.dry"), brewRow("com.real")}, {"com.dry"});
    state.setDryRun(true);
    // The switch takes effect without a flush: the brew hand-off is disabled at once.
    EXPECT_FALSE(button("brewButton")->isEnabled());
    QTest::mouseClick(button("updateButton"), Qt::LeftButton);
    // The model's entry for the row records dry-run as it was at click time, before the engine has
    // run.
    EXPECT_EQ(h.model.entryDryRun("com.dry"), true);

    state.setDryRun(false);
    // Selecting the second row needs a flush before its buttons are read.
    h.model.setSelectionIDs({"com.real"});
    pelapptest::flushUi();
    EXPECT_TRUE(button("brewButton")->isEnabled());
    QTest::mouseClick(button("updateButton"), Qt::LeftButton);
    EXPECT_EQ(h.model.entryDryRun("com.real"), false);

    // Both updates must complete before the engine's recorded calls can be compared.
    ASSERT_TRUE(h.finish("com.dry"));
    ASSERT_TRUE(h.finish("com.real"));
    // Keyed by bundle ID, so the comparison does not depend on the order in which the engine ran
    // the two updates.
    std::map<std::string, bool> dryRunOf;
    for (const auto& call : h.engine.updateCalls())
        dryRunOf[call.app.bundleID] = call.opts.dryRun;
    EXPECT_EQ(dryRunOf, (std::map<std::string, bool>{{"com.dry", true}, {"com.real", false}}));

    // Only the mas hand-off is gated by dry-run; the two buttons that open a URL stay enabled.
    showRow(appStoreRow("com.store", "497799835"));
    EXPECT_TRUE(button("masButton")->isEnabled());
    state.setDryRun(true);
    EXPECT_FALSE(button("masButton")->isEnabled());
    EXPECT_TRUE(button("openInAppStoreButton")->isEnabled());
    EXPECT_TRUE(button("allUpdatesButton")->isEnabled());
}

TEST_F(DetailPaneAction, BrewLookupIsMadeAfreshAtEveryRebuild) {
    // With no brew tool the pane shows a hint in place of the button.
    showRow(brewRow("com.brew"));
    EXPECT_FALSE(has("brewButton"));
    EXPECT_EQ(text("brewHint"), QString("Install brew (https://brew.sh) to enable Homebrew hand-off."));

    // Installing the tool and rebuilding brings the button back, and its tooltip spells out the
    // command built from the row's token.
    tools.install("brew", pelsupport::FakeReply());
    touch();
    ASSERT_TRUE(has("brewButton"));
    EXPECT_FALSE(has("brewHint"));
    EXPECT_TRUE(
        button("brewButton")
            ->toolTip()
            .contains("Runs 'brew install --cask tool-cask --force'. Bypasses our Team-ID cross-check."));

    // Removing the tool again takes effect at the next rebuild, so the earlier lookup is not kept.
    tools.remove("brew");
    touch();
    EXPECT_FALSE(has("brewButton"));
    EXPECT_TRUE(has("brewHint"));

    // Without a token there is nothing to hand over.
    tools.install("brew", pelsupport::FakeReply());
    // The fallback is absent, but the source row still names Homebrew, with no token in
    // parentheses.
    showRow(brewRow("com.brew", std::nullopt));
    EXPECT_FALSE(has("brewFallback"));
    EXPECT_EQ(value("sourceRow"), QString("Homebrew"));
}

TEST_F(DetailPaneAction, AppStoreButtonsFollowTheTokenAndTheMasLookup) {
    const QString hint(
        "Install 'mas' via Homebrew (brew install mas) to trigger updates directly from here.");
    // With a token but no mas tool, the store-page and all-updates buttons appear and the mas
    // button is replaced by the install hint.
    showRow(appStoreRow("com.store", "497799835"));
    EXPECT_TRUE(has("openInAppStoreButton"));
    EXPECT_FALSE(has("masButton"));
    EXPECT_TRUE(has("allUpdatesButton"));
    EXPECT_EQ(text("masHint"), hint);

    tools.install("mas", pelsupport::FakeReply());
    touch();
    EXPECT_TRUE(has("masButton"));
    EXPECT_FALSE(has("masHint"));

    // An empty token acts like an absent one: both token-dependent buttons go, and the mas hint is
    // dropped as well.
    for (std::optional<std::string> token : {std::optional<std::string>(""), std::optional<std::string>()}) {
        showRow(appStoreRow("com.store", token));
        EXPECT_FALSE(has("openInAppStoreButton"));
        EXPECT_FALSE(has("masButton"));
        EXPECT_TRUE(has("allUpdatesButton"));
        EXPECT_FALSE(has("masHint"));
    }
    // The last row shown has no token, yet the hint comes back once mas is gone: the hint follows
    // the tool, not the token.
    tools.remove("mas");
    touch();
    EXPECT_EQ(text("masHint"), hint);
}

TEST_F(DetailPaneAction, AppStoreButtonsCallTheModel) {
    // No engine: the hand-off records no journal event.
    AppModelTestAccess::engine(h.model) = nullptr;
    tools.install("mas", pelsupport::FakeReply());
    showRow(appStoreRow("com.store", "497799835"));

    // Both URL buttons go through the harness's URL opener, and the store page's URL contains the
    // token.
    QTest::mouseClick(button("openInAppStoreButton"), Qt::LeftButton);
    QTest::mouseClick(button("allUpdatesButton"), Qt::LeftButton);
    EXPECT_EQ(h.urls.opened.size(), 2u);
    EXPECT_NE(h.urls.opened.front().find("497799835"), std::string::npos);

    // The mas run finishes asynchronously; settle waits until the model's status message reports
    // its result.
    QTest::mouseClick(button("masButton"), Qt::LeftButton);
    ASSERT_TRUE(h.settle([&] { return h.model.statusMessage == "mas upgrade Store App: success"; }));
    // The fake tool saw a single invocation, with the upgrade verb and the token as its arguments.
    const auto calls = tools.calls("mas");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"upgrade", "497799835"}));
}

TEST_F(DetailPaneAction, UnresolvedHintNamesTheOverridesFileInUse) {
    // A row with no source explains why and points at an overrides file.
    showRow(makeRow("com.lost", "Lost", Outcome::unresolved));
    EXPECT_EQ(text("unresolvedExplanation"),
              QString("No Homebrew Cask, Sparkle feed, or App Store record matches this app."));

    // The engine's store decides, wherever it was loaded from.
    pelsupport::TempDir dir("pel-pane-overrides");
    // A path under a temporary directory rather than the default location, so a hint showing it
    // can only have taken it from the engine's store.
    const auto file = platform::Url::fromFilePath((dir.path() / "state" / "overrides.json").string());
    // The store is built from an empty OverridesFile bound to that path; the engine lives on the
    // stack for the rest of the test.
    pelapptest::FakeEngine storeEngine(std::make_shared<pelkit::Overrides>(pelkit::OverridesFile{}, file));
    AppModelTestAccess::engine(h.model) = &storeEngine;
    touch();
    EXPECT_EQ(text("overridesHint"),
              QString::fromStdString("Add a caskToken or sparkleFeedURL entry to " + file.filePath() +
                                     " to teach pel how to find it."));

    // No engine yet: where start-up would load the file from.
    pelkit::testing::ScopedHomeOverride home(dir.path());
    // Clearing the engine also leaves the model holding no pointer to the stack engine once the
    // test ends; with the home overridden, the hint now takes PelPaths::overridesFile() under that
    // home.
    AppModelTestAccess::engine(h.model) = nullptr;
    touch();
    EXPECT_EQ(text("overridesHint"), QString::fromStdString("Add a caskToken or sparkleFeedURL entry to " +
                                                            pelkit::PelPaths::overridesFile().filePath() +
                                                            " to teach pel how to find it."));
    // The engine's path must not still be showing after the rebuild.
    EXPECT_FALSE(text("overridesHint").contains(QString::fromStdString(file.filePath())));
}

// A probe that records its start and then waits until it is cancelled.
struct ProbeLog {
    // Bundle IDs in the order their probes began; probing the same row again appends it again.
    std::vector<std::string> started;
    // Bundle IDs whose probe was stopped before its sleep ran out.
    std::vector<std::string> cancelled;
};

// The awaited value is named first: g++ 12 miscompiles a co_await inside a negated condition.
pelapp::Task<void> waitingProbe(std::shared_ptr<ProbeLog> log, std::string id) {
    // Recorded before the first suspension, so it appears as soon as the executor runs the task.
    log->started.push_back(id);
    // An hour is far longer than any test runs, so in practice the sleep ends only when the task
    // is cancelled.
    const bool fullTime = co_await pelapp::sleepFor(std::chrono::hours(1));
    // False means the sleep was cut short, and that is how the tests see a probe being stopped.
    if (!fullTime) log->cancelled.push_back(id);
}

TEST_F(DetailPaneAction, OneSizeProbePerShowingOfAnOutdatedRowWithoutASize) {
    auto log = std::make_shared<ProbeLog>();
    // Replaces the pane's probe with the waiting one; each call receives the shown row's ID.
    pane->setSizeProbe([log](std::string id) { return waitingProbe(log, std::move(id)); });
    // Probes run as tasks on the harness executor, so pending work is run before the log is read.
    const auto started = [&] {
        h.executor.runPending();
        return log->started;
    };
    using Ids = std::vector<std::string>;

    // Three rows: outdated with no size (probed), outdated with 9 bytes (not probed) and up to
    // date (not probed).
    showRows({outdatedRow("com.nosize", "https://dl.test/a.zip"),
              outdatedRow("com.sized", "https://dl.test/b.zip", 9),
              makeRow("com.current", "Current", Outcome::upToDate, "1", "1")},
             {"com.nosize"});
    EXPECT_EQ(started(), Ids{"com.nosize"});
    // Rebuilds of the same row start nothing more.
    touch();
    h.model.changed(pelapp::ModelChange::run);
    pelapptest::flushUi();
    EXPECT_EQ(started(), Ids{"com.nosize"});

    // A row with a size, or one that is not outdated, is not probed; leaving a row stops its probe.
    h.model.setSelectionIDs({"com.sized"});
    pelapptest::flushUi();
    h.model.setSelectionIDs({"com.current"});
    pelapptest::flushUi();
    EXPECT_EQ(started(), Ids{"com.nosize"});
    // Leaving com.nosize cancelled its probe, and neither of the two rows shown after it started
    // one.
    EXPECT_EQ(log->cancelled, Ids{"com.nosize"});

    // Coming back, and showing the pane again, probe anew.
    h.model.setSelectionIDs({"com.nosize"});
    pelapptest::flushUi();
    EXPECT_EQ(started(), (Ids{"com.nosize", "com.nosize"}));
    // Hiding the pane stops the running probe, which is the second cancellation.
    pane->hide();
    pelapptest::flushUi();
    EXPECT_EQ(started().size(), 2u);
    EXPECT_EQ(log->cancelled.size(), 2u);
    // Showing the pane again starts a third probe for the same row.
    pane->show();
    pelapptest::flushUi();
    EXPECT_EQ(started().size(), 3u);

    // Destroying the pane cancels the last probe; runPending lets the cancelled coroutine resume
    // and log it.
    pane.reset();
    h.executor.runPending();
    EXPECT_EQ(log->cancelled.size(), 3u);
}

} // namespace
