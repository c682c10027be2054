// Engine::update and the administrator's prompt: a package installed as root is the package that
// was judged, however it arrived, its root copy is counted before the prompt, and a cancelled
// prompt is read from osascript's own words.

#include "PelKit/Engine.hpp"

#include "PelKit/Core/SpaceLimit.hpp"
#include "Support/FakeInstallTools.hpp"
#include "Support/FakeReplaceTools.hpp"
#include "Support/FooFixture.hpp"
#include "Support/FooPackage.hpp"
#include "Support/UpdateAssertions.hpp"
#include "Support/UpdateFixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace pelkit;
namespace fs = std::filesystem;
using pelsupport::fooBundle;
using pelsupport::kFoo;
using pelsupport::PkgInstallAction;
using pelsupport::PkgStandIn;
using pelsupport::publishFooPackage;
using pelsupport::UpdateFixture;
using pelsupport::UpdateRun;

using pelsupport::errorText;

// The package lies in the download cache or the work folder, both the user's: a process of theirs
// replaces it right after pkgutil has answered. The installer never runs on what replaced it.
TEST(EngineUpdatePackage, APackageSwappedAfterItsCheckIsNotInstalledHoweverItArrived) {
    for (const std::string container : {"", "Foo.dmg", "Foo.zip"}) {
        SCOPED_TRACE(container.empty() ? "bare package" : container);
        UpdateFixture fx;
        const InstalledApp installed = fx.installApp(fooBundle("1.0"));
        const auto before = UpdateFixture::snapshot(installed.path.filePath());
        const RemoteVersion remote = publishFooPackage(fx, installed, container);
        const fs::path planted = fx.dir / "planted";
        pelsupport::swapPkgAfterNextCheck(
            fx.tools, pelsupport::buildPkg(PkgStandIn()
                                               .withPkgutil(pelsupport::pkgutilNoSignature())
                                               .withInstall(PkgInstallAction().writing(planted, "root\n")),
                                           fx.dir / "swap/Foo.pkg"));

        const UpdateRun run = fx.update(installed, remote);
        ASSERT_TRUE(run.pelError()) << errorText(run);
        pelsupport::expectOneFailure(fx, run, ErrorCode::INT_UNEXPECTED);
        EXPECT_EQ(run.pelError()->message(),
                  "installer failed: pkg changed after its signature was checked; not installed");
        EXPECT_EQ(fx.tools.callCount("installer"), 0);
        EXPECT_FALSE(fs::exists(planted));
        EXPECT_EQ(UpdateFixture::snapshot(installed.path.filePath()), before);
        // It was the swapped package that root judged again, and refused.
        const auto checks = fx.tools.calls("pkgutil");
        ASSERT_EQ(checks.size(), 2u);
        EXPECT_TRUE(fs::path(checks[1].args.back()).parent_path().string().starts_with("/tmp/pel-pkg."));
        EXPECT_FALSE(fs::exists(fs::path(checks[1].args.back()).parent_path()));
    }
}

// The same package, left alone, is installed from the copy root judged.
TEST(EngineUpdatePackage, AnUnchangedPackageIsInstalledFromTheCopyRootJudged) {
    for (const std::string container : {"", "Foo.dmg", "Foo.zip"}) {
        SCOPED_TRACE(container.empty() ? "bare package" : container);
        UpdateFixture fx;
        const InstalledApp installed = fx.installApp(fooBundle("1.0"));
        const UpdateRun run = fx.update(installed, publishFooPackage(fx, installed, container));
        ASSERT_TRUE(run.result) << errorText(run);
        EXPECT_EQ(pelsupport::installedVersion(installed), "2.0");
        const auto installs = fx.tools.calls("installer");
        ASSERT_EQ(installs.size(), 1u);
        const fs::path copy = installs[0].args[1];
        EXPECT_EQ(copy.filename(), "Foo.pkg");
        EXPECT_TRUE(copy.parent_path().string().starts_with("/tmp/pel-pkg.")) << copy;
        EXPECT_FALSE(fs::exists(copy.parent_path()));
        if (container.empty()) {
            const auto copies = fx.tools.calls("ditto");
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(copies[0].args, (std::vector<std::string>{fx.cacheFile(kFoo, "2.0", "Foo.pkg").string(),
                                                                copy.string()}));
        }
    }
}

// The engine's volumes answer for the folder of the package's root copy too: with no room there,
// the update stops before the prompt and the installed bundle stays as it was.
TEST(EngineUpdatePackage, NoRoomForTheRootCopyStopsThePackageBeforeThePrompt) {
    UpdateFixture fx;
    const InstalledApp installed = fx.installApp(fooBundle("1.0"));
    const auto before = UpdateFixture::snapshot(installed.path.filePath());
    const RemoteVersion remote = publishFooPackage(fx, installed, "");
    fx.freeBytesQuery = [](const Url& folder) -> std::optional<std::int64_t> {
        return folder.filePath() == "/tmp" ? kFloor + 1 : std::int64_t{1} << 40;
    };

    const UpdateRun run = fx.update(installed, remote);
    pelsupport::expectOneFailure(fx, run, ErrorCode::ENV_DISK_FULL);
    ASSERT_TRUE(run.pelError()) << errorText(run);
    EXPECT_TRUE(run.pelError()->message().ends_with(
        fmt::format("bytes free above the 50 MiB kept free, have {}", kFloor + 1)))
        << run.pelError()->message();
    EXPECT_EQ(fx.tools.callCount("osascript"), 0);
    EXPECT_EQ(fx.tools.callCount("installer"), 0);
    EXPECT_EQ(UpdateFixture::snapshot(installed.path.filePath()), before);
}

// One rule for the package's script and the bundle's administrator script: the cancel is
// osascript's own line, not any text holding its digits.
TEST(EngineUpdatePackage, APromptIsCancelledOnlyInOsascriptsOwnWordsOnBothPaths) {
    struct Case {
        std::string name;
        std::string error;
        bool cancelled;
    };
    const std::vector<Case> cases = {
        {"osascript's cancel", "0:279: execution error: User canceled. (-128)\n", true},
        {"a path naming -128",
         "0:412: execution error: installer: Error - the package path specified was invalid: "
         "'/Users/a/Library/Caches/App-128.0.pkg'. (1)\n",
         false},
        {"a bundle naming -128",
         "0:230: execution error: mv: /Applications/App-128.0.app: Operation not permitted (1)\n", false},
    };
    for (const bool package : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(package ? "package: " : "bundle: ") + c.name);
            UpdateFixture fx;
            const InstalledApp installed = fx.installApp(fooBundle("1.0"));
            const auto before = UpdateFixture::snapshot(installed.path.filePath());
            RemoteVersion remote;
            if (package) {
                remote = publishFooPackage(fx, installed, "");
            } else {
                fx.setWritable(false);
                remote = fx.publish(fx.zipBundle(fooBundle("2.0")), "/dl/Foo.zip", "2.0");
            }
            pelsupport::OsascriptOptions failing;
            failing.mode = pelsupport::OsascriptMode::fail;
            failing.failError = c.error;
            pelsupport::installReplaceOsascript(fx.tools, failing);

            const UpdateRun run = fx.update(installed, remote);
            ASSERT_TRUE(run.pelError()) << errorText(run);
            const std::string trimmed = c.error.substr(0, c.error.size() - 1);
            if (c.cancelled) {
                pelsupport::expectOneFailure(fx, run, ErrorCode::ENV_NOT_WRITABLE);
                EXPECT_EQ(run.pelError()->message(), "admin password prompt cancelled");
            } else {
                pelsupport::expectOneFailure(fx, run, ErrorCode::INT_UNEXPECTED);
                EXPECT_EQ(run.pelError()->message(),
                          (package ? "installer failed: " : "admin install failed: ") + trimmed);
            }
            EXPECT_EQ(UpdateFixture::snapshot(installed.path.filePath()), before);
        }
    }
}
