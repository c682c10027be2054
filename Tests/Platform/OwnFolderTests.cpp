#include "Platform/OwnFolder.hpp"

#include "Support/FolderItems.hpp"
#include "Support/TempDir.hpp"
#include "Support/UnprivilegedChild.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using pelsupport::Item;
using pelsupport::itemAt;
using pelsupport::makeFolder;
using pelsupport::modeOf;
using pelsupport::readText;
using pelsupport::TempDir;
using pelsupport::writeText;
using platform::FolderRefusal;
using platform::FolderRefused;
using platform::OwnFolder;

namespace {

constexpr uid_t kOtherUser = 65534;

// What stands at "<dir>/staging" before it is claimed: `other` is a folder beside it that a link
// may point at, holding "Foo.app" that must survive whatever happens.
struct Shape {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& other)> make;
    std::optional<FolderRefusal> refused; // none: taken, closed to 0700
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"nothing", [](const fs::path&, const fs::path&) {}, std::nullopt},
        {"own folder 0700", [](const fs::path& at, const fs::path&) { makeFolder(at, fs::perms(0700)); },
         std::nullopt},
        {"own folder 0755", [](const fs::path& at, const fs::path&) { makeFolder(at, fs::perms(0755)); },
         std::nullopt},
        {"own folder with group write",
         [](const fs::path& at, const fs::path&) { makeFolder(at, fs::perms(0770)); }, std::nullopt},
        {"own folder 0777 holding a copy",
         [](const fs::path& at, const fs::path&) {
             makeFolder(at, fs::perms(0777));
             writeText(at / "Foo.app/marker", "stale");
         },
         std::nullopt},
        {"own folder 0500", [](const fs::path& at, const fs::path&) { makeFolder(at, fs::perms(0500)); },
         std::nullopt},
        {"link to a folder", [](const fs::path& at, const fs::path& other) { fs::create_symlink(other, at); },
         FolderRefusal::link},
        {"link to a file",
         [](const fs::path& at, const fs::path& other) { fs::create_symlink(other / "Foo.app/marker", at); },
         FolderRefusal::link},
        {"dangling link",
         [](const fs::path& at, const fs::path& other) { fs::create_symlink(other / "nowhere", at); },
         FolderRefusal::link},
        {"file", [](const fs::path& at, const fs::path&) { writeText(at, "a file"); },
         FolderRefusal::notFolder},
        {"another user's folder 0777",
         [](const fs::path& at, const fs::path&) {
             makeFolder(at, fs::perms(0777), kOtherUser);
             writeText(at / "Foo.app/marker", "theirs");
         },
         FolderRefusal::otherOwner},
        {"another user's folder 0700",
         [](const fs::path& at, const fs::path&) { makeFolder(at, fs::perms(0700), kOtherUser); },
         FolderRefusal::otherOwner},
    };
    return all;
}

int expectedErrno(FolderRefusal why) {
    switch (why) {
    case FolderRefusal::link:
        return ELOOP;
    case FolderRefusal::notFolder:
        return ENOTDIR;
    case FolderRefusal::replaced:
        return ESTALE;
    default:
        return EPERM;
    }
}

} // namespace

// Whatever stands at the path, it is either taken as the user's own folder, closed to 0700 and held,
// or refused with why, and then nothing at the path or behind a link is changed or made.
TEST(OwnFolder, ClaimTakesOnlyARealFolderOfTheUsersOwnAndClosesIt) {
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        TempDir dir;
        const fs::path at = dir / "staging";
        const fs::path other = dir / "other";
        writeText(other / "Foo.app/marker", "mine");
        shape.make(at, other);
        const Item before = itemAt(at);

        if (shape.refused) {
            try {
                OwnFolder::claim(at);
                ADD_FAILURE() << "claimed";
            } catch (const FolderRefused& e) {
                EXPECT_EQ(e.why(), *shape.refused);
                EXPECT_EQ(e.code().value(), expectedErrno(*shape.refused));
                EXPECT_EQ(e.path1(), at);
            }
            EXPECT_EQ(itemAt(at), before);
            if (before.type == fs::file_type::directory && fs::exists(at / "Foo.app/marker")) {
                EXPECT_EQ(readText(at / "Foo.app/marker"), "theirs");
            }
        } else {
            const OwnFolder folder = OwnFolder::claim(at);
            EXPECT_EQ(folder.path(), at);
            EXPECT_EQ(itemAt(at).type, fs::file_type::directory);
            EXPECT_EQ(modeOf(at), 0700);
            EXPECT_EQ(itemAt(at).owner, ::geteuid());
            EXPECT_NO_THROW(folder.check());
            EXPECT_TRUE(folder.isAt());
            struct stat held {
            }, named{};
            ASSERT_EQ(::fstat(folder.fd(), &held), 0);
            ASSERT_EQ(::stat(at.c_str(), &named), 0);
            EXPECT_EQ(held.st_ino, named.st_ino);
            if (before.type != fs::file_type::not_found) {
                EXPECT_EQ(before.owner, itemAt(at).owner);
            }
        }
        EXPECT_EQ(readText(other / "Foo.app/marker"), "mine");
        EXPECT_FALSE(fs::exists(fs::symlink_status(other / "nowhere")));
    }
}

// A name meant to be new is never taken over: anything already there, a link to a folder of the
// user's own included, fails with EEXIST and stays as it was.
TEST(OwnFolder, MakeFreshTakesNothingThatIsAlreadyThere) {
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        TempDir dir;
        const fs::path at = dir / "pel-admin-x";
        const fs::path other = dir / "other";
        writeText(other / "Foo.app/marker", "mine");
        shape.make(at, other);
        const Item before = itemAt(at);
        if (before.type == fs::file_type::not_found) {
            const OwnFolder folder = OwnFolder::makeFresh(at);
            EXPECT_EQ(modeOf(at), 0700);
            EXPECT_NO_THROW(folder.check());
            continue;
        }
        try {
            OwnFolder::makeFresh(at);
            ADD_FAILURE() << "taken over";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code().value(), EEXIST);
        }
        EXPECT_EQ(itemAt(at), before);
        EXPECT_EQ(readText(other / "Foo.app/marker"), "mine");
        EXPECT_FALSE(fs::exists(fs::symlink_status(other / "nowhere")));
    }
}

// What happens to the path after the claim is seen by the next check: a folder moved away and
// replaced (by a link to it, another folder, nothing), given to another user or opened again.
TEST(OwnFolder, CheckRefusesAPathThatNoLongerNamesTheFolderClaimed) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& at, const fs::path& away)> change;
        FolderRefusal why;
        bool stillAt;
    };
    const std::vector<Case> cases = {
        {"moved away, a link to it in its place",
         [](const fs::path& at, const fs::path& away) {
             fs::rename(at, away);
             fs::create_symlink(away, at);
         },
         FolderRefusal::link, false},
        {"moved away, another folder in its place",
         [](const fs::path& at, const fs::path& away) {
             fs::rename(at, away);
             fs::create_directory(at);
             fs::permissions(at, fs::perms(0700));
         },
         FolderRefusal::replaced, false},
        {"removed", [](const fs::path& at, const fs::path&) { fs::remove(at); }, FolderRefusal::replaced,
         false},
        {"given to another user",
         [](const fs::path& at, const fs::path&) { ASSERT_EQ(::chown(at.c_str(), kOtherUser, -1), 0); },
         FolderRefusal::otherOwner, true},
        {"opened to others",
         [](const fs::path& at, const fs::path&) { fs::permissions(at, fs::perms(0755)); },
         FolderRefusal::openToOthers, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path at = dir / "staging";
        const OwnFolder folder = OwnFolder::claim(at);
        c.change(at, dir / "away");
        try {
            folder.check();
            ADD_FAILURE() << "still accepted";
        } catch (const FolderRefused& e) {
            EXPECT_EQ(e.why(), c.why);
            EXPECT_EQ(e.path1(), at);
        }
        EXPECT_EQ(folder.isAt(), c.stillAt);
    }
}

TEST(OwnFolder, RefusalsSayWhy) {
    const std::vector<std::pair<FolderRefusal, std::string>> reasons = {
        {FolderRefusal::link, "is a symbolic link"},
        {FolderRefusal::notFolder, "is not a folder"},
        {FolderRefusal::otherOwner, "belongs to another user"},
        {FolderRefusal::replaced, "was replaced after it was checked"},
        {FolderRefusal::openToOthers, "is open to other users"},
    };
    for (const auto& [why, text] : reasons) {
        const FolderRefused e("/x/.pel-staging", why);
        EXPECT_EQ(e.reason(), text);
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
}

// As a user who is not root: the user's own folder is taken and closed; a folder of root's, even one
// the user may write (0777) or one the user cannot open (0700), is refused as another user's, not
// reported as a failure to open it, and stays as it was.
TEST(OwnFolder, AsAUserWhoIsNotRootOnlyTheirOwnFolderIsTaken) {
    const pelsupport::UnprivilegedDir dir;
    makeFolder(dir / "roots-open", fs::perms(0777), 0);
    makeFolder(dir / "roots-closed", fs::perms(0700), 0);
    const auto end = pelsupport::runUnprivileged([&] {
        const OwnFolder own = OwnFolder::claim(dir / "own");
        fs::permissions(dir / "own", fs::perms(0777));
        const OwnFolder again = OwnFolder::claim(dir / "own");
        again.check();
        for (const char* name : {"roots-open", "roots-closed"}) {
            try {
                OwnFolder::claim(dir / name);
                return 1;
            } catch (const FolderRefused& e) {
                if (e.why() != FolderRefusal::otherOwner) return 2;
            }
        }
        return 0;
    });
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_EQ(modeOf(dir / "own"), 0700);
    EXPECT_EQ(modeOf(dir / "roots-open"), 0777);
    EXPECT_EQ(modeOf(dir / "roots-closed"), 0700);
}
