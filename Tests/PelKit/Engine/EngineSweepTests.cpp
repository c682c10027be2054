// Engine::sweepLeftovers: what crashed, killed or timed-out runs left behind.

#include "PelKit/Engine.hpp"

#include "PelKit/Core/Config.hpp"
#include "PelKit/Update/DownloadCache.hpp"
#include "Platform/Clock.hpp"
#include "Support/UpdateFixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

using namespace pelkit;
namespace fs = std::filesystem;
using pelsupport::BundleBuilder;
using pelsupport::UpdateFixture;
using pelsupport::UpdateRun;

namespace {

// An upper-case UUID. A folder named with its lower-case spelling is expected to be kept, so the
// name match is case-sensitive.
constexpr const char* kUuid = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
// A second UUID, so names built from different runs appear side by side in the table.
constexpr const char* kOtherUuid = "11111111-2222-4333-8444-555555555555";

// Sets the entry's own modification time to `ageSeconds` before the clock's now.
void age(const fs::path& p, const platform::Clock& clock, double ageSeconds) {
    const double at = platform::toSeconds(clock.now()) - ageSeconds;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(at);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Puts a nested file inside p, so removing p means deleting a non-empty tree.
fs::path folderWithContent(const fs::path& p) {
    pelsupport::writeText(p / "extracted/Foo.app/Contents/Info.plist", "x");
    return p;
}

fs::path written(const fs::path& p, const std::string& text) {
    pelsupport::writeText(p, text);
    return p;
}

// symlink_status does not follow links, so a link counts as present even when its target is gone.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

constexpr double kHour = 3600;

TEST(EngineSweep, RemovesOnlyLeftoversOlderThanAnHour) {
    UpdateFixture f;
    const auto& clock = f.engineClock;
    // Leftovers are placed in three places: the temporary root, the download cache and the backup
    // directory.
    const fs::path tmp = f.temporaryRoot();
    // Folders inside the download cache and backup roots for one app version, so their entries are
    // swept where real runs leave them.
    const fs::path cache = fs::path(DownloadCache::root().filePath()) / "com.example.foo/2.0";
    const fs::path backups = fs::path(PelPaths::backupDir().filePath()) / "com.example.foo/1.0";

    struct Entry {
        fs::path path;
        double ageSeconds;
        bool removed;
    };
    // Each entry is written, then aged; removed says whether the sweep must delete it. In this
    // table the deleted ones are all over an hour old and carry a pel- or .pel- prefix followed by
    // a well-formed upper-case UUID, or a .pel-store- prefix.
    const std::vector<Entry> entries = {
        {folderWithContent(tmp / (std::string("pel-") + kUuid)), 2 * kHour, true},
        {folderWithContent(tmp / (std::string("pel-admin-") + kOtherUuid)), 2 * kHour, true},
        {folderWithContent(tmp / (std::string("pel-") + kOtherUuid)), 0.5 * kHour, false}, // may be running
        {folderWithContent(tmp / "pel-not-a-uuid"), 2 * kHour, false},
        {folderWithContent(tmp / "pel-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"), 2 * kHour, false},
        {folderWithContent(tmp / "someone-elses"), 2 * kHour, false},
        {written(cache / ".pel-store-a1B2c3", "partial"), 2 * kHour, true},
        {written(cache / ".pel-store-d4E5f6", "partial"), 0.5 * kHour, false},
        {written(cache / (std::string("pel-dl-") + kUuid), "received in part"), 2 * kHour, true},
        // Copied in from another volume when the run ended.
        {written(cache / (std::string(".pel-dl-") + kOtherUuid + ".partial"), "copied in part"), 2 * kHour,
         true},
        {written(cache / "Foo.zip", "a whole download"), 48 * kHour, false},
        // A backup copy an install was making, or an earlier one it had set aside, when it ended.
        {folderWithContent(backups / (std::string(".pel-backup-") + kUuid)), 2 * kHour, true},
        {folderWithContent(backups / (std::string(".pel-backup-old-") + kOtherUuid)), 2 * kHour, true},
        {folderWithContent(backups / (std::string(".pel-backup-") + kOtherUuid)), 0.5 * kHour, false},
        {folderWithContent(backups / ".pel-backup-not-a-uuid"), 2 * kHour, false},
        {folderWithContent(backups / "Foo.app"), 48 * kHour, false}, // the backup copy itself
    };
    // Every entry is aged from the same clock the engine's sweep reads.
    for (const Entry& e : entries)
        age(e.path, clock, e.ageSeconds);
    // A link named like a work folder is not one: neither it nor what it points at is touched.
    const fs::path elsewhere = folderWithContent(f.dir / "elsewhere");
    // The link's name has the form of a work folder, but the link must survive, and so must its
    // target.
    fs::create_symlink(elsewhere, tmp / (std::string("pel-") + "22222222-3333-4444-8555-666666666666"));
    // Because age does not follow links, the link itself reads two hours old, not the elsewhere
    // folder.
    age(tmp / "pel-22222222-3333-4444-8555-666666666666", clock, 2 * kHour);

    f.engine->sweepLeftovers();

    for (const Entry& e : entries)
        EXPECT_EQ(present(e.path), !e.removed) << e.path;
    // The target's contents are checked as well, so the sweep must not have removed anything
    // through the link.
    EXPECT_TRUE(present(elsewhere / "extracted/Foo.app/Contents/Info.plist"));
    EXPECT_TRUE(present(tmp / "pel-22222222-3333-4444-8555-666666666666"));
    // Nothing was attached: no tool is asked.
    EXPECT_TRUE(f.tools.calls().empty());
}

TEST(EngineSweep, WithNothingToSweepItNeitherFailsNorRunsATool) {
    UpdateFixture f;
    // Runs first with no temporary root and then with an empty one; both runs must finish without
    // a tool call.
    f.engine->sweepLeftovers(); // no temporary root, cache or records yet
    fs::create_directories(f.temporaryRoot());
    f.engine->sweepLeftovers();
    EXPECT_TRUE(f.tools.calls().empty());
}

// An update still running, whose work folder reads two hours old, must survive a sweep made while
// it is under way.
TEST(EngineSweep, FoldersOfAnUpdateRunningInThisProcessAreLeftAlone) {
    UpdateFixture f;
    const InstalledApp app =
        f.installApp(BundleBuilder("Foo.app").bundleID("com.example.foo").shortVersion("1.0"));
    const RemoteVersion remote =
        f.publish(f.zipBundle(BundleBuilder("Foo.app").bundleID("com.example.foo").shortVersion("2.0")),
                  "/dl/Foo.zip", "2.0");

    // Held at its swap, the update's work folder looks two hours old.
    std::vector<fs::path> seen;
    // onText is called with each status text; only the swap step triggers the aging and the sweep,
    // while the install is under way.
    f.onText = [&](const std::string& text) {
        if (text != "Installing (atomic swap)") return;
        for (const fs::path& dir : f.workDirs())
            age(dir, f.engineClock, 2 * kHour);
        // The sweep runs on its own thread and is joined before the callback returns, so it runs
        // while the update is held at its swap.
        std::thread sweeper([&] { f.engine->sweepLeftovers(); });
        sweeper.join();
        // Work folders are listed right after the sweep, before the update goes on.
        seen = f.workDirs();
    };
    const UpdateRun run = f.update(app, remote);
    ASSERT_TRUE(run.result);
    // Exactly one pel- work folder was still there after the sweep.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].filename().string().starts_with("pel-"));
}

} // namespace
