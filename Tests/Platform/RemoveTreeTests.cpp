// platform::removeTree as a user who is not root, where permission bits refuse.

#include "Platform/FileOps.hpp"
#include "Platform/Files.hpp"
#include "Support/ScopedWorkingDirectory.hpp"
#include "Support/TempDir.hpp"
#include "Support/UnprivilegedChild.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using pelsupport::modeOf;
using pelsupport::runUnprivileged;
using pelsupport::UnprivilegedDir;

namespace {

// Helpers for a child's body: they throw instead of asserting.
void file(const fs::path& p, const std::string& text = "content") {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
    if (!out.good()) throw std::runtime_error("cannot write " + p.string());
}

void mode(const fs::path& p, int bits) {
    if (::chmod(p.c_str(), static_cast<mode_t>(bits)) != 0) throw std::runtime_error("chmod " + p.string());
}

// Runs `command` through the shell; throws when it fails.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error(command);
}

// `folder` holding a bundle as a tar made by `tool` restores it when a user who is not root unpacks
// it: the source's 0500 folders stay 0500.
void unpackedBy(const std::string& tool, const fs::path& folder) {
    const fs::path source = folder.parent_path() / ("source-" + tool);
    pelsupport::writeReadOnlyBundle(source / "Foo.app");
    const fs::path archive = folder.parent_path() / (tool + ".tar");
    run(tool + " -C '" + source.string() + "' -cf '" + archive.string() + "' Foo.app");
    fs::create_directories(folder);
    run(tool + " -C '" + folder.string() + "' -xf '" + archive.string() + "'");
    if (modeOf(folder / "Foo.app/Contents") != 0500) throw std::runtime_error(tool + " left another mode");
}

TEST(RemoveTree, AsAUserWhoIsNotRootRemovesFoldersItsOwnerCannotWriteSearchOrRead) {
    struct Shape {
        const char* name;
        std::function<void(const fs::path& tree)> build;
    };
    const std::vector<Shape> shapes = {
        {"a 0500 folder holding files and a writable folder",
         [](const fs::path& t) {
             file(t / "ro/a");
             file(t / "ro/b");
             file(t / "ro/sub/c");
             mode(t / "ro", 0500);
         }},
        {"a 0000 folder",
         [](const fs::path& t) {
             file(t / "none/f");
             file(t / "none/inner/g");
             mode(t / "none", 0000);
         }},
        {"a 0300 folder (not readable)",
         [](const fs::path& t) {
             file(t / "wx/f");
             mode(t / "wx", 0300);
         }},
        {"a 0600 folder (not searchable)",
         [](const fs::path& t) {
             file(t / "rw/f");
             mode(t / "rw", 0600);
         }},
        {"nested read-only folders, the top one too",
         [](const fs::path& t) {
             file(t / "a/b/c/f");
             file(t / "a/b/g");
             mode(t / "a/b/g", 0400);
             mode(t / "a/b/c", 0500);
             mode(t / "a/b", 0555);
             mode(t / "a", 0500);
             mode(t, 0500);
         }},
        {"a bundle unpacked by bsdtar", [](const fs::path& t) { unpackedBy("bsdtar", t / "x"); }},
        {"a bundle unpacked by GNU tar", [](const fs::path& t) { unpackedBy("tar", t / "x"); }},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const UnprivilegedDir dir;
        const fs::path tree = dir / "tree";
        const auto end = runUnprivileged([&] {
            fs::create_directory(tree);
            shape.build(tree);
            return platform::removeTree(tree).empty() ? 0 : 1;
        });
        EXPECT_EQ(end.exitCode, 0) << end.standardError;
        EXPECT_EQ(end.standardError, "");
        EXPECT_FALSE(fs::exists(tree));
    }
}

// The removals callers use go through the same rule.
TEST(RemoveTree, EveryRemovalOfATreeTakesItsReadOnlyFolders) {
    struct Removal {
        const char* name;
        std::function<void(const fs::path&)> remove;
    };
    const std::vector<Removal> removals = {
        {"removeQuietly", [](const fs::path& p) { platform::removeQuietly(p); }},
        {"FileOps::remove", [](const fs::path& p) { platform::FileOps().remove(p); }},
    };
    for (const Removal& removal : removals) {
        SCOPED_TRACE(removal.name);
        const UnprivilegedDir dir;
        const fs::path bundle = dir / "Foo.app";
        const auto end = runUnprivileged([&] {
            pelsupport::writeReadOnlyBundle(bundle);
            removal.remove(bundle);
            return 0;
        });
        EXPECT_EQ(end.exitCode, 0) << end.standardError;
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

// The path is taken as named: a trailing "/" names the folder, a relative path the working
// directory's entry; a path that is empty or ends in "." or ".." is refused, and nothing goes.
TEST(RemoveTree, TakesThePathAsNamed) {
    const pelsupport::TempDir dir;
    const pelsupport::ScopedWorkingDirectory in(dir.path());
    struct Case {
        std::string path;
        bool refused;
    };
    const std::vector<Case> cases = {
        {(dir / "tree").string() + "/", false},
        {"tree", false},
        {"sub/tree", false},
        {"tree/./", true},
        {"", true},
        {".", true},
        {"..", true},
        {"sub/tree/..", true},
        {"sub/.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        pelsupport::writeText(dir / "tree/a/b", "x");
        pelsupport::writeText(dir / "sub/tree/c", "y");
        const std::vector<platform::LeftBehind> left = platform::removeTree(c.path);
        if (c.refused) {
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left[0].error.value(), EINVAL);
            EXPECT_EQ(pelsupport::readText(dir / "tree/a/b"), "x");
            EXPECT_EQ(pelsupport::readText(dir / "sub/tree/c"), "y");
        } else {
            EXPECT_TRUE(left.empty());
            EXPECT_FALSE(fs::exists(fs::path(c.path).lexically_normal()));
        }
    }
}

// Links inside are removed, never followed: what they point at keeps its mode and its contents.
TEST(RemoveTree, NeverChangesOrEmptiesWhatALinkInsidePointsAt) {
    const UnprivilegedDir dir;
    const fs::path tree = dir / "tree";
    const fs::path outside = dir / "outside";
    const auto end = runUnprivileged([&] {
        file(outside / "folder/kept");
        file(outside / "lone", "lone");
        mode(outside / "folder", 0500);
        fs::create_directories(tree / "ro");
        fs::create_directory_symlink(outside / "folder", tree / "to-folder");
        fs::create_directory_symlink(outside / "folder", tree / "ro/to-folder");
        fs::create_symlink(outside / "lone", tree / "ro/to-file");
        fs::create_directory_symlink("../../outside/folder", tree / "ro/relative");
        mode(tree / "ro", 0500);
        return platform::removeTree(tree).empty() ? 0 : 1;
    });
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(modeOf(outside / "folder"), 0500);
    EXPECT_EQ(pelsupport::readText(outside / "folder/kept"), "content");
    EXPECT_EQ(pelsupport::readText(outside / "lone"), "lone");
}

// What cannot go is returned, not printed; everything else goes, and the folder
// holding the tree keeps its mode.
TEST(RemoveTree, NamesWhatItCannotRemoveAndRemovesTheRest) {
    const UnprivilegedDir dir;
    const fs::path shut = dir / "shut";
    const fs::path tree = shut / "tree";
    const auto end = runUnprivileged([&] {
        file(tree / "ro/f");
        mode(tree / "ro", 0500);
        mode(shut, 0500);
        const std::vector<platform::LeftBehind> left = platform::removeTree(tree);
        return left.size() == 1 && left[0].path == tree && left[0].error.value() == EACCES ? 0 : 1;
    });
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_EQ(end.standardError, ""); // returned, never printed
    EXPECT_EQ(modeOf(shut), 0500);
    EXPECT_TRUE(fs::is_directory(tree));
    EXPECT_TRUE(fs::is_empty(tree));

    if (::geteuid() != 0) return; // only root can put a folder of another user into the tree
    const fs::path other = dir / "other";
    const auto made = runUnprivileged([&] {
        file(other / "mine/a");
        mode(other / "mine", 0500);
        return 0;
    });
    ASSERT_EQ(made.exitCode, 0) << made.standardError;
    pelsupport::writeText(other / "theirs/file", "x");
    const auto end2 = runUnprivileged([&] {
        const std::vector<platform::LeftBehind> left = platform::removeTree(other);
        return left.size() == 1 && left[0].path == other / "theirs/file" && left[0].error.value() == EACCES
                   ? 0
                   : 1;
    });
    EXPECT_EQ(end2.exitCode, 0) << end2.standardError;
    EXPECT_EQ(end2.standardError, "");
    EXPECT_FALSE(fs::exists(other / "mine"));
    EXPECT_EQ(pelsupport::readText(other / "theirs/file"), "x");
}

// Thousands of levels, far past the longest path the system takes, some of them read-only.
TEST(RemoveTree, RemovesATreeThousandsOfLevelsDeep) {
    constexpr int kDepth = 5000;
    const UnprivilegedDir dir;
    const fs::path tree = dir / "tree";
    const auto end = runUnprivileged([&] {
        fs::create_directory(tree);
        int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int level = 0; fd >= 0 && level < kDepth; ++level) {
            if (::mkdirat(fd, "d", 0700) != 0) return 2;
            const int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (level % 1000 == 0) ::fchmod(fd, 0500);
            ::close(fd);
            fd = child;
        }
        if (fd < 0) return 3;
        const int deepest = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ::fchmod(fd, 0500);
        ::close(deepest);
        ::close(fd);
        return platform::removeTree(tree).empty() ? 0 : 1;
    });
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_FALSE(fs::exists(tree));
}

// A volume mounted inside the tree is not entered, emptied or chmod-ed, as root or as its owner who
// is not root; it is named as left, and the rest of the tree goes.
TEST(RemoveTree, StaysOnTheTreesOwnVolume) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "mounting a volume needs root";
    struct Case {
        const char* name;
        bool unprivileged;
        int rootMode;
    };
    const std::vector<Case> cases = {
        {"root removes, the volume's root 0500", false, 0500},
        {"its owner removes, the volume's root 0000", true, 0000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UnprivilegedDir dir;
        const fs::path tree = dir / "tree";
        const fs::path volume = tree / "sub/volume";
        fs::create_directories(volume);
        pelsupport::writeText(tree / "sub/file", "x");
        pelsupport::writeText(tree / "other/file", "y");
        const std::string options =
            "mode=0700,uid=" + std::to_string(nobody->pw_uid) + ",gid=" + std::to_string(nobody->pw_gid);
        if (::mount("pel-test", volume.c_str(), "tmpfs", 0, options.c_str()) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        const platform::ScopeGuard unmount([&] { ::umount2(volume.c_str(), MNT_DETACH); });
        pelsupport::writeText(volume / "kept", "k");
        pelsupport::writeText(volume / "inner/deep", "d");
        ::chmod(volume.c_str(), static_cast<mode_t>(c.rootMode));
        const auto removesAsExpected = [&] {
            const std::vector<platform::LeftBehind> left = platform::removeTree(tree);
            return left.size() == 1 && left[0].path == volume && left[0].error.value() == EXDEV ? 0 : 1;
        };
        if (c.unprivileged) {
            ::chown(tree.c_str(), nobody->pw_uid, nobody->pw_gid);
            for (const char* inside : {"sub", "sub/file", "other", "other/file"})
                ::chown((tree / inside).c_str(), nobody->pw_uid, nobody->pw_gid);
            const auto end = runUnprivileged(removesAsExpected);
            EXPECT_EQ(end.exitCode, 0) << end.standardError;
        } else {
            EXPECT_EQ(removesAsExpected(), 0);
        }
        EXPECT_EQ(modeOf(volume), c.rootMode);
        ::chmod(volume.c_str(), 0700);
        EXPECT_EQ(pelsupport::readText(volume / "kept"), "k");
        EXPECT_EQ(pelsupport::readText(volume / "inner/deep"), "d");
        EXPECT_FALSE(fs::exists(tree / "sub/file"));
        EXPECT_FALSE(fs::exists(tree / "other"));
    }
}

// A folder moved out of the tree while it is removed is no longer the tree's: the removal stops
// before it changes anything in it, and names it where it was.
TEST(RemoveTree, StopsAtAFolderMovedAwayWhileItIsRemoved) {
    for (const char* moved : {"tree", "tree/x", "tree/x/a"}) {
        SCOPED_TRACE(moved);
        const pelsupport::TempDir dir;
        const fs::path tree = dir / "tree";
        for (const char* file : {"x/a/f1", "x/a/f2", "x/a/f3", "x/b/g", "y/h"})
            pelsupport::writeText(tree / file, file);
        const fs::path folder = dir / moved;
        const fs::path away = dir / "elsewhere/away";
        fs::create_directory(dir / "elsewhere");
        bool done = false;
        platform::testing::setRemovalHook([&](const fs::path& path) {
            // At the first change inside the folder, another process moves it away.
            if (done || path.parent_path() != folder) return;
            fs::rename(folder, away);
            done = true;
        });
        const platform::ScopeGuard unhook([] { platform::testing::setRemovalHook({}); });
        const std::vector<platform::LeftBehind> left = platform::removeTree(tree);
        ASSERT_TRUE(done);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].path, folder);
        EXPECT_EQ(left[0].error.value(), ESTALE);
        for (const char* file : {"x/a/f1", "x/a/f2", "x/a/f3", "x/b/g", "y/h"}) {
            const std::string name = file;
            const std::string prefix = fs::path(moved).lexically_relative("tree").string();
            if (prefix == "." || name.rfind(prefix + "/", 0) == 0) {
                const fs::path inside =
                    prefix == "." ? fs::path(name) : fs::path(name.substr(prefix.size() + 1));
                EXPECT_EQ(pelsupport::readText(away / inside), name);
            }
        }
    }
}

// An emptied folder is removed from the one above, reached by "..". A folder moved out of the tree
// after its last change, before the removal goes up, is no longer the tree's: the removal stops,
// names it where it was, and touches nothing where it went, though names there match the tree's.
TEST(RemoveTree, StopsAtAFolderMovedAwayBetweenItsLastChangeAndTheWayUp) {
    const std::vector<std::string> files = {"x/a/f1", "x/a/f2", "x/b/g", "y/h", "z"};
    const std::vector<std::string> outsideFiles = {"y/h", "z", "b/g", "f1", "f2"};
    for (const char* moved : {"tree/x", "tree/x/a"}) {
        SCOPED_TRACE(moved);
        const pelsupport::TempDir dir;
        const fs::path tree = dir / "tree";
        for (const std::string& f : files)
            pelsupport::writeText(tree / f, f);
        const fs::path outside = dir / "outside";
        for (const std::string& f : outsideFiles)
            pelsupport::writeText(outside / f, "outside " + f);
        const fs::path folder = dir / moved;
        const fs::path away = outside / folder.filename();
        bool done = false;
        platform::testing::setRemovalHook([&](const fs::path& path) {
            // Heard twice: before the folder is entered, and once it is empty, before its removal.
            std::error_code ec;
            if (done || path != folder || !fs::is_empty(path, ec)) return;
            fs::rename(folder, away);
            done = true;
        });
        const platform::ScopeGuard unhook([] { platform::testing::setRemovalHook({}); });
        const std::vector<platform::LeftBehind> left = platform::removeTree(tree);
        ASSERT_TRUE(done);
        EXPECT_TRUE(fs::is_directory(away));
        for (const std::string& f : outsideFiles)
            EXPECT_EQ(pelsupport::readText(outside / f), "outside " + f) << f;
        std::vector<std::pair<fs::path, int>> named;
        for (const platform::LeftBehind& l : left)
            named.emplace_back(l.path, l.error.value());
        EXPECT_EQ(named, (std::vector<std::pair<fs::path, int>>{{folder, ESTALE}}));
        EXPECT_TRUE(fs::is_directory(tree));
    }
}

// Where something stays at every level of a deep tree, a few paths are named in full and the rest
// counted: what is returned, and the memory the removal takes, grow with the depth, not its square.
TEST(RemoveTree, NamesAFewPathsAndCountsTheRestWhereSomethingStaysAtEveryLevel) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "only root can put a folder of another user into the tree";
    constexpr int kDepth = 2500;
    const std::string level = "a-folder-of-a-tree-deeper-than-any-path"; // 39 bytes and a "/"
    const UnprivilegedDir dir;
    const fs::path tree = dir / "tree";
    {
        // Each level holds the next one, the child's, and a folder of root's with a file in it.
        ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
        ASSERT_EQ(::chown(tree.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; fd >= 0 && i < kDepth; ++i) {
            ASSERT_EQ(::mkdirat(fd, "theirs", 0755), 0);
            const int theirs = ::openat(fd, "theirs", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int file = ::openat(theirs, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(file, 0);
            ::close(file);
            ::close(theirs);
            ASSERT_EQ(::mkdirat(fd, level.c_str(), 0700), 0);
            ASSERT_EQ(::fchownat(fd, level.c_str(), nobody->pw_uid, nobody->pw_gid, AT_SYMLINK_NOFOLLOW), 0);
            const int child = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = child;
        }
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const auto end = runUnprivileged([&] {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const std::vector<platform::LeftBehind> left = platform::removeTree(tree);
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        if (left.size() != platform::kRemovalNamesAtMost + 1) return 1;
        for (std::size_t i = 0; i + 1 < left.size(); ++i) {
            if (left[i].path.filename() != "file" || left[i].error.value() != EACCES || left[i].more != 0)
                return 2;
        }
        const platform::LeftBehind& counted = left.back();
        if (counted.path != tree || counted.error.value() != EACCES ||
            counted.more != kDepth - platform::kRemovalNamesAtMost)
            return 3;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // Every path in full would take 2500 * 2500 * 40 / 2 bytes, 119 MiB. A sanitizer's shadow
        // memory grows with what is touched, so the bound is kept only without one.
        if (after.ru_maxrss - before.ru_maxrss > 32 * 1024) return 4;
#endif
        return 0;
    });
    EXPECT_EQ(end.exitCode, 0) << end.standardError.substr(0, 1000);
    EXPECT_EQ(end.standardError, "");
    EXPECT_TRUE(fs::exists(tree / "theirs/file"));
}

} // namespace
