#include "PelKit/Core/WorkFolder.hpp"

#include "Support/TempDir.hpp"
#include "Support/UnprivilegedChild.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pelsupport::TempDir;

// Records whether the folder existed when it was marked and when the mark went.
struct RecordingMark {
    static std::vector<std::string>& log() {
        static std::vector<std::string> entries;
        return entries;
    }
    explicit RecordingMark(fs::path path) : path_(std::move(path)) {
        log().push_back(std::string("mark ") + (fs::exists(path_) ? "existing" : "absent"));
    }
    ~RecordingMark() {
        log().push_back(std::string("unmark ") + (fs::exists(path_) ? "existing" : "absent"));
    }
    fs::path path_;
};

using Folder = pelkit::ScopedWorkFolder<RecordingMark>;

TEST(WorkFolder, IsMarkedForItsWholeLifeAndRemovedWithItsContents) {
    RecordingMark::log().clear();
    TempDir root;
    fs::path made;
    {
        const Folder folder(root.path(), "pel-");
        made = folder.path();
        EXPECT_EQ(made.parent_path(), root.path());
        const std::string name = made.filename().string();
        EXPECT_TRUE(name.starts_with("pel-"));
        EXPECT_EQ(name.size(), std::string("pel-").size() + 36); // a UUID
        EXPECT_TRUE(fs::is_directory(made));
        EXPECT_EQ(pelsupport::modeOf(made) & 07777, 0700);
        pelsupport::writeText(made / "extracted" / "App.app" / "Contents" / "Info.plist", "x");
        EXPECT_EQ(RecordingMark::log(), std::vector<std::string>{"mark absent"});
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(RecordingMark::log(), (std::vector<std::string>{"mark absent", "unmark absent"}));
}

TEST(WorkFolder, EachIsFreshAndGoesWhenItsScopeIsLeftByAnException) {
    RecordingMark::log().clear();
    TempDir root;
    fs::path first, second;
    try {
        const Folder a(root.path(), "pel-admin-");
        const Folder b(root.path(), "pel-admin-");
        first = a.path();
        second = b.path();
        throw std::runtime_error("step failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_NE(first, second);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(fs::is_empty(root.path()));
}

// A folder that cannot be made throws, releases its mark and removes nothing that was there.
TEST(WorkFolder, CreationFailureReleasesTheMarkAndTouchesNothing) {
    RecordingMark::log().clear();
    TempDir dir;
    const fs::path notAFolder = dir / "file";
    pelsupport::writeText(notAFolder, "kept");
    EXPECT_THROW(Folder(notAFolder, "pel-"), fs::filesystem_error);
    EXPECT_EQ(RecordingMark::log(), (std::vector<std::string>{"mark absent", "unmark absent"}));
    EXPECT_EQ(pelsupport::readText(notAFolder), "kept");
}

// The temporary folder is everyone's: a name already taken there, whoever put it there and whatever
// it is, is an error, never a folder to work in, and is left as it was.
TEST(WorkFolder, ANameAlreadyTakenIsAnErrorAndStaysAsItWas) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& at, const fs::path& other)> make;
    };
    const std::vector<Case> cases = {
        {"folder", [](const fs::path& at, const fs::path&) { pelsupport::writeText(at / "kept", "kept"); }},
        {"link to a folder",
         [](const fs::path& at, const fs::path& other) { fs::create_symlink(other, at); }},
        {"dangling link",
         [](const fs::path& at, const fs::path& other) { fs::create_symlink(other / "nowhere", at); }},
        {"file", [](const fs::path& at, const fs::path&) { pelsupport::writeText(at, "kept"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingMark::log().clear();
        TempDir root;
        const fs::path at = root / "pel-admin-taken";
        pelsupport::writeText(root / "other/kept", "kept");
        c.make(at, root / "other");
        const auto type = fs::symlink_status(at).type();
        try {
            const Folder folder(at);
            ADD_FAILURE() << "taken over";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code().value(), EEXIST);
        }
        EXPECT_EQ(fs::symlink_status(at).type(), type);
        EXPECT_EQ(pelsupport::readText(root / "other/kept"), "kept");
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "other/nowhere")));
        EXPECT_EQ(RecordingMark::log().size(), 2u); // marked, and released
    }
}

// A folder put in its place meanwhile (the one made moved away) is not the run's: the removal at the
// end leaves it and what it holds.
TEST(WorkFolder, AFolderPutInItsPlaceIsNotRemoved) {
    TempDir root;
    fs::path made;
    {
        const Folder folder(root.path(), "pel-");
        made = folder.path();
        fs::rename(made, root / "moved");
        pelsupport::writeText(made / "Foo.app/marker", "theirs");
        EXPECT_THROW(folder.folder().check(), platform::FolderRefused);
    }
    EXPECT_EQ(pelsupport::readText(made / "Foo.app/marker"), "theirs");
}

// A user who is not root unpacks read-only folders into it (bsdtar restores their modes); they go
// with the rest when the scope ends.
TEST(WorkFolder, AsAUserWhoIsNotRootGoesWithTheReadOnlyFoldersItHolds) {
    struct NoMark {
        explicit NoMark(const fs::path&) {}
    };
    const pelsupport::UnprivilegedDir root;
    const auto end = pelsupport::runUnprivileged([&] {
        const pelkit::ScopedWorkFolder<NoMark> folder(root.path(), "pel-admin-");
        pelsupport::writeReadOnlyBundle(folder.path() / "extracted/Foo.app");
        fs::permissions(folder.path() / "extracted", fs::perms(0500));
        return 0;
    });
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_EQ(end.standardError, "");
    EXPECT_TRUE(fs::is_empty(root.path()));
}

} // namespace
