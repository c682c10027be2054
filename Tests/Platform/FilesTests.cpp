/*
 * Tests the file helpers in the platform files header against a real temporary folder.
 * createDirectories builds every missing component with a fixed mode regardless of the umask,
 * leaves existing folders alone, follows links and survives concurrent callers. atomicWrite
 * replaces a file's contents in one step: it keeps an existing file's mode and leaves no temporary
 * behind on success or failure. readFile and copyFileInto report the failing path with its errno.
 * copyFileInto tells a running byte total after each write. ScopeGuard, removeQuietly, joinPath
 * and the UTC formatting helpers get small tests. Several tests compare the process's open
 * descriptor count before and after, to catch any path that leaves a descriptor open.
 */
#include "Platform/Files.hpp"
#include "Platform/Time.hpp"
#include "Support/OpenDescriptors.hpp"
#include "Support/ScopedTimeZone.hpp"
#include "Support/TempDir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using pelsupport::modeOf;
using pelsupport::readText;
using pelsupport::TempDir;
using pelsupport::writeText;

namespace {

// Sets the umask for one test and restores it afterwards.
class UmaskScope {
public:
    // umask returns the previous mask, which is saved here and put back by the destructor, so
    // later tests see the process's original umask.
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }

private:
    mode_t old_;
};

// Only the errno value is compared. The category is checked separately where it matters.
int errnoOf(const fs::filesystem_error& e) {
    return e.code().value();
}

// Collects bare file names, not full paths, so a test can compare the folder listing against
// literal names. The order is whatever the directory iterator gives.
std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& item : fs::directory_iterator(dir))
        out.push_back(item.path().filename());
    return out;
}

} // namespace

TEST(Files, EveryMissingComponentGetsTheModeWhateverTheUmask) {
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
        TempDir tmp;
        UmaskScope umask(mask);
        platform::createDirectories(tmp / "a/b/c");
        // A umask of 0777 would leave a plain mkdir with no permission bits. Expecting 0700 every
        // time shows that the helper sets the mode itself. The call without a mode argument also
        // gives 0700.
        EXPECT_EQ(modeOf(tmp / "a"), 0700) << "umask " << mask;
        EXPECT_EQ(modeOf(tmp / "a/b"), 0700);
        EXPECT_EQ(modeOf(tmp / "a/b/c"), 0700);
    }
}

TEST(Files, LeavesExistingDirectoriesAsTheyAre) {
    TempDir tmp;
    fs::create_directory(tmp / "keep");
    ::chmod((tmp / "keep").c_str(), 0755);
    // The trailing slash must not create an empty extra component or fail. The second call finds
    // everything in place and must not throw EEXIST.
    platform::createDirectories(tmp / "keep/new/", 0700); // trailing slash too
    platform::createDirectories(tmp / "keep/new", 0700);  // again: no error
    EXPECT_EQ(modeOf(tmp / "keep"), 0755);
    EXPECT_EQ(modeOf(tmp / "keep/new"), 0700);
    EXPECT_EQ(modeOf(tmp.path()), 0700); // mkdtemp's own mode, untouched
}

TEST(Files, FollowsALinkToADirectory) {
    TempDir tmp;
    fs::create_directory(tmp / "real");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    platform::createDirectories(tmp / "link/inner");
    EXPECT_TRUE(fs::is_directory(tmp / "real/inner"));
}

TEST(Files, SomethingElseInTheWayFailsWithTheSystemError) {
    struct Case {
        const char* name;
        const char* blocker; // made a regular file (or a dangling link)
        const char* target;
        int expectedErrno;
        bool danglingLink;
    };
    const Case cases[] = {
        {"file at the target", "x", "x", EEXIST, false},
        {"file at a parent", "x", "x/y/z", EEXIST, false},
        {"dangling link at a parent", "x", "x/y", EEXIST, true},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        // A dangling link still occupies the name, so creating a folder under it fails with EEXIST
        // rather than following the link.
        if (c.danglingLink)
            fs::create_symlink(tmp / "nowhere", tmp / c.blocker);
        else
            writeText(tmp / c.blocker, "data");
        try {
            platform::createDirectories(tmp / c.target);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(errnoOf(e), c.expectedErrno) << c.name;
            EXPECT_EQ(e.code().category(), std::generic_category()) << c.name;
        }
        // The regular-file blocker must come through unchanged, neither replaced by a folder nor
        // truncated. Links are skipped because they have no contents to read.
        if (!c.danglingLink) {
            EXPECT_TRUE(fs::is_regular_file(tmp / c.blocker)) << c.name;
            EXPECT_EQ(readText(tmp / c.blocker), "data") << c.name;
        }
    }
}

TEST(Files, ConcurrentCallersAllSucceed) {
    TempDir tmp;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Eight threads race to build the same four-level chain. A component made by another thread
    // between the check and the mkdir must count as success, or some thread would record a
    // failure.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            try {
                platform::createDirectories(tmp / "p/q/r/s");
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(fs::is_directory(tmp / "p/q/r/s"));
}

TEST(Files, CreatesAndReplacesWithoutLeavingTemporaries) {
    TempDir tmp;
    fs::path target = tmp / "file.json";
    platform::atomicWrite(target, "first");
    EXPECT_EQ(readText(target), "first");
    // 0644 is the mode a new file gets when no mode argument is passed.
    EXPECT_EQ(modeOf(target), 0644);
    platform::atomicWrite(target, "");
    EXPECT_EQ(readText(target), "");
    platform::atomicWrite(target, std::string(200000, 'z'));
    EXPECT_EQ(readText(target).size(), 200000u);
    // Only file.json is left after three replacements, so no temporary file outlived its rename.
    EXPECT_EQ(filesIn(tmp.path()), std::vector<fs::path>{"file.json"});
}

TEST(Files, ReplacedFileKeepsItsMode) {
    TempDir tmp;
    fs::path target = tmp / "secret";
    platform::atomicWrite(target, "a", 0600);
    EXPECT_EQ(modeOf(target), 0600);
    ::chmod(target.c_str(), 0640);
    // The mode argument applies only when the file is created. A file that already exists keeps
    // the 0640 set by chmod, not the 0600 passed here.
    platform::atomicWrite(target, "b", 0600);
    EXPECT_EQ(modeOf(target), 0640);
    EXPECT_EQ(readText(target), "b");
}

TEST(Files, FailureLeavesTheOldFileAndNoTemporary) {
    TempDir tmp;
    // The folder does not exist.
    try {
        platform::atomicWrite(tmp / "missing/f", "x");
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(errnoOf(e), ENOENT);
    }
    // A regular file where the folder should be.
    writeText(tmp / "plain", "old");
    try {
        platform::atomicWrite(tmp / "plain/f", "x");
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(errnoOf(e), ENOTDIR);
    }
    EXPECT_EQ(readText(tmp / "plain"), "old");
    // A non-empty directory at the target cannot be replaced by a file.
    writeText(tmp / "dir/inside", "kept");
    EXPECT_THROW(platform::atomicWrite(tmp / "dir", "x"), fs::filesystem_error);
    EXPECT_EQ(readText(tmp / "dir/inside"), "kept");
    auto names = filesIn(tmp.path());
    // The directory iterator gives no order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<fs::path>{"dir", "plain"}));
}

TEST(Files, ReturnsBytesOrTheSystemError) {
    TempDir tmp;
    // The embedded NUL and the 0xff byte check that both write and read handle raw bytes, without
    // stopping at a zero or changing high bytes.
    std::string binary("a\0b\xff", 4);
    platform::atomicWrite(tmp / "bin", binary);
    EXPECT_EQ(platform::readFile(tmp / "bin"), binary);
    const std::pair<fs::path, int> failures[] = {{tmp / "absent", ENOENT}, {tmp.path(), EISDIR}};
    for (const auto& [path, expected] : failures) {
        try {
            platform::readFile(path);
            ADD_FAILURE() << path << ": no error";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(errnoOf(e), expected) << path;
            // The exception must name the path that was asked for, so the caller can report which
            // file failed.
            EXPECT_EQ(e.path1(), path);
        }
    }
}

TEST(Files, RunsUnlessDismissed) {
    int runs = 0;
    {
        // The guard runs its function when it leaves scope, and after dismiss() it does not. One
        // run out of two scopes proves both.
        platform::ScopeGuard g([&] { ++runs; });
    }
    {
        platform::ScopeGuard g([&] { ++runs; });
        // Cancelled here, so this guard's lambda must not run when the scope ends.
        g.dismiss();
    }
    EXPECT_EQ(runs, 1);
}

TEST(Files, FormatWholeSecondsInUtc) {
    using namespace std::chrono;
    struct Case {
        double seconds;
        const char* iso;
        const char* day;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z", "1970-01-01"},
        {1769903999.999, "2026-01-31T23:59:59Z", "2026-01-31"}, // fraction dropped, not rounded up
        {1769904000, "2026-02-01T00:00:00Z", "2026-02-01"},
        {951782400, "2000-02-29T00:00:00Z", "2000-02-29"},
        {-0.5, "1969-12-31T23:59:59Z", "1969-12-31"},
    };
    // The user's time zone must not matter.
    const pelsupport::ScopedTimeZone zone("Pacific/Kiritimati");
    for (const auto& c : cases) {
        // The -0.5 case shows that negative fractions round down, to one second before the epoch,
        // not toward zero. The large fractional case shows that .999 is dropped, not rounded up to
        // the next day. The Kiritimati zone is set so that any use of local time would shift the
        // date.
        auto t = platform::fromSeconds(c.seconds);
        EXPECT_EQ(platform::iso8601UTC(t), c.iso) << c.seconds;
        EXPECT_EQ(platform::utcDay(t), c.day) << c.seconds;
    }
}

TEST(Files, JoinPathPutsOneSlashBetweenBaseAndName) {
    struct Case {
        std::string_view base, name, joined;
    };
    const Case cases[] = {
        {"/Applications", "Foo.app", "/Applications/Foo.app"},
        {"/Applications/", "Foo.app", "/Applications/Foo.app"},
        {"", "Foo.app", "/Foo.app"},
        {"/", "Contents/MacOS/foo", "/Contents/MacOS/foo"},
        {"a", "", "a/"},
    };
    // One slash always separates the parts. It is added when the base lacks one, not doubled when
    // the base ends in one. An empty base gives a rooted path, and an empty name leaves a trailing
    // slash.
    for (const auto& c : cases)
        EXPECT_EQ(platform::joinPath(c.base, c.name), c.joined) << c.base << " + " << c.name;
}

namespace {

// A file opened for the copy to write into, closed when the test is done with it.
struct CopyTarget {
    // The default flags truncate, so reopening the same path starts the copy from empty. If open
    // fails, fd stays -1, and the test checks this before using it.
    explicit CopyTarget(const fs::path& p, int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC)
        : path(p), fd(::open(p.c_str(), flags, 0600)) {}
    ~CopyTarget() {
        // Closes only a descriptor that was opened, so a failed open does not close -1.
        if (fd >= 0) ::close(fd);
    }
    fs::path path;
    int fd;
};

// A byte pattern that varies and does not repeat every 256 bytes, so misplaced or dropped chunks
// change the content.
std::string bytePattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

} // namespace

TEST(Files, CopyFileIntoCopiesEveryByteAndTheModeAndTellsEachWrite) {
    TempDir tmp;
    const std::string content = bytePattern(600 * 1024 + 13); // more than one read
    writeText(tmp / "source", content);
    ::chmod((tmp / "source").c_str(), 0640);
    const auto before = pelsupport::openDescriptorCount();
    {
        CopyTarget out(tmp / "copy");
        ASSERT_GE(out.fd, 0);
        std::vector<std::int64_t> told;
        // The callback receives a running total, not the size of each chunk. This is why the list
        // must be sorted and its last entry must equal the full size.
        platform::copyFileInto(tmp / "source", out.fd, out.path, [&](std::int64_t n) { told.push_back(n); });
        ASSERT_GE(told.size(), 2u);
        EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
        EXPECT_EQ(told.back(), static_cast<std::int64_t>(content.size()));
    }
    EXPECT_TRUE(readText(tmp / "copy") == content);
    EXPECT_EQ(modeOf(tmp / "copy"), 0640);
    EXPECT_EQ(pelsupport::openDescriptorCount(), before) << "the source stays open";

    // An empty source gives an empty copy and tells no write.
    writeText(tmp / "empty", "");
    CopyTarget out(tmp / "copy");
    int calls = 0;
    // A zero-byte source needs no write, so the callback never runs.
    platform::copyFileInto(tmp / "empty", out.fd, out.path, [&](std::int64_t) { ++calls; });
    EXPECT_EQ(readText(tmp / "copy"), "");
    EXPECT_EQ(calls, 0);
}

TEST(Files, CopyFileIntoNamesTheFileThatFailedAndClosesTheSource) {
    TempDir tmp;
    writeText(tmp / "source", bytePattern(600 * 1024));
    fs::create_directory(tmp / "folder");
    writeText(tmp / "readonly", "");
    struct Case {
        const char* name;
        fs::path from;
        int outFlags;
        int expectedErrno;
        bool aboutTheCopy; // the error names the file written, not the source
    };
    const Case cases[] = {
        {"missing source", tmp / "absent", O_WRONLY | O_CREAT | O_CLOEXEC, ENOENT, false},
        {"folder as source", tmp / "folder", O_WRONLY | O_CREAT | O_CLOEXEC, EISDIR, false},
        // A descriptor open for reading only: the write fails whatever the permission bits say.
        {"target not writable", tmp / "source", O_RDONLY | O_CLOEXEC, EBADF, true},
    };
    const auto before = pelsupport::openDescriptorCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // When the error concerns the target, an existing file is opened read-only, so open
        // succeeds but every write fails with EBADF.
        CopyTarget out(c.aboutTheCopy ? tmp / "readonly" : tmp / "copy", c.outFlags);
        ASSERT_GE(out.fd, 0);
        try {
            platform::copyFileInto(c.from, out.fd, out.path);
            ADD_FAILURE() << "no error";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(errnoOf(e), c.expectedErrno);
            // The path in the error depends on which side failed: the target's path for a write
            // error, the source's path for an open or read error.
            EXPECT_EQ(e.path1(), c.aboutTheCopy ? out.path : c.from);
        }
    }
    EXPECT_EQ(pelsupport::openDescriptorCount(), before);

    // A throw from the write callback stops the copy part way and reaches the caller unchanged.
    CopyTarget out(tmp / "copy");
    // The callback throws once the first bytes are written, so the copy stops after its first
    // chunk. The length_error comes through as is, not wrapped in a filesystem_error.
    EXPECT_THROW(platform::copyFileInto(tmp / "source", out.fd, out.path,
                                        [](std::int64_t n) {
                                            if (n > 0) throw std::length_error("full");
                                        }),
                 std::length_error);
    // Part of the 600 KiB source was written, but not all of it.
    EXPECT_GT(fs::file_size(tmp / "copy"), 0u);
    EXPECT_LT(fs::file_size(tmp / "copy"), fs::file_size(tmp / "source"));
}

TEST(Files, RemoveQuietlyRemovesWhatItCanAndNeverThrows) {
    TempDir tmp;
    writeText(tmp / "file", "x");
    writeText(tmp / "tree/a/b", "y");
    fs::create_symlink(tmp / "tree", tmp / "link");
    platform::removeQuietly(tmp / "link"); // the link goes, not what it points at
    EXPECT_FALSE(fs::is_symlink(tmp / "link"));
    EXPECT_EQ(readText(tmp / "tree/a/b"), "y");
    platform::removeQuietly(tmp / "file");
    platform::removeQuietly(tmp / "tree");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    // Nothing there, or a file where a folder should be: no error.
    writeText(tmp / "plain", "z");
    EXPECT_NO_THROW(platform::removeQuietly(tmp / "absent"));
    // "plain" is a file, so the removal fails with an error the helper swallows, and the file
    // itself is untouched.
    EXPECT_NO_THROW(platform::removeQuietly(tmp / "plain/child"));
    EXPECT_EQ(readText(tmp / "plain"), "z");
}

TEST(Files, WritesAndReadsCloseTheirDescriptorsOnEveryPath) {
    TempDir tmp;
    const auto before = pelsupport::openDescriptorCount();
    platform::atomicWrite(tmp / "f", "data");
    EXPECT_EQ(platform::readFile(tmp / "f"), "data");
    EXPECT_THROW(platform::readFile(tmp.path()), fs::filesystem_error);
    EXPECT_THROW(platform::atomicWrite(tmp / "missing/f", "x"), fs::filesystem_error);
    // The hook makes atomicWrite fail with ENOSPC for any path. The old contents and the
    // descriptor count must come through that failure as well.
    platform::testing::setAtomicWriteFault([](const fs::path&) { return std::optional<int>(ENOSPC); });
    EXPECT_THROW(platform::atomicWrite(tmp / "f", "new data"), fs::filesystem_error);
    // Clearing the hook with an empty function stops the fault from affecting later writes in this
    // process.
    platform::testing::setAtomicWriteFault({});
    EXPECT_EQ(readText(tmp / "f"), "data");
    EXPECT_EQ(pelsupport::openDescriptorCount(), before);
}
