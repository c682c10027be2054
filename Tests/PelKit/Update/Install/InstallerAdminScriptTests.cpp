// What the administrator script does, run by the decoding osascript with /bin/mv replaced by a
// fake: a failed rename into place puts the installed bundle back, and what one that ended early
// left beside the bundle goes with the next install of it that succeeds, on either path, and stays
// through one that fails. What a script stopped between its renames leaves, which the sweep must
// not take, is tested with the sweep (Update/LeftoversTests.cpp).

#include "PelKit/Update/Install/InstallerAdminScriptFixture.hpp"

#include "Platform/FileOps.hpp"
#include "Support/PelErrorAssertions.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace pelkit;
using namespace pelkit::installtest;
using pelsupport::FakeTools;
using pelsupport::readText;
namespace fs = std::filesystem;

// The rename into place fails: the script puts the installed bundle back, byte for byte, and
// leaves no name of its own beside it.
TEST_F(InstallerAdminScript, ARenameIntoPlaceThatFailsPutsTheBundleBack) {
    installMv(
        "case \"$1\" in *.pel-old-*) ;; *) if [ \"$last\" = " + pelsupport::shQuote(installed.string()) +
        " ]; then echo 'mv: rename failed: Operation not permitted' >&2; exit 1; fi ;; esac");
    pelsupport::expectError(pelsupport::pelErrorOf([&] { install(); }), ErrorCode::INT_UNEXPECTED,
                            "com.example.app",
                            "admin install failed: mv: rename failed: Operation not permitted");
    ASSERT_EQ(tools.callCount("mv"), 3); // aside, into place (refused), back
    EXPECT_EQ(contentsOf(installed), before);
    EXPECT_TRUE(entriesNamed(apps, ".pel-old-").empty());
    EXPECT_TRUE(entriesNamed(apps, ".pel-new-").empty());
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_EQ(tools.callCount("codesign"), 0);
}

// What scripts that ended early left beside the bundle is superseded once a new bundle is in place:
// the next install of it removes exactly those names, on either path.
TEST_F(InstallerAdminScript, TheNextInstallRemovesWhatEarlierScriptsLeftBesideTheBundle) {
    installMv("");
    const std::string uuid = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
    for (const bool admin : {true, false}) {
        SCOPED_TRACE(admin ? "administrator" : "user");
        installed = bundle(apps / "Example.app", "old");
        const std::vector<fs::path> superseded = {bundle(apps / ("Example.app.pel-old-" + uuid), "older"),
                                                  bundle(apps / ("Example.app.pel-new-" + uuid), "part")};
        const std::vector<fs::path> others = {bundle(apps / ("Other.app.pel-old-" + uuid), "other"),
                                              bundle(apps / "Example.app.pel-old-not-a-uuid", "mine"),
                                              bundle(apps / ("Example.app.pel-old-" + uuid + "x"), "mine")};
        EXPECT_TRUE(install(nullptr, !admin).success());
        EXPECT_EQ(readText(installed / "Contents/marker"), "new");
        for (const fs::path& p : superseded)
            EXPECT_FALSE(fs::exists(p)) << p;
        for (const fs::path& p : others)
            EXPECT_TRUE(fs::exists(p / "Contents/marker")) << p;
    }
}

// Only an install that put its bundle in place removes what earlier scripts left: one that fails,
// before or after its prompt, swap or script, leaves each of them whole. While the installed path
// is in doubt, one of them may be the user's only copy.
TEST_F(InstallerAdminScript, AFailedInstallKeepsWhatEarlierScriptsLeftBesideTheBundle) {
    const std::string uuid = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
    const std::string refuseIntoPlace =
        "case \"$1\" in *.pel-old-*) ;; *) if [ \"$last\" = " + pelsupport::shQuote(installed.string()) +
        " ]; then echo 'mv: rename failed: Operation not permitted' >&2; exit 1; fi ;; esac";
    struct Case {
        std::string what;
        bool admin;
        pelsupport::OsascriptMode prompt;
        std::string mvBefore;             // sh run before each of the script's renames
        platform::FileOps::FaultHook ops; // the user path's swap
        int codesignStatus;
        ErrorCode code;
    };
    const std::vector<Case> cases = {
        {"administrator, rename into place refused",
         true,
         pelsupport::OsascriptMode::run,
         refuseIntoPlace,
         {},
         0,
         ErrorCode::INT_UNEXPECTED},
        {"administrator, prompt cancelled",
         true,
         pelsupport::OsascriptMode::cancel,
         "",
         {},
         0,
         ErrorCode::ENV_NOT_WRITABLE},
        {"user, swap refused", false, pelsupport::OsascriptMode::run, "",
         platform::FileOps::failNthOf(platform::FileOps::Op::exchange, 1, EPERM), 0,
         ErrorCode::ENV_NOT_WRITABLE},
        {"user, check after the swap fails",
         false,
         pelsupport::OsascriptMode::run,
         "",
         {},
         1,
         ErrorCode::SEC_SIGNATURE_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        installed = bundle(apps / "Example.app", "old");
        for (const fs::path& p : entriesNamed(apps, "Example.app.pel-"))
            fs::remove_all(p);
        const std::vector<fs::path> leftovers = {bundle(apps / ("Example.app.pel-old-" + uuid), "older"),
                                                 bundle(apps / ("Example.app.pel-new-" + uuid), "part")};
        std::vector<std::map<std::string, std::string>> leftBefore;
        for (const fs::path& p : leftovers)
            leftBefore.push_back(contentsOf(p));
        installMv(c.mvBefore);
        pelsupport::OsascriptOptions options;
        options.mode = c.prompt;
        options.redirects.emplace_back("/bin/mv", "mv");
        pelsupport::installReplaceOsascript(tools, options);
        pelsupport::installVerifyingCodesign(
            tools, c.codesignStatus == 0
                       ? pelsupport::FakeReply()
                       : pelsupport::FakeReply()
                             .withStatus(c.codesignStatus)
                             .withErr(installed.string() +
                                      ": invalid signature (code or signature have been modified)\n"
                                      "In architecture: arm64\n"));
        platform::FileOps ops(c.ops);
        Installer::ReplaceSeams seams;
        seams.isWritable = [&](const std::string&) { return !c.admin; };
        seams.temporaryDirectory = tmp;
        seams.fileOps = &ops;

        const PelError e = pelsupport::pelErrorOf([&] {
            Installer::install(app, pelsupport::fileUrl(fresh), InstallOptions(false), nullptr, seams);
        });
        EXPECT_EQ(e.code(), c.code) << e.message();
        EXPECT_EQ(contentsOf(installed), before);
        for (std::size_t i = 0; i < leftovers.size(); ++i)
            EXPECT_EQ(contentsOf(leftovers[i]), leftBefore[i]) << leftovers[i];
    }
}
