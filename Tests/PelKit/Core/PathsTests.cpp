/*
 * Tests for PelPaths: where each location lies under the home folder, how ensureDirs builds the
 * folder tree, and how overridesFile chooses between the working folder and the state folder. A
 * fixture points the home folder at a fresh temporary path for each test. ensureDirs sets mode
 * 0700 on each folder it makes, can be called again with no harm, leaves existing folders alone,
 * and stops at the first error.
 */
#include "PelKit/Core/Config.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace pelkit;
namespace fs = std::filesystem;
using pelsupport::modeOf;
using pelsupport::readText;
using pelsupport::TempDir;
using pelsupport::writeText;

namespace {

// Every test sees its own home folder, so the real one is never touched.
class Paths : public ::testing::Test {
protected:
    // Members start in declaration order: tmp first, then home inside it, then the override that
    // uses home. home itself is not created.
    TempDir tmp{"pel-config"};
    fs::path home = tmp / "home";
    pelkit::testing::ScopedHomeOverride homeOverride{home};
};

} // namespace

// Folder locations end with "/" and files don't.
TEST_F(Paths, LocationsDeriveFromTheHomeDirectory) {
    std::string h = home.string();
    EXPECT_EQ(PelPaths::cacheDir().filePath(), h + "/.cache/pel/");
    EXPECT_EQ(PelPaths::stateDir().filePath(), h + "/.local/state/pel/");
    EXPECT_EQ(PelPaths::journalDir().filePath(), h + "/.local/state/pel/runs/");
    EXPECT_EQ(PelPaths::backupDir().filePath(), h + "/.local/state/pel/backups/");
    EXPECT_EQ(PelPaths::caskCacheFile().filePath(), h + "/.cache/pel/casks.json");
    EXPECT_EQ(PelPaths::tokenMapFile().filePath(), h + "/.cache/pel/token-map.json");
    EXPECT_EQ(PelPaths::teamIDCacheFile().filePath(), h + "/.cache/pel/teamid-cache.json");
    // isFile holds for a folder that doesn't even exist, so it reports the kind of URL, not what
    // is on disk.
    EXPECT_TRUE(PelPaths::cacheDir().isFile());
    EXPECT_FALSE(fs::exists(home)); // naming a place creates nothing
}

TEST_F(Paths, EnsureDirsCreatesTheSkeletonWithMode0700Twice) {
    fs::create_directories(home);
    ::chmod(home.c_str(), 0755);
    // With umask 022 a plain mkdir would give 0755, so 0700 shows the mode is set explicitly. The
    // second call checks that a repeat is harmless.
    mode_t oldMask = ::umask(022);
    PelPaths::ensureDirs();
    PelPaths::ensureDirs();
    ::umask(oldMask);
    for (const char* dir : {".cache", ".cache/pel", ".local", ".local/state", ".local/state/pel",
                            ".local/state/pel/runs", ".local/state/pel/backups"}) {
        EXPECT_TRUE(fs::is_directory(home / dir)) << dir;
        EXPECT_EQ(modeOf(home / dir), 0700) << dir;
    }
    // A folder that already existed keeps its mode.
    EXPECT_EQ(modeOf(home), 0755); // existed before: untouched
    EXPECT_FALSE(fs::exists(home / ".cache/pel/downloads"));
}

// An existing folder keeps its 0751, while a missing folder made under it still gets 0700.
TEST_F(Paths, EnsureDirsLeavesAnExistingDirectoryAlone) {
    fs::create_directories(home / ".local/state/pel");
    ::chmod((home / ".local/state/pel").c_str(), 0751);
    PelPaths::ensureDirs();
    EXPECT_EQ(modeOf(home / ".local/state/pel"), 0751);
    EXPECT_EQ(modeOf(home / ".local/state/pel/runs"), 0700);
}

// A regular file is put where a folder belongs, and ensureDirs must throw EEXIST naming that path.
// The cases also fix the creation order: .cache/pel before the .local tree, and runs before
// backups.
TEST_F(Paths, EnsureDirsStopsAtTheFirstFailureWithTheSystemError) {
    struct Case {
        const char* blocker;
        std::vector<const char*> created;
        std::vector<const char*> notCreated;
    };
    const Case cases[] = {
        {".cache/pel", {}, {".local"}},
        {".local/state/pel/runs", {".cache/pel", ".local/state/pel"}, {".local/state/pel/backups"}},
    };
    for (const auto& c : cases) {
        // Each case starts again from an empty home folder.
        fs::remove_all(home);
        writeText(home / c.blocker, "not a folder");
        try {
            PelPaths::ensureDirs();
            ADD_FAILURE() << c.blocker << ": no error";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), std::error_code(EEXIST, std::generic_category())) << c.blocker;
            EXPECT_EQ(e.path1(), home / c.blocker);
        }
        // The file in the way is left as it was.
        EXPECT_EQ(readText(home / c.blocker), "not a folder");
        for (const char* d : c.created)
            EXPECT_TRUE(fs::is_directory(home / d)) << d;
        for (const char* d : c.notCreated)
            EXPECT_FALSE(fs::exists(home / d)) << d;
    }
}

// The choice is made again at each call, with nothing cached. A config/overrides.json in the
// working folder wins, and otherwise the file sits in the state folder.
TEST_F(Paths, OverridesFileFollowsTheWorkingDirectoryAtEveryCall) {
    fs::path cwd = tmp / "work";
    fs::create_directories(cwd);
    std::string stateFile = home.string() + "/.local/state/pel/overrides.json";
    EXPECT_EQ(PelPaths::overridesFile(cwd).filePath(), stateFile);

    writeText(cwd / "config/overrides.json", "{}");
    EXPECT_EQ(PelPaths::overridesFile(cwd).filePath(), (cwd / "config/overrides.json").string());

    fs::remove(cwd / "config/overrides.json");
    EXPECT_EQ(PelPaths::overridesFile(cwd).filePath(), stateFile);

    // A folder with that name wins as well, because only existence is checked.
    fs::create_directories(cwd / "config/overrides.json"); // existence, not kind, counts
    EXPECT_EQ(PelPaths::overridesFile(cwd).filePath(), (cwd / "config/overrides.json").string());
}

TEST_F(Paths, OverridesFileUsesTheProcessWorkingDirectory) {
    fs::path cwd = tmp / "proc-cwd";
    writeText(cwd / "config/overrides.json", "{}");
    // The working folder is process-wide, so it is put back before the checks.
    fs::path old = fs::current_path();
    fs::current_path(cwd);
    std::string found = PelPaths::overridesFile().filePath();
    // A relative base is resolved against the current folder, giving an absolute path.
    std::string fromRelative = PelPaths::overridesFile("./").filePath();
    fs::current_path(old);
    EXPECT_EQ(fromRelative, (cwd / "config/overrides.json").string());
    EXPECT_EQ(found, (cwd / "config/overrides.json").string());
}
