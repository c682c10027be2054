/*
 * An end-to-end test of cancelling a download. AppModel drives a CoreEngine that wraps the
 * fixture's engine, and the fixture's server serves a published archive but stalls partway
 * through. The test waits until the model has counted the bytes sent before the stall, then
 * cancels the row. It checks that the row ends as "cancelled" with no error and still outdated,
 * that the update log starts and ends with the expected lines, and that the installed applications
 * are unchanged.
 */
#include "PelApp/Support/AppModelTestAccess.hpp"
#include "PelApp/Support/FakeEngine.hpp"
#include "PelApp/Support/RunUntil.hpp"
#include "Support/ScriptedWorkspace.hpp"
#include "Support/UpdateFixture.hpp"

#include <gtest/gtest.h>

namespace {

using pelsupport::BundleBuilder;
using pelsupport::Reply;
using pelsupport::UpdateFixture;

// The model over the core engine of an end-to-end fixture: real download, real cancellation.
TEST(AppModelUpdateEngine, ACancelledDownloadEndsAsCancelledAndLeavesTheInstalledBundle) {
    UpdateFixture f;
    const auto app = f.installApp(BundleBuilder("Foo.app")
                                      .bundleID("com.example.foo")
                                      .name("Foo")
                                      .shortVersion("1.0")
                                      .buildVersion("1"));
    // The archive is 200,000 bytes, the total the model must report below.
    std::string bytes(200'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    pelsupport::writeText(f.dir / "built/Big.zip", bytes);
    const auto remote = f.publish(f.dir / "built/Big.zip", "/dl/Big.zip", "2.0");
    Reply stall = Reply::fromFile(f.dir / "built/Big.zip");
    // The server sends 30,000 bytes and then stalls, so the download is still under way when the
    // test cancels it.
    stall.stallAfter = 30'000;
    f.server.script("/dl/Big.zip", {stall});
    // Taken before the update starts, so a cancelled install can be shown to have changed nothing.
    const auto installedBefore = UpdateFixture::snapshot(f.applications());

    pelapp::CoreEngine core(*f.engine);
    pelapptest::FakeEngineFactory factory(core);
    pelsupport::ScriptedWorkspace workspace;
    platform::ManualExecutor executor;
    pelapptest::RecordingUrlOpener urls;
    pelapp::AppModel model(executor, factory, workspace, urls,
                           pelapp::AppInfo{"1.2.3", "45", "/opt/pelloran"});
    // Makes the model use the real core engine instead of one the factory would create.
    pelapp::AppModelTestAccess::engine(model) = &core;
    auto row = pelapp::AppRow::scanned(app, std::nullopt);
    row.outcome = pelkit::Outcome::outdated;
    row.remote = remote;
    model.rows.push_back(row);

    model.updateOne(row, false);
    ASSERT_TRUE(pelapptest::runUntil(executor, [&] {
        auto it = model.bytesDone.find("com.example.foo");
        return it != model.bytesDone.end() && it->second >= 30'000;
    }));
    EXPECT_EQ(model.bytesTotal["com.example.foo"], 200'000);
    model.cancelOne("com.example.foo");
    ASSERT_TRUE(pelapptest::runUntil(executor, [&] { return !model.runningUpdate; }));
    // Runs anything still scheduled within a second after the update ended, before the row is
    // inspected.
    executor.advance(std::chrono::seconds(1));

    const auto* done = model.findRow("com.example.foo");
    EXPECT_EQ(done->progressText, "cancelled");
    EXPECT_FALSE(done->updating);
    // A cancel is not a failure: the outcome stays outdated and no error code is set.
    EXPECT_EQ(done->outcome, pelkit::Outcome::outdated);
    EXPECT_FALSE(done->errorCode);
    EXPECT_EQ(model.updateLog.front(), "→ Foo 1.0 → 2.0");
    EXPECT_EQ(model.updateLog.back(), "✗ Foo: cancelled");
    EXPECT_EQ(UpdateFixture::snapshot(f.applications()), installedBefore);
}

} // namespace
