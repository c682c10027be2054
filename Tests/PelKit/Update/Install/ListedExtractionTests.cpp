// Extraction as the archive's listing bounds it: names told apart as the volume tells them apart,
// and what the listing lets through still judged by the tools. What the volume cannot hold, format
// by format, is in InstallerFloorTests.cpp.

#include "PelKit/Core/SpaceLimit.hpp"
#include "PelKit/Update/Install/Installer.hpp"
#include "PelKit/Update/Install/WriteGuard.hpp"

#include "Platform/VolumeNames.hpp"
#include "Support/ArchiveBuilder.hpp"
#include "Support/FakeDiskTools.hpp"
#include "Support/FakeTools.hpp"
#include "Support/ListingOutcome.hpp"
#include "Support/PelErrorAssertions.hpp"
#include "Support/SpaceQueries.hpp"
#include "Support/TempDir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace pelkit;
using pelsupport::FakeTools;
using pelsupport::fileUrl;
using pelsupport::readText;
using pelsupport::TempDir;
using pelsupport::writeText;
namespace fs = std::filesystem;
using Format = ArchiveFormat;
using listingoutcome::outcome;
using listingoutcome::reported;
using listingoutcome::unpackedBy;

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kBlock = 4096;

} // namespace

// A listing that reads leaves the rest to the tools: a tar cut inside its file's data, and a
// stored zip entry whose bytes no longer match their checksum, fail in the tool with its standard
// error appended.
TEST(ListedExtraction, ToolsStillJudgeWhatTheirListingsLetThrough) {
    TempDir dir("pel-listing");
    FakeTools tools;
    pelsupport::installFakeDitto(tools);
    const fs::path tree = dir / "tree";
    writeText(tree / "Foo.app/Contents/Resources/data.bin", std::string(5000, 'd'));
    pelsupport::runRealTool(
        {*FakeTools::realTool("tar"), "-cf", (dir / "cut.tar").string(), "-C", tree.string(), "."});
    const std::string whole = readText(dir / "cut.tar");
    writeText(dir / "cut.tar", whole.substr(0, whole.find(std::string(5000, 'd')) + 1000));
    const fs::path cut = pelsupport::gzipFile(dir / "cut.tar", dir / "Cut.tar.gz");
    pelsupport::runRealTool({*FakeTools::realTool("zip"), "-q", "-0", "-r", (dir / "crc.zip").string(), "."},
                            tree);
    std::string stored = readText(dir / "crc.zip");
    stored[stored.find(std::string(5000, 'd')) + 10] = 'e';
    writeText(dir / "crc.zip", stored);

    for (const auto& [archive, tool] :
         {std::pair{cut, std::string("tar")}, std::pair{dir / "crc.zip", std::string("ditto")}}) {
        SCOPED_TRACE(tool);
        EXPECT_EQ(outcome(archive, Installer::detectFormat(fileUrl(archive))), "5000");
        // Just room enough for the files above the write guard's floor.
        const std::int64_t free = listingoutcome::onDisk(archive) + kFloor + 1;
        const PelError e = pelsupport::pelErrorOf([&] {
            Installer::extract(fileUrl(archive), fileUrl(dir / ("work-" + tool)),
                               pelsupport::volumeWith(pelsupport::freeOf(free)));
        });
        EXPECT_EQ(e.code(), ErrorCode::UNS_ARCHIVE_FORMAT);
        ASSERT_EQ(e.message().rfind(tool + " failed: ", 0), 0u) << e.message();
        EXPECT_GT(e.message().size(), tool.size() + 9) << "standard error appended";
    }
}

// On a volume that keeps case and composition apart (every volume here), "big", "Big", "BIG" and
// "bIg", and "café" composed and decomposed, are files of their own: the tools write each, and
// the listing counts each unless the volume is said to fold them. Extraction asks the volume, so
// here it refuses what only the folded count would let through.
TEST(ListedExtraction, SpellingsTheVolumeKeepsApartEachCount) {
    TempDir dir("pel-what-stays");
    ASSERT_EQ(platform::nameFolding(dir.path().string()), platform::NameFolding::none);
    const fs::path tree = dir / "tree";
    for (const char* name : {"big", "Big", "BIG", "bIg"})
        writeText(tree / "Foo.app" / name, std::string(4 * kMiB, 'b'));
    writeText(tree / "Foo.app/caf\xc3\xa9", std::string(kMiB, 'c'));
    writeText(tree / "Foo.app/cafe\xcc\x81", std::string(kMiB, 'c'));
    const std::int64_t apart = 18 * kMiB;
    const std::int64_t folded = 5 * kMiB;
    ASSERT_EQ(pelsupport::regularFileBytes(tree), apart);

    const std::string bsdtar = *FakeTools::realTool("bsdtar");
    const std::vector<std::pair<std::string, std::vector<std::string>>> writers = {
        {"gnu.tar.gz", {*FakeTools::realTool("tar"), "-czf"}},
        {"bsd.tbz", {bsdtar, "-cjf"}},
        {"zip.zip", {*FakeTools::realTool("zip"), "-q", "-r"}},
        {"bsd.zip", {bsdtar, "--format", "zip", "-cf"}},
    };
    // Room for the folded count and its blocks above the floor, not for all the files.
    const std::int64_t free = kFloor + 8 * kMiB;
    FakeTools tools;
    pelsupport::installFakeDitto(tools);
    for (const auto& [name, argv] : writers) {
        SCOPED_TRACE(name);
        std::vector<std::string> command = argv;
        command.push_back((dir / name).string());
        command.push_back("Foo.app");
        pelsupport::runRealTool(command, tree);
        const Format format = Installer::detectFormat(fileUrl(dir / name));
        const auto keptApart = reported(dir / name, format, std::nullopt);
        EXPECT_EQ(keptApart.outcome, std::to_string(apart));
        EXPECT_EQ(keptApart.entries, 6);
        const auto foldedTogether =
            reported(dir / name, format, std::nullopt, kBlock, platform::NameFolding::caseAndComposition);
        EXPECT_EQ(foldedTogether.outcome, std::to_string(folded));
        EXPECT_EQ(foldedTogether.entries, 2);
        EXPECT_LT(foldedTogether.onDisk, free - kFloor);
        // Every case spelling is written. bsdtar here may write an archive of its own making with
        // one composition of "café" only: never more than the count.
        const std::int64_t written = unpackedBy("bsdtar", dir / name, dir / "out");
        EXPECT_LE(written, apart);
        EXPECT_GE(written, 17 * kMiB);
        if (format == Format::zip) {
            fs::create_directories(dir / "out");
            pelsupport::runRealTool(
                {*FakeTools::realTool("unzip"), "-qq", (dir / name).string(), "-d", (dir / "out").string()});
            EXPECT_EQ(pelsupport::regularFileBytes(dir / "out"), apart);
            fs::remove_all(dir / "out");
        }

        tools.clearCalls();
        const fs::path into = dir / ("work-" + name) / "extracted";
        const PelError e = pelsupport::pelErrorOf([&] {
            Installer::extract(fileUrl(dir / name), fileUrl(into),
                               pelsupport::volumeWith([&](const Url&) { return free; }));
        });
        EXPECT_EQ(rawValue(e.code()), rawValue(ErrorCode::ENV_DISK_FULL)) << e.message();
        EXPECT_TRUE(tools.calls().empty());
    }
}
