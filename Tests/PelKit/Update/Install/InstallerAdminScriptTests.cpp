// What the administrator script does, run by the decoding osascript with /bin/mv replaced by a
// fake: a failed rename into place puts the installed bundle back, and what one that ended early
// left beside the bundle goes with the next install of it. What a script stopped between its renames
// leaves, which the sweep must not take, is tested with the sweep (Update/LeftoversTests.cpp).

#include "PelKit/Update/Install/InstallerAdminScriptFixture.hpp"

#include "Support/PelErrorAssertions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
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
