/*
 * Checks PermissionProbe::appManagementGranted, which lists the direct entries of an applications
 * folder, opens the Info.plist of each .app bundle it picks for writing through an OpenProbe, and
 * turns the first conclusive answer into a PermissionStatus. AppsFolder builds bundles inside a
 * temporary directory. ScriptedOpen supplies an OpenProbe that returns a chosen errno for each
 * path and records every path asked for, so tests can check both the status and which plists were
 * tried. Tests that pass no OpenProbe use the real openForWriting on disk, and check that it
 * closes its descriptor and leaves the file's bytes and times unchanged.
 */
#include "PelKit/Discovery/PermissionProbe.hpp"
#include "Support/OpenDescriptors.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pelkit;
namespace fs = std::filesystem;

namespace {

// A stand-in applications folder.
struct AppsFolder {
    // Owns the temporary directory; root is filled from it only because tmp is declared first and
    // members initialise in declaration order.
    pelsupport::TempDir tmp{"pel-probe-test"};
    std::string root = tmp.path().string();
    // Gives the Info.plist path inside entry whether or not that file exists, so tests can also
    // place a dangling link or a directory at that spot.
    std::string plistOf(const std::string& entry) const {
        return root + "/" + entry + "/Contents/Info.plist";
    }
    // A bundle with Contents/Info.plist.
    std::string bundle(const std::string& name) const {
        // Writes a minimal property list so the plist is a real regular file, and returns its
        // path, which is the exact string the probe is expected to open.
        fs::create_directories(root + "/" + name + "/Contents");
        std::ofstream(plistOf(name)) << "<plist version=\"1.0\"><dict/></plist>\n";
        return plistOf(name);
    }
    // Contents exists but holds no Info.plist, so the probe has nothing to open in this bundle and
    // must pass it over.
    void bundleWithoutPlist(const std::string& name) const {
        fs::create_directories(root + "/" + name + "/Contents");
    }
};

// Answers every open with the errno given for its path (0 when not listed) and records the paths.
struct ScriptedOpen {
    // Per-path errno answers; a path missing from the map gets otherwise, which starts at 0,
    // meaning the open succeeded.
    std::map<std::string, int> answers;
    int otherwise = 0;
    // Every path the probe asked to open, in call order; tests compare it to see exactly which
    // bundles were tried.
    std::vector<std::string> opened;
    PermissionProbe::OpenProbe fn() {
        // Captures this, so the ScriptedOpen must outlive every call of the returned function;
        // each test keeps it on the stack for the whole probe.
        return [this](const std::string& path) {
            opened.push_back(path);
            auto it = answers.find(path);
            return it == answers.end() ? otherwise : it->second;
        };
    }
};

} // namespace

// The raw value of each status is its lowercase case name and parses back to the same case;
// parsing must reject other letter case, padding, empty text and prefixes.
TEST(PermissionProbe, RawValuesAreTheCaseNames) {
    for (auto s : {PermissionStatus::granted, PermissionStatus::denied, PermissionStatus::unknown})
        EXPECT_EQ(fromRawValue<PermissionStatus>(rawValue(s)), s);
    EXPECT_EQ(rawValue(PermissionStatus::granted), "granted");
    EXPECT_EQ(rawValue(PermissionStatus::denied), "denied");
    EXPECT_EQ(rawValue(PermissionStatus::unknown), "unknown");
    for (const char* bad : {"Granted", "DENIED", " unknown", "", "grant"})
        EXPECT_EQ(fromRawValue<PermissionStatus>(bad), std::nullopt) << bad;
}

// Three roots give unknown without a single open: a missing path, a regular file, and an existing
// folder that is empty once the file is removed.
TEST(PermissionProbe, UnlistableOrEmptyFolderIsUnknown) {
    AppsFolder apps;
    std::ofstream(apps.root + "/file") << "x";
    ScriptedOpen open;
    EXPECT_EQ(PermissionProbe::appManagementGranted("com.me", apps.root + "/missing", open.fn()),
              PermissionStatus::unknown);
    EXPECT_EQ(PermissionProbe::appManagementGranted("com.me", apps.root + "/file", open.fn()),
              PermissionStatus::unknown);
    fs::remove(apps.root + "/file");
    EXPECT_EQ(PermissionProbe::appManagementGranted("com.me", apps.root, open.fn()),
              PermissionStatus::unknown);
    EXPECT_TRUE(open.opened.empty());
}

// Pelloran.app is passed over when an identifier is given, which leaves nothing to probe; with
// nullopt the same bundle is opened for real and succeeds on the freshly written plist.
TEST(PermissionProbe, OwnApplicationIsSkippedOnlyWhenItsIdentifierIsPassed) {
    AppsFolder apps;
    apps.bundle("Pelloran.app");
    ScriptedOpen open;
    EXPECT_EQ(PermissionProbe::appManagementGranted("com.example.pel", apps.root, open.fn()),
              PermissionStatus::unknown);
    EXPECT_TRUE(open.opened.empty());
    // Without an identifier no name is passed over: the application probes itself (for real here).
    EXPECT_EQ(PermissionProbe::appManagementGranted(std::nullopt, apps.root), PermissionStatus::granted);
}

// Each case builds one bundle in its own folder. A probed entry is then the only path opened and
// gets the default answer 0, giving granted; a skipped entry leaves nothing to open, giving
// unknown.
TEST(PermissionProbe, NameRulesDecideWhichEntriesAreProbed) {
    struct Case {
        const char* entry;
        std::optional<std::string> ownID;
        bool probed;
    };
    // Per these cases, entries whose names contain the product name or the given identifier in any
    // letter case are skipped. An empty identifier skips nothing, only a lowercase .app suffix
    // counts, and names starting with a dot are still probed.
    for (const auto& c : std::vector<Case>{
             {"Other.app", "com.example.pel", true},
             {"pelloran beta.app", "com.example.pel", false}, // product name, any case
             {"My PELLORAN Helper.app", "com.example.pel", false},
             {"COM.Example.PEL Tools.app", "com.example.pel", false}, // own identifier, any case
             {"com.example.pelican.app", "com.example.pel", false},   // contains it
             {"Other.app", std::string(), true},                      // an empty identifier matches nothing
             {"Pelloran.app", std::nullopt, true},
             {"Upper.APP", std::nullopt, false}, // extension compared case-sensitively
             {"Utilities", std::nullopt, false},
             {"Plain.apps", std::nullopt, false},
             {".Hidden.app", std::nullopt, true}, // hidden entries are listed too
         }) {
        SCOPED_TRACE(c.entry);
        AppsFolder apps;
        const auto plist = apps.bundle(c.entry);
        ScriptedOpen open;
        auto status = PermissionProbe::appManagementGranted(c.ownID, apps.root, open.fn());
        EXPECT_EQ(status, c.probed ? PermissionStatus::granted : PermissionStatus::unknown);
        EXPECT_EQ(open.opened, c.probed ? std::vector<std::string>{plist} : std::vector<std::string>{});
    }
}

// A bundle one folder below the root is never reached, because only the root's direct entries are
// considered.
TEST(PermissionProbe, DoesNotDescendIntoFolders) {
    AppsFolder apps;
    apps.bundle("Utilities/Nested.app");
    ScriptedOpen open;
    EXPECT_EQ(PermissionProbe::appManagementGranted("com.me", apps.root, open.fn()),
              PermissionStatus::unknown);
    EXPECT_TRUE(open.opened.empty());
}

// Three entries lack a readable regular Info.plist: a bundle with none, one whose plist is a
// symlink to a missing path, and a .app that is a plain file. None of them is opened, and the
// probe goes on to Good.app.
TEST(PermissionProbe, BundleWithoutInfoPlistIsPassedOverForTheNext) {
    AppsFolder apps;
    apps.bundleWithoutPlist("Empty.app");
    fs::create_directories(apps.root + "/Dangling.app/Contents");
    fs::create_symlink(apps.root + "/nowhere", apps.plistOf("Dangling.app"));
    std::ofstream(apps.root + "/File.app") << "not a folder";
    const auto good = apps.bundle("Good.app");
    ScriptedOpen open;
    EXPECT_EQ(PermissionProbe::appManagementGranted("com.me", apps.root, open.fn()),
              PermissionStatus::granted);
    EXPECT_EQ(open.opened, std::vector<std::string>{good});
}

// EACCES is inconclusive, so the probe moves on and Fine.app's success gives granted whatever the
// listing order. When every open is refused, both bundles are tried and the result is unknown.
TEST(PermissionProbe, OtherRefusalsMoveOnToTheNextBundle) {
    AppsFolder apps;
    const auto refused = apps.bundle("Refused.app");
    const auto fine = apps.bundle("Fine.app");
    ScriptedOpen open;
    open.answers[refused] = EACCES;
    EXPECT_EQ(PermissionProbe::appManagementGranted("com.me", apps.root, open.fn()),
              PermissionStatus::granted);
    EXPECT_EQ(open.opened.back(), fine);

    ScriptedOpen allRefused;
    allRefused.otherwise = EACCES;
    EXPECT_EQ(PermissionProbe::appManagementGranted("com.me", apps.root, allRefused.fn()),
              PermissionStatus::unknown);
    EXPECT_EQ(allRefused.opened.size(), 2u);
}

// EPERM ends the probe at once with denied. The lambda answers EPERM to whichever path comes first
// because the listing order is not fixed.
TEST(PermissionProbe, EpermOnTheFirstProbeIsDeniedWithoutTryingFurther) {
    AppsFolder apps;
    for (const char* name : {"A.app", "B.app", "C.app"})
        apps.bundle(name);
    ScriptedOpen open;
    bool first = true;
    auto fn = [&](const std::string& path) {
        open.opened.push_back(path);
        return std::exchange(first, false) ? EPERM : 0; // whichever the listing gives first
    };
    EXPECT_EQ(PermissionProbe::appManagementGranted("com.me", apps.root, fn), PermissionStatus::denied);
    EXPECT_EQ(open.opened.size(), 1u);
}

// The plist path is a directory, so the real open fails with EISDIR, which counts as inconclusive
// and gives unknown. openForWriting reports the errno as its return value.
TEST(PermissionProbe, RealOpenOfADirectoryIsInconclusive) {
    AppsFolder apps;
    fs::create_directories(apps.plistOf("Odd.app")); // EISDIR
    EXPECT_EQ(PermissionProbe::appManagementGranted("com.me", apps.root), PermissionStatus::unknown);
    EXPECT_EQ(PermissionProbe::openForWriting(apps.plistOf("Odd.app")), EISDIR);
    EXPECT_EQ(PermissionProbe::openForWriting(apps.root + "/missing"), ENOENT);
}

// Compares the open descriptor count before and after a direct open and a full probe, so a
// descriptor left open by either one shows up as a higher count.
TEST(PermissionProbe, RealOpenClosesWhatItOpens) {
    AppsFolder apps;
    const auto plist = apps.bundle("Other.app");
    const auto before = pelsupport::openDescriptorCount();
    EXPECT_EQ(PermissionProbe::openForWriting(plist), 0);
    EXPECT_EQ(PermissionProbe::appManagementGranted("com.me", apps.root), PermissionStatus::granted);
    EXPECT_EQ(pelsupport::openDescriptorCount(), before);
}

// Pins the plist's access and modification times to a fixed value first, so any write or time
// update by the probe shows up in the stat comparison.
TEST(PermissionProbe, GrantedProbeLeavesTheFileAsItWas) {
    AppsFolder apps;
    const auto plist = apps.bundle("Other.app");
    struct timespec times[2] = {{1'000'000'000, 123'456'789}, {1'000'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, plist.c_str(), times, 0), 0);
    struct stat before;
    ASSERT_EQ(::stat(plist.c_str(), &before), 0);

    EXPECT_EQ(PermissionProbe::appManagementGranted("com.me", apps.root), PermissionStatus::granted);

    struct stat after;
    ASSERT_EQ(::stat(plist.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_size, before.st_size);
    // Reads the whole file back to confirm the bytes written by bundle are untouched.
    std::ifstream in(plist);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "<plist version=\"1.0\"><dict/></plist>\n");
}
