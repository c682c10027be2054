// Updates the engine refuses: a second one of an application while one runs, a cask token `brew`
// could misread, and hostile downloads (bundles with links out of them, a disk image asking for
// its licence).

#include "PelKit/Engine.hpp"

#include "Support/ArchiveBuilder.hpp"
#include "Support/FakeDiskTools.hpp"
#include "Support/FakeInstallTools.hpp"
#include "Support/FooFixture.hpp"
#include "Support/ScopedStandardInput.hpp"
#include "Support/UpdateFixture.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <thread>

using namespace pelkit;
namespace fs = std::filesystem;
using pelsupport::BundleBuilder;
using pelsupport::fooBundle;
using pelsupport::installedVersion;
using pelsupport::kFoo;
using pelsupport::Reply;
using pelsupport::UpdateFixture;
using pelsupport::UpdateRun;

namespace {

// ---- One update of an application at a time ----

TEST(EngineUpdateRefusals, ASecondUpdateOfTheSameApplicationWhileOneRunsIsRefusedAndTouchesNothing) {
    UpdateFixture f;
    const InstalledApp app = f.installApp(fooBundle("1.0"));
    const RemoteVersion remote = f.publish(f.zipBundle(fooBundle("2.0")), "/dl/Foo.zip", "2.0");

    // The first update is held just before its swap while the second one runs to its end.
    std::optional<UpdateRun> second;
    // These three pairs of counts are taken just before and just after the second update; equal
    // pairs show that the refused update made no server request, left no work folder and ran no
    // tool.
    std::size_t requestsBefore = 0, requestsAfter = 0;
    std::vector<fs::path> dirsBefore, dirsAfter;
    std::size_t callsBefore = 0, callsAfter = 0;
    // This hook runs on each progress text of the first update. It acts only at "Installing
    // (atomic swap)", and only until `second` is set, so it fires once. The first update then
    // waits inside it until the second update has run to its end.
    f.onText = [&](const std::string& text) {
        if (text != "Installing (atomic swap)" || second) return;
        requestsBefore = f.server.requests().size();
        dirsBefore = f.workDirs();
        callsBefore = f.tools.calls().size();
        // The second update runs on its own thread and is joined at once, so it overlaps the
        // paused first update instead of running after it.
        std::thread other([&] { second = f.update(app, remote); });
        other.join();
        requestsAfter = f.server.requests().size();
        dirsAfter = f.workDirs();
        callsAfter = f.tools.calls().size();
    };
    const UpdateRun first = f.update(app, remote);
    // The hook is cleared so that the later updates at the end of this test run without it.
    f.onText = nullptr;

    ASSERT_TRUE(first.result);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->pelError());
    EXPECT_EQ(second->pelError()->code(), ErrorCode::INT_UNEXPECTED);
    EXPECT_EQ(second->pelError()->message(), "an update of com.example.foo is already running");
    // No progress text at all: the refusal comes before the second update reports any step.
    EXPECT_TRUE(second->texts.empty());
    EXPECT_EQ(requestsAfter, requestsBefore);
    EXPECT_EQ(dirsAfter, dirsBefore);
    EXPECT_EQ(callsAfter, callsBefore);
    EXPECT_EQ(installedVersion(app), "2.0");

    // Recorded like any failure; the first update's own line follows.
    const auto results = f.events("install_result");
    // Two results in finishing order: the refusal ends while the first update is still held, so it
    // comes first.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["message"], "an update of com.example.foo is already running");
    EXPECT_EQ(results[1]["success"], true);

    // Done or failed, the application may be updated again.
    RemoteVersion missing = remote;
    missing.downloadURL = f.server.url("/dl/missing.zip");
    EXPECT_TRUE(f.update(app, missing).error);
    EXPECT_TRUE(f.update(f.installApp(fooBundle("1.0")), remote).result);
}

TEST(EngineUpdateRefusals, UpdatesOfDifferentApplicationsStillOverlap) {
    UpdateFixture f;
    const InstalledApp foo = f.installApp(fooBundle("1.0"));
    const InstalledApp bar =
        f.installApp(BundleBuilder("Bar.app").bundleID("com.example.bar").name("Bar").shortVersion("1.0"));
    const RemoteVersion fooRemote = f.publish(f.zipBundle(fooBundle("2.0")), "/dl/Foo.zip", "2.0");
    const RemoteVersion barRemote = f.publish(
        f.zipBundle(BundleBuilder("Bar.app").bundleID("com.example.bar").name("Bar").shortVersion("2.0"),
                    "Bar.zip"),
        "/dl/Bar.zip", "2.0");

    std::optional<UpdateRun> other;
    // The same hold as above, but the update run inside it is of another bundle ID, so it must not
    // be refused and must finish with Bar at 2.0.
    f.onText = [&](const std::string& text) {
        if (text != "Installing (atomic swap)" || other) return;
        std::thread t([&] { other = f.update(bar, barRemote); });
        t.join();
    };
    const UpdateRun first = f.update(foo, fooRemote);
    ASSERT_TRUE(first.result);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->result);
    EXPECT_EQ(installedVersion(bar), "2.0");
}

// ---- Cask tokens ----

TEST(EngineUpdateRefusals, ACaskTokenBrewWouldReadAsAnOptionIsRefusedAndRecorded) {
    // The refusal must come in both the real run and the dry run, each with a fixture of its own.
    for (bool dryRun : {false, true}) {
        SCOPED_TRACE(dryRun ? "dry run" : "real run");
        UpdateFixture f;
        pelsupport::installFakeBrew(f.tools);
        const InstalledApp app = f.installApp(fooBundle("1.0"));
        RemoteVersion remote = f.publish(f.zipBundle(fooBundle("2.0")), "/dl/Foo.zip", "2.0");
        // The token starts with "--", which brew would take as an option. The test expects brew
        // never to be called and the refusal to be recorded once, both as an install_result event
        // and in telemetry.
        remote.sourceToken = "--appdir=/tmp/elsewhere";
        remote.artifactType = "installer";

        const UpdateRun run = f.update(app, remote, dryRun);
        ASSERT_TRUE(run.pelError());
        EXPECT_EQ(run.pelError()->code(), ErrorCode::UNS_ARCHIVE_FORMAT);
        EXPECT_EQ(run.pelError()->message(), "unusable cask token");
        EXPECT_EQ(f.tools.callCount("brew"), 0);
        const auto results = f.events("install_result");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0]["code"], "UNS_ARCHIVE_FORMAT");
        EXPECT_EQ(results[0]["message"], "unusable cask token");
        EXPECT_EQ(f.telemetry->reports().size(), 1u);
    }
}

// ---- Hostile downloads ----

void replaceByLink(const fs::path& target, const fs::path& at) {
    // Whatever lies at `at` is removed first, file or folder, so the link takes its place. A
    // relative target is stored as given and resolves from the link's own folder.
    fs::remove_all(at);
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
}

// A link beside the bundle at the archive's top, into the bundle's resources, where a genuine
// Info.plist and data lie: through it, a link that leaves the bundle reaches, where the archive was
// unpacked, a file of the bundle's own. Installed, the same link leads out of the bundle.
void hopBeside(const fs::path& bundle) {
    // The target is relative to the bundle's parent, so `hop` sits beside Foo.app and leads into
    // Foo.app/Contents/Resources.
    replaceByLink(bundle.filename() / "Contents/Resources", bundle.parent_path() / "hop");
    // Resources is created in case the bundle has none, so the copied Info.plist and data file
    // exist where `hop` points.
    fs::create_directories(bundle / "Contents/Resources");
    fs::copy_file(bundle / "Contents/Info.plist", bundle / "Contents/Resources/Info.plist");
    pelsupport::writeText(bundle / "Contents/Resources/data", "data");
}

TEST(EngineUpdateRefusals, ABundleWithALinkOutOfItNeverReplacesTheInstalledCopy) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& bundle, const fs::path& elsewhere)> spoil;
        ErrorCode code;
        std::string message;
        std::string installedAs; // the installed copy's folder name
    };
    // `elsewhere` holds a genuine Foo 2.0 that every check would accept when read through a link.
    const std::vector<Case> cases = {
        {"Info.plist linked to a file outside",
         [](const fs::path& b, const fs::path& elsewhere) {
             replaceByLink(elsewhere / "Foo.app/Contents/Info.plist", b / "Contents/Info.plist");
         },
         ErrorCode::SEC_BUNDLEID_CHANGED, "bundle entry Contents/Info.plist resolves outside the bundle",
         "Foo.app"},
        {"Contents linked to a folder outside",
         [](const fs::path& b, const fs::path& elsewhere) {
             replaceByLink(elsewhere / "Foo.app/Contents", b / "Contents");
         },
         ErrorCode::SEC_BUNDLEID_CHANGED, "bundle entry Contents resolves outside the bundle", "Foo.app"},
        {"a resource linked to a folder outside",
         [](const fs::path& b, const fs::path& elsewhere) {
             replaceByLink(elsewhere, b / "Contents/Resources/shared");
         },
         ErrorCode::UNS_ARCHIVE_FORMAT, "bundle entry Contents/Resources/shared resolves outside the bundle",
         "Foo.app"},
        {"a resource through a link beside the bundle",
         [](const fs::path& b, const fs::path&) {
             hopBeside(b);
             // Traced from Foo.app/Contents/Resources, three steps up reach the unpacked tree,
             // then hop/data lands on Foo.app/Contents/Resources/data. Installed without `hop`
             // beside it, the same text leads out of the bundle.
             replaceByLink("../../../hop/data", b / "Contents/Resources/a");
         },
         ErrorCode::UNS_ARCHIVE_FORMAT, "bundle entry Contents/Resources/a resolves outside the bundle",
         "Foo.app"},
        {"Info.plist through a link beside the bundle",
         [](const fs::path& b, const fs::path&) {
             hopBeside(b);
             // From Foo.app/Contents, ../../hop/Info.plist reaches tree/hop/Info.plist, which is
             // the bundle's own Resources/Info.plist in the unpacked tree.
             replaceByLink("../../hop/Info.plist", b / "Contents/Info.plist");
         },
         ErrorCode::SEC_BUNDLEID_CHANGED, "bundle entry Contents/Info.plist resolves outside the bundle",
         "Foo.app"},
        {"Info.plist through the bundle's own name, installed under another",
         [](const fs::path& b, const fs::path&) {
             hopBeside(b);
             // The path leaves the bundle and comes back through the name Foo.app. Since this case
             // installs under Bar.app, the installed link would lead to a different folder.
             replaceByLink("../../Foo.app/Contents/Resources/Info.plist", b / "Contents/Info.plist");
         },
         ErrorCode::SEC_BUNDLEID_CHANGED, "bundle entry Contents/Info.plist resolves outside the bundle",
         "Bar.app"},
        {"info.plist in lower case linked to a file outside",
         [](const fs::path& b, const fs::path& elsewhere) {
             // The entry is named in lower case; the expected message keeps that spelling.
             replaceByLink(elsewhere / "Foo.app/Contents/Info.plist", b / "Contents/info.plist");
         },
         ErrorCode::SEC_BUNDLEID_CHANGED, "bundle entry Contents/info.plist resolves outside the bundle",
         "Foo.app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFixture f;
        // The folder name comes from `installedAs`, so one case installs the 1.0 copy as Bar.app
        // while keeping the same bundle ID.
        const InstalledApp app = f.installApp(
            BundleBuilder(c.installedAs).bundleID(kFoo).name("Foo").shortVersion("1.0").buildVersion("1"));
        const auto before = UpdateFixture::snapshot(app.path.filePath());
        const fs::path elsewhere = f.dir / "elsewhere";
        fooBundle("2.0").build(elsewhere);
        // The snapshot of the genuine bundle outside shows that nothing was written through any of
        // the links.
        const auto elsewhereBefore = UpdateFixture::snapshot(elsewhere);

        const fs::path tree = f.dir / "tree";
        const fs::path bundle = fooBundle("2.0").build(tree);
        c.spoil(bundle, elsewhere);
        const RemoteVersion remote =
            f.publish(pelsupport::buildZip(tree, f.dir / "built/Foo.zip"), "/dl/Foo.zip", "2.0");

        // Calls are cleared here, so the zero counts below count only the update's own tool calls.
        f.tools.clearCalls(); // reading the installed copy ran codesign
        const UpdateRun run = f.update(app, remote);
        if (!run.pelError()) {
            ADD_FAILURE() << "the update did not fail with a PelError";
            continue;
        }
        EXPECT_EQ(run.pelError()->code(), c.code) << run.pelError()->message();
        EXPECT_EQ(run.pelError()->message(), c.message);
        EXPECT_EQ(run.pelError()->bundleID(), kFoo);
        EXPECT_EQ(UpdateFixture::snapshot(app.path.filePath()), before);
        EXPECT_EQ(installedVersion(app), "1.0");
        EXPECT_EQ(UpdateFixture::snapshot(elsewhere), elsewhereBefore);
        // No tool read through the link, and nothing reached the installer.
        EXPECT_EQ(f.tools.callCount("codesign"), 0);
        EXPECT_EQ(f.tools.callCount("spctl"), 0);
        EXPECT_EQ(f.tools.callCount("xattr"), 0);
        const auto steps = f.events("verify_step");
        // The last verification step must have failed, and its detail must carry the same refusal
        // message as the error.
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.back()["passed"], false);
        EXPECT_NE(steps.back()["detail"].get<std::string>().find(c.message), std::string::npos)
            << steps.back().dump();
        // The refused update must leave no work folder behind.
        EXPECT_TRUE(f.workDirs().empty());
    }
}

// Launched from a terminal, the application's standard input is that terminal: an attach that
// read it would wait there until its time-out.
TEST(EngineUpdateRefusals, ADiskImageAskingForItsLicenceFailsAtOnceAndChangesNothing) {
    // Standard input is held for the whole test, as the comment above describes, so an attach that
    // read it would wait instead of failing at once.
    pelsupport::ScopedStandardInput terminal;
    UpdateFixture f;
    // The fake hdiutil is set to answer the attach as an image asking for its licence to be
    // accepted.
    pelsupport::installFakeHdiutil(f.tools, {.mode = pelsupport::HdiutilMode::licence});
    const InstalledApp app = f.installApp(fooBundle("1.0"));
    const auto before = UpdateFixture::snapshot(app.path.filePath());
    const RemoteVersion remote = f.publish(f.diskImageBundle(fooBundle("2.0")), "/dl/Foo.dmg", "2.0");

    const UpdateRun run = f.update(app, remote);
    ASSERT_TRUE(run.pelError()) << "the update did not fail with a PelError";
    EXPECT_EQ(run.pelError()->code(), ErrorCode::ENV_MOUNT_FAILED);
    // The message ends in a newline because it carries hdiutil's own output as printed.
    EXPECT_EQ(run.pelError()->message(),
              "hdiutil attach: the disk image asks for a licence to be accepted; hdiutil: attach canceled\n");
    EXPECT_EQ(UpdateFixture::snapshot(app.path.filePath()), before);
    // Exactly one hdiutil call, the attach: there is no retry and no detach, and ditto never
    // copies anything out of the image.
    EXPECT_EQ(f.tools.callCount("hdiutil"), 1);
    EXPECT_EQ(f.tools.callCount("ditto"), 0);
    // No image is left attached and no work folder remains.
    EXPECT_TRUE(pelsupport::attachedImages(f.tools).empty());
    EXPECT_TRUE(f.workDirs().empty());
    const auto results = f.events("install_result");
    // The mount failure is recorded once, under its own error code.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["code"], "ENV_MOUNT_FAILED");
}

} // namespace
