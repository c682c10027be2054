/*
 * Drives bootstrap() through a ScanHarness. The first run creates the engine, purges cached
 * resolutions ending in "-setapp", reads permission and running applications, installs one pair of
 * running observers and scans. A second run repeats all of this except engine creation and
 * observer installation. When engine creation fails, the error becomes the status, and every later
 * scan, rescan or ignore call does nothing until bootstrap succeeds.
 */
#include "PelApp/Support/ScanHarness.hpp"

#include "PelApp/Support/RowIds.hpp"
#include "Support/BundleBuilder.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using pelapp::AppModelTestAccess;
using pelapp::AppRow;
using pelapptest::installedApp;
using pelapptest::resolution;
using pelapptest::ScanHarness;
using pelkit::ErrorCode;
using pelkit::Outcome;
using Ids = std::vector<std::string>;
using pelapptest::idsOf;
using IdSet = std::set<std::string>;

// A cached resolution to seed the harness database, so the purge can be seen as which entries
// remain.
pelkit::RemoteVersion cachedRemote() {
    pelkit::RemoteVersion remote;
    remote.source = pelkit::AppSource::homebrew;
    remote.version = "9.9";
    return remote;
}

TEST(ScanStartUp, FirstStartUpCreatesEverythingAndASecondRepeatsAllButTheCreation) {
    pelkit::OverridesFile file;
    file.apps["com.b"].bucket = "minor";
    ScanHarness h(pelapptest::FakeEngine::memoryOverrides(file));
    auto model = [&]() -> pelapp::AppModel& { return *h.model; };
    // Both entries are seeded; only the "-setapp" one must be gone after start-up.
    h.db.db.setResolved("com.example.pad-setapp", cachedRemote());
    h.db.db.setResolved("com.example.pad", cachedRemote());
    pelsupport::BundleBuilder("Other.app").bundleID("com.other.app").build(h.dir / "Applications");
    // A running process with no bundle identifier still has its path recorded, so Tool.app appears
    // only in runningAppPaths.
    h.workspace.set(
        {{101, "/Applications/Mail.app", "com.apple.mail"}, {102, "/opt/Tool.app", std::nullopt}});
    h.scanFinds({"com.a", "com.b"});
    h.engine.setCheckReply("com.a", resolution(Outcome::outdated, "2.0"));
    h.engine.setCheckReply("com.b", resolution(Outcome::upToDate, "1.0"));

    ASSERT_TRUE(h.runToEnd(model().bootstrap()));
    EXPECT_EQ(h.factory.makeCount(), 1);
    EXPECT_EQ(model().engineApi(), &h.engine);
    EXPECT_FALSE(h.db.db.getResolved("com.example.pad-setapp", 1e9)) << "stale Setapp resolutions are purged";
    EXPECT_TRUE(h.db.db.getResolved("com.example.pad", 1e9));
    EXPECT_EQ(model().permissionStatus, pelkit::PermissionStatus::granted);
    EXPECT_EQ(model().runningBundleIDs, (IdSet{"com.apple.mail"}));
    EXPECT_EQ(model().runningAppPaths, (IdSet{"/Applications/Mail.app", "/opt/Tool.app"}));
    EXPECT_EQ(AppModelTestAccess::runningObservers(model()).size(), 1u);
    EXPECT_EQ(h.workspace.subscriberCount(), 1u);
    EXPECT_EQ(idsOf(model().rows), (Ids{"com.a", "com.b"}));
    // The bucket override comes from the overrides file seeded for "com.b".
    EXPECT_EQ(model().rows[1].bucketOverride, "minor");
    EXPECT_EQ(model().statusMessage, "Ready");
    EXPECT_FALSE(model().busy);

    // A second window: same engine, the rest again.
    h.db.db.setResolved("com.example.pad-setapp", cachedRemote());
    *h.probeErrno = EPERM;
    h.workspace.set({{103, "/Applications/Notes.app", "com.apple.notes"}});
    h.scanFinds({"com.b"});
    ASSERT_TRUE(h.runToEnd(model().bootstrap()));
    EXPECT_EQ(h.factory.makeCount(), 1);
    EXPECT_EQ(h.engine.scanCount(), 2);
    EXPECT_FALSE(h.db.db.getResolved("com.example.pad-setapp", 1e9));
    EXPECT_EQ(model().permissionStatus, pelkit::PermissionStatus::denied);
    EXPECT_EQ(model().runningBundleIDs, (IdSet{"com.apple.notes"}));
    EXPECT_EQ(AppModelTestAccess::runningObservers(model()).size(), 1u) << "no second pair of observers";
    EXPECT_EQ(h.workspace.subscriberCount(), 1u);
    EXPECT_EQ(idsOf(model().rows), (Ids{"com.b"}));
    // "com.a" was ticked as outdated on the first run and keeps its tick after the second scan
    // drops its row.
    EXPECT_EQ(model().checkedIDs, (IdSet{"com.a"})) << "ticks outlive their rows";
}

// A PelError is formatted as "[CODE] message", any std::exception by its message, and anything
// else as "unknown error".
TEST(ScanStartUp, AFailedCreationIsShownAndLeavesTheModelInertUntilStartUpIsCalledAgain) {
    struct Case {
        std::exception_ptr error;
        std::string status;
    };
    const std::vector<Case> cases{
        {std::make_exception_ptr(pelkit::PelError(ErrorCode::INT_UNEXPECTED, "journal broke")),
         "init failed: [INT_UNEXPECTED] journal broke"},
        {std::make_exception_ptr(std::runtime_error("disk gone")), "init failed: disk gone"},
        {std::make_exception_ptr(42), "init failed: unknown error"},
    };
    for (const auto& c : cases) {
        ScanHarness fresh;
        auto& m = *fresh.model;
        fresh.factory.failWith(c.error);
        ASSERT_TRUE(fresh.runToEnd(m.bootstrap()));
        EXPECT_EQ(m.statusMessage, c.status);
        EXPECT_EQ(m.engineApi(), nullptr);
        EXPECT_TRUE(AppModelTestAccess::runningObservers(m).empty());
        EXPECT_EQ(fresh.workspace.subscriberCount(), 0u);
        EXPECT_EQ(m.permissionStatus, pelkit::PermissionStatus::unknown);
        EXPECT_EQ(fresh.engine.scanCount(), 0);

        // Without an engine every operation of the group is silent.
        m.rows.push_back(AppRow::scanned(installedApp("com.a", "A"), {}));
        ASSERT_TRUE(fresh.runToEnd(m.rescan()));
        ASSERT_TRUE(fresh.runToEnd(m.rescanOne("com.a")));
        m.ignore(m.rows[0], "user ignored via UI");
        m.unignore("com.a");
        EXPECT_EQ(m.statusMessage, c.status);
        EXPECT_EQ(fresh.statuses, Ids{c.status});
        EXPECT_EQ(idsOf(m.rows), Ids{"com.a"});
        EXPECT_FALSE(m.rows[0].checking);
        EXPECT_FALSE(m.busy);
        EXPECT_EQ(fresh.engine.scanCount(), 0);

        // Another window tries again.
        fresh.factory.failWith(nullptr);
        ASSERT_TRUE(fresh.runToEnd(m.bootstrap()));
        EXPECT_EQ(m.engineApi(), &fresh.engine);
        EXPECT_EQ(m.statusMessage, "Ready");
    }
}

} // namespace
