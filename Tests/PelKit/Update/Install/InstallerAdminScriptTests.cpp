// What the administrator script does, run by the decoding osascript with /bin/mv replaced by a
// fake: a failed rename into place puts the installed bundle back, a script stopped between its
// renames leaves a journal record of where the old bundle is, and what one that ended early left
// beside the bundle goes with the next install of it.

#include "PelKit/Update/Install/InstallerAdminScriptFixture.hpp"

#include "PelKit/Core/DB.hpp"
#include "PelKit/Core/Journal.hpp"
#include "PelKit/Update/Leftovers.hpp"
#include "Support/JournalRecords.hpp"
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

// Where the installed bundle is set aside is journalled before the script runs; a script stopped
// between its two renames leaves the old bundle under exactly that name, and the sweep leaves it.
TEST_F(InstallerAdminScript, AScriptStoppedBetweenItsRenamesLeavesARecordOfTheOldBundle) {
    platform::ManualClock clock;
    DB db{Url::fromFilePath((root / "pel.db").string()), clock};
    Journal journal{"01TESTRUN000", &db, clock};
    // The first call notes what the journal holds by then; the second stops the script.
    installMv("if [ \"$PEL_FAKE_CALL\" = 1 ]; then " + FakeTools::quotedRealTool("cp") + " " +
              pelsupport::shQuote(journal.file().filePath()) +
              " \"$PEL_FAKE_STATE/journal-at-first-mv\"; fi\n"
              "if [ \"$PEL_FAKE_CALL\" = 2 ]; then kill -KILL $PPID; exit 1; fi");
    const PelError e = pelsupport::pelErrorOf([&] { install(&journal); });
    EXPECT_EQ(e.code(), ErrorCode::INT_UNEXPECTED) << e.message();
    EXPECT_EQ(tools.callCount("mv"), 2);
    EXPECT_FALSE(fs::exists(installed));

    const std::vector<fs::path> aside = entriesNamed(apps, "Example.app.pel-old-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(contentsOf(aside[0]), before);
    const Json record = {{"event", "install_set_aside"},
                         {"bundleID", "com.example.app"},
                         {"path", installed.string()},
                         {"setAsidePath", aside[0].string()}};
    EXPECT_EQ(pelsupport::journalEvents(journal), std::vector<Json>{record});
    const std::string atFirstMv = readText(tools.stateDir() + "journal-at-first-mv");
    EXPECT_NE(atFirstMv.find("\"event\":\"install_set_aside\""), std::string::npos) << atFirstMv;
    EXPECT_NE(atFirstMv.find(aside[0].filename().string()), std::string::npos) << atFirstMv;

    // The user's only copy: no sweep takes it, however old.
    clock.advance(std::chrono::hours(48));
    leftovers::sweep(tmp, clock);
    EXPECT_EQ(contentsOf(aside[0]), before);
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
