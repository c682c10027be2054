#include "PelKit/Update/Install/Installer.hpp"

#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/InUse.hpp"
#include "PelKit/Core/Proc.hpp"
#include "PelKit/Core/SpaceLimit.hpp"
#include "PelKit/Update/Install/InstallerInternal.hpp"
#include "PelKit/Update/Install/WriteGuard.hpp"
#include "Support/ArchiveBuilder.hpp"
#include "Support/BundleBuilder.hpp"
#include "Support/ChargedVolume.hpp"
#include "Support/FakeDiskTools.hpp"
#include "Support/FakeTools.hpp"
#include "Support/ListingOutcome.hpp"
#include "Support/PelErrorAssertions.hpp"
#include "Support/ScopedStandardInput.hpp"
#include "Support/SpaceQueries.hpp"
#include "Support/TempDir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <stop_token>

using namespace pelkit;
using pelsupport::FakeTools;
using pelsupport::fileUrl;
using pelsupport::makeBundle;
using pelsupport::readText;
using pelsupport::TempDir;
using pelsupport::writeText;
namespace fs = std::filesystem;

namespace {

void makePkg(const fs::path& pkg) {
    writeText(pkg, "xar! package stand-in");
}

// Runs `f` and returns the PelError it throws (failing the test when it throws nothing else).
using pelsupport::pelErrorOf;
void expectPlainError(const PelError& e, ErrorCode code, const std::string& message) {
    EXPECT_EQ(rawValue(e.code()), rawValue(code)) << e.message();
    EXPECT_EQ(e.message(), message);
    EXPECT_EQ(e.bundleID(), std::nullopt);
    EXPECT_EQ(e.source(), std::nullopt);
    EXPECT_FALSE(e.overrideCanFix());
}

} // namespace

// ---- Extraction ----

class InstallerExtract : public ::testing::Test {
protected:
    void SetUp() override {
        pelsupport::installFakeDitto(tools);
        pelsupport::installFakeHdiutil(tools);
    }
    void TearDown() override {
        EXPECT_TRUE(pelsupport::attachedMountPoints(tools).empty()) << "an image was left attached";
    }

    fs::path tree(const std::string& name) { return dir / ("trees/" + name); }
    fs::path destination() const { return dir / "work/extracted"; }
    Url extract(const fs::path& archive) {
        return Installer::extract(fileUrl(archive), fileUrl(destination()),
                                  pelsupport::volumeWith(&pelsupport::noSpaceTest));
    }
    std::string relative(const Url& found) const {
        return fs::path(found.filePath()).lexically_relative(destination()).string();
    }

    TempDir dir;
    FakeTools tools;
};

TEST_F(InstallerExtract, ArchivesYieldTheirBundleOrPackage) {
    using Builder = std::function<fs::path(const fs::path&, const fs::path&)>;
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> layout;
        Builder build;
        std::string expected;
    };
    const Builder zip = pelsupport::buildZip;
    const Builder tgz = pelsupport::buildTarGz;
    const Builder tbz = pelsupport::buildTarBz2;
    const Builder dmg = pelsupport::buildDiskImage;
    const std::vector<Case> cases = {
        {"zip, bundle at the top", [](const fs::path& t) { makeBundle(t / "Foo.app"); }, zip, "Foo.app"},
        {"zip, bundle one level down", [](const fs::path& t) { makeBundle(t / "Foo 2.0/Foo.app"); }, zip,
         "Foo 2.0/Foo.app"},
        {"tar.gz", [](const fs::path& t) { makeBundle(t / "Foo.app"); }, tgz, "Foo.app"},
        {"tar.bz2", [](const fs::path& t) { makeBundle(t / "Foo.app"); }, tbz, "Foo.app"},
        {"a package at the top beats a bundle one level down",
         [](const fs::path& t) {
             makeBundle(t / "Sub/Foo.app");
             makePkg(t / "Setup.pkg");
         },
         zip, "Setup.pkg"},
        {"hidden entries are skipped",
         [](const fs::path& t) {
             makeBundle(t / ".Hidden.app");
             makeBundle(t / "Sub/Foo.app");
         },
         tgz, "Sub/Foo.app"},
        {"image with bundle and package: the bundle",
         [](const fs::path& t) {
             makePkg(t / "Setup.pkg");
             makeBundle(t / "Foo.app");
         },
         dmg, "Foo.app"},
        {"image with a .PKG package", [](const fs::path& t) { makePkg(t / "Setup.PKG"); }, dmg, "Setup.PKG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "trees");
        fs::remove_all(dir / "work");
        fs::create_directories(tree("t"));
        c.layout(tree("t"));
        auto archive = c.build(tree("t"), dir / "download");
        auto found = extract(archive);
        EXPECT_EQ(relative(found), c.expected);
        EXPECT_EQ(fs::status(destination()).permissions() & fs::perms::all, fs::perms::owner_all);
        if (c.expected.ends_with(".app")) {
            EXPECT_EQ(readText(fs::path(found.filePath()) / "Contents/Info.plist"),
                      readText(tree("t") / c.expected / "Contents/Info.plist"));
            EXPECT_EQ(fs::status(fs::path(found.filePath()) / "Contents/MacOS/Foo").permissions() &
                          fs::perms::owner_exec,
                      fs::perms::owner_exec);
        }
    }
    // Each image was detached from its own mount point.
    auto detached = pelsupport::detachedTargets(tools);
    ASSERT_EQ(detached.size(), 2u);
    EXPECT_NE(detached[0], detached[1]);
    for (const auto& target : detached)
        EXPECT_EQ(target.rfind("/tmp/dmg.", 0), 0u) << target;
}

TEST_F(InstallerExtract, ImagesAreSearchedAtTheirTopLevelOnly) {
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> layout;
    };
    const std::vector<Case> cases = {
        {"bundle with upper-case .APP", [](const fs::path& t) { makeBundle(t / "Foo.APP"); }},
        {"bundle one level down", [](const fs::path& t) { makeBundle(t / "Sub/Foo.app"); }},
        {"only a hidden bundle", [](const fs::path& t) { makeBundle(t / ".Foo.app"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "trees");
        fs::create_directories(tree("t"));
        c.layout(tree("t"));
        auto image = pelsupport::buildDiskImage(tree("t"), dir / "Foo.dmg");
        expectPlainError(pelErrorOf([&] { extract(image); }), ErrorCode::UNS_ARCHIVE_FORMAT,
                         "no .app or .pkg in DMG");
    }
    EXPECT_EQ(pelsupport::detachedTargets(tools).size(), cases.size());
    EXPECT_EQ(tools.callCount("ditto"), 0);
}

TEST_F(InstallerExtract, UnpackFailuresAndUnsupportedFormats) {
    // A gzip stream that is no tar, and a zip cut short: their listings cannot be read, so no tool
    // is asked to unpack them.
    writeText(dir / "plain.txt", std::string(2000, 'a'));
    auto notTar = pelsupport::gzipFile(dir / "plain.txt", dir / "Foo.tar.gz");
    expectPlainError(pelErrorOf([&] { extract(notTar); }), ErrorCode::UNS_ARCHIVE_FORMAT,
                     "cannot read the archive's listing: not a tar archive for the tar header at offset 0");
    writeText(dir / "broken.zip", "PK\x03\x04 truncated");
    expectPlainError(
        pelErrorOf([&] { extract(dir / "broken.zip"); }), ErrorCode::UNS_ARCHIVE_FORMAT,
        "cannot read the archive's listing: no central directory for the end of the archive at offset 14");
    EXPECT_EQ(tools.callCount("ditto"), 0);
    // Archives whose listings read and whose tools fail: ListingTests.cpp.

    makePkg(dir / "Foo.pkg");
    expectPlainError(pelErrorOf([&] { extract(dir / "Foo.pkg"); }), ErrorCode::UNS_PKG,
                     "pkg installer — use installPkg() path");
    writeText(dir / "Foo-2.0.txt", "release notes");
    expectPlainError(pelErrorOf([&] { extract(dir / "Foo-2.0.txt"); }), ErrorCode::UNS_ARCHIVE_FORMAT,
                     "unknown archive format: Foo-2.0.txt");

    // An archive with nothing usable in it.
    writeText(tree("empty/readme.txt"), "hello");
    auto zip = pelsupport::buildZip(tree("empty"), dir / "Empty.zip");
    expectPlainError(pelErrorOf([&] { extract(zip); }), ErrorCode::UNS_ARCHIVE_FORMAT,
                     "no .app or .pkg found in extracted archive");
}

TEST_F(InstallerExtract, EachMissingToolIsNamed) {
    makeBundle(tree("t/Foo.app"));
    auto zip = pelsupport::buildZip(tree("t"), dir / "Foo.zip");
    auto tgz = pelsupport::buildTarGz(tree("t"), dir / "Foo.tar.gz");
    auto image = pelsupport::buildDiskImage(tree("t"), dir / "Foo.dmg");

    tools.remove("tar");
    expectPlainError(pelErrorOf([&] { extract(tgz); }), ErrorCode::INT_UNEXPECTED, "tar not found");

    tools.remove("ditto");
    expectPlainError(pelErrorOf([&] { extract(zip); }), ErrorCode::INT_UNEXPECTED, "ditto not found");
    // The image is mounted before ditto is looked up, and still detached.
    expectPlainError(pelErrorOf([&] { extract(image); }), ErrorCode::INT_UNEXPECTED, "ditto not found");
    EXPECT_EQ(pelsupport::detachedTargets(tools).size(), 1u);

    tools.remove("hdiutil");
    expectPlainError(pelErrorOf([&] { extract(image); }), ErrorCode::INT_UNEXPECTED, "hdiutil not found");
}

TEST_F(InstallerExtract, AttachFailureCarriesStandardErrorUnchanged) {
    pelsupport::installFakeHdiutil(tools, {.mode = pelsupport::HdiutilMode::attachFails,
                                           .attachError = "hdiutil: attach failed - corrupt image\n"});
    makeBundle(tree("t/Foo.app"));
    auto image = pelsupport::buildDiskImage(tree("t"), dir / "Foo.dmg");
    expectPlainError(pelErrorOf([&] { extract(image); }), ErrorCode::ENV_MOUNT_FAILED,
                     "hdiutil attach: hdiutil: attach failed - corrupt image\n");
    EXPECT_TRUE(pelsupport::detachedTargets(tools).empty());

    auto attach = tools.calls("hdiutil").at(0).args;
    EXPECT_EQ(attach, (std::vector<std::string>{"attach", "-nobrowse", "-readonly", "-noverify",
                                                "-mountrandom", "/tmp", "-plist", image.string()}));
}

// hdiutil asks on its standard input whether the licence is accepted. The caller's own input holds
// an answer here: only the null device may reach the tool, so the attach is cancelled, never agreed.
TEST_F(InstallerExtract, AnImageAskingForItsLicenceFailsAtOnceWithoutTakingAnAnswer) {
    pelsupport::ScopedStandardInput terminal("y\n");
    makeBundle(tree("t/Foo.app"));
    auto image = pelsupport::buildDiskImage(tree("t"), dir / "Foo.dmg");
    const std::string message =
        "hdiutil attach: the disk image asks for a licence to be accepted; hdiutil: attach canceled\n";
    struct Case {
        std::string what;
        std::string licence;
    };
    const std::vector<Case> cases = {
        {"licence in UTF-8", "LICENCE AGREEMENT\n\nTerms \u2014 read them.\n\n"},
        // The prompt is lost with the rest of an output that is not UTF-8.
        {"licence in Latin-1", "LICENCE AGREEMENT\n\nConditions g\xe9n\xe9rales.\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tools.clearCalls();
        pelsupport::installFakeHdiutil(tools,
                                       {.mode = pelsupport::HdiutilMode::licence, .licence = c.licence});
        expectPlainError(pelErrorOf([&] { extract(image); }), ErrorCode::ENV_MOUNT_FAILED, message);
        EXPECT_EQ(tools.callCount("hdiutil"), 1); // nothing attached, so nothing to detach
        EXPECT_EQ(tools.callCount("ditto"), 0);
        EXPECT_TRUE(pelsupport::attachedImages(tools).empty());
    }
}

TEST_F(InstallerExtract, OutputWithoutMountPointDetachesTheFirstDeviceOnce) {
    makeBundle(tree("t/Foo.app"));
    auto image = pelsupport::buildDiskImage(tree("t"), dir / "Foo.dmg");

    pelsupport::installFakeHdiutil(tools, {.mode = pelsupport::HdiutilMode::noMountPoint});
    expectPlainError(pelErrorOf([&] { extract(image); }), ErrorCode::ENV_MOUNT_FAILED,
                     "could not parse mount point from hdiutil output");
    EXPECT_EQ(pelsupport::detachedTargets(tools), (std::vector<std::string>{pelsupport::fakeDiskDevice(1)}));
    EXPECT_EQ(tools.calls("hdiutil")[1].args,
              (std::vector<std::string>{"detach", "-force", pelsupport::fakeDiskDevice(1)}));
    // Then what hdiutil still lists from the image (here nothing) is detached too.
    EXPECT_EQ(tools.calls("hdiutil").back().args, (std::vector<std::string>{"info", "-plist"}));

    tools.clearCalls();
    pelsupport::installFakeHdiutil(tools, {.mode = pelsupport::HdiutilMode::unparsable});
    expectPlainError(pelErrorOf([&] { extract(image); }), ErrorCode::ENV_MOUNT_FAILED,
                     "could not parse mount point from hdiutil output");
    EXPECT_EQ(tools.callCount("hdiutil"), 2); // the attach, and the listing that finds nothing attached
    EXPECT_TRUE(pelsupport::detachedTargets(tools).empty());
}

// An answer that names no device still left the image attached: what hdiutil lists as attached
// from the file is detached, and when that fails the record stays for the sweep.
TEST_F(InstallerExtract, AnImageAttachedWithAnUnreadableAnswerIsDetachedOrLeftRecorded) {
    makeBundle(tree("t/Foo.app"));
    auto image = pelsupport::buildDiskImage(tree("t"), dir / "Foo.dmg");
    const pelkit::testing::ScopedHomeOverride home(dir / "home");
    auto recordsOf = [&] {
        std::vector<fs::path> found;
        std::error_code ec;
        for (fs::directory_iterator it(attachRecordsDir(), ec), end; !ec && it != end; it.increment(ec)) {
            if (readText(it->path()) == image.string()) found.push_back(it->path());
        }
        return found;
    };
    for (bool detachFails : {false, true}) {
        SCOPED_TRACE(detachFails ? "detach fails" : "detach works");
        tools.clearCalls();
        pelsupport::installFakeHdiutil(
            tools, {.mode = pelsupport::HdiutilMode::attachedUnreadable, .detachFails = detachFails});
        expectPlainError(pelErrorOf([&] { extract(image); }), ErrorCode::ENV_MOUNT_FAILED,
                         "could not parse mount point from hdiutil output");
        EXPECT_EQ(pelsupport::detachedTargets(tools),
                  (std::vector<std::string>{pelsupport::fakeDiskDevice(1)}));
        EXPECT_EQ(tools.callCount("ditto"), 0);
        if (!detachFails) {
            EXPECT_TRUE(pelsupport::attachedImages(tools).empty());
            EXPECT_TRUE(recordsOf().empty());
            continue;
        }
        EXPECT_EQ(pelsupport::attachedImages(tools), (std::vector<std::string>{image.string()}));
        const auto kept = recordsOf();
        EXPECT_EQ(kept.size(), 1u);
        // Leave nothing behind: the sweep's work, done here.
        pelsupport::installFakeHdiutil(tools);
        EXPECT_TRUE(Installer::detachImagesOf(image.string()));
        for (const auto& record : kept)
            fs::remove(record);
    }
}

TEST_F(InstallerExtract, ImageIsDetachedAfterAFailedCopy) {
    makeBundle(tree("t/Foo.app"));
    auto image = pelsupport::buildDiskImage(tree("t"), dir / "Foo.dmg");
    const std::string target = (destination() / "Foo.app").string();
    pelsupport::FakeRule intoDestination;
    intoDestination.argsInclude = {target};
    intoDestination.reply.exitStatus = 1;
    intoDestination.reply.err = "ditto: No space left on device\n";
    pelsupport::installFakeDitto(tools, {intoDestination});

    expectPlainError(pelErrorOf([&] { extract(image); }), ErrorCode::INT_UNEXPECTED,
                     "ditto from dmg failed: ditto: No space left on device\n");
    auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].args.front(), "attach");
    EXPECT_EQ(calls[1].tool, "ditto");
    EXPECT_EQ(calls[1].args.back(), target);
    EXPECT_EQ(calls[2].args,
              (std::vector<std::string>{"detach", "-force",
                                        calls[1].args.front().substr(0, calls[1].args.front().rfind('/'))}));
}

TEST_F(InstallerExtract, ImageIsDetachedAfterACopyThatTimesOut) {
    makeBundle(tree("t/Foo.app"));
    auto image = pelsupport::buildDiskImage(tree("t"), dir / "Foo.dmg");
    pelsupport::FakeRule slowCopy;
    slowCopy.reply = pelsupport::dittoReply();
    slowCopy.reply.delaySeconds = 20;
    pelsupport::installFakeDitto(tools, {slowCopy});
    pelkit::testing::ScopedToolTimeout shortDitto(pelsupport::shortTimeOutFor("ditto", 0.3));

    auto e = pelErrorOf([&] { extract(image); });
    EXPECT_EQ(e.code(), ErrorCode::INT_UNEXPECTED);
    EXPECT_EQ(e.message(), tools.path("ditto") + " timeout after 300s");
    EXPECT_EQ(pelsupport::detachedTargets(tools).size(), 1u);
}

TEST_F(InstallerExtract, EachToolRunsInItsOrderWithItsOwnTimeOut) {
    using Runs = std::vector<std::pair<std::string, double>>;
    struct Case {
        std::string what;
        std::function<fs::path(const fs::path&, const fs::path&)> build;
        pelsupport::HdiutilMode hdiutil;
        Runs expected; // tool and the time-out it asked for, in call order
    };
    const std::vector<Case> cases = {
        {"zip", pelsupport::buildZip, pelsupport::HdiutilMode::mount, {{"ditto", 300}}},
        {"tar.gz", pelsupport::buildTarGz, pelsupport::HdiutilMode::mount, {{"tar", 300}}},
        {"tar.bz2", pelsupport::buildTarBz2, pelsupport::HdiutilMode::mount, {{"tar", 300}}},
        {"image",
         pelsupport::buildDiskImage,
         pelsupport::HdiutilMode::mount,
         {{"hdiutil", 120}, {"ditto", 300}, {"hdiutil", 30}}},
        {"image without a mount point",
         pelsupport::buildDiskImage,
         pelsupport::HdiutilMode::noMountPoint,
         {{"hdiutil", 120}, {"hdiutil", 30}, {"hdiutil", 30}}},
    };
    makeBundle(tree("t/Foo.app"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "work");
        pelsupport::installFakeHdiutil(tools, {.mode = c.hdiutil});
        auto archive = c.build(tree("t"), dir / "download");
        Runs runs;
        pelkit::testing::ScopedToolTimeout record([&runs](const std::string& path, double requested) {
            runs.emplace_back(fs::path(path).filename().string(), requested);
            return requested;
        });
        try {
            extract(archive);
        } catch (const PelError&) {
            // Only the image without a mount point fails; its runs are what this test looks at.
        }
        EXPECT_EQ(runs, c.expected);
    }
}

TEST_F(InstallerExtract, LinksOutOfTheExtractionFolderAreNotFollowed) {
    makeBundle(dir / "outside/Victim.app");
    makePkg(dir / "outside/Payload.pkg");
    const fs::path outside = dir / "outside";
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> layout;
        std::function<fs::path(const fs::path&, const fs::path&)> build;
        std::string message;
    };
    const std::string archiveMessage = "no .app or .pkg found in extracted archive";
    const std::vector<Case> cases = {
        {"tar.gz bundle linking outside",
         [&](const fs::path& t) { fs::create_symlink(outside / "Victim.app", t / "Evil.app"); },
         pelsupport::buildTarGz, archiveMessage},
        {"tar.gz package linking outside by a relative path",
         [&](const fs::path& t) { fs::create_symlink("../../outside/Payload.pkg", t / "Evil.pkg"); },
         pelsupport::buildTarGz, archiveMessage},
        {"tar.gz subfolder linking outside",
         [&](const fs::path& t) { fs::create_symlink(outside, t / "Sub"); }, pelsupport::buildTarGz,
         archiveMessage},
        {"zip bundle linking outside",
         [&](const fs::path& t) { fs::create_symlink(outside / "Victim.app", t / "Evil.app"); },
         pelsupport::buildZip, archiveMessage},
        {"image whose only entry links outside",
         [&](const fs::path& t) { fs::create_symlink(outside / "Victim.app", t / "Evil.app"); },
         pelsupport::buildDiskImage, "no .app or .pkg in DMG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "trees");
        fs::remove_all(dir / "work");
        fs::create_directories(tree("t"));
        c.layout(tree("t"));
        auto archive = c.build(tree("t"), dir / "download");
        expectPlainError(pelErrorOf([&] { extract(archive); }), ErrorCode::UNS_ARCHIVE_FORMAT, c.message);
    }
    EXPECT_TRUE(fs::exists(outside / "Victim.app/Contents/Info.plist"));
    EXPECT_EQ(tools.callCount("ditto"), 1); // the zip's unpacking; nothing was copied out of the image
}

TEST_F(InstallerExtract, LinksThatStayInsideStillYieldTheirItem) {
    makeBundle(tree("t/.payload/Foo.app"));
    fs::create_symlink(".payload", tree("t/Link"));
    auto tgz = pelsupport::buildTarGz(tree("t"), dir / "Foo.tar.gz");
    EXPECT_EQ(relative(extract(tgz)), "Link/Foo.app");

    // Inside an image, a link to a bundle inside the volume is copied as the bundle it names.
    fs::remove_all(dir / "work");
    makeBundle(tree("v/.real/Foo.app"));
    fs::create_symlink(".real/Foo.app", tree("v/Foo.app"));
    auto image = pelsupport::buildDiskImage(tree("v"), dir / "Foo.dmg");
    auto found = extract(image);
    EXPECT_EQ(relative(found), "Foo.app");
    EXPECT_FALSE(fs::is_symlink(found.filePath()));
    EXPECT_TRUE(fs::exists(fs::path(found.filePath()) / "Contents/Info.plist"));
}

TEST_F(InstallerExtract, AnExistingDestinationIsReusedAndAFileInItsWayFails) {
    makeBundle(tree("t/Foo.app"));
    auto zip = pelsupport::buildZip(tree("t"), dir / "Foo.zip");
    fs::create_directories(destination());
    EXPECT_EQ(relative(extract(zip)), "Foo.app");

    writeText(dir / "blocked", "a file where the folder belongs");
    EXPECT_THROW(Installer::extract(fileUrl(zip), fileUrl(dir / "blocked/extracted"),
                                    pelsupport::volumeWith(&pelsupport::noSpaceTest)),
                 fs::filesystem_error);
}

// An empty query is a caller's mistake, never a quiet "no space test": each operation refuses it
// before it makes a folder or runs a tool.
TEST_F(InstallerExtract, AnEmptyFreeSpaceQueryIsRefusedBeforeAnything) {
    makeBundle(tree("t/Foo.app"));
    fs::create_directories(dir / "built");
    const fs::path zip = pelsupport::buildZip(tree("t"), dir / "built/Foo.zip");
    const fs::path image = pelsupport::buildDiskImage(tree("t"), dir / "built/Foo.dmg");
    const FreeSpaceQuery empty;
    const VolumeQueries noFreeSpace{empty, &volumeBlockSize, &volumeIdentity};
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"extract", [&] { Installer::extract(fileUrl(zip), fileUrl(destination()), noFreeSpace); }},
        {"extractDMG", [&] { Installer::extractDMG(fileUrl(image), fileUrl(destination()), noFreeSpace); }},
        {"write guard", [&] { WriteGuard(empty, destination(), ExpectedWrite{}, "copy"); }},
    };
    for (const auto& [what, run] : cases) {
        SCOPED_TRACE(what);
        EXPECT_THROW(run(), std::invalid_argument);
        EXPECT_FALSE(fs::exists(destination()));
        EXPECT_EQ(tools.callCount("ditto"), 0);
        EXPECT_EQ(tools.callCount("hdiutil"), 0);
    }
}

// ---- What the write guard leaves ----

namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// sh for a tool that writes "part" into the folder named by its last argument, then `then`.
std::string writesAPartThen(const std::string& then) {
    return "last=; for a in \"$@\"; do last=$a; done\n" + FakeTools::quotedRealTool("mkdir") +
           " -p -- \"$last\" && printf partial > \"$last/part\" || exit 1\n" + then + "\n";
}

// sh for a tool that runs the real tar with its arguments, then `then`.
std::string realTarThen(const std::string& then) {
    return FakeTools::quotedRealTool("tar") + " \"$@\" || exit $?\n" + then;
}

// A file of `size` bytes that takes no room on the real disk.
void makeSparseFile(const fs::path& file, std::int64_t size) {
    writeText(file, "");
    fs::resize_file(file, static_cast<std::uintmax_t>(size));
}

// The tar of `member` below `folder`, sparse files kept sparse (GNU tar's own sparse headers),
// compressed with `compression` ("z", or "" for none).
fs::path sparseTar(const fs::path& folder, const std::string& member, const fs::path& out,
                   const std::string& compression) {
    fs::create_directories(out.parent_path());
    pelsupport::runRealTool({*FakeTools::realTool("tar"), "-S", "-c" + compression + "f", out.string(), "-C",
                             folder.string(), member});
    return out;
}

// A disk image (as the fake hdiutil reads one: a tar and a trailer) of `member`, kept sparse.
fs::path sparseImage(const fs::path& folder, const std::string& member, const fs::path& out) {
    sparseTar(folder, member, out, "");
    const std::uint64_t sectors = (fs::file_size(out) + 511) / 512;
    std::string trailer(512, '\0');
    trailer.replace(0, 4, "koly");
    for (int i = 0; i < 8; ++i)
        trailer[static_cast<std::size_t>(492 + i)] = static_cast<char>((sectors >> (8 * (7 - i))) & 0xFF);
    writeText(out, readText(out) + trailer);
    return out;
}

} // namespace

// With no engine to clean up after it, the guard itself removes what the tool it ended wrote: the
// unpacking's folder is kept and emptied, the copy out of an image is gone. Nothing beside them is
// touched.
TEST_F(InstallerExtract, AToolTheGuardEndsLeavesNothingOfWhatItWrote) {
    struct Case {
        std::string what;
        std::function<fs::path(const fs::path&, const fs::path&)> build;
        std::string tool;
        std::string step;
        std::function<void(const fs::path& archive, const FreeSpaceQuery&)> run;
    };
    auto unpack = [this](const fs::path& archive, const FreeSpaceQuery& freeBytes) {
        Installer::extract(fileUrl(archive), fileUrl(destination()), pelsupport::volumeWith(freeBytes),
                           std::stop_token{});
    };
    auto copyOut = [this](const fs::path& image, const FreeSpaceQuery& freeBytes) {
        fs::create_directories(destination());
        Installer::extractDMG(fileUrl(image), fileUrl(destination()), pelsupport::volumeWith(freeBytes));
    };
    const std::vector<Case> cases = {
        {"zip", pelsupport::buildZip, "ditto", "unpacking", unpack},
        {"tar.gz", pelsupport::buildTarGz, "tar", "unpacking", unpack},
        {"image", pelsupport::buildDiskImage, "ditto", "copy out of the disk image", copyOut},
    };
    makeBundle(tree("t/Foo.app"));
    fs::create_directories(dir / "built");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "work");
        writeText(dir / "work/beside.txt", "kept");
        const fs::path archive = c.build(tree("t"), dir / ("built/Foo." + c.what));
        // Paced by the guard's readings, so it is ended within a MiB or two of where the guard ends it.
        const fs::path reads = dir / ("reads-" + c.what);
        tools.installScript(c.tool, pelsupport::writesWithoutEnd(reads));
        // Under the reserve after 8 MiB; the writer gives up after 200.
        pelsupport::ChargedVolume volume({dir / "work"}, kReserve + 8 * (std::int64_t{1} << 20), reads);
        const FreeSpaceQuery freeBytes = [&](const Url&) { return volume.freeBytes(); };

        const PelError e = pelErrorOf([&] { c.run(archive, freeBytes); });
        EXPECT_EQ(e.code(), ErrorCode::ENV_DISK_FULL) << e.message();
        EXPECT_TRUE(e.message().starts_with(c.step + " stopped: ")) << e.message();
        EXPECT_GT(volume.least(), 0);
        ASSERT_TRUE(fs::is_directory(destination()));
        EXPECT_TRUE(fs::is_empty(destination()));
        EXPECT_EQ(readText(dir / "work/beside.txt"), "kept");
    }
}

// The guard removes only what it ended itself: a tool that fails or times out on its own, the
// volume never short, leaves what it wrote for its caller to clean up.
TEST_F(InstallerExtract, AToolThatEndsOnItsOwnUnderTheGuardLeavesWhatItWrote) {
    struct Case {
        std::string what;
        std::string tool;
        std::string then;
        bool image;
        fs::path written; // below destination()
    };
    const std::vector<Case> cases = {
        {"unpacking that fails", "tar", "echo 'tar: broken' >&2; exit 2", false, "part"},
        {"unpacking that times out", "tar", "exec " + FakeTools::quotedRealTool("sleep") + " 60", false,
         "part"},
        {"copy-out that fails", "ditto", "exit 1", true, "Foo.app/part"},
        {"copy-out that times out", "ditto", "exec " + FakeTools::quotedRealTool("sleep") + " 60", true,
         "Foo.app/part"},
    };
    makeBundle(tree("t/Foo.app"));
    fs::create_directories(dir / "built");
    const fs::path tarGz = pelsupport::buildTarGz(tree("t"), dir / "built/Foo.tar.gz");
    const fs::path image = pelsupport::buildDiskImage(tree("t"), dir / "built/Foo.dmg");
    pelsupport::ChargedVolume volume({dir / "work"}, std::int64_t{1} << 40);
    const FreeSpaceQuery freeBytes = [&](const Url&) { return volume.freeBytes(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "work");
        fs::create_directories(destination());
        tools.installScript(c.tool, writesAPartThen(c.then));
        pelkit::testing::ScopedToolTimeout shortTool(pelsupport::shortTimeOutFor(c.tool, 0.5));

        const PelError e = pelErrorOf([&] {
            if (c.image)
                Installer::extractDMG(fileUrl(image), fileUrl(destination()),
                                      pelsupport::volumeWith(freeBytes));
            else
                Installer::extract(fileUrl(tarGz), fileUrl(destination()), pelsupport::volumeWith(freeBytes),
                                   std::stop_token{});
        });
        EXPECT_NE(e.code(), ErrorCode::ENV_DISK_FULL) << e.message();
        EXPECT_EQ(readText(destination() / c.written), "partial");
    }
}

// The floor holds whatever the count. The volume loses room to something else between the listing
// and the unpacking, so the archive's 256 MiB now exceed it; the unpacking tool, replaced by a
// writer without end, is ended at the floor, not at zero, with nothing of it left. The copy out of
// an image has no listing: its count is the tree it copies, measured while the volume had room.
TEST_F(InstallerExtract, AWriterWithoutEndStopsAtTheFloorWhateverItWasExpectedToWrite) {
    makeBundle(tree("t/Foo.app"));
    makeSparseFile(tree("t/Foo.app/Contents/Resources/data.bin"), 256 * kMiB);
    // Bytes that do not compress, so that the zip is not refused as a bomb.
    std::string noise(3 * kMiB, '\0');
    std::uint32_t state = 7;
    for (char& c : noise) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    writeText(tree("t/Foo.app/Contents/Resources/noise.bin"), noise);
    fs::create_directories(dir / "built");
    struct Case {
        std::string what;
        fs::path archive;
        std::string tool;
        std::string step;
        bool image;
    };
    const std::vector<Case> cases = {
        {"zip", pelsupport::buildZip(tree("t"), dir / "built/Foo.zip"), "ditto", "unpacking", false},
        {"tar.gz", sparseTar(tree("t"), "Foo.app", dir / "built/Foo.tar.gz", "z"), "tar", "unpacking", false},
        {"image", sparseImage(tree("t"), "Foo.app", dir / "built/Foo.dmg"), "ditto",
         "copy out of the disk image", true},
    };
    const fs::path reads = dir / "reads";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "work");
        fs::create_directories(destination());
        tools.installScript(c.tool, pelsupport::writesWithoutEnd(reads));
        pelsupport::ChargedVolume volume({dir / "work"}, kReserve + 40 * kMiB, reads);
        std::atomic<bool> listed{false};
        const FreeSpaceQuery freeBytes = [&](const Url&) -> std::optional<std::int64_t> {
            if (!listed.exchange(true)) return std::int64_t{1} << 40; // as the listing or measure reads it
            return volume.freeBytes();
        };

        const PelError e = pelErrorOf([&] {
            if (c.image)
                Installer::extractDMG(fileUrl(c.archive), fileUrl(destination()),
                                      pelsupport::volumeWith(freeBytes));
            else
                Installer::extract(fileUrl(c.archive), fileUrl(destination()),
                                   pelsupport::volumeWith(freeBytes), std::stop_token{});
        });
        EXPECT_EQ(e.code(), ErrorCode::ENV_DISK_FULL) << e.message();
        EXPECT_TRUE(e.message().starts_with(c.step + " stopped: ")) << e.message();
        EXPECT_GT(volume.least(), kFloor - 2 * kMiB) << "the volume went deep under the floor";
        EXPECT_TRUE(fs::is_empty(destination()));
    }
}

// What the pre-flight lets through unpacks whole, never ended: with room for its files and what
// their names cost above the floor, the guard lets the tool take the volume down to the floor
// exactly. (What would reach the floor is refused before any tool: InstallerFloorTests.cpp.)
TEST_F(InstallerExtract, AnArchiveWithRoomAboveTheFloorForItsFilesAndNamesUnpacksWhole) {
    makeBundle(tree("t/Foo.app"));
    writeText(tree("t/Foo.app/Contents/Resources/data.bin"), std::string(3 * kMiB + 1, 'd'));
    const fs::path archive = pelsupport::buildTarGz(tree("t"), dir / "Foo.tar.gz");
    const std::int64_t onDisk = listingoutcome::onDisk(archive);
    // What the unpacked files cost the volume, names included.
    const std::int64_t charged = pelsupport::chargedBytes({tree("t")});
    ASSERT_GT(charged, onDisk);
    const fs::path reads = dir / "reads";
    tools.installScript("tar", realTarThen(pelsupport::waitForReads(reads, 3)));
    fs::create_directories(destination());
    pelsupport::ChargedVolume volume({dir / "work"}, kFloor + charged, reads);
    const FreeSpaceQuery freeBytes = [&](const Url&) { return volume.freeBytes(); };
    EXPECT_EQ(relative(Installer::extract(fileUrl(archive), fileUrl(destination()),
                                          pelsupport::volumeWith(freeBytes), std::stop_token{})),
              "Foo.app");
    EXPECT_EQ(volume.least(), kFloor);
}

// A hundred thousand one-byte files at distinct paths, in a .tbz made by each tar at hand, cost
// the volume a block and a name each: they unpack on a volume they leave at the floor, and a
// writer without end behind them is ended within the slack past what they really cost.
TEST_F(InstallerExtract, AHundredThousandOneByteFilesBuyTheirBlocksAndNoMore) {
    makeBundle(tree("t/Foo.app"));
    for (int i = 0; i < 100'000; ++i)
        writeText(tree("t/Foo.app/Contents/Resources") / fmt::format("r{}/f{}", i / 1000, i % 1000), "x");
    const std::int64_t charged = pelsupport::chargedBytes({tree("t")});
    const std::int64_t slack = WriteGuard::allowance(ExpectedWrite{});
    const fs::path reads = dir / "reads";
    for (const std::string tar : {"tar", "bsdtar"}) {
        SCOPED_TRACE(tar);
        const fs::path archive = dir / "built" / (tar + ".tbz");
        fs::create_directories(archive.parent_path());
        pelsupport::runRealTool(
            {*FakeTools::realTool(tar), "-cjf", archive.string(), "-C", tree("t").string(), "Foo.app"});
        ASSERT_LT(fs::file_size(archive), 1'000'000u);
        struct Case {
            std::string what;
            std::string then; // after the real tar
            std::int64_t free;
            bool fits;
        };
        const std::vector<Case> cases = {
            {"unpacked", pelsupport::waitForReads(reads, 3), kFloor + charged, true},
            {"a writer without end behind them", pelsupport::writesWithoutEnd(reads), kReserve + charged,
             false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            fs::remove_all(dir / "work");
            fs::create_directories(destination());
            tools.installScript("tar", realTarThen(c.then));
            pelsupport::ChargedVolume volume({dir / "work"}, c.free, reads);
            const FreeSpaceQuery freeBytes = [&](const Url&) { return volume.freeBytes(); };
            auto run = [&] {
                return Installer::extract(fileUrl(archive), fileUrl(destination()),
                                          pelsupport::volumeWith(freeBytes), std::stop_token{});
            };
            if (c.fits) {
                EXPECT_EQ(relative(run()), "Foo.app");
                EXPECT_EQ(volume.least(), kFloor);
            } else {
                const PelError e = pelErrorOf(run);
                EXPECT_EQ(e.code(), ErrorCode::ENV_DISK_FULL) << e.message();
                EXPECT_TRUE(e.message().starts_with("unpacking stopped: ")) << e.message();
                // A MiB or two the writer wrote before the guard read the volume.
                EXPECT_LE(volume.start() - volume.least(), charged + slack + 2 * kMiB);
                EXPECT_TRUE(fs::is_empty(destination()));
            }
        }
    }
}
