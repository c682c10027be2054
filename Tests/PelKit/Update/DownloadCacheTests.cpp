/*
 * Tests for the download cache, which keeps downloaded files under the home directory at a bundle,
 * version and file name key. The fixture points the home directory at a temporary folder in SetUp,
 * so every cache path in a test resolves there, and it ends that override in TearDown. The tests
 * build cache contents directly under root_ and stamp modification times with setMtime. They then
 * check how lookup decides a hit, how store replaces files and leaves no temporary ones, how evict
 * removes an entry, and how prune picks what to delete.
 */
#include "PelKit/Update/DownloadCache.hpp"

#include "PelKit/Core/Config.hpp"
#include "Platform/Sha256.hpp"
#include "Support/TempDir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Cache = pelkit::DownloadCache;
using pelkit::Url;

namespace {

using pelsupport::readText;
using pelsupport::writeText;

// Splits the time point into whole seconds and leftover nanoseconds, then sets both access and
// modification time. For example, base + 10 s with base at 1'600'000'000 s gives tv_sec 1600000010
// and tv_nsec 0. AT_SYMLINK_NOFOLLOW stamps a link itself rather than its target.
void setMtime(const fs::path& p, platform::TimePoint t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class DownloadCache : public ::testing::Test {
protected:
    // The override must be in place before any cache call, so that root() resolves under the
    // temporary home; root_ repeats the layout RootFollowsTheHomeDirectory expects.
    void SetUp() override {
        homeOverride_.emplace(home_.path());
        root_ = home_.path() / ".cache/pel/downloads";
    }
    // Ends the home override as soon as the test body is done, ahead of member destruction.
    void TearDown() override { homeOverride_.reset(); }

    fs::path cached(const std::string& rel) const { return root_ / rel; }

    // Lists folders as well as files, so the counts in the tests include every bundle and version
    // folder. Constructing the iterator throws if root_ does not exist.
    std::vector<std::string> listingUnderRoot() const {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator();
             ++it)
            out.push_back(fs::relative(it->path(), root_).string());
        return out;
    }

    // Declared before homeOverride_, so the temporary home outlives the override that points at
    // it.
    pelsupport::TempDir home_{"pel-downloads"};
    fs::path root_;
    // Optional so it can be built in SetUp from home_ and reset in TearDown.
    std::optional<pelkit::testing::ScopedHomeOverride> homeOverride_;
};

} // namespace

TEST_F(DownloadCache, RootFollowsTheHomeDirectory) {
    // The root ends in a slash, so the expected paths below are simply appended to it.
    EXPECT_EQ(Cache::root().filePath(), home_.path().string() + "/.cache/pel/downloads/");
    EXPECT_FALSE(fs::exists(root_)) << "computing paths creates nothing";
}

TEST_F(DownloadCache, PathComponentsAreSanitised) {
    struct Case {
        std::string bundleID, version, filename, expected;
    };
    // Component rules as the cases show: "/" and NUL become "_", each ".." becomes "_" ("1..2"
    // gives "1_2", "..." gives "_."), and "" or "." becomes "unknown". A file name keeps inner
    // dots ("a..b.zip", "..."), but "", "." or ".." as the whole name become "download.bin".
    const std::vector<Case> cases = {
        {"com.example.App", "2.0/beta", "App 2.0.dmg", "com.example.App/2.0_beta/App 2.0.dmg"},
        {"com.example.App", "1..2", "a.zip", "com.example.App/1_2/a.zip"},
        {"com.example.App", "...", "a.zip", "com.example.App/_./a.zip"},
        {"com.example.App", "1.0", "a/b.zip", "com.example.App/1.0/a_b.zip"},
        {"com.example.App", "1.0", "a..b.zip", "com.example.App/1.0/a..b.zip"},
        {"../../etc", "../..", "../../passwd", "____etc/___/.._.._passwd"},
        {"com.example.App", "1.0", "", "com.example.App/1.0/download.bin"},
        {"com.example.App", "1.0", ".", "com.example.App/1.0/download.bin"},
        {"com.example.App", "1.0", "..", "com.example.App/1.0/download.bin"},
        {"com.example.App", "1.0", "/", "com.example.App/1.0/_"},
        {"com.example.App", "1.0", "...", "com.example.App/1.0/..."},
        // A NUL would end the path: "..\0" would address the bundle folder, "\0" the version folder.
        {"com.example.App", std::string("2.0\0", 4), std::string("..\0", 3), "com.example.App/2.0_/.._"},
        {std::string("com\0..", 6), "1.0", std::string("\0", 1), "com__/1.0/_"},
        // "" and "." would drop a level: the file would sit where a version (or bundle) folder does.
        {"com.example.App", ".", "2.0", "com.example.App/unknown/2.0"},
        {"com.example.App", "", "2.0", "com.example.App/unknown/2.0"},
        {".", "1.0", "a.zip", "unknown/1.0/a.zip"},
        {"", "", "", "unknown/unknown/download.bin"},
        {"com.example.App", "./", "a.zip", "com.example.App/._/a.zip"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Cache::path(c.bundleID, c.version, c.filename).filePath(),
                  Cache::root().filePath() + c.expected)
            << c.bundleID << " | " << c.version << " | " << c.filename;
    }
    // Files and components differ on "..": "x/.." as a file name keeps the dots ("x_.."), while
    // "a/..b" as a component loses them: "/" and ".." each become "_".
    EXPECT_EQ(Cache::sanitizedFileName(".."), "download.bin");
    EXPECT_EQ(Cache::sanitizedFileName("x/.."), "x_..");
    EXPECT_EQ(Cache::sanitizedComponent("a/..b"), "a__b");
}

TEST_F(DownloadCache, AVersionNamingNoFolderNeverReachesAnotherVersionsFiles) {
    const fs::path kept = cached("com.example.App/2.0/App.zip");
    writeText(kept, "the cached 2.0 download");
    // Both versions sanitise to "unknown", so the file named "2.0" lands at
    // com.example.App/unknown/2.0 and never at the cached version folder of that name.
    for (const std::string version : {".", ""}) {
        SCOPED_TRACE("version \"" + version + "\"");
        // A URL ending in "/2.0" names the file "2.0", the same name as the cached version's folder.
        EXPECT_FALSE(Cache::lookup("com.example.App", version, "2.0", std::nullopt, std::nullopt));
        const fs::path source = home_.path() / "fresh";
        writeText(source, "a fresh download");
        const Url stored =
            Cache::store(Url::fromFilePath(source.string()), "com.example.App", version, "2.0");
        EXPECT_EQ(readText(stored.filePath()), "a fresh download");
        Cache::evict("com.example.App", version, "2.0");
        EXPECT_FALSE(fs::exists(stored.filePath()));
        EXPECT_EQ(readText(kept), "the cached 2.0 download");
    }
}

TEST_F(DownloadCache, LookupRules) {
    platform::ManualClock clock;
    const auto now = clock.now();
    using std::chrono::hours;
    const std::string content = "0123456789";
    // Hashing the 10-byte content gives the digest; the upper-case copy shows that the hash
    // comparison ignores case.
    const std::string digest = platform::sha256Hex(content);
    std::string upper = digest;
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    struct Case {
        const char* name;
        std::size_t size; // 0: use `content`
        platform::TimePoint mtime;
        std::optional<std::string> sha;
        std::optional<std::int64_t> expectedSize;
        bool hit;
        // Whether the file still exists after the lookup: only a hash mismatch deletes it, while a
        // size or age miss keeps it.
        bool remains;
    };
    // A given hash decides alone: it overrides a far-off size and a 100-hour age, and an empty or
    // wrong hash misses and removes the file. An expected size of 1000 accepts 1009 bytes but not
    // 1010 or 990, even at 100 hours old. An expected size of 0 or below never hits. With neither
    // hash nor size given, anything younger than 24 hours hits, including a future time.
    const std::vector<Case> cases = {
        {"upper-case hash hits", 0, now, upper, std::nullopt, true, true},
        {"wrong hash misses and removes", 0, now, std::string(64, 'a'), std::nullopt, false, false},
        {"hash decides over a far-off size", 0, now - hours(100), digest, 999999, true, true},
        {"wrong hash with matching size still removes", 0, now, std::string(64, 'b'), 10, false, false},
        {"empty hash takes the hash branch", 0, now, std::string(), std::nullopt, false, false},
        {"1009 of 1000 hits", 1009, now - hours(100), std::nullopt, 1000, true, true},
        {"1010 of 1000 misses", 1010, now, std::nullopt, 1000, false, true},
        {"990 of 1000 misses", 990, now, std::nullopt, 1000, false, true},
        {"expected 0 misses", 1, now, std::nullopt, 0, false, true},
        {"expected -5 misses", 1, now, std::nullopt, -5, false, true},
        {"23 hours old hits", 0, now - hours(23), std::nullopt, std::nullopt, true, true},
        {"25 hours old misses", 0, now - hours(25), std::nullopt, std::nullopt, false, true},
        {"exactly a day old misses", 0, now - hours(24), std::nullopt, std::nullopt, false, true},
        {"modified in the future hits", 0, now + hours(5), std::nullopt, std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = cached("com.example.App/1.0/App.zip");
        // A size of 0 writes the 10-byte content, so the digest above matches it.
        writeText(file, c.size == 0 ? content : std::string(c.size, 'x'));
        // Writing stamps the file with the wall clock, so its time is reset relative to the manual
        // clock the lookup reads.
        setMtime(file, c.mtime);
        auto hit = Cache::lookup("com.example.App", "1.0", "App.zip", c.sha, c.expectedSize, clock);
        EXPECT_EQ(hit.has_value(), c.hit);
        if (hit) {
            EXPECT_EQ(hit->filePath(), file.string());
        }
        EXPECT_EQ(fs::exists(file), c.remains);
        // Removed so the next case starts from a fresh file.
        fs::remove(file);
    }
}

TEST_F(DownloadCache, LookupOfNothingOrAFolderMissesAndKeepsTheFolder) {
    platform::ManualClock clock;
    EXPECT_FALSE(Cache::lookup("com.example.App", "1.0", "App.zip", std::nullopt, std::nullopt, clock));

    const fs::path folder = cached("com.example.App/1.0/App.zip");
    fs::create_directories(folder);
    writeText(folder / "inner", "x");
    setMtime(folder, clock.now());
    // Even with a wrong hash, a folder at the file's key is a miss and is not deleted, unlike a
    // file.
    EXPECT_FALSE(
        Cache::lookup("com.example.App", "1.0", "App.zip", std::string(64, 'a'), std::nullopt, clock));
    EXPECT_TRUE(fs::is_directory(folder));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The folder's own st_size, so a size check alone would otherwise match it.
    const std::int64_t folderSize = st.st_size;
    // A folder is never a usable download, whatever its size or age.
    EXPECT_FALSE(Cache::lookup("com.example.App", "1.0", "App.zip", std::nullopt, folderSize, clock));
    EXPECT_FALSE(Cache::lookup("com.example.App", "1.0", "App.zip", std::nullopt, std::nullopt, clock));
    EXPECT_TRUE(fs::exists(folder / "inner"));
}

TEST_F(DownloadCache, StoreCopiesIntoPrivateFoldersAndReplaces) {
    const fs::path source = home_.path() / "incoming.zip";
    writeText(source, "first");
    Url url = Cache::store(Url::fromFilePath(source.string()), "com.example.App", "2.0/beta", "App.zip");
    const fs::path dest = cached("com.example.App/2.0_beta/App.zip");
    EXPECT_EQ(url.filePath(), dest.string());
    EXPECT_EQ(readText(dest), "first");
    EXPECT_EQ(readText(source), "first") << "the source stays";
    // Root, bundle and version folders get owner-only rwx (0700), with no group or other bits.
    for (const fs::path& folder : {root_, root_ / "com.example.App", root_ / "com.example.App/2.0_beta"}) {
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    }

    writeText(source, "second, longer");
    Cache::store(Url::fromFilePath(source.string()), "com.example.App", "2.0/beta", "App.zip");
    EXPECT_EQ(readText(dest), "second, longer");

    // A folder standing at the key is replaced by the file.
    const fs::path other = cached("com.example.App/3.0/App.zip");
    fs::create_directories(other / "junk");
    Cache::store(Url::fromFilePath(source.string()), "com.example.App", "3.0", "App.zip");
    EXPECT_EQ(readText(other), "second, longer");

    // Storing the cached file onto its own key keeps its content.
    Cache::store(Url::fromFilePath(dest.string()), "com.example.App", "2.0/beta", "App.zip");
    EXPECT_EQ(readText(dest), "second, longer");

    // Five entries: com.example.App, 2.0_beta, its App.zip, 3.0 and its App.zip; no temporary file
    // remains.
    EXPECT_EQ(listingUnderRoot().size(), 5u) << "no temporary file left";
}

TEST_F(DownloadCache, StoreFailingPartWayKeepsThePreviousFile) {
    const fs::path source = home_.path() / "incoming.zip";
    writeText(source, "previous");
    Cache::store(Url::fromFilePath(source.string()), "com.example.App", "1.0", "App.zip");

    writeText(source, std::string(2 * 1024 * 1024, 'n')); // several chunks
    int calls = 0;
    {
        // The hook sees the running byte count; it throws once more than 300 KiB of the 2 MiB
        // source is written, after at least one earlier chunk.
        pelkit::testing::ScopedStoreWriteHook hook([&](std::int64_t written) {
            ++calls;
            if (written > 300 * 1024)
                throw fs::filesystem_error("write", std::make_error_code(std::errc::no_space_on_device));
        });
        EXPECT_THROW(Cache::store(Url::fromFilePath(source.string()), "com.example.App", "1.0", "App.zip"),
                     fs::filesystem_error);
    }
    EXPECT_GE(calls, 2) << "the failure came part way through the copy";
    EXPECT_EQ(readText(cached("com.example.App/1.0/App.zip")), "previous");
    // Exactly the previous three entries, so the partly written copy was removed and App.zip was
    // left as it was.
    EXPECT_EQ(listingUnderRoot(), (std::vector<std::string>{"com.example.App", "com.example.App/1.0",
                                                            "com.example.App/1.0/App.zip"}));
}

TEST_F(DownloadCache, StoreErrorsAreThrown) {
    const fs::path source = home_.path() / "incoming.zip";
    writeText(source, "data");
    // A regular file where the version folder belongs.
    writeText(cached("com.example.App/1.0"), "in the way");
    EXPECT_THROW(Cache::store(Url::fromFilePath(source.string()), "com.example.App", "1.0", "App.zip"),
                 fs::filesystem_error);
    // A missing source leaves no temporary file.
    EXPECT_THROW(Cache::store(Url::fromFilePath((home_.path() / "missing").string()), "com.example.App",
                              "2.0", "App.zip"),
                 fs::filesystem_error);
    // The 2.0 folder must exist (is_empty throws otherwise) and be empty: store made the folder,
    // then failed and left nothing in it.
    EXPECT_TRUE(fs::is_empty(cached("com.example.App/2.0")));
}

TEST_F(DownloadCache, ConcurrentStoresUnderOneKeyLeaveOneWholeFile) {
    const fs::path a = home_.path() / "a.bin", b = home_.path() / "b.bin";
    // The two sizes differ (1 MiB + 7 vs 700 KiB), so an interleaved or truncated result matches
    // neither string.
    const std::string contentA(1024 * 1024 + 7, 'A'), contentB(700 * 1024, 'B');
    writeText(a, contentA);
    writeText(b, contentB);
    auto storeMany = [](const fs::path& src) {
        for (int i = 0; i < 10; ++i)
            Cache::store(Url::fromFilePath(src.string()), "com.example.App", "1.0", "App.zip");
    };
    std::thread ta(storeMany, a), tb(storeMany, b);
    ta.join();
    tb.join();
    const std::string result = readText(cached("com.example.App/1.0/App.zip"));
    EXPECT_TRUE(result == contentA || result == contentB) << "size " << result.size();
    // Three entries: the bundle folder, the version folder and App.zip, with no leftover temporary
    // files from either thread.
    EXPECT_EQ(listingUnderRoot().size(), 3u);
}

TEST_F(DownloadCache, EvictRemovesQuietly) {
    // Evicting with no root at all must not throw.
    Cache::evict("com.example.App", "1.0", "App.zip"); // nothing there, no root
    writeText(cached("com.example.App/1.0/App.zip"), "x");
    writeText(cached("com.example.App/1.0/Other.zip"), "y");
    Cache::evict("com.example.App", "1.0", "App.zip");
    EXPECT_FALSE(fs::exists(cached("com.example.App/1.0/App.zip")));
    EXPECT_TRUE(fs::exists(cached("com.example.App/1.0/Other.zip")));
}

namespace {

// Size of the entry itself, without following links. st is zeroed first, so a failed lstat counts
// as 0.
std::int64_t lsize(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_size;
}

} // namespace

TEST_F(DownloadCache, PruneWithoutRootOrUnderTheLimitDeletesNothing) {
    Cache::prune(0); // no root
    EXPECT_FALSE(fs::exists(root_));

    writeText(cached("app/1.0/a"), std::string(100, 'a'));
    writeText(cached("app/1.0/b"), std::string(200, 'b'));
    std::int64_t total = 0;
    for (const auto& rel : listingUnderRoot())
        total += lsize(root_ / rel);
    // The total counts all four entries, folders included; a limit equal to it deletes nothing, so
    // the limit is inclusive.
    Cache::prune(total);
    EXPECT_EQ(listingUnderRoot().size(), 4u);
}

TEST_F(DownloadCache, PruneRemovesOldestFirstAndStopsAtTheLimit) {
    const platform::TimePoint base{std::chrono::seconds{1'600'000'000}};
    writeText(cached("app/1.0/a"), std::string(1000, 'a'));
    writeText(cached("app/1.0/b"), std::string(2000, 'b'));
    writeText(cached("app/1.0/c"), std::string(3000, 'c'));
    setMtime(cached("app/1.0/a"), base + std::chrono::seconds{10});
    setMtime(cached("app/1.0/b"), base + std::chrono::seconds{20});
    setMtime(cached("app/1.0/c"), base + std::chrono::seconds{30});
    // Folders are stamped newer than every file so that prune's oldest-first order reaches a, then
    // b, then c.
    setMtime(cached("app/1.0"), base + std::chrono::seconds{100});
    setMtime(cached("app"), base + std::chrono::seconds{100});

    std::int64_t total = 0;
    for (const auto& rel : listingUnderRoot())
        total += lsize(root_ / rel);
    // Removing a alone leaves one byte too many; removing b as well is enough.
    Cache::prune(total - 1000 - 1);
    EXPECT_FALSE(fs::exists(cached("app/1.0/a")));
    EXPECT_FALSE(fs::exists(cached("app/1.0/b")));
    EXPECT_TRUE(fs::exists(cached("app/1.0/c")));
    EXPECT_TRUE(fs::exists(cached("app/1.0")));
}

TEST_F(DownloadCache, PruneKeepsListingOrderForEqualTimes) {
    const platform::TimePoint same{std::chrono::seconds{1'600'000'000}};
    for (const char* n : {"x", "y", "z"})
        writeText(cached(std::string("app/1.0/") + n), std::string(500, 'q'));
    for (const char* n : {"x", "y", "z"})
        setMtime(cached(std::string("app/1.0/") + n), same);
    // Folders are stamped an hour later so that only the three equal-time files compete to be
    // removed first.
    setMtime(cached("app/1.0"), same + std::chrono::hours(1));
    setMtime(cached("app"), same + std::chrono::hours(1));

    const std::vector<std::string> listing = listingUnderRoot();
    std::vector<std::string> files;
    std::int64_t total = 0;
    for (const auto& rel : listing) {
        total += lsize(root_ / rel);
        if (fs::is_regular_file(root_ / rel)) files.push_back(rel);
    }
    ASSERT_EQ(files.size(), 3u);
    // The limit is total − 500, so removing exactly one 500-byte file is enough; it must be the
    // first of the three in the listing's order.
    Cache::prune(total - 500);
    EXPECT_FALSE(fs::exists(root_ / files[0])) << "the first listed of equal times goes first";
    EXPECT_TRUE(fs::exists(root_ / files[1]));
    EXPECT_TRUE(fs::exists(root_ / files[2]));
}

TEST_F(DownloadCache, PruneOfAnOldFolderRemovesItsContents) {
    const platform::TimePoint base{std::chrono::seconds{1'600'000'000}};
    writeText(cached("old/1.0/a"), std::string(1000, 'a'));
    writeText(cached("new/1.0/b"), std::string(1000, 'b'));
    for (const char* rel : {"old/1.0/a", "old/1.0", "old"})
        setMtime(cached(rel), base);
    for (const char* rel : {"new/1.0/b", "new/1.0", "new"})
        setMtime(cached(rel), base + std::chrono::hours(1));
    std::int64_t newSize = lsize(cached("new/1.0/b")) + lsize(cached("new/1.0")) + lsize(cached("new"));
    // The limit is the new tree's size, so the whole old tree must go; removing the old top folder
    // takes its contents with it, and new/1.0/b stays.
    Cache::prune(newSize);
    EXPECT_FALSE(fs::exists(cached("old")));
    EXPECT_TRUE(fs::exists(cached("new/1.0/b")));
}
