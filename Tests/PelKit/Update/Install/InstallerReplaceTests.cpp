/*
 * Exercises Installer::install replacing an installed app bundle, on the user path (stage beside
 * the bundle, exchange or two renames, codesign check, rollback) and on the administrator path
 * (stage under the temporary directory, then a rename-only shell script run through osascript).
 * The InstallerReplace fixture builds a temporary root with a home override, an Applications
 * folder holding an "old" bundle, a "new" download and the tool doubles from installReplaceTools.
 * Most tests call install(), whose seams inject the writability answer, a FileOps that can fail
 * chosen calls and the temporary directory. Marker files tell which copy sits at each path, and
 * TearDown checks after every test that the previous bundle still exists under a known name.
 */
#include "PelKit/Update/Install/Installer.hpp"

#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/Proc.hpp"
#include "PelKit/Core/SafeNames.hpp"
#include "PelKit/Update/Install/InstallerAdminScriptFixture.hpp"
#include "PelKit/Update/Install/ScriptQuoting.hpp"
#include "Platform/FileOps.hpp"
#include "Support/FakeDiskTools.hpp"
#include "Support/FakeInstallTools.hpp"
#include "Support/FakeReplaceTools.hpp"
#include "Support/FakeTools.hpp"
#include "Support/PelErrorAssertions.hpp"
#include "Support/ScopedWorkingDirectory.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <unistd.h>

using namespace pelkit;
using pelkit::installtest::exampleAt;
using pelkit::installtest::installReplaceTools;
using pelsupport::FakeReply;
using pelsupport::FakeRule;
using pelsupport::FakeTools;
using pelsupport::fileUrl;
using pelsupport::readText;
using pelsupport::ScopedWorkingDirectory;
using pelsupport::TempDir;
using pelsupport::writeText;
using platform::FileOps;
namespace fs = std::filesystem;

namespace {

// The exact text expected with ENV_NOT_WRITABLE when the swap's first exchange is refused with
// EPERM or EACCES; expectError compares it whole.
const std::string kNotWritable = "macOS App Management permission required. Open System Settings > Privacy & "
                                 "Security > App Management and enable Pelloran, then rescan and retry.";

// An Info.plist with this short version (none: without the key).
std::string infoPlist(const std::optional<std::string>& shortVersion) {
    // Without the key the file still parses, holding an empty dict; the tests expect such a
    // bundle's backup under the folder "unknown".
    if (!shortVersion) return "<plist version=\"1.0\"><dict/></plist>\n";
    // The version is pasted in unescaped, so test values such as "../../x" or "/abs" reach the
    // installer's backup path code exactly as written.
    return "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string>" + *shortVersion +
           "</string></dict></plist>\n";
}

// A bundle whose Contents/marker says which copy it is.
fs::path markedBundle(const fs::path& bundle, const std::string& marker,
                      const std::optional<std::string>& shortVersion = "1.0") {
    // Calling this on an existing bundle rewrites these three files only, so a test can turn the
    // installed copy back into "old" between cases.
    writeText(bundle / "Contents/Info.plist", infoPlist(shortVersion));
    writeText(bundle / "Contents/MacOS/Example", "#!/bin/sh\n");
    writeText(bundle / "Contents/marker", marker);
    return bundle;
}

// Tests compare this text with "old", "new" and the like to tell which copy now sits at a path.
std::string markerOf(const fs::path& bundle) {
    return readText(bundle / "Contents/marker");
}

bool present(const fs::path& p) {
    std::error_code ec;
    // symlink_status with an error_code never throws and never follows a link, so a dangling link
    // still counts as present and a missing path gives false.
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

bool isEmptyFolder(const fs::path& p) {
    std::error_code ec;
    // With the error_code overloads a missing path yields false instead of throwing; tests use
    // this to show the staging folder is kept but emptied.
    return fs::is_directory(p, ec) && fs::is_empty(p, ec);
}

using pelsupport::expectError;
using pelsupport::pelErrorOf;

// The UUID of the name the administrator script renames the installed bundle to.
std::string uuidIn(const std::string& script) {
    // Thirty-six uppercase hex digits or hyphens is the length of a canonical UUID; the empty
    // string comes back when the script holds no such name, which the tests assert before using
    // the result.
    static const std::regex form("\\.pel-old-([0-9A-F-]{36})");
    std::smatch m;
    return std::regex_search(script, m, form) ? m[1].str() : std::string();
}

// The administrator script's shell command, each path put through `quote`: the installed bundle
// renamed aside to "<installed>.pel-old-<UUID>", the staged copy renamed into place (the bundle
// put back when that fails), then the old bundle removed.
template <class Quote>
std::string adminShell(Quote quote, const fs::path& staged, const fs::path& installed,
                       const std::string& uuid) {
    // The quoting function is the caller's, so the same template gives both the
    // AppleScript-escaped text osascript receives and the plain shell command that actually runs.
    const std::string s = quote(staged), i = quote(installed),
                      o = quote(fs::path(installed.string() + ".pel-old-" + uuid));
    // If the first mv fails the script exits with its status; if the second fails the bundle is
    // moved back from o and the second mv's status is returned; a failing rm is ignored. For
    // installed /A/Example.app and UUID U, o is /A/Example.app.pel-old-U.
    return "/bin/mv " + i + " " + o + " || exit $?; /bin/mv " + s + " " + i +
           " || { pel_status=$?; /bin/mv " + o + " " + i + "; exit $pel_status; }; /bin/rm -rf " + o +
           " || :";
}

// Each test gets its own temporary root, so bundles, backups, staging folders and tool records
// never carry over between tests.
class InstallerReplace : public ::testing::Test {
protected:
    void SetUp() override {
        // Both folders must exist before the home override and before any install uses tmp as its
        // temporary directory.
        fs::create_directories(home);
        fs::create_directories(tmp);
        // Held as a member so the override stays in force for the whole test and ends when the
        // fixture is destroyed.
        homeGuard = std::make_unique<pelkit::testing::ScopedHomeOverride>(home);
        useApplicationsFolder(root / "Applications");
        // The download has a different name from the installed bundle, so tests can check it lands
        // under the installed name.
        fresh = markedBundle(root / "work/Example-2.0.app", "new");

        installReplaceTools(tools);
    }

    // The promise above all: whatever happened, the previous bundle is at the installed path or in a
    // named backup (the swap backup or the backup copy).
    void TearDown() override {
        // Only empty if SetUp stopped before a bundle was made; then there is nothing to check.
        if (installed.empty()) return;
        // Any one of the four keeps the promise; tests that overwrite "old" on purpose clear
        // previousMustSurvive.
        const bool kept = markerOf(installed) == "old" || markerOf(swapBackup()) == "old" ||
                          anyBackupCopySays("old") || !previousMustSurvive;
        EXPECT_TRUE(kept) << "the previous bundle is gone";
    }

    // May be called again mid-test to move the old bundle into another folder; installed and app
    // are reset together so later installs target the new place.
    void useApplicationsFolder(const fs::path& folder) {
        apps = folder;
        installed = markedBundle(apps / "Example.app", "old");
        app = exampleAt(installed);
    }

    fs::path backupDir() const { return fs::path(PelPaths::backupDir().filePath()); }
    // Computed from app and the installed bundle's current Info.plist, so tests read it before
    // install to learn where the old copy will be filed.
    fs::path backupCopy() const { return fs::path(Installer::backupCopyURL(app).filePath()); }
    bool anyBackupCopySays(const std::string& marker) const {
        std::error_code ec;
        // A missing backups folder sets ec on construction and the loop ends at once, returning
        // false.
        for (fs::recursive_directory_iterator it(backupDir(), ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename() == "Example.app" && markerOf(it->path()) == marker) return true;
        }
        return false;
    }
    // A failing ditto for the backup copy only (the one call that copies the installed bundle).
    FakeRule backupCopyFails(const std::string& error) const {
        // The staging copy reads from the download and names the staging path, so only the copy
        // that reads the installed bundle matches this rule.
        return FakeRule()
            .whenArgsInclude({installed.string()})
            .then(FakeReply().withStatus(1).withErr(error));
    }
    fs::path swapBackup() const { return apps / "Example.app.backup"; }
    fs::path staging() const { return apps / ".pel-staging"; }

    // Rebuilt on each install call, so a FileOps swapped in by failFileOps takes effect from the
    // next install.
    Installer::ReplaceSeams seams(bool writable = true) {
        Installer::ReplaceSeams s;
        s.isWritable = [writable](const std::string&) { return writable; };
        // A borrowed pointer: ops must stay alive until the install call it serves returns.
        s.fileOps = ops.get();
        s.temporaryDirectory = tmp;
        return s;
    }

    // A new FileOps also starts its call counts afresh, so failNthOf hooks count from the next
    // install only.
    void failFileOps(FileOps::FaultHook hook) { ops = std::make_unique<FileOps>(std::move(hook)); }

    InstallResult install(bool writable = true) {
        // InstallOptions(false) is a real run; the dry-run test passes true.
        return Installer::install(app, fileUrl(fresh), InstallOptions(false), nullptr, seams(writable));
    }

    std::vector<std::string> verifyCall() const {
        // The exact verify call expected on the installed path once the new bundle is in place.
        return {"--verify", "--deep", "--strict", installed.string()};
    }

    // Declared first because home and tmp below are built from it, and members initialise in
    // declaration order.
    TempDir root{"pel-replace"};
    fs::path home = root / "home";
    fs::path tmp = root / "tmp";
    fs::path apps;
    fs::path installed;
    fs::path fresh;
    InstalledApp app;
    FakeTools tools;
    // A FileOps with no faults; its calls() record lets tests check the order of file operations.
    std::unique_ptr<FileOps> ops = std::make_unique<FileOps>();
    std::unique_ptr<pelkit::testing::ScopedHomeOverride> homeGuard;
    bool previousMustSurvive = true;
};

} // namespace

// ---- User path ----

TEST_F(InstallerReplace, NewBundleOfAnotherNameLandsUnderTheInstalledNameWithABackupCopy) {
    // A file only the old bundle has shows the new bundle replaces the old tree whole rather than
    // merging into it.
    writeText(installed / "Contents/only-old", "x");
    auto result = install();

    EXPECT_TRUE(result.success());
    EXPECT_EQ(result.message(), "installed Example");
    // The backup path is bundle ID, then the installed bundle's version ("1.0" from markedBundle's
    // default), then the installed name.
    EXPECT_EQ(result.backupURL(), fileUrl(backupDir() / "com.example.app/1.0/Example.app"));
    EXPECT_EQ(markerOf(installed), "new");
    EXPECT_FALSE(present(installed / "Contents/only-old"));
    EXPECT_FALSE(present(apps / "Example-2.0.app"));
    EXPECT_EQ(markerOf(backupCopy()), "old");
    // The backup folders and the staging folder are all expected with mode 0700.
    EXPECT_EQ(pelsupport::modeOf(backupDir() / "com.example.app"), 0700);
    EXPECT_EQ(pelsupport::modeOf(backupDir() / "com.example.app/1.0"), 0700);
    EXPECT_EQ(pelsupport::modeOf(staging()), 0700);
    EXPECT_TRUE(isEmptyFolder(staging()));
    EXPECT_FALSE(present(swapBackup()));

    // On the user path quarantine is cleared from the download itself; the administrator path
    // clears it from its staged copy instead.
    ASSERT_EQ(tools.callCount("xattr"), 1);
    EXPECT_EQ(tools.calls("xattr")[0].args,
              (std::vector<std::string>{"-drs", "com.apple.quarantine", fresh.string()}));
    ASSERT_EQ(tools.callCount("codesign"), 1);
    EXPECT_EQ(tools.calls("codesign")[0].args, verifyCall());
    // The displaced copy is still beside the bundle while the check runs, and gone after a pass.
    EXPECT_EQ(pelsupport::swapBackupSeenDuringVerify(tools), std::vector<bool>{true});
    EXPECT_EQ(tools.callCount("osascript"), 0); // no comment to restore
}

TEST_F(InstallerReplace, BackupsGoByInstalledVersionOrUnknownAndReplaceOnlyTheirOwnVersion) {
    // 1.0 is replaced twice: the second backup of 1.0 replaces the first, whole.
    writeText(installed / "Contents/only-first", "x");
    // The old bundle, version 1.0, goes to v1; the download installed here is also version 1.0,
    // since markedBundle defaulted it.
    install();
    fs::path v1 = backupDir() / "com.example.app/1.0/Example.app";
    EXPECT_EQ(markerOf(v1), "old");

    // The download now becomes version 2.0 with marker "newer", while the installed copy is still
    // the 1.0 bundle from the first run.
    markedBundle(fresh, "newer", "2.0");
    fs::remove(installed / "Contents/marker");
    writeText(installed / "Contents/marker", "second");
    // The installed 1.0 bundle, now marked "second", replaces the earlier backup of 1.0;
    // only-first vanishing shows nothing of the first backup remains.
    install();
    EXPECT_EQ(markerOf(v1), "second");
    EXPECT_FALSE(present(v1 / "Contents/only-first"));

    // Another version gets its own folder and leaves 1.0 alone; no version at all is "unknown". The
    // version is the installed bundle's own, whatever the record still says.
    install();
    EXPECT_EQ(markerOf(backupDir() / "com.example.app/2.0/Example.app"), "newer");
    // The record in app still says 1.0, yet the backup goes to "unknown" because the bundle's own
    // Info.plist has no version.
    writeText(installed / "Contents/Info.plist", infoPlist(std::nullopt));
    auto result = install();
    EXPECT_EQ(result.backupURL(), fileUrl(backupDir() / "com.example.app/unknown/Example.app"));
    EXPECT_TRUE(present(backupDir() / "com.example.app/unknown/Example.app/Contents"));
    EXPECT_EQ(markerOf(v1), "second");
    previousMustSurvive = false; // "old" was replaced on purpose by later runs
}

TEST_F(InstallerReplace, BackupComponentsFromTheBundleStayInsideTheBackupsFolder) {
    struct Case {
        std::string bundleID;
        std::optional<std::string> version;
    };
    // Each case pairs a bundle ID and version that would climb out of, or land flat in, the
    // backups folder if joined raw; {"", ""} gives an empty ID with a present but empty version.
    const std::vector<Case> cases = {
        {"a/b", "../../x"}, {"com.example.app", "../../x"}, {"..", "1.0"},
        {"", ""},           {"com.example.app", "."},       {"com.example.app", "/abs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundleID + " / " + c.version.value_or("-"));
        app.bundleID = c.bundleID;
        writeText(installed / "Contents/Info.plist", infoPlist(c.version));
        // A sentinel where the raw components point must survive.
        fs::path raw = fs::path(backupDir().string() + "/" + c.bundleID + "/" +
                                c.version.value_or("unknown") + "/Example.app")
                           .lexically_normal();
        writeText(raw / "sentinel", "keep");

        // Read before install because install puts a new bundle, with a different Info.plist, at
        // the installed path.
        const fs::path backup = backupCopy(); // from the bundle about to be replaced
        install();
        // Exactly three components with no "." or ".." means the components were made safe rather
        // than just joined.
        auto rel = backup.lexically_normal().lexically_relative(backupDir());
        EXPECT_FALSE(rel.empty());
        EXPECT_NE(*rel.begin(), "..");
        EXPECT_EQ(std::distance(rel.begin(), rel.end()), 3) << backup; // <bundle>/<version>/<name>
        EXPECT_EQ(readText(raw / "sentinel"), "keep") << raw;
        EXPECT_EQ(markerOf(backup), "old");
        for (const auto& part : rel)
            EXPECT_TRUE(part != "." && part != ".." && !part.empty()) << backup;

        // Restores "old" at the installed path; the next iteration then writes its own version
        // into Info.plist.
        markedBundle(installed, "old"); // the next case replaces the old bundle again
    }
    writeText(installed / "Contents/Info.plist", infoPlist("/abs"));
    // A leading slash in the version becomes "_abs" rather than an absolute path; the bundle ID
    // goes through the same safePathComponent.
    EXPECT_EQ(backupCopy(), backupDir() / safePathComponent("com.example.app") / "_abs" / "Example.app");
}

TEST_F(InstallerReplace, TwoUpdatesWithTheSameStaleRecordKeepTheGenuineCopyUnderItsVersion) {
    // The record says 1.0 until the next scan; the second update finds 2.0 installed.
    markedBundle(fresh, "new", "2.0");
    // app is left unchanged, so its record keeps version 1.0 while the installed bundle becomes
    // 2.0.
    install();
    const fs::path newest = markedBundle(root / "work/Example-3.0.app", "newest", "3.0");
    // With the stale record, the 2.0 bundle being displaced is still filed under 2.0, taken from
    // its own Info.plist.
    auto result = Installer::install(app, fileUrl(newest), InstallOptions(false), nullptr, seams());

    EXPECT_EQ(markerOf(installed), "newest");
    EXPECT_EQ(markerOf(backupDir() / "com.example.app/1.0/Example.app"), "old");
    EXPECT_EQ(markerOf(backupDir() / "com.example.app/2.0/Example.app"), "new");
    EXPECT_EQ(result.backupURL(), fileUrl(backupDir() / "com.example.app/2.0/Example.app"));

    // A bundle whose Info.plist cannot be read is filed under the record's version.
    writeText(installed / "Contents/Info.plist", "not a property list");
    // Differs from every version written so far, so the expected path shows the record was used as
    // the fallback.
    app.shortVersion = "3.0";
    EXPECT_EQ(backupCopy(), backupDir() / "com.example.app/3.0/Example.app");
}

TEST_F(InstallerReplace, AFailedBackupCopyLeavesTheEarlierCopyOfThatVersionWhole) {
    const fs::path earlier = markedBundle(backupDir() / "com.example.app/1.0/Example.app", "earlier");
    // The copy dies half-way: it has written part of the bundle.
    pelsupport::installFakeDitto(
        tools, {FakeRule()
                    .whenArgsInclude({installed.string()})
                    .then(FakeReply().withStatus(1).withShell(
                        "mkdir -p \"$2/Contents\" && echo partial > \"$2/Contents/marker\"; "
                        "echo 'ditto: No space left on device' >&2; exit 1"))});
    // The folder must hold only Example.app with marker "earlier": the half-written copy must
    // neither replace it nor be left beside it.
    auto onlyTheEarlierCopy = [&] {
        EXPECT_EQ(markerOf(earlier), "earlier");
        std::vector<std::string> names;
        // directory_iterator order is unspecified, but only one entry is expected so order does
        // not matter.
        for (const auto& entry : fs::directory_iterator(earlier.parent_path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"Example.app"}); // no half copy left either
    };

    EXPECT_EQ(install().backupURL(), fileUrl(swapBackup())); // the user path goes on without one
    onlyTheEarlierCopy();

    // Puts "old" back, since the user path above did replace the bundle, then retries on the
    // administrator path, which stops instead of going on.
    markedBundle(installed, "old");
    // The echoed newline from the shell is gone from this message, unlike the stage copy error
    // below, which keeps its trailing newline.
    expectError(pelErrorOf([&] { install(false); }), ErrorCode::INT_UNEXPECTED, "com.example.app",
                "backup copy failed; admin install not attempted: ditto: No space left on device");
    onlyTheEarlierCopy();
}

TEST_F(InstallerReplace, ADryRunRunsNoToolAndChangesNothing) {
    // Even with the bundle reported unwritable, a dry run asks for no administrator rights and
    // starts no tool.
    auto result = Installer::install(app, fileUrl(fresh), InstallOptions(true), nullptr, seams(false));
    EXPECT_TRUE(result.success());
    EXPECT_EQ(result.message(), "dry-run: would replace " + installed.string());
    EXPECT_EQ(result.backupURL(), std::nullopt);
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_EQ(markerOf(installed), "old");
    EXPECT_FALSE(present(staging()));
    EXPECT_FALSE(present(backupDir()));
    // Nothing is made under the temporary directory either, so no administrator staging folder was
    // created.
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(InstallerReplace, StagingFailuresLeaveTheInstalledBundleUntouched) {
    {
        SCOPED_TRACE("copy fails");
        // Matches only the copy whose destination is the staging folder, so the backup copy is
        // never reached.
        pelsupport::installFakeDitto(tools,
                                     {FakeRule()
                                          .whenArgsInclude({(staging() / "Example.app").string()})
                                          .then(FakeReply().withStatus(1).withErr("ditto: no space\n"))});
        // Staging errors carry no bundle ID, while later errors carry com.example.app.
        expectError(pelErrorOf([&] { install(); }), ErrorCode::INT_UNEXPECTED, std::nullopt,
                    "stage copy failed: ditto: no space\n");
        EXPECT_EQ(markerOf(installed), "old");
        EXPECT_EQ(tools.callCount("codesign"), 0);
    }
    {
        SCOPED_TRACE("no ditto");
        // Removes the tool altogether; the install must fail on the lookup before touching the
        // installed bundle.
        tools.remove("ditto");
        expectError(pelErrorOf([&] { install(); }), ErrorCode::INT_UNEXPECTED, std::nullopt,
                    "ditto not found");
        EXPECT_EQ(markerOf(installed), "old");
    }
}

TEST_F(InstallerReplace, AFailedBackupCopyKeepsTheSwapBackupAsThePreviousCopy) {
    pelsupport::installFakeDitto(tools, {backupCopyFails("ditto: refused\n")});
    // On the user path a failed backup copy does not stop the install; the swap backup is kept
    // instead and becomes the reported backup.
    auto result = install();
    EXPECT_EQ(result.message(), "installed Example");
    EXPECT_EQ(markerOf(installed), "new");
    EXPECT_EQ(markerOf(swapBackup()), "old");
    EXPECT_EQ(result.backupURL(), fileUrl(swapBackup()));
}

TEST_F(InstallerReplace, AStaleStagedCopyAndSwapBackupFromAnEarlierRunAreReplaced) {
    // Leftovers from an earlier run: a stale staged bundle with an extra file and a stale swap
    // backup, both of which must be cleared before the swap.
    markedBundle(staging() / "Example.app", "stale");
    writeText(staging() / "Example.app/Contents/stale-only", "x");
    markedBundle(swapBackup(), "stale backup");
    install();
    EXPECT_EQ(markerOf(installed), "new");
    EXPECT_FALSE(present(installed / "Contents/stale-only"));
    EXPECT_TRUE(isEmptyFolder(staging()));
    EXPECT_FALSE(present(swapBackup()));
}

TEST_F(InstallerReplace, EachToolRunsInItsOrderWithItsOwnTimeOut) {
    using Runs = std::vector<std::pair<std::string, double>>;
    struct Case {
        std::string what;
        bool writable;
        Runs expected; // tool and the time-out it asked for, in call order
    };
    // The two paths call tools in different orders: on the administrator path the first ditto is
    // the stage copy, as the stage-failure test confirms, xattr follows it, there is no mdls, and
    // osascript gets 300 seconds against 10 for the comment write.
    const std::vector<Case> cases = {
        {"user path",
         true,
         {{"xattr", 30}, {"mdls", 10}, {"ditto", 300}, {"ditto", 300}, {"codesign", 300}, {"osascript", 10}}},
        {"administrator path",
         false,
         {{"ditto", 300}, {"xattr", 30}, {"ditto", 300}, {"osascript", 300}, {"codesign", 300}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the old bundle, since the previous case replaced it.
        markedBundle(installed, "old");
        // A stored comment makes the user path read it with mdls and write it back with osascript,
        // so both show in the expected order.
        pelsupport::setFinderComment(tools, installed.string(), "Keep me");
        Runs runs;
        // The hook sees each tool's path and the time-out it asked for and returns the value to
        // use; returning it unchanged keeps the real time-outs.
        pelkit::testing::ScopedToolTimeout record([&runs](const std::string& path, double requested) {
            runs.emplace_back(fs::path(path).filename().string(), requested);
            return requested;
        });
        install(c.writable);
        EXPECT_EQ(runs, c.expected);
    }
}

// ---- Post-swap check ----

TEST_F(InstallerReplace, AFailingCheckRestoresThePreviousBundle) {
    // Only the post-swap verify fails; other codesign uses, if any, are left alone by this double.
    pelsupport::installVerifyingCodesign(tools,
                                         FakeReply().withStatus(1).withErr("a sealed resource is missing\n"));
    expectError(pelErrorOf([&] { install(); }), ErrorCode::SEC_SIGNATURE_INVALID, "com.example.app",
                "post-install codesign failed; rolled back");
    EXPECT_EQ(markerOf(installed), "old");
    EXPECT_FALSE(present(swapBackup()));
    EXPECT_TRUE(isEmptyFolder(staging()));
    // The backup copy, made before the swap, stays even though the swap was undone.
    EXPECT_EQ(markerOf(backupCopy()), "old");
    EXPECT_EQ(pelsupport::swapBackupSeenDuringVerify(tools), std::vector<bool>{true});
}

TEST_F(InstallerReplace, NoCodesignMeansTheSwapIsAccepted) {
    tools.remove("codesign");
    auto result = install();
    EXPECT_EQ(result.message(), "installed Example");
    EXPECT_EQ(markerOf(installed), "new");
    EXPECT_FALSE(present(swapBackup()));
}

TEST_F(InstallerReplace, ACheckThatTimesOutIsThrownUnchangedAndLeavesTheSwapBackup) {
    // The check sleeps 5 seconds while the hook below cuts codesign's time-out to 0.3, so the wait
    // ends in a time-out rather than a verdict.
    pelsupport::installVerifyingCodesign(tools, FakeReply().withDelay(5));
    pelkit::testing::ScopedToolTimeout fast(pelsupport::shortTimeOutFor("codesign", 0.3));
    auto e = pelErrorOf([&] { install(); });
    EXPECT_EQ(rawValue(e.code()), rawValue(ErrorCode::INT_UNEXPECTED));
    // The message names the 300 seconds asked for, not the shortened value actually used.
    EXPECT_EQ(e.message(), tools.path("codesign") + " timeout after 300s");
    // A time-out is not treated as a failed check: no rollback runs, so the new bundle stays and
    // the old one waits in the swap backup.
    EXPECT_EQ(markerOf(installed), "new");
    EXPECT_EQ(markerOf(swapBackup()), "old");
}

TEST_F(InstallerReplace, ARollbackThatCannotExchangeSaysSoAndKeepsBothCopies) {
    pelsupport::installVerifyingCodesign(tools, FakeReply().withStatus(1));
    // The first exchange is the swap itself; the second, the rollback, fails with EIO.
    failFileOps(FileOps::failNthOf(FileOps::Op::exchange, 2, EIO));
    auto e = pelErrorOf([&] { install(); });
    EXPECT_EQ(rawValue(e.code()), rawValue(ErrorCode::SEC_SIGNATURE_INVALID));
    EXPECT_EQ(e.bundleID(), "com.example.app");
    const std::string prefix = "post-install codesign failed; rollback failed: ";
    const std::string suffix = "; previous copy kept at " + swapBackup().string();
    EXPECT_TRUE(e.message().starts_with(prefix)) << e.message();
    EXPECT_TRUE(e.message().ends_with(suffix)) << e.message();
    EXPECT_NE(e.message().find(std::strerror(EIO)), std::string::npos) << e.message();
    EXPECT_EQ(markerOf(swapBackup()), "old");
    EXPECT_EQ(markerOf(backupCopy()), "old");
    EXPECT_EQ(markerOf(installed), "new");
}

TEST_F(InstallerReplace, WithoutExchangeBothSwapAndRollbackUseRenames) {
    // EINVAL on an exchange at the installed path is how a file system without exchange is
    // simulated.
    failFileOps(FileOps::failOnPath(FileOps::Op::exchange, installed, EINVAL));
    pelsupport::installVerifyingCodesign(tools, FakeReply().withStatus(1));
    expectError(pelErrorOf([&] { install(); }), ErrorCode::SEC_SIGNATURE_INVALID, "com.example.app",
                "post-install codesign failed; rolled back");
    EXPECT_EQ(markerOf(installed), "old");
    EXPECT_FALSE(present(swapBackup()));
    EXPECT_TRUE(isEmptyFolder(staging()));
    EXPECT_EQ(pelsupport::swapBackupSeenDuringVerify(tools), std::vector<bool>{true});
}

// ---- Swap faults ----

TEST_F(InstallerReplace, ARefusedSwapIsNotWritableAndLeavesEveryCopy) {
    // failFileOps runs each iteration, so both errors hit the first exchange of a fresh counter.
    for (int err : {EPERM, EACCES}) {
        SCOPED_TRACE(err);
        failFileOps(FileOps::failNthOf(FileOps::Op::exchange, 1, err));
        expectError(pelErrorOf([&] { install(); }), ErrorCode::ENV_NOT_WRITABLE, "com.example.app",
                    kNotWritable);
        EXPECT_EQ(markerOf(installed), "old");
        EXPECT_EQ(markerOf(staging() / "Example.app"), "new");
        // The backup copy already exists, so it is made before the swap is attempted.
        EXPECT_EQ(markerOf(backupCopy()), "old");
        EXPECT_EQ(tools.callCount("codesign"), 0);
    }
}

TEST_F(InstallerReplace, OtherSwapFailuresAreReportedWithTheSystemText) {
    struct Case {
        const char* name;
        // A factory rather than a hook, so each case builds a hook whose counters start at zero.
        std::function<FileOps::FaultHook()> hook;
        int err;
    };
    const std::vector<Case> cases = {
        {"exchange across devices", [] { return FileOps::failNthOf(FileOps::Op::exchange, 1, EXDEV); },
         EXDEV},
        {"old swap backup cannot go", [] { return FileOps::failNthOf(FileOps::Op::remove, 1, EBUSY); },
         EBUSY},
        // The displaced copy cannot take its name: the exchange is undone.
        {"displaced copy not renamed", [] { return FileOps::failNthOf(FileOps::Op::rename, 1, EIO); }, EIO},
        // No exchange on this file system, and the second rename fails: the first is undone.
        {"fallback second rename",
         [this] {
             // anyOf applies both hooks: exchange is unavailable, then the second rename, the
             // staged copy into place, fails after the first has moved the bundle aside.
             return FileOps::anyOf({FileOps::failOnPath(FileOps::Op::exchange, installed, EINVAL),
                                    FileOps::failNthOf(FileOps::Op::rename, 2, EIO)});
         },
         EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        failFileOps(c.hook());
        auto e = pelErrorOf([&] { install(); });
        EXPECT_EQ(rawValue(e.code()), rawValue(ErrorCode::INT_UNEXPECTED));
        EXPECT_EQ(e.bundleID(), "com.example.app");
        EXPECT_TRUE(e.message().starts_with("replaceItem failed: ")) << e.message();
        EXPECT_NE(e.message().find(std::strerror(c.err)), std::string::npos) << e.message();
        // Every case here is fully undone, so the message must not point to a kept copy.
        EXPECT_EQ(e.message().find("previous copy kept"), std::string::npos) << e.message();
        EXPECT_EQ(markerOf(installed), "old");
        EXPECT_EQ(markerOf(staging() / "Example.app"), "new");
        EXPECT_EQ(tools.callCount("codesign"), 0);
    }
}

TEST_F(InstallerReplace, WithoutExchangeTheSwapTakesTwoRenames) {
    failFileOps(FileOps::failOnPath(FileOps::Op::exchange, installed, EINVAL));
    install();
    EXPECT_EQ(markerOf(installed), "new");
    EXPECT_FALSE(present(swapBackup()));
    std::vector<FileOps::Op> seen;
    // The expected order: remove a stale swap backup, the exchange that fails, rename the bundle
    // aside, rename the staged copy in, remove the swap backup.
    for (const auto& call : ops->calls())
        seen.push_back(call.op);
    using Op = FileOps::Op;
    EXPECT_EQ(seen, (std::vector<Op>{Op::remove, Op::exchange, Op::rename, Op::rename, Op::remove}));
    // The third call is the first rename, which moves the installed bundle to the swap backup
    // name.
    EXPECT_EQ(ops->calls()[2].first, installed);
    EXPECT_EQ(ops->calls()[2].second, swapBackup());
}

TEST_F(InstallerReplace, AFallbackThatCannotUndoNamesWhereThePreviousCopyIs) {
    // The third rename, the one that would undo the first, also fails, so the old bundle stays at
    // the swap backup and the message must say where.
    failFileOps(FileOps::anyOf({FileOps::failOnPath(FileOps::Op::exchange, installed, EINVAL),
                                FileOps::failNthOf(FileOps::Op::rename, 2, EIO),
                                FileOps::failNthOf(FileOps::Op::rename, 3, EIO)}));
    auto e = pelErrorOf([&] { install(); });
    EXPECT_TRUE(e.message().starts_with("replaceItem failed: ")) << e.message();
    EXPECT_TRUE(e.message().ends_with("; previous copy kept at " + swapBackup().string())) << e.message();
    EXPECT_EQ(markerOf(swapBackup()), "old");
}

// ---- Finder comment ----

TEST_F(InstallerReplace, TheFinderCommentSurvivesTheSwap) {
    // Leading spaces and trailing newlines are stored; the written comment is trimmed to "Keep
    // me".
    pelsupport::setFinderComment(tools, installed.string(), "  Keep me\n\n");
    install();
    ASSERT_EQ(tools.callCount("mdls"), 1);
    EXPECT_EQ(tools.calls("mdls")[0].args,
              (std::vector<std::string>{"-name", "kMDItemFinderComment", "-raw", installed.string()}));
    EXPECT_EQ(pelsupport::finderCommentWrites(tools),
              (std::vector<std::pair<std::string, std::string>>{{installed.string(), "Keep me"}}));
    EXPECT_EQ(pelsupport::finderComment(tools, installed.string()), "Keep me");
}

TEST_F(InstallerReplace, NoCommentOrABlankOneIsNotWritten) {
    // An empty store, the literal "(null)", whitespace alone, and "(null)" wrapped in newlines all
    // count as no comment, so no osascript runs.
    for (const char* stored : {"", "(null)", " \n\t ", "\n(null)\n"}) {
        SCOPED_TRACE(stored);
        // The empty case stores nothing at all, leaving the tool with no comment for the bundle.
        if (*stored) pelsupport::setFinderComment(tools, installed.string(), stored);
        install();
        EXPECT_EQ(tools.callCount("osascript"), 0);
        markedBundle(installed, "old");
    }
    previousMustSurvive = false;
}

TEST_F(InstallerReplace, ACommentWithQuotesAndBackslashesIsEscapedAndRoundTrips) {
    // Holds quotes, single backslashes and a backslash before a quote, each of which must be
    // escaped on its own.
    const std::string comment = "say \"hi\" to C:\\dir\\ and \\\"x";
    pelsupport::setFinderComment(tools, installed.string(), comment);
    install();
    ASSERT_EQ(tools.callCount("osascript"), 1);
    const std::string head = "tell application \"Finder\" to set comment of (POSIX file \"";
    const std::string mid = "\" as alias) to ";
    // Pinning both lengths guards the fixed template text against stray edits that the full
    // comparison below would report less plainly.
    EXPECT_EQ(head.size(), 57u);
    EXPECT_EQ(mid.size(), 15u);
    EXPECT_EQ(tools.calls("osascript")[0].args,
              (std::vector<std::string>{"-e", head + installed.string() + mid +
                                                  "\"say \\\"hi\\\" to C:\\\\dir\\\\ and \\\\\\\"x\""}));
    EXPECT_EQ(pelsupport::finderComment(tools, installed.string()), comment);
}

// ---- Administrator path ----

TEST_F(InstallerReplace, NeedsAdminFollowsTheWritabilityTest) {
    EXPECT_TRUE(Installer::needsAdminForApp(app, seams(false)));
    EXPECT_FALSE(Installer::needsAdminForApp(app, seams(true)));
    // Without seams the real writability test runs against the temporary folder.
    EXPECT_FALSE(Installer::needsAdminForApp(app)); // root may write anything here
}

TEST_F(InstallerReplace, AnUnwritableBundleIsReplacedByTheAdministratorScript) {
    auto result = install(false);
    EXPECT_TRUE(result.success());
    EXPECT_EQ(result.message(), "installed Example (admin escalation)");
    EXPECT_EQ(result.backupURL(), fileUrl(backupCopy()));
    EXPECT_EQ(markerOf(installed), "new");
    EXPECT_EQ(markerOf(backupCopy()), "old");
    // Neither a staging folder beside the bundle nor a swap backup is made; the administrator
    // script uses its own .pel-old name instead.
    EXPECT_FALSE(present(staging())); // the user-space staging folder is not used
    EXPECT_FALSE(present(swapBackup()));
    EXPECT_TRUE(fs::is_empty(tmp));
    // mdls is never run here, so no Finder comment is carried over on this path.
    EXPECT_EQ(tools.callCount("mdls"), 0);

    // The quarantine goes from the staged copy in "pel-admin-<UUID>", not from the download.
    ASSERT_EQ(tools.callCount("xattr"), 1);
    const std::string staged = tools.calls("xattr")[0].args.back();
    // Uppercase version 4 UUID: the third group starts with 4 and the fourth with 8, 9, A or B.
    const std::regex stagedForm(tmp.string() +
                                "/pel-admin-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                "[0-9A-F]{12}/Example\\.app");
    EXPECT_TRUE(std::regex_match(staged, stagedForm)) << staged;
    EXPECT_EQ(tools.calls("xattr")[0].args,
              (std::vector<std::string>{"-drs", "com.apple.quarantine", staged}));

    // The script only renames: the bundle aside, the staged copy into place, then the old one goes.
    ASSERT_EQ(tools.callCount("osascript"), 1);
    const std::string script = tools.calls("osascript")[0].args.back();
    ASSERT_FALSE(uuidIn(script).empty()) << script;
    // Plain single quotes suffice because this test's paths contain no quote characters; the
    // hostile-path test checks real quoting.
    auto sq = [](const fs::path& p) { return "'" + p.string() + "'"; };
    EXPECT_EQ(tools.calls("osascript")[0].args,
              (std::vector<std::string>{"-e", "do shell script \"" +
                                                  adminShell(sq, staged, installed, uuidIn(script)) +
                                                  "\" with administrator privileges"}));
    // The script's renames consume the staged copy and its rm removes the renamed old bundle.
    EXPECT_FALSE(present(staged));
    EXPECT_FALSE(present(installed.string() + ".pel-old-" + uuidIn(script)));
    // The last codesign call is the verify of the newly placed bundle.
    EXPECT_EQ(tools.calls("codesign").back().args, verifyCall());
}

TEST_F(InstallerReplace, AdministratorFailuresAreTheirOwnAndCleanUp) {
    struct Case {
        const char* name;
        pelsupport::OsascriptOptions options;
        ErrorCode code;
        std::string message;
    };
    // Each mode makes the osascript double behave differently: cancel as a declined prompt, fail
    // with the given error text.
    pelsupport::OsascriptOptions cancel;
    cancel.mode = pelsupport::OsascriptMode::cancel;
    pelsupport::OsascriptOptions fail;
    fail.mode = pelsupport::OsascriptMode::fail;
    fail.failError = "\n  0:95: execution error: An error of type -10810 has occurred. (-10810)\n";
    pelsupport::OsascriptOptions cancelCode = fail;
    // An error holding only -128 is still treated as a cancelled prompt, like the cancel mode.
    cancelCode.failError = "execution error: (-128)\n";
    const std::vector<Case> cases = {
        {"cancel", cancel, ErrorCode::ENV_NOT_WRITABLE, "admin password prompt cancelled"},
        {"-128 alone", cancelCode, ErrorCode::ENV_NOT_WRITABLE, "admin password prompt cancelled"},
        {"failure", fail, ErrorCode::INT_UNEXPECTED,
         "admin install failed: 0:95: execution error: An error of type -10810 has occurred. (-10810)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pelsupport::installReplaceOsascript(tools, c.options);
        expectError(pelErrorOf([&] { install(false); }), c.code, "com.example.app", c.message);
        EXPECT_EQ(markerOf(installed), "old");
        EXPECT_EQ(markerOf(backupCopy()), "old");
        // Whatever the outcome, the pel-admin staging folder under tmp is removed.
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

TEST_F(InstallerReplace, AFailingAdministratorCheckKeepsTheNewBundle) {
    // On this path a failed check is not rolled back: the new bundle stays, and the message keeps
    // the tool's error text with its newline.
    pelsupport::installVerifyingCodesign(tools, FakeReply().withStatus(1).withErr("invalid signature\n"));
    expectError(pelErrorOf([&] { install(false); }), ErrorCode::SEC_SIGNATURE_INVALID, "com.example.app",
                "post-install codesign failed: invalid signature\n");
    EXPECT_EQ(markerOf(installed), "new");
    EXPECT_EQ(markerOf(backupCopy()), "old");
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(InstallerReplace, AdministratorToolsMissingOrStagingFailingChangeNothing) {
    {
        SCOPED_TRACE("stage copy fails");
        pelsupport::installFakeDitto(
            tools, {FakeRule().onCall(1).then(FakeReply().withStatus(1).withErr("ditto: cannot read\n"))});
        expectError(pelErrorOf([&] { install(false); }), ErrorCode::INT_UNEXPECTED, std::nullopt,
                    "user-space stage copy failed: ditto: cannot read\n");
        EXPECT_EQ(tools.callCount("osascript"), 0);
        EXPECT_TRUE(fs::is_empty(tmp));
    }
    for (const char* tool : {"osascript", "ditto"}) {
        SCOPED_TRACE(tool);
        // Each iteration re-installs both tools before removing one, so the previous iteration's
        // removal does not leak in.
        pelsupport::installFakeDitto(tools);
        pelsupport::installReplaceOsascript(tools);
        tools.remove(tool);
        expectError(pelErrorOf([&] { install(false); }), ErrorCode::INT_UNEXPECTED, std::nullopt,
                    std::string(tool) + " not found");
        EXPECT_EQ(markerOf(installed), "old");
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

TEST_F(InstallerReplace, WithoutABackupCopyTheAdministratorScriptIsNotRun) {
    // Unlike the user path, a failed backup copy stops the administrator path before any prompt;
    // the message drops ditto's trailing newline.
    pelsupport::installFakeDitto(tools, {backupCopyFails("ditto: backups full\n")});
    expectError(pelErrorOf([&] { install(false); }), ErrorCode::INT_UNEXPECTED, "com.example.app",
                "backup copy failed; admin install not attempted: ditto: backups full");
    EXPECT_EQ(tools.callCount("osascript"), 0);
    EXPECT_EQ(markerOf(installed), "old");
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(InstallerReplace, TheAdministratorStagingFolderThatCannotBeMadeIsThrownUnchanged) {
    // A plain file where the temporary directory should be makes creating the pel-admin folder
    // fail.
    writeText(tmp / "blocker", "a file where a folder should be");
    auto s = seams(false);
    s.temporaryDirectory = tmp / "blocker";
    // The filesystem_error escapes as thrown, not wrapped in a PelError, and the installed bundle
    // stays untouched.
    EXPECT_THROW(Installer::install(app, fileUrl(fresh), InstallOptions(false), nullptr, s),
                 std::filesystem::filesystem_error);
    EXPECT_EQ(markerOf(installed), "old");
    EXPECT_EQ(tools.callCount("osascript"), 0);
}

// ---- Hostile paths ----

TEST_F(InstallerReplace, APathFullOfQuotesIsReplacedAndKeepsItsCommentWithoutRunningACanary) {
    // The folder name holds single and double quotes, a backslash, $(...), backticks and
    // quote-closing sequences, each of which would run a touch if any layer failed to quote it.
    const std::string folder = "We'ird \"q\" back\\slash $(touch canary1) `touch canary2` '; touch canary3; "
                               "' \"; touch canary4; \" end";
    useApplicationsFolder(root / folder);
    // Relative canary files would land in the working directory, so it is set to root, one of the
    // places checked at the end.
    ScopedWorkingDirectory here(root.path());

    // Administrator path.
    auto result = install(false);
    EXPECT_EQ(result.message(), "installed Example (admin escalation)");
    EXPECT_EQ(markerOf(installed), "new");
    const std::string staged = tools.calls("xattr").back().args.back();
    const auto script = tools.calls("osascript").back().args.back();
    // In the AppleScript text the backslash is doubled, so the shell receives '\'', the usual way
    // to close, escape and reopen a single-quoted string.
    EXPECT_NE(script.find("'\\\\''"), std::string::npos) << script; // what the shell gets is '\''
    auto q = [](const fs::path& p) { return shellQuote(p.string()); };
    // The script text is the shell quoting first, then AppleScript escaping of that result; the
    // shell command actually run matches plain shellQuote.
    auto aq = [](const fs::path& p) { return appleScriptEscape(shellQuote(p.string())); };
    EXPECT_EQ(script, "do shell script \"" + adminShell(aq, staged, installed, uuidIn(script)) +
                          "\" with administrator privileges");
    ASSERT_EQ(pelsupport::osascriptShellCommands(tools).size(), 1u);
    EXPECT_EQ(pelsupport::osascriptShellCommands(tools)[0], adminShell(q, staged, installed, uuidIn(script)));

    // User path, with a comment to carry over.
    markedBundle(installed, "old");
    // A comment with quotes, a backslash and $(...) must reach Finder unchanged and run nothing.
    pelsupport::setFinderComment(tools, installed.string(), "it's \"mine\" \\ $(touch canary5)");
    install(true);
    EXPECT_EQ(markerOf(installed), "new");
    EXPECT_EQ(pelsupport::finderCommentWrites(tools),
              (std::vector<std::pair<std::string, std::string>>{
                  {installed.string(), "it's \"mine\" \\ $(touch canary5)"}}));

    for (const char* canary : {"canary1", "canary2", "canary3", "canary4", "canary5"}) {
        EXPECT_FALSE(present(root / canary)) << canary;
        EXPECT_FALSE(present(apps / canary)) << canary;
    }
}

TEST_F(InstallerReplace, AnInstalledPathThatNamesNoBundleIsRefused) {
    // Each names the root or a dot rather than a bundle, and is rejected on both paths before any
    // tool runs.
    for (const char* path : {"/", "/tmp/..", "/Applications/."}) {
        SCOPED_TRACE(path);
        InstalledApp odd = app;
        odd.path = Url::fromFilePath(path);
        for (bool writable : {true, false}) {
            auto e = pelErrorOf([&] {
                Installer::install(odd, fileUrl(fresh), InstallOptions(false), nullptr, seams(writable));
            });
            EXPECT_EQ(rawValue(e.code()), rawValue(ErrorCode::INT_UNEXPECTED));
            EXPECT_TRUE(e.message().starts_with("installed bundle path is not usable: ")) << e.message();
        }
    }
    EXPECT_TRUE(tools.calls().empty());
}
