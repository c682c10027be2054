/*
 * Tests the exchange primitive and the FileOps wrapper on real files in a temporary folder.
 * exchangePaths swaps two paths in one call, and isExchangeUnsupported sorts errnos into the ones
 * that allow a fallback to two renames and the rest. A FileOps instance performs exchange, rename
 * and remove, and logs every call with its operation, paths and a number starting at 1. Fault
 * hooks given to its constructor make a chosen call throw a chosen errno without touching the
 * disk. The hooks can match a path, a global call number or the nth call of one operation, and
 * anyOf combines them.
 */
#include "Platform/FileOps.hpp"

#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

using pelsupport::readText;
using pelsupport::TempDir;
using pelsupport::writeText;
using platform::FileOps;
namespace fs = std::filesystem;

namespace {

// Runs `f` and returns the errno of the filesystem_error it throws (0 when none).
template <class F> int errnoThrownBy(F&& f) {
    // Lets any other exception type escape. Only filesystem_error becomes an errno, and the test
    // also expects it in the generic (POSIX errno) category.
    try {
        f();
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code().category(), std::generic_category());
        return e.code().value();
    }
    return 0;
}

} // namespace

TEST(FileOps, SwapsAFolderAndAFileInOneStep) {
    TempDir dir;
    writeText(dir / "Foo.app/Contents/marker", "old");
    writeText(dir / "staged", "new");
    platform::exchangePaths(dir / "staged", dir / "Foo.app");
    EXPECT_EQ(readText(dir / "Foo.app"), "new");
    EXPECT_EQ(readText(dir / "staged/Contents/marker"), "old");
}

TEST(FileOps, AMissingSideFailsWithItsErrnoAndChangesNothing) {
    TempDir dir;
    writeText(dir / "a", "a");
    // ENOENT for the missing side, and the existing side is left in place, so a half-done swap
    // would show up here.
    EXPECT_EQ(errnoThrownBy([&] { platform::exchangePaths(dir / "a", dir / "missing"); }), ENOENT);
    EXPECT_EQ(readText(dir / "a"), "a");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(FileOps, UnsupportedErrorsAreTheOnesThatAllowTwoRenames) {
    // Only these four count as "the system cannot exchange". Permission, cross-device, missing,
    // I/O and busy errors must not trigger the two-rename fallback.
    for (int e : {EINVAL, ENOTSUP, EOPNOTSUPP, ENOSYS})
        EXPECT_TRUE(platform::isExchangeUnsupported(e)) << e;
    for (int e : {0, EPERM, EACCES, EXDEV, ENOENT, EIO, EBUSY})
        EXPECT_FALSE(platform::isExchangeUnsupported(e)) << e;
}

TEST(FileOps, PlainCallsMoveAndRemoveAndAreLogged) {
    TempDir dir;
    writeText(dir / "a/x", "1");
    writeText(dir / "b", "2");
    FileOps ops;
    ops.exchange(dir / "a", dir / "b");
    ops.rename(dir / "b", dir / "c");
    ops.remove(dir / "c");
    ops.remove(dir / "never-there"); // no error
    EXPECT_EQ(readText(dir / "a"), "2");
    EXPECT_FALSE(fs::exists(dir / "c"));

    auto calls = ops.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].op, FileOps::Op::exchange);
    EXPECT_EQ(calls[1].op, FileOps::Op::rename);
    EXPECT_EQ(calls[1].first, dir / "b");
    EXPECT_EQ(calls[1].second, dir / "c");
    EXPECT_EQ(calls[3].op, FileOps::Op::remove);
    // Call numbers start at 1 and count every call, including the remove of a path that never
    // existed, which is logged even though it does nothing.
    EXPECT_EQ(calls[3].number, 4);
}

TEST(FileOps, RenameNeverReplacesAFolderThatHoldsSomething) {
    TempDir dir;
    writeText(dir / "from/x", "1");
    writeText(dir / "to/y", "2");
    FileOps ops;
    int err = errnoThrownBy([&] { ops.rename(dir / "from", dir / "to"); });
    // Either errno is accepted, as the test allows both for renaming onto a non-empty folder. The
    // folder's contents must survive.
    EXPECT_TRUE(err == ENOTEMPTY || err == EEXIST) << err;
    EXPECT_EQ(readText(dir / "to/y"), "2");
}

TEST(FileOps, HooksFailTheChosenCallWithTheirErrnoAndTouchNothing) {
    struct Case {
        const char* name;
        FileOps::FaultHook hook;
        int failingCall; // 1: exchange, 2: rename, 3: remove
        int err;
    };
    TempDir dir;
    // Calls run in the order exchange (1), rename b to b2 (2), remove a (3). In the last case,
    // failNthOf(remove, 2) never fires because remove is called only once, so failCall(3, EPERM)
    // fails call 3 with EPERM.
    const std::vector<Case> cases = {
        {"on path", FileOps::failOnPath(FileOps::Op::rename, dir / "b", EACCES), 2, EACCES},
        {"nth call", FileOps::failCall(3, EBUSY), 3, EBUSY},
        {"nth of op", FileOps::failNthOf(FileOps::Op::exchange, 1, EXDEV), 1, EXDEV},
        {"any of",
         FileOps::anyOf({FileOps::failNthOf(FileOps::Op::remove, 2, EIO), FileOps::failCall(3, EPERM)}), 3,
         EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path() / "a");
        fs::remove_all(dir.path() / "b");
        writeText(dir / "a", "a");
        writeText(dir / "b", "b");
        FileOps ops(c.hook);
        int errs[3] = {errnoThrownBy([&] { ops.exchange(dir / "a", dir / "b"); }),
                       errnoThrownBy([&] { ops.rename(dir / "b", dir / "b2"); }),
                       errnoThrownBy([&] { ops.remove(dir / "a"); })};
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(errs[i], i + 1 == c.failingCall ? c.err : 0) << "call " << i + 1;
        // A failed call leaves its paths as they were.
        if (c.failingCall == 1) {
            // The exchange did not happen, so b still holds "b" and the rename moved it to b2.
            EXPECT_EQ(readText(dir / "b2"), "b");
        } else if (c.failingCall == 2) {
            EXPECT_EQ(readText(dir / "b"), "a");
        } else {
            EXPECT_TRUE(fs::exists(dir / "a"));
        }
        EXPECT_EQ(ops.calls().size(), 3u); // failed calls are logged too
        fs::remove_all(dir.path() / "b2");
    }
}

TEST(FileOps, CountingHooksInsideAnyOfSeeEveryCall) {
    TempDir dir;
    writeText(dir / "a", "a");
    // The first hook fails call 1; the counting hook must still count that call as its first rename.
    FileOps ops(
        FileOps::anyOf({FileOps::failCall(1, EIO), FileOps::failNthOf(FileOps::Op::rename, 2, EXDEV)}));
    // failCall(1) fails this call, but the rename counter still counts it. The second rename is
    // therefore the counter's second and gets EXDEV, and the third passes and moves a to b. If
    // anyOf stopped at the first hook that fired, the EXDEV would land on call 3 instead.
    EXPECT_EQ(errnoThrownBy([&] { ops.rename(dir / "a", dir / "b"); }), EIO);
    EXPECT_EQ(errnoThrownBy([&] { ops.rename(dir / "a", dir / "b"); }), EXDEV);
    EXPECT_EQ(errnoThrownBy([&] { ops.rename(dir / "a", dir / "b"); }), 0);
    EXPECT_EQ(readText(dir / "b"), "a");
}
