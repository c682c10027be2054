/*
 * Tests of the model's snapshot of running applications, taken from a scripted workspace through
 * the harness. refreshRunning replaces the set of bundle identifiers and the set of bundle paths
 * on every call, and sends observers a running change each time. isRunning answers from that
 * snapshot. It matches the exact identifier, or a running identifier that continues the asked one
 * after "." or "-", or a running path that lies inside the bundle path given. Installed running
 * observers reach the model only through the main executor, and they end when the model is
 * destroyed.
 */
#include "PelApp/Support/ScanHarness.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using pelapptest::ScanHarness;
using IdSet = std::set<std::string>;

TEST(AppModelScanRunning, TheSnapshotKeepsIdentifiersAndBundlePathsOfEveryRunningApplication) {
    ScanHarness h;
    auto& model = *h.model;
    int runningChanges = 0;
    // hasChange yields a bool, so each notification adds 0 or 1 and only changes flagged running
    // are counted.
    model.addObserver(
        [&](pelapp::ModelChange c) { runningChanges += pelapp::hasChange(c, pelapp::ModelChange::running); });
    // The helper has no identifier, so it adds a path but no identifier: the identifier set gets
    // two entries and the path set gets three.
    h.workspace.set({{1, "/Applications/Foo.app", "com.foo"},
                     {2, "/Applications/Foo.app/Contents/Helpers/Agent.app", std::nullopt},
                     {3, "/Applications/Bar.app", "com.bar"}});
    model.refreshRunning();
    EXPECT_EQ(model.runningBundleIDs, (IdSet{"com.foo", "com.bar"}));
    EXPECT_EQ(model.runningAppPaths,
              (IdSet{"/Applications/Foo.app", "/Applications/Foo.app/Contents/Helpers/Agent.app",
                     "/Applications/Bar.app"}));

    h.workspace.set({});
    model.refreshRunning();
    EXPECT_TRUE(model.runningBundleIDs.empty()) << "both sets are replaced on every call";
    EXPECT_TRUE(model.runningAppPaths.empty());
    // There are two refreshes, so there are two running notifications, and one of them comes from
    // the refresh that empties both sets.
    EXPECT_EQ(runningChanges, 2);
}

TEST(AppModelScanRunning, RunningRulesByIdentifierCompanionAndPathInsideTheBundle) {
    ScanHarness h;
    auto& model = *h.model;
    // The running identifiers are chosen to sit next to the asked ones: "com.chat.app.helper"
    // continues "com.chat.app" after ".", "com.notes-renderer" continues "com.notes" after "-",
    // and "com.viewerpro" and "com.mailplus" continue with plain letters.
    h.workspace.set(
        {{1, "/Applications/Editor.app", "com.acme.editor"},
         {2, "/Applications/Sync.app/Contents/Library/LoginItems/SyncAgent.app", "net.unrelated.agent"},
         {3, "/Applications/Chat.app", "com.chat.app.helper"},
         {4, "/Applications/Mail Plus.app", "com.mailplus"},
         {5, "/Applications/Notes.app", "com.notes-renderer"},
         {6, "/Applications/Viewer Pro.app", "com.viewerpro"}});
    model.refreshRunning();

    const auto url = [](const std::string& path) { return std::optional(platform::Url::fromFilePath(path)); };
    struct Case {
        const char* what;
        std::string bundleID;
        std::optional<platform::Url> path;
        bool running;
    };
    // Path cases: the agent runs at "/Applications/Sync.app/Contents/…", so
    // "/Applications/Sync.app" matches with or without a trailing slash. "/Applications/Sync" is a
    // text prefix of that path but not a directory above it, so it does not match. A bundle's own
    // running path does not count as being inside itself.
    const std::vector<Case> cases{
        {"same identifier", "com.acme.editor", std::nullopt, true},
        {"same identifier, other path", "com.acme.editor", url("/Elsewhere/Editor.app"), true},
        {"\".\" companion", "com.chat.app", std::nullopt, true},
        {"\"-\" companion", "com.notes", std::nullopt, true},
        {"identifier merely continued with letters", "com.viewer", std::nullopt, false},
        {"a second identifier continued with letters", "com.mail", std::nullopt, false},
        {"a prefix of the running one, not at a separator", "com.acme.edit", std::nullopt, false},
        {"helper inside the bundle", "com.sync", url("/Applications/Sync.app"), true},
        {"helper inside the bundle, path with a slash", "com.sync", url("/Applications/Sync.app/"), true},
        {"helper, no path given", "com.sync", std::nullopt, false},
        {"own bundle path is not inside itself", "com.other.editor", url("/Applications/Editor.app"), false},
        {"a neighbour whose name starts alike", "com.sy", url("/Applications/Sync"), false},
        {"nothing matches", "org.none", url("/Applications/None.app"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(model.isRunning(c.bundleID, c.path), c.running) << c.what;
    }
}

TEST(AppModelScanRunning, WorkspaceChangesRefreshTheSnapshotOnTheMainExecutorWhileTheModelLives) {
    ScanHarness h;
    pelapp::AppModelTestAccess::installRunningObservers(*h.model);
    // The second install must not add a second workspace subscription.
    pelapp::AppModelTestAccess::installRunningObservers(*h.model);
    EXPECT_EQ(h.workspace.subscriberCount(), 1u) << "installed once";

    // The subscriber is called at once, but it only posts the refresh, so the sets stay empty
    // until runPending.
    h.workspace.set({{7, "/Applications/Foo.app", "com.foo"}}); // tells the subscribers at once
    EXPECT_TRUE(h.model->runningBundleIDs.empty()) << "delivered through the main executor";
    h.executor.runPending();
    EXPECT_EQ(h.model->runningBundleIDs, IdSet{"com.foo"});

    // A delivery still queued when the model goes does nothing; the subscription ends with it.
    h.workspace.set({});
    // The empty-set delivery is still queued when the model is destroyed. Running it afterwards
    // must not touch the model, and a later changed() finds no subscriber left to post anything.
    h.model.reset();
    EXPECT_EQ(h.workspace.subscriberCount(), 0u);
    h.executor.runPending();
    h.workspace.changed();
    EXPECT_EQ(h.executor.pendingCount(), 0u);
}

} // namespace
