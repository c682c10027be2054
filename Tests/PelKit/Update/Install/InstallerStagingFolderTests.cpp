// The folders an install stages the new bundle in, where other accounts may write: ".pel-staging"
// beside the installed bundle and "pel-admin-<UUID>" in the temporary folder. Each is the install's
// own real folder, closed to others, or it is not used; nothing outside it is removed or written, and
// the staged copy is not another account's when it is moved into place.

#include "PelKit/Update/Install/Installer.hpp"

#include "PelKit/Core/Config.hpp"
#include "PelKit/Update/Install/InstallerAdminScriptFixture.hpp"
#include "Platform/Files.hpp"
#include "Support/FakeDiskTools.hpp"
#include "Support/FakeReplaceTools.hpp"
#include "Support/FakeTools.hpp"
#include "Support/FolderItems.hpp"
#include "Support/PelErrorAssertions.hpp"
#include "Support/UpdateFixture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace pelkit;
using pelkit::installtest::InstallerFixture;
using pelsupport::FakeReply;
using pelsupport::FakeRule;
using pelsupport::FakeTools;
using pelsupport::fileUrl;
using pelsupport::Item;
using pelsupport::itemAt;
using pelsupport::makeFolder;
using pelsupport::readText;
using pelsupport::writeText;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kOtherUser = 65534;

// The user's own way when the bundle is writable; the administrator's otherwise, staged beside the
// bundle when the temporary folder is on another volume, else in the temporary folder.
enum class Way { user, adminBeside, adminTemporary };

const char* nameOf(Way way) {
    switch (way) {
    case Way::user:
        return "user";
    case Way::adminBeside:
        return "administrator, staged beside the bundle";
    case Way::adminTemporary:
        break;
    }
    return "administrator, staged in the temporary folder";
}

fs::path bundle(const fs::path& path, const std::string& marker) {
    writeText(path / "Contents/Info.plist",
              "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
              "<string>1.0</string></dict></plist>\n");
    writeText(path / "Contents/marker", marker);
    return path;
}

class ScopedRemovalHook {
public:
    explicit ScopedRemovalHook(platform::testing::RemovalHook hook) {
        platform::testing::setRemovalHook(std::move(hook));
    }
    ~ScopedRemovalHook() { platform::testing::setRemovalHook({}); }
};

class InstallerStagingFolder : public InstallerFixture {
protected:
    InstallerStagingFolder()
        : InstallerFixture("pel-staging-folder", pelkit::installtest::scriptMvFromTools()) {}

    void SetUp() override {
        InstallerFixture::SetUp();
        bundle(installed, "old");
        bundle(fresh, "new");
        // A bundle of the user's elsewhere, which a link may lead an install to.
        mine = bundle(other / "Example.app", "mine");
        // The script's mv notes the mode and owner of the folder each item comes from, then moves.
        tools.installScript("mv", "printf '%s %s\\n' \"$1\" \"$(" + FakeTools::quotedRealTool("stat") +
                                      " -c '%a %u' -- \"$(" + FakeTools::quotedRealTool("dirname") +
                                      " -- \"$1\")\")\" >> \"$PEL_FAKE_STATE/moves\"\nexec " +
                                      FakeTools::quotedRealTool("mv") + " \"$@\"\n");
        before = pelsupport::UpdateFixture::snapshot(installed);
    }

    InstallResult install(Way way) {
        Installer::ReplaceSeams seams;
        seams.isWritable = [way](const std::string&) { return way == Way::user; };
        seams.temporaryDirectory = tmp;
        const fs::path temporary = tmp;
        const bool apart = way == Way::adminBeside;
        seams.volumes.volumeId = [temporary,
                                  apart](const platform::Url& folder) -> std::optional<std::uint64_t> {
            return apart && fs::path(folder.filePath()).string().starts_with(temporary.string()) ? 2 : 1;
        };
        return Installer::install(app, fileUrl(fresh), InstallOptions(false), nullptr, seams);
    }

    // "<staged> <mode> <owner>" for each item the script moved from the folder it was staged in.
    std::vector<std::string> stagedMoves() const {
        std::vector<std::string> out;
        const std::string moves = readText(fs::path(tools.stateDir()) / "moves");
        std::size_t start = 0;
        for (std::size_t end; (end = moves.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = moves.substr(start, end - start);
            if (line.find("/Example.app ") != std::string::npos &&
                !line.starts_with(installed.string() + " "))
                out.push_back(line);
        }
        return out;
    }

    void expectInstalledUntouched() {
        EXPECT_EQ(pelsupport::UpdateFixture::snapshot(installed), before);
        EXPECT_EQ(tools.callCount("osascript"), 0);
    }

    fs::path staging = apps / ".pel-staging";
    fs::path other = root / "Documents";
    fs::path mine;
};

std::string refusal(const fs::path& folder, const std::string& why) {
    return "staging folder not usable: " + folder.string() + " " + why;
}

} // namespace

// Whatever stands at ".pel-staging" before the install, on both ways that stage beside the bundle:
// anything but a real folder of the user's own stops the install before any copy, naming the folder
// and why, with the folder, what a link points at, and the installed bundle as they were. A folder
// of the user's own is closed to 0700 before the copy goes in, and the staged copy reaches the swap
// or the script from it, closed.
TEST_F(InstallerStagingFolder, OnlyAFolderOfTheUsersOwnBesideTheBundleIsStagedIn) {
    struct Shape {
        const char* name;
        std::function<void(const fs::path& staging, const fs::path& other)> make;
        std::optional<std::string> refused;
    };
    const std::vector<Shape> shapes = {
        {"link to a folder holding a bundle of the user's",
         [](const fs::path& s, const fs::path& o) { fs::create_symlink(o, s); }, "is a symbolic link"},
        {"link to a file",
         [](const fs::path& s, const fs::path& o) {
             fs::create_symlink(o / "Example.app/Contents/marker", s);
         },
         "is a symbolic link"},
        {"dangling link", [](const fs::path& s, const fs::path& o) { fs::create_symlink(o / "nowhere", s); },
         "is a symbolic link"},
        {"file", [](const fs::path& s, const fs::path&) { writeText(s, "a file"); }, "is not a folder"},
        {"another user's folder 0777 holding their bundle",
         [](const fs::path& s, const fs::path&) {
             makeFolder(s, fs::perms(0777), kOtherUser);
             bundle(s / "Example.app", "theirs");
         },
         "belongs to another user"},
        {"another user's folder 0700",
         [](const fs::path& s, const fs::path&) { makeFolder(s, fs::perms(0700), kOtherUser); },
         "belongs to another user"},
        {"nothing", [](const fs::path&, const fs::path&) {}, std::nullopt},
        {"own folder 0777 holding a stale copy",
         [](const fs::path& s, const fs::path&) {
             makeFolder(s, fs::perms(0777));
             bundle(s / "Example.app", "stale");
             writeText(s / "Example.app/Contents/stale-only", "x");
         },
         std::nullopt},
        {"own folder 0755", [](const fs::path& s, const fs::path&) { makeFolder(s, fs::perms(0755)); },
         std::nullopt},
        {"own folder with group write",
         [](const fs::path& s, const fs::path&) { makeFolder(s, fs::perms(0770)); }, std::nullopt},
    };
    for (const Way way : {Way::user, Way::adminBeside}) {
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(std::string(nameOf(way)) + ": " + shape.name);
            fs::remove_all(staging);
            fs::remove_all(installed);
            bundle(installed, "old");
            fs::remove_all(root / "home");
            fs::create_directories(root / "home");
            tools.clearCalls();
            fs::remove(fs::path(tools.stateDir()) / "moves");
            shape.make(staging, other);
            const Item was = itemAt(staging);
            const auto theirs = pelsupport::UpdateFixture::snapshot(staging);

            if (shape.refused) {
                pelsupport::expectError(pelsupport::pelErrorOf([&] { install(way); }),
                                        ErrorCode::ENV_NOT_WRITABLE, "com.example.app",
                                        refusal(staging, *shape.refused));
                expectInstalledUntouched();
                EXPECT_EQ(tools.callCount("ditto"), 0);
                EXPECT_EQ(itemAt(staging), was);
                if (was.type == fs::file_type::directory) {
                    EXPECT_EQ(pelsupport::UpdateFixture::snapshot(staging), theirs);
                }
                EXPECT_FALSE(fs::exists(fs::symlink_status(other / "nowhere")));
            } else {
                const InstallResult result = install(way);
                EXPECT_TRUE(result.success());
                EXPECT_EQ(readText(installed / "Contents/marker"), "new");
                EXPECT_FALSE(fs::exists(installed / "Contents/stale-only"));
                EXPECT_EQ(itemAt(staging).type, fs::file_type::directory);
                EXPECT_EQ(itemAt(staging).mode, 0700);
                EXPECT_EQ(itemAt(staging).owner, ::geteuid());
                EXPECT_TRUE(fs::is_empty(staging));
                if (way == Way::adminBeside) {
                    EXPECT_EQ(stagedMoves(),
                              (std::vector<std::string>{(staging / "Example.app").string() + " 700 " +
                                                        std::to_string(::geteuid())}));
                }
            }
            EXPECT_EQ(readText(mine / "Contents/marker"), "mine");
        }
    }
}

// Another account that may write the folder holding the staging folder puts its own in its place,
// or a link to a folder of the user's, while the backup copy is made: after the stage copy and
// before the swap or the script. Nothing is moved in from it, nothing in it is removed, and the
// installed bundle stays, on every way.
TEST_F(InstallerStagingFolder, AStagingFolderReplacedBeforeTheSwapOrTheScriptIsNotUsed) {
    struct Substitute {
        const char* name;
        std::string shell; // $d: the staging folder
        std::string why;
    };
    const std::string theirs = bundle(root / "theirs/Example.app", "theirs").string();
    const std::vector<Substitute> substitutes = {
        {"a link to a folder of the user's",
         FakeTools::quotedRealTool("ln") + " -s '" + other.string() + "' \"$d\"", "is a symbolic link"},
        {"another folder holding another bundle",
         FakeTools::quotedRealTool("mkdir") + " -m 0700 \"$d\" && " + FakeTools::quotedRealTool("cp") +
             " -a '" + theirs + "' \"$d/Example.app\"",
         "was replaced after it was checked"},
    };
    for (const Way way : {Way::user, Way::adminBeside, Way::adminTemporary}) {
        for (const Substitute& s : substitutes) {
            SCOPED_TRACE(std::string(nameOf(way)) + ": " + s.name);
            fs::remove_all(staging);
            fs::remove_all(staging.string() + ".moved");
            fs::remove_all(tmp);
            fs::create_directories(tmp);
            fs::remove_all(root / "home");
            fs::create_directories(root / "home");
            tools.clearCalls();
            const std::string folders = way == Way::adminTemporary ? "'" + tmp.string() + "'/pel-admin-*"
                                                                   : "'" + staging.string() + "'";
            FakeReply swapping = pelsupport::dittoReply();
            swapping.shell = "for d in " + folders + "; do " + FakeTools::quotedRealTool("mv") +
                             " \"$d\" \"$d.moved\" && " + s.shell + " || exit 70; done\n" + swapping.shell;
            pelsupport::installFakeDitto(tools,
                                         {FakeRule().whenArgsInclude({installed.string()}).then(swapping)});

            const PelError e = pelsupport::pelErrorOf([&] { install(way); });
            ASSERT_EQ(tools.callCount("ditto"), 2);
            const fs::path folder = fs::path(tools.calls("ditto")[0].args.back()).parent_path();
            pelsupport::expectError(e, ErrorCode::ENV_NOT_WRITABLE, "com.example.app",
                                    refusal(folder, s.why));
            expectInstalledUntouched();
            EXPECT_EQ(readText(mine / "Contents/marker"), "mine");
            EXPECT_TRUE(fs::exists(other / "Example.app/Contents/Info.plist"));
            if (fs::is_directory(fs::symlink_status(folder))) {
                EXPECT_EQ(readText(folder / "Example.app/Contents/marker"), "theirs");
            }
        }
    }
}

// An earlier staged copy that cannot be removed is not copied over (the copy would merge into it):
// the install stops before any copy and says so.
TEST_F(InstallerStagingFolder, AnEarlierStagedCopyThatCannotBeRemovedStopsTheInstall) {
    for (const Way way : {Way::user, Way::adminBeside}) {
        SCOPED_TRACE(nameOf(way));
        tools.clearCalls();
        bundle(staging / "Example.app", "stale");
        const fs::path staged = staging / "Example.app";
        const ScopedRemovalHook refuse([staged](const fs::path& p) {
            if (p == staged) throw std::runtime_error("cannot remove");
        });
        pelsupport::expectError(
            pelsupport::pelErrorOf([&] { install(way); }), ErrorCode::ENV_NOT_WRITABLE, "com.example.app",
            refusal(staging, "holds Example.app from an earlier update, which cannot be removed"));
        expectInstalledUntouched();
        EXPECT_EQ(tools.callCount("ditto"), 0);
        EXPECT_EQ(readText(staged / "Contents/marker"), "stale");
    }
}

// The folder holding the bundle may be writable by others while the password prompt is up: a
// staging folder swapped for another's then, after the last look before the script, puts a bundle
// in place that was never checked. The install does not report it as installed.
TEST_F(InstallerStagingFolder, ABundleSwappedInWhileThePromptIsUpIsFoundOut) {
    const std::string theirs = bundle(root / "theirs/Example.app", "theirs").string();
    // The script's first move of the staged copy finds its folder swapped for one holding theirs.
    pelsupport::OsascriptOptions options;
    options.redirects.emplace_back("/bin/mv", "mv");
    pelsupport::installReplaceOsascript(tools, options);
    const std::string real = FakeTools::quotedRealTool("mv");
    tools.installScript("mv", "if [ \"$1\" != '" + installed.string() + "' ] && [ \"$2\" = '" +
                                  installed.string() + "' ]; then d=$(" +
                                  FakeTools::quotedRealTool("dirname") + " -- \"$1\"); " + real +
                                  " \"$d\" \"$d.moved\" && " + FakeTools::quotedRealTool("mkdir") +
                                  " -m 0700 \"$d\" && " + FakeTools::quotedRealTool("cp") + " -a '" + theirs +
                                  "' \"$1\" || exit 70; fi\nexec " + real + " \"$@\"\n");
    for (const Way way : {Way::adminBeside, Way::adminTemporary}) {
        SCOPED_TRACE(nameOf(way));
        fs::remove_all(staging);
        fs::remove_all(staging.string() + ".moved");
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        fs::remove_all(installed);
        bundle(installed, "old");
        tools.clearCalls();

        pelsupport::expectError(
            pelsupport::pelErrorOf([&] { install(way); }), ErrorCode::SEC_SIGNATURE_INVALID,
            "com.example.app",
            "post-install check failed: the bundle in place is not the copy that was checked");
        EXPECT_EQ(tools.callCount("osascript"), 1);
        EXPECT_EQ(readText(installed / "Contents/marker"), "theirs");
    }
}
