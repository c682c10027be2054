// leftovers::sweep on its own, without an engine (Engine::sweepLeftovers has its tests beside the
// engine's): what it removes and what it must leave, such as the installed bundle an administrator
// script stopped midway left set aside.

#include "PelKit/Update/Leftovers.hpp"

#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/DB.hpp"
#include "PelKit/Core/Journal.hpp"
#include "PelKit/Update/Install/InstallerAdminScriptFixture.hpp"
#include "Platform/Clock.hpp"
#include "Support/BundleBuilder.hpp"
#include "Support/JournalRecords.hpp"
#include "Support/PelErrorAssertions.hpp"
#include "Support/UnprivilegedChild.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

using namespace pelkit;
using pelkit::installtest::contentsOf;
using pelkit::installtest::entriesNamed;
using pelkit::installtest::InstallerAdminScript;
using pelsupport::FakeTools;
using pelsupport::readText;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUuid = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
constexpr double kHour = 3600;

// The administrator script's fixture, for what its runs leave beside the bundle.
class LeftoversAdminScript : public InstallerAdminScript {};

// Sets the entry's own modification time to `ageSeconds` before the clock's now.
void age(const fs::path& p, const platform::Clock& clock, double ageSeconds) {
    pelsupport::setModificationTime(p, platform::toSeconds(clock.now()) - ageSeconds);
}

// What a user who is not root unpacked keeps its read-only folders; the sweep removes them too.
// No engine runs here: its threads would make forking the child unsafe.
TEST(Leftovers, AsAUserWhoIsNotRootRemovesTheReadOnlyFoldersOfALeftover) {
    const platform::ManualClock clock;
    const pelsupport::UnprivilegedDir tmp;
    const pelkit::testing::ScopedHomeOverride home(tmp / "home"); // the sweep reads the home's trees too
    const fs::path leftover = tmp / (std::string("pel-") + kUuid);
    const auto made = pelsupport::runUnprivileged([&] {
        pelsupport::writeReadOnlyBundle(leftover / "extracted/Foo.app");
        return 0;
    });
    ASSERT_EQ(made.exitCode, 0) << made.standardError;
    age(leftover, clock, 2 * kHour);

    const auto end = pelsupport::runUnprivileged([&] {
        leftovers::sweep(tmp.path(), clock);
        return 0;
    });
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_EQ(end.standardError, "");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A backup leftover the sweep cannot remove whole is reported: one line for what stayed, its name
// escaped, so a name from an archive cannot pass for a report of another path.
TEST(Leftovers, ReportsABackupLeftoverItCannotRemoveWholeInOneEscapedLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can put a folder of another user into the leftover";
    const platform::ManualClock clock;
    const pelsupport::UnprivilegedDir dir;
    const pelkit::testing::ScopedHomeOverride home(dir / "home");
    const fs::path leftover = fs::path(PelPaths::backupDir().filePath()) / "com.example.foo/1.0" /
                              (std::string(".pel-backup-") + kUuid);
    const auto made = pelsupport::runUnprivileged([&] {
        pelsupport::writeReadOnlyBundle(leftover);
        return 0;
    });
    ASSERT_EQ(made.exitCode, 0) << made.standardError;
    const std::string forged = "x\npelloran: could not remove /etc/passwd: Permission denied";
    pelsupport::writeText(leftover / "Resources" / forged, "root's"); // its folder root's too
    age(leftover, clock, 2 * kHour);

    const auto end = pelsupport::runUnprivileged([&] {
        leftovers::sweep(dir / "tmp", clock);
        return 0;
    });
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_EQ(end.standardError, "pelloran: could not remove " + (leftover / "Resources").string() +
                                     "/x\\npelloran: could not remove /etc/passwd: Permission denied: "
                                     "Permission denied\n");
    EXPECT_EQ(readText(leftover / "Resources" / forged), "root's");
    EXPECT_FALSE(fs::exists(leftover / "Contents"));
}

// The temporary folder is everyone's: a work folder's name on a folder of another account's is not
// a leftover of ours, however old, and stays with all it holds.
TEST(Leftovers, AWorkFolderOfAnotherAccountIsNotSwept) {
    const platform::ManualClock clock;
    const pelsupport::TempDir tmp;
    for (const char* prefix : {"pel-", "pel-admin-"}) {
        const fs::path theirs = tmp / (std::string(prefix) + kUuid);
        pelsupport::writeText(theirs / "Foo.app/marker", "theirs");
        ASSERT_EQ(::chown(theirs.c_str(), 65534, static_cast<gid_t>(-1)), 0);
        age(theirs, clock, 2 * kHour);
    }
    const fs::path ours = tmp / (std::string("pel-") + "1F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
    pelsupport::writeText(ours / "Foo.app/marker", "ours");
    age(ours, clock, 2 * kHour);

    leftovers::sweep(tmp.path(), clock);
    EXPECT_EQ(readText(tmp / (std::string("pel-") + kUuid) / "Foo.app/marker"), "theirs");
    EXPECT_EQ(readText(tmp / (std::string("pel-admin-") + kUuid) / "Foo.app/marker"), "theirs");
    EXPECT_FALSE(fs::exists(ours));
}

// Where the installed bundle is set aside is journalled before the script runs; a script stopped
// between its two renames leaves the old bundle under exactly that name, and the sweep leaves it.
TEST_F(LeftoversAdminScript, AScriptStoppedBetweenItsRenamesLeavesARecordOfTheOldBundle) {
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

} // namespace
