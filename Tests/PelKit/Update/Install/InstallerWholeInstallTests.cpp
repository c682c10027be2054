// The whole install against the floor: every copy counted before the first on the volume it goes
// to, the backup copy watched, and the administrator's copy made as the user, watched, on the
// installed bundle's volume, so that the script only renames.

#include "PelKit/Update/Install/Installer.hpp"

#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/SpaceLimit.hpp"
#include "PelKit/Update/Install/InstallerAdminScriptFixture.hpp"
#include "PelKit/Update/Install/WriteGuard.hpp"
#include "Support/ChargedVolume.hpp"
#include "Support/FakeDiskTools.hpp"
#include "Support/FakeReplaceTools.hpp"
#include "Support/FakeTools.hpp"
#include "Support/PelErrorAssertions.hpp"
#include "Support/SpaceQueries.hpp"
#include "Support/UpdateFixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace pelkit;
using pelkit::installtest::InstallerFixture;
using pelsupport::FakeReply;
using pelsupport::FakeRule;
using pelsupport::FakeTools;
using pelsupport::fileUrl;
using pelsupport::readText;
using pelsupport::writeText;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

fs::path bundle(const fs::path& path, const std::string& marker, std::size_t dataBytes) {
    writeText(path / "Contents/Info.plist",
              "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
              "<string>1.0</string></dict></plist>\n");
    writeText(path / "Contents/marker", marker);
    writeText(path / "Contents/Resources/data.bin", std::string(dataBytes, 'd'));
    for (int i = 0; i < 5; ++i)
        writeText(path / fmt::format("Contents/Resources/small{}.txt", i), "s");
    return path;
}

bool anyNamed(const fs::path& folder, const std::string& part) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
        if (e.path().filename().string().find(part) != std::string::npos) return true;
    return false;
}

class InstallerWholeInstall : public InstallerFixture {
protected:
    InstallerWholeInstall() : InstallerFixture("pel-whole") {}

    void SetUp() override {
        InstallerFixture::SetUp();
        bundle(installed, "old", 300'000);
        bundle(fresh, "new", 700'000);
        before = pelsupport::UpdateFixture::snapshot(installed);
    }

    InstallResult install(bool writable, FreeSpaceQuery freeBytes, BlockSizeQuery blockSize = {},
                          VolumeIdQuery volumeId = {}) {
        Installer::ReplaceSeams seams;
        seams.isWritable = [writable](const std::string&) { return writable; };
        seams.temporaryDirectory = tmp;
        seams.volumes = {std::move(freeBytes), std::move(blockSize), std::move(volumeId)};
        return Installer::install(app, fileUrl(fresh), InstallOptions(false), nullptr, seams);
    }

    fs::path backups() const { return fs::path(PelPaths::backupDir().filePath()); }

    // Volumes a test stands in for on one device: the applications folder (1), the temporary
    // folder (2) and the home folder (3), unless `apart` names another folder with its own.
    VolumeIdQuery volumesOf(bool tmpOnItsOwn, std::optional<fs::path> apart = std::nullopt) const {
        return [=, this](const Url& folder) -> std::optional<std::uint64_t> {
            const std::string path = fs::path(folder.filePath()).string();
            if (apart && path.starts_with(apart->string())) return 4;
            if (path.starts_with((root / "home").string())) return 3;
            if (tmpOnItsOwn && path.starts_with(tmp.string())) return 2;
            return 1;
        };
    }

    void expectInstalledUntouched() {
        EXPECT_EQ(pelsupport::UpdateFixture::snapshot(installed), before);
        EXPECT_FALSE(anyNamed(apps, ".pel-new-"));
        EXPECT_FALSE(anyNamed(apps, ".pel-old-"));
        EXPECT_FALSE(fs::exists(apps / "Example.app.backup"));
    }
};

} // namespace

// Room for the new bundle alone (what the extraction asked) is not room for the install: the
// stage copy and the backup copy are counted together in the volume's own blocks, and an install
// that would reach the floor copies nothing. The administrator's script copies nothing more.
TEST_F(InstallerWholeInstall, CopiesThatWouldReachTheFloorAreRefusedBeforeTheFirst) {
    struct Case {
        std::string what;
        bool admin;
        std::int64_t block;     // the volume's
        std::int64_t countedAt; // the block the free space is set from
        std::int64_t more;      // bytes beyond that count, above the floor
        bool refused;
    };
    const std::vector<Case> cases = {
        {"user, just short", false, 4096, 4096, 0, true},
        {"user, just enough", false, 4096, 4096, 1, false},
        {"user, 16 KiB blocks", false, 16384, 4096, 1, true},
        {"user, 512-byte blocks", false, 512, 512, 1, false},
        {"administrator, just short", true, 4096, 4096, 0, true},
        {"administrator, just enough", true, 4096, 4096, 1, false},
        {"administrator, 16 KiB blocks", true, 16384, 4096, 1, true},
        {"administrator, 512-byte blocks", true, 512, 512, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        installed = bundle(apps / "Example.app", "old", 300'000);
        fs::remove_all(backups());
        tools.clearCalls();
        auto needAt = [&](std::int64_t block) {
            return treeSize(fresh, block).onDisk + treeSize(installed, block).onDisk;
        };
        const std::int64_t free = kFloor + needAt(c.countedAt) + c.more;
        // The extraction's own test, of the new bundle alone, passes.
        ASSERT_LT(treeSize(fresh, c.block).onDisk, free - kFloor);
        auto run = [&] { return install(!c.admin, pelsupport::freeOf(free), pelsupport::blocksOf(c.block)); };
        if (c.refused) {
            pelsupport::expectError(pelsupport::pelErrorOf(run), ErrorCode::ENV_DISK_FULL, "com.example.app",
                                    fmt::format("need ~{} bytes free above the 50 MiB kept free, have {}",
                                                needAt(c.block), free));
            EXPECT_EQ(tools.callCount("ditto"), 0);
            EXPECT_EQ(tools.callCount("osascript"), 0);
            expectInstalledUntouched();
            EXPECT_FALSE(fs::exists(backups()));
            EXPECT_TRUE(fs::is_empty(tmp));
        } else {
            EXPECT_TRUE(run().success());
            EXPECT_EQ(readText(installed / "Contents/marker"), "new");
        }
    }
}

// Copies to different volumes are counted each on its own; folders of one volume together. Here
// the applications folder has room for the stage copy and the home folder for the backup copy.
TEST_F(InstallerWholeInstall, CopiesAreSummedOnTheVolumeEachGoesTo) {
    const std::int64_t stage = treeSize(fresh).onDisk;
    const std::int64_t backup = treeSize(installed).onDisk;
    struct Case {
        std::string what;
        std::int64_t appsFree;
        std::int64_t homeFree;
        bool homeApart; // the home folder on a volume of its own
        bool refused;
    };
    const std::int64_t both = kFloor + std::max(stage, backup) + 1;
    const std::vector<Case> cases = {
        {"two volumes, each with room for its copy", kFloor + stage + 1, kFloor + backup + 1, true, false},
        {"one volume without room for both", both, both, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        installed = bundle(apps / "Example.app", "old", 300'000);
        before = pelsupport::UpdateFixture::snapshot(installed);
        tools.clearCalls();
        const fs::path homeDir = root / "home";
        auto query = [&, c](const Url& folder) -> std::optional<std::int64_t> {
            return fs::path(folder.filePath()).string().starts_with(homeDir.string()) ? c.homeFree
                                                                                      : c.appsFree;
        };
        const VolumeIdQuery ids =
            c.homeApart ? volumesOf(false) : [](const Url&) { return std::optional<std::uint64_t>(1); };
        if (c.refused) {
            pelsupport::expectError(
                pelsupport::pelErrorOf([&] { install(true, query, {}, ids); }), ErrorCode::ENV_DISK_FULL,
                "com.example.app",
                fmt::format("need ~{} bytes free above the 50 MiB kept free, have {}", stage + backup, both));
            EXPECT_EQ(tools.callCount("ditto"), 0);
            expectInstalledUntouched();
        } else {
            EXPECT_TRUE(install(true, query, {}, ids).success());
        }
    }
}

// The backup copy is watched as the stage copy is: a copy the guard ends stops the install before
// the swap, with nothing of it (or of the staged copy) left and the installed bundle as it was.
TEST_F(InstallerWholeInstall, ABackupCopyTheGuardEndsStopsTheInstall) {
    const fs::path reads = root / "reads";
    pelsupport::ChargedVolume homeVolume({root / "home"}, kReserve + kMiB, reads);
    // The stage copy is the first ditto call, the backup copy the second.
    pelsupport::installFakeDitto(
        tools, {FakeRule().onCall(2).then(FakeReply().withShell(pelsupport::writesWithoutEnd(reads)))});
    auto query = [&](const Url& folder) -> std::optional<std::int64_t> {
        if (homeVolume.holds(folder.filePath())) return homeVolume.freeBytes();
        return std::int64_t{1} << 40;
    };
    const PelError e = pelsupport::pelErrorOf([&] { install(true, query, {}, volumesOf(false)); });
    EXPECT_EQ(e.code(), ErrorCode::ENV_DISK_FULL) << e.message();
    EXPECT_TRUE(e.message().starts_with("backup copy stopped: ")) << e.message();
    EXPECT_GT(homeVolume.least(), kFloor);
    EXPECT_EQ(tools.callCount("ditto"), 2);
    EXPECT_EQ(tools.callCount("codesign"), 0);
    expectInstalledUntouched();
    EXPECT_FALSE(anyNamed(backups(), "Example.app"));
    EXPECT_FALSE(anyNamed(backups(), ".pel-backup-"));
    EXPECT_TRUE(fs::is_empty(apps / ".pel-staging"));
}

// Folders whose volume cannot be told may all be on one: their copies are summed, so copies that
// each fit alone but not together are refused before the first, on either path.
TEST_F(InstallerWholeInstall, CopiesToFoldersOfUnknownVolumeAreSummed) {
    const std::int64_t stage = treeSize(fresh, 4096).onDisk;
    const std::int64_t backup = treeSize(installed, 4096).onDisk;
    const std::int64_t free = kFloor + std::max(stage, backup) + 1;
    ASSERT_GE(stage + backup, free - kFloor);
    // Every identity unreadable, or only that of the folder one of the two copies goes to: a folder
    // of unknown volume may share the other's.
    const fs::path home = root / "home";
    const std::vector<std::pair<std::string, VolumeIdQuery>> unknowns{
        {"every folder", [](const Url&) { return std::optional<std::uint64_t>(); }},
        {"the backup's folder",
         [home](const Url& u) {
             return fs::path(u.filePath()).string().starts_with(home.string())
                        ? std::nullopt
                        : std::optional<std::uint64_t>(1);
         }},
        {"the stage copy's folder",
         [home](const Url& u) {
             return fs::path(u.filePath()).string().starts_with(home.string())
                        ? std::optional<std::uint64_t>(3)
                        : std::nullopt;
         }},
    };
    for (const auto& [which, unknown] : unknowns)
        for (const bool admin : {false, true}) {
            SCOPED_TRACE(which + (admin ? ", administrator" : ", user"));
            tools.clearCalls();
            pelsupport::expectError(
                pelsupport::pelErrorOf(
                    [&] { install(!admin, pelsupport::freeOf(free), pelsupport::blocksOf(4096), unknown); }),
                ErrorCode::ENV_DISK_FULL, "com.example.app",
                fmt::format("need ~{} bytes free above the 50 MiB kept free, have {}", stage + backup, free));
            EXPECT_EQ(tools.callCount("ditto"), 0);
            EXPECT_EQ(tools.callCount("osascript"), 0);
            expectInstalledUntouched();
            EXPECT_FALSE(fs::exists(backups()));
            EXPECT_TRUE(fs::is_empty(tmp));
        }
}

// Another writer on the volume changes its free space between two readings: the copies are still
// summed on the one volume (one device), its free space read once.
TEST_F(InstallerWholeInstall, AWriterBesideDoesNotSplitOneVolume) {
    const std::int64_t stage = treeSize(fresh).onDisk;
    const std::int64_t backup = treeSize(installed).onDisk;
    // Room for each copy alone, even after several readings, but not for both.
    const std::int64_t free = kFloor + stage + backup - 1;
    ASSERT_GT(free - 16 * 4096, kFloor + std::max(stage, backup));
    for (const bool admin : {false, true}) {
        SCOPED_TRACE(admin ? "administrator" : "user");
        auto reads = std::make_shared<std::atomic<int>>(0);
        auto writerBeside = [free, reads](const Url&) -> std::optional<std::int64_t> {
            return free - std::int64_t{4096} * reads->fetch_add(1);
        };
        pelsupport::expectError(
            pelsupport::pelErrorOf([&] { install(!admin, writerBeside); }), ErrorCode::ENV_DISK_FULL,
            "com.example.app",
            fmt::format("need ~{} bytes free above the 50 MiB kept free, have {}", stage + backup, free));
        EXPECT_EQ(reads->load(), 1);
        EXPECT_EQ(tools.callCount("ditto"), 0);
        EXPECT_EQ(tools.callCount("osascript"), 0);
        expectInstalledUntouched();
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// The administrator's script only renames: the files in place are the very ones the user's
// watched copy made (same inodes), staged on the installed bundle's volume wherever the temporary
// folder is, and no copying tool runs behind the prompt.
TEST_F(InstallerWholeInstall, TheAdministratorScriptOnlyRenamesTheCopyMadeAsTheUser) {
    // xattr is called on the staged copy: note its marker's inode there.
    tools.install("xattr",
                  FakeReply().withShell("last=; for a in \"$@\"; do last=$a; done\n" +
                                        FakeTools::quotedRealTool("stat") +
                                        " -c %i \"$last/Contents/marker\" > \"$PEL_FAKE_STATE/inode\"\n"));
    for (const bool tmpApart : {false, true}) {
        SCOPED_TRACE(tmpApart ? "temporary folder on another volume" : "temporary folder on the volume");
        installed = bundle(apps / "Example.app", "old", 300'000);
        tools.clearCalls();
        EXPECT_TRUE(install(false, &pelsupport::noSpaceTest, {}, volumesOf(tmpApart)).success());
        EXPECT_EQ(readText(installed / "Contents/marker"), "new");
        EXPECT_EQ(tools.callCount("ditto"), 2); // the stage copy and the backup copy
        ASSERT_EQ(tools.callCount("xattr"), 1);
        const fs::path staged = tools.calls("xattr")[0].args.back();
        EXPECT_EQ(staged.parent_path().parent_path(), tmpApart ? apps : tmp) << staged;
        struct stat st {};
        ASSERT_EQ(::stat((installed / "Contents/marker").c_str(), &st), 0);
        EXPECT_EQ(readText(tools.stateDir() + "inode"), std::to_string(st.st_ino) + "\n");
        const auto commands = pelsupport::osascriptShellCommands(tools);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].find("ditto"), std::string::npos) << commands[0];
        EXPECT_FALSE(anyNamed(apps, ".pel-old-"));
        EXPECT_FALSE(fs::exists(staged));
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// With the temporary folder on another volume, the administrator's copy is made beside the bundle,
// as the user and watched: another writer's volume running low ends it before any prompt, with
// nothing of it left and the installed bundle as it was.
TEST_F(InstallerWholeInstall, TheAdministratorsCopyOntoTheBundlesVolumeIsWatched) {
    const fs::path reads = root / "reads";
    pelsupport::ChargedVolume appsVolume({apps}, kReserve + kMiB, reads);
    pelsupport::installFakeDitto(
        tools, {FakeRule().onCall(1).then(FakeReply().withShell(pelsupport::writesWithoutEnd(reads)))});
    auto query = [&](const Url& folder) -> std::optional<std::int64_t> {
        if (appsVolume.holds(folder.filePath())) return appsVolume.freeBytes();
        return std::int64_t{1} << 40;
    };
    const PelError e = pelsupport::pelErrorOf([&] { install(false, query, {}, volumesOf(true)); });
    EXPECT_EQ(e.code(), ErrorCode::ENV_DISK_FULL) << e.message();
    EXPECT_TRUE(e.message().starts_with("copy of the new bundle stopped: ")) << e.message();
    EXPECT_GT(appsVolume.least(), kFloor);
    EXPECT_EQ(tools.callCount("ditto"), 1);
    EXPECT_EQ(tools.callCount("osascript"), 0);
    expectInstalledUntouched();
    EXPECT_TRUE(fs::is_empty(apps / ".pel-staging"));
    EXPECT_TRUE(fs::is_empty(tmp));
}

// A staged copy that is not on the installed bundle's volume would be copied again by the script's
// move, as root and unwatched: nothing is attempted, and the copy goes.
TEST_F(InstallerWholeInstall, AStagedCopyOffTheBundlesVolumeIsNotMovedIn) {
    const fs::path staging = apps / ".pel-staging";
    const PelError e = pelsupport::pelErrorOf(
        [&] { install(false, &pelsupport::noSpaceTest, {}, volumesOf(true, staging)); });
    pelsupport::expectError(e, ErrorCode::INT_UNEXPECTED, "com.example.app",
                            "admin install not attempted: no staging folder on the volume of " +
                                apps.string());
    EXPECT_EQ(tools.callCount("osascript"), 0);
    expectInstalledUntouched();
    EXPECT_TRUE(fs::is_empty(staging));
    EXPECT_TRUE(fs::is_empty(tmp));
}

// The administrator's copy is made before the prompt: one that fails midway, beside the bundle,
// leaves nothing there and the installed bundle byte for byte as it was, and no script runs.
TEST_F(InstallerWholeInstall, AnAdministratorCopyThatFailsMidwayLeavesTheInstalledBundle) {
    const std::string partThenFail =
        "last=; for a in \"$@\"; do last=$a; done\n" + FakeTools::quotedRealTool("mkdir") +
        " -p \"$last/Contents\" || exit 1\n" + "printf 'part' > \"$last/Contents/Info.plist\"\n" +
        "echo 'ditto: No space left on device' >&2; exit 1\n";
    pelsupport::installFakeDitto(tools, {FakeRule().onCall(1).then(FakeReply().withShell(partThenFail))});
    pelsupport::expectError(
        pelsupport::pelErrorOf([&] { install(false, &pelsupport::noSpaceTest, {}, volumesOf(true)); }),
        ErrorCode::INT_UNEXPECTED, std::nullopt,
        "user-space stage copy failed: ditto: No space left on device\n");
    ASSERT_EQ(tools.callCount("ditto"), 1);
    EXPECT_TRUE(tools.calls("ditto")[0].args.back().starts_with((apps / ".pel-staging").string()));
    EXPECT_EQ(tools.callCount("osascript"), 0);
    expectInstalledUntouched();
    EXPECT_TRUE(fs::is_empty(apps / ".pel-staging"));
    EXPECT_TRUE(fs::is_empty(tmp));
}
