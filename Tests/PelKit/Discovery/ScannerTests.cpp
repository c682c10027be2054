/*
 * Exercises pelkit::Scanner, which walks a list of ScanRoot folders in order, reads each .app
 * bundle it finds, and returns the kept InstalledApp records along with skipped entries and their
 * reasons. The Scanner fixture builds three roots inside a temporary directory, moves the home
 * folder and the shared database there, and routes codesign and other tool calls through FakeTools
 * so tests can count them. Bundle reads are cached in the database, keyed by each bundle folder's
 * modification time and size, so a rescan of unchanged bundles runs no tool. Overrides and Apple
 * ownership are judged afresh on every scan, cached or not.
 */
#include "PelKit/Discovery/Scanner.hpp"

#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/DB.hpp"
#include "PelKit/Discovery/BundleReader.hpp"
#include "Support/BundleBuilder.hpp"
#include "Support/FakeBundleTools.hpp"
#include "Support/FakeTools.hpp"
#include "Support/PlistBytes.hpp"
#include "Support/SharedTestDB.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

namespace pelkit {
namespace {

namespace fs = std::filesystem;
using pelsupport::BundleBuilder;
using pelsupport::FakeBundleTools;
using pelsupport::FakeTools;
using pelsupport::SharedTestDB;
using pelsupport::TempDir;

// Converts a filesystem path to the Url form that ScanRoot and BundleReader take.
Url urlOf(const fs::path& p) {
    return Url::fromFilePath(p.string());
}

// Maps each skipped path to its reason. It fails the test if a skip carries a code, or if a path
// is skipped twice, since emplace keeps the first entry and returns false on a repeat.
std::map<std::string, std::string> reasonsByPath(const ScanResult& r) {
    std::map<std::string, std::string> out;
    for (const auto& s : r.skipped) {
        EXPECT_EQ(s.code, std::nullopt) << s.path.text();
        EXPECT_TRUE(out.emplace(s.path.filePath(), s.reason).second) << "skipped twice: " << s.path.text();
    }
    return out;
}

// File paths of the kept apps in result order, so tests can compare order as well as membership.
std::vector<std::string> paths(const std::vector<InstalledApp>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps)
        out.push_back(a.path.filePath());
    return out;
}

class Scanner : public ::testing::Test {
protected:
    TempDir dir{"pel-scan"};
    // userApplications lies under home, which matches the second default root once the home
    // override below is in place.
    fs::path home = dir / "home";
    fs::path applications = dir / "Applications";
    fs::path userApplications = home / "Applications";
    fs::path systemApplications = dir / "System/Applications";
    // Declared after home so it is built from an initialised path; it makes defaultRoots() called
    // without an argument resolve the user root under this temporary home.
    testing::ScopedHomeOverride homeOverride{home};
    // A database file inside the temporary directory, serving as DB::shared() during the test;
    // this is where the scan cache is stored.
    SharedTestDB db{dir / "pel.db"};
    FakeTools tools;
    // Installs bundle tool answers on tools; codesignCalls and toolCalls count what the scanner
    // ran.
    FakeBundleTools fakes{tools};
    // Starts with no overrides and no backing file, so nothing is ignored until ignore() swaps in
    // a new object.
    std::shared_ptr<Overrides> overrides = std::make_shared<Overrides>(OverridesFile{}, std::nullopt);

    // Only the third root is marked as a system root, so every bundle under it is reported as
    // Apple-owned whatever its identifier.
    std::vector<ScanRoot> roots() const {
        return {{urlOf(applications), false},
                {urlOf(userApplications), false},
                {urlOf(systemApplications), true}};
    }
    // Built fresh on each call, so every scan sees the overrides pointer as it stands at that
    // moment.
    pelkit::Scanner scanner() const { return pelkit::Scanner(overrides, roots()); }

    // Copies the current overrides file, marks bundleID ignored with the given reason, and swaps
    // in a new Overrides; Scanner objects built earlier keep their copy of the old pointer.
    void ignore(const std::string& bundleID, std::optional<std::string> reason) {
        OverridesFile file = overrides->file();
        file.apps[bundleID].ignore = true;
        file.apps[bundleID].ignoreReason = std::move(reason);
        overrides = std::make_shared<Overrides>(file, std::nullopt);
    }
};

// One scan covers every rule, then a second scan must read nothing new. Kept are top-level
// bundles, bundles one folder down, and bundles inside a folder whose name ends in .APP. Deeper
// bundles, anything under a dot folder, dot-named bundles, helpers inside Host.app and plain files
// appear neither in apps nor in skipped.
TEST_F(Scanner, ThreeRootsWithEveryRuleThenAnUnchangedRescanRunsNoTool) {
    // Root 1.
    fs::path alpha = BundleBuilder("Alpha.app").build(applications);
    fs::path tool = BundleBuilder("Tool.app").build(applications / "Utilities");
    BundleBuilder("TooDeep.app").build(applications / "Deep/Inner");
    BundleBuilder("Hidden.app").build(applications / ".hidden");
    BundleBuilder(".Secret.app").build(applications);
    fs::path upper = applications / "Folder.APP";
    fs::path insideUpper = BundleBuilder("InsideUpper.app").build(upper);
    BundleBuilder("TooDeepInUpper.app").build(upper / "Sub");
    fs::path appleInApps = BundleBuilder("Safari.app").bundleID("com.apple.Safari").build(applications);
    fs::path ignored = BundleBuilder("Quiet.app").bundleID("com.example.quiet").build(applications);
    fs::path ignoredWhy = BundleBuilder("Noisy.app").bundleID("com.example.noisy").build(applications);
    fs::path broken = BundleBuilder("Broken.app").withoutInfoPlist().build(applications);
    fs::path host = BundleBuilder("Host.app")
                        .helper("Contents/Library/LoginItems", BundleBuilder("Helper.app"))
                        .helper("Contents/Helpers", BundleBuilder("Agent.app"))
                        .build(applications);
    fs::path dupFirst = BundleBuilder("Dup.app").bundleID("com.example.dup").build(applications);
    fs::path plainFile = applications / "Readme.txt";
    pelsupport::writeText(plainFile, "hello");
    // Root 2.
    fs::path dupSecond = BundleBuilder("DupCopy.app").bundleID("com.example.dup").build(userApplications);
    fs::path beta = BundleBuilder("Beta.app").build(userApplications);
    // An ignored copy does not hide a later copy of the same identifier.
    fs::path quietKept = BundleBuilder("QuietToo.app").bundleID("com.example.quiet2").build(userApplications);
    // Root 3: everything is Apple's own, whatever its identifier.
    fs::path calc = BundleBuilder("Calculator.app").bundleID("com.example.calc").build(systemApplications);

    ignore("com.example.quiet", std::nullopt);
    ignore("com.example.noisy", "too loud");
    ignore("com.example.quiet2", "second");
    fs::path ignoredLater =
        BundleBuilder("QuietLater.app").bundleID("com.example.quiet2").build(applications / "Utilities");
    // ignoredLater is in root 1 but ignored; quietKept in root 2 is ignored as well; both skipped.

    const ScanResult first = scanner().scan();

    const std::set<std::string> expectedApps = {alpha.string(), tool.string(),     insideUpper.string(),
                                                host.string(),  dupFirst.string(), beta.string()};
    // Comparing the set and the size together shows that every expected path appears exactly once.
    const auto firstPaths = paths(first.apps);
    EXPECT_EQ(std::set<std::string>(firstPaths.begin(), firstPaths.end()), expectedApps);
    EXPECT_EQ(firstPaths.size(), expectedApps.size());
    // The roots come in order: the home folder's bundles follow those of the first root.
    EXPECT_EQ(firstPaths.back(), beta.string());

    // Ignores without a reason get the default text naming overrides.json. Calculator is
    // Apple-owned only because of its root. DupCopy.app is absent: a later copy of an identifier
    // that is already kept is dropped without a skip entry.
    const std::map<std::string, std::string> expectedSkips = {
        {appleInApps.string(), "Apple-owned (com.apple.Safari)"},
        {ignored.string(), "override ignore: overrides.json ignore=true"},
        {ignoredWhy.string(), "override ignore: too loud"},
        {ignoredLater.string(), "override ignore: second"},
        {quietKept.string(), "override ignore: second"},
        {broken.string(),
         "bundle read failed: no Info.plist at " + (broken / "Contents/Info.plist").string()},
        {calc.string(), "Apple-owned (com.example.calc)"},
    };
    EXPECT_EQ(reasonsByPath(first), expectedSkips);
    // The skipped system bundle comes last: roots are walked in order.
    EXPECT_EQ(first.skipped.back().path.filePath(), calc.string());

    // Both copies of com.example.dup were read, but the kept record is the first root's copy,
    // carrying the default team and the two architectures the bundle tools report.
    const auto& dup = *std::find_if(first.apps.begin(), first.apps.end(),
                                    [](const InstalledApp& a) { return a.bundleID == "com.example.dup"; });
    EXPECT_EQ(dup.path.filePath(), dupFirst.string());
    EXPECT_EQ(dup.teamID, FakeBundleTools::defaultTeamID);
    EXPECT_EQ(dup.archs, (std::vector<std::string>{"x86_64", "arm64"}));

    // Every readable bundle ran codesign once (the broken one ran nothing).
    const int readable = 13;
    // 13 = the 6 kept bundles + Safari + 4 ignored bundles (Quiet, Noisy, QuietToo, QuietLater) +
    // DupCopy + Calculator, so Apple-owned, ignored and duplicate bundles are all read before they
    // are judged.
    EXPECT_EQ(fakes.codesignCalls(), readable);

    // A fresh Scanner over the same database must serve every bundle from the cache: no tool call,
    // and the records, order and skips are all identical.
    tools.clearCalls();
    const ScanResult second = scanner().scan();
    EXPECT_EQ(fakes.toolCalls(), 0);
    EXPECT_EQ(paths(second.apps), firstPaths);
    EXPECT_EQ(second.apps, first.apps);
    EXPECT_EQ(reasonsByPath(second), expectedSkips);
}

// A root that is missing, or that is a regular file, adds neither apps nor skips, and does not
// stop later roots from being walked.
TEST_F(Scanner, MissingRootsContributeNothing) {
    // No folder exists at all: no home Applications, no system root.
    ScanResult r = scanner().scan();
    EXPECT_TRUE(r.apps.empty());
    EXPECT_TRUE(r.skipped.empty());

    // A regular file where a root belongs is no folder either.
    pelsupport::writeText(applications, "not a folder");
    BundleBuilder("Beta.app").build(userApplications);
    r = scanner().scan();
    ASSERT_EQ(r.apps.size(), 1u);
    EXPECT_TRUE(r.skipped.empty());
}

// With an explicit home the roots are built from it. Without one, the home is looked up at the
// call, and here that is the overridden temporary home.
TEST_F(Scanner, DefaultRootsAreTheApplicationFoldersWithTheHomeLookedUpEachScan) {
    auto defaults = pelkit::Scanner::defaultRoots("/Users/someone");
    ASSERT_EQ(defaults.size(), 3u);
    EXPECT_EQ(defaults[0].url.filePath(), "/Applications");
    EXPECT_FALSE(defaults[0].isSystemRoot);
    EXPECT_EQ(defaults[1].url.filePath(), "/Users/someone/Applications");
    EXPECT_FALSE(defaults[1].isSystemRoot);
    EXPECT_EQ(defaults[2].url.filePath(), "/System/Applications");
    EXPECT_TRUE(defaults[2].isSystemRoot);

    EXPECT_EQ(pelkit::Scanner::defaultRoots()[1].url.filePath(), userApplications.string());
}

// A symlink to a folder is followed, and the app is reported at its path through the link rather
// than at the target's path.
TEST_F(Scanner, SymbolicLinkToAFolderIsWalked) {
    fs::path elsewhere = dir / "Elsewhere";
    fs::path linked = BundleBuilder("Linked.app").build(elsewhere);
    fs::create_directories(applications);
    fs::create_directory_symlink(elsewhere, applications / "Shortcut");
    ScanResult r = scanner().scan();
    ASSERT_EQ(r.apps.size(), 1u);
    EXPECT_EQ(r.apps[0].path.filePath(), (applications / "Shortcut/Linked.app").string());
    EXPECT_EQ(r.apps[0].bundleID, "com.example.linked");
    (void)linked;
}

// When the root itself lies inside a bundle, each .app found there is skipped as a nested helper
// before any tool runs.
TEST_F(Scanner, RootInsideABundleYieldsNestedHelpers) {
    fs::path host = BundleBuilder("Host.app")
                        .helper("Contents/Library/LoginItems", BundleBuilder("Helper.app"))
                        .build(dir.path());
    pelkit::Scanner s(overrides, {{urlOf(host / "Contents/Library/LoginItems"), false}});
    ScanResult r = s.scan();
    EXPECT_TRUE(r.apps.empty());
    ASSERT_EQ(r.skipped.size(), 1u);
    EXPECT_EQ(r.skipped[0].path.filePath(), (host / "Contents/Library/LoginItems/Helper.app").string());
    EXPECT_EQ(r.skipped[0].reason, "nested helper inside another .app");
    EXPECT_EQ(fakes.toolCalls(), 0);
}

// The expected reason is built from BundleReader::read's own exception text, so the test does not
// rely on a fixed parse message. A failed read stores no cache row, so every scan reads the bundle
// again, and once the plist is valid the app is kept.
TEST_F(Scanner, UnparsableBundleIsSkippedWithThePlatformErrorAndReadAgainEveryScan) {
    fs::path bad = BundleBuilder("Bad.app").rawInfoPlist("<plist><dict><key>oops").build(applications);
    std::string message;
    try {
        BundleReader::read(urlOf(bad));
    } catch (const std::exception& e) {
        message = e.what();
    }
    ASSERT_FALSE(message.empty());
    for (int i = 0; i < 2; ++i) {
        ScanResult r = scanner().scan();
        ASSERT_EQ(r.skipped.size(), 1u);
        EXPECT_EQ(r.skipped[0].reason, "bundle read failed: " + message);
        EntryStamp st = entryStamp(bad.string());
        EXPECT_EQ(DB::shared().getApp(bad.string(), st.mtime, st.size), std::nullopt);
    }
    // Mended, it is read at the next scan.
    pelsupport::writeText(bad / "Contents/Info.plist", BundleBuilder("Bad.app").infoPlistBytes());
    ScanResult r = scanner().scan();
    EXPECT_EQ(r.apps.size(), 1u);
    EXPECT_TRUE(r.skipped.empty());
}

// The property-list library aborts on a NUL in a text or key: such a bundle must cost only itself.
TEST_F(Scanner, BundlesWithANulInTheirInfoPlistAreSkippedAndTheScanGoesOn) {
    using pelsupport::bytesText;
    // Each bundle hides a NUL in a different place: a UTF-16 value and a key in binary plists, and
    // a string in XML. The explicit lengths (3, 6 and 76) keep the NUL and the text after it,
    // which a bare literal would cut off.
    const auto id = std::pair{bytesText("CFBundleIdentifier"), bytesText("com.example.nul")};
    fs::path text =
        BundleBuilder("Text.app")
            .rawInfoPlist(pelsupport::binaryTextDictionary(
                {id, {bytesText("NSHumanReadableCopyright"), pelsupport::utf16Text({u"a\0b", 3})}}))
            .build(applications);
    fs::path key =
        BundleBuilder("Key.app")
            .rawInfoPlist(pelsupport::binaryTextDictionary({id, {bytesText({"NS\0Key", 6}), bytesText("x")}}))
            .build(applications);
    fs::path xml =
        BundleBuilder("Xml.app")
            .rawInfoPlist(std::string("<plist><dict><key>CFBundleIdentifier</key><string>a\0</string>"
                                      "</dict></plist>",
                                      76))
            .build(applications);
    fs::path fine = BundleBuilder("Fine.app").build(applications);
    ScanResult r = scanner().scan();
    EXPECT_EQ(paths(r.apps), std::vector<std::string>{fine.string()});
    // One reason covers all three forms, and only Fine.app is kept, so one bad bundle costs
    // nothing but itself.
    const std::string reason = "bundle read failed: property list text holds a NUL character";
    EXPECT_EQ(reasonsByPath(r),
              (std::map<std::string, std::string>{
                  {key.string(), reason}, {text.string(), reason}, {xml.string(), reason}}));
}

// The cache key is the .app folder's own stamp, not its Info.plist's. Rewriting the plist and
// restoring the folder time serves the old 1.0 record with no tool call. Moving the folder time
// 100 seconds forward forces a read that stores 2.0 under the new stamp.
TEST_F(Scanner, CacheIsKeyedByTheBundleFoldersOwnStamp) {
    fs::path app = BundleBuilder("Editor.app").shortVersion("1.0").build(applications);
    pelsupport::setModificationTime(app, 1'700'000'000);
    ASSERT_EQ(scanner().scan().apps.at(0).shortVersion, "1.0");
    tools.clearCalls();

    // New contents under an unchanged folder stamp: served from the cache unchanged.
    pelsupport::writeText(app / "Contents/Info.plist",
                          BundleBuilder("Editor.app").shortVersion("2.0").infoPlistBytes());
    pelsupport::setModificationTime(app, 1'700'000'000);
    EXPECT_EQ(scanner().scan().apps.at(0).shortVersion, "1.0");
    EXPECT_EQ(fakes.toolCalls(), 0);

    // A new folder stamp reads the bundle again and replaces its row.
    pelsupport::setModificationTime(app, 1'700'000'100);
    ScanResult r = scanner().scan();
    EXPECT_EQ(r.apps.at(0).shortVersion, "2.0");
    // Exactly one bundle is read again, with a single codesign call.
    EXPECT_EQ(fakes.codesignCalls(), 1);
    EntryStamp st = entryStamp(app.string());
    auto row = DB::shared().getApp(app.string(), st.mtime, st.size);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->shortVersion, "2.0");
}

// Cached records are judged again on every scan. An ignore added later skips the cached app. An
// entry with ignore false and a leftover reason skips nothing. A row stored under an Apple
// identifier is skipped as Apple-owned even though its stored isAppleOwned flag is false.
TEST_F(Scanner, CachedRecordIsJudgedByItsIdentifierAndTheCurrentOverrides) {
    fs::path app = BundleBuilder("Editor.app").bundleID("com.example.editor").build(applications);
    ASSERT_EQ(scanner().scan().apps.size(), 1u);

    ignore("com.example.editor", "later");
    ScanResult r = scanner().scan();
    EXPECT_TRUE(r.apps.empty());
    ASSERT_EQ(r.skipped.size(), 1u);
    EXPECT_EQ(r.skipped[0].reason, "override ignore: later");

    // An entry whose ignore is false changes nothing.
    OverridesFile file;
    file.apps["com.example.editor"].ignore = false;
    file.apps["com.example.editor"].ignoreReason = "stale";
    overrides = std::make_shared<Overrides>(file, std::nullopt);
    EXPECT_EQ(scanner().scan().apps.size(), 1u);

    // A cached row with an Apple identifier but isAppleOwned false is still Apple's own.
    EntryStamp st = entryStamp(app.string());
    InstalledApp forged = *DB::shared().getApp(app.string(), st.mtime, st.size);
    forged.bundleID = "com.apple.Forged";
    forged.isAppleOwned = false;
    // Writes the row under the bundle's current stamp, so the next scan serves it from the cache
    // instead of reading the bundle.
    DB::shared().setApp(forged, st.mtime, st.size);
    r = scanner().scan();
    EXPECT_TRUE(r.apps.empty());
    ASSERT_EQ(r.skipped.size(), 1u);
    EXPECT_EQ(r.skipped[0].reason, "Apple-owned (com.apple.Forged)");
}

// The overrides path is a directory, so setIgnore throws. The test expects the in-memory overrides
// then to ignore nothing, so the app is still kept.
TEST_F(Scanner, AnIgnoreWhoseWriteFailedSkipsNothing) {
    fs::path app = BundleBuilder("Editor.app").bundleID("com.example.editor").build(applications);
    // A folder where the overrides file should be: the write fails, also as root.
    fs::create_directories(dir / "state/overrides.json");
    overrides = std::make_shared<Overrides>(OverridesFile{}, urlOf(dir / "state/overrides.json"));
    EXPECT_THROW(overrides->setIgnore("com.example.editor", "too noisy"), fs::filesystem_error);

    const ScanResult r = scanner().scan();
    EXPECT_EQ(paths(r.apps), std::vector<std::string>{app.string()});
    EXPECT_TRUE(r.skipped.empty());
}

// Two bundles share an identifier. The one the directory listing yields first is kept and the
// other is dropped without a skip entry. The expectation reads the listing with directory_iterator
// because its order is not defined.
TEST_F(Scanner, FirstBundleInListingOrderWinsWithinARoot) {
    BundleBuilder("One.app").bundleID("com.example.same").build(applications);
    BundleBuilder("Two.app").bundleID("com.example.same").build(applications);
    std::vector<std::string> listing;
    for (const auto& e : fs::directory_iterator(applications))
        listing.push_back(e.path().string());
    ScanResult r = scanner().scan();
    ASSERT_EQ(r.apps.size(), 1u);
    EXPECT_EQ(r.apps[0].path.filePath(), listing.at(0));
    EXPECT_TRUE(r.skipped.empty());
}

} // namespace
} // namespace pelkit
