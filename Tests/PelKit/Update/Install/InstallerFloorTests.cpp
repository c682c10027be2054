// The extraction's refusals before any tool writes, for every format: an archive counted in the
// destination volume's own blocks, and a disk image's tree measured before its copy out, whatever
// its trailer declares.

#include "PelKit/Update/Install/Installer.hpp"

#include "PelKit/Core/SpaceLimit.hpp"
#include "PelKit/Update/Install/WriteGuard.hpp"
#include "Support/ArchiveBuilder.hpp"
#include "Support/BundleBuilder.hpp"
#include "Support/FakeDiskTools.hpp"
#include "Support/FakeTools.hpp"
#include "Support/ListingOutcome.hpp"
#include "Support/PelErrorAssertions.hpp"
#include "Support/SpaceQueries.hpp"
#include "Support/TempDir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

using namespace pelkit;
using pelsupport::FakeTools;
using pelsupport::fileUrl;
using pelsupport::TempDir;
using pelsupport::writeText;
namespace fs = std::filesystem;

namespace {

std::string refusal(std::int64_t need, std::int64_t free) {
    return fmt::format("need ~{} bytes free above the 50 MiB kept free, have {}", need, free);
}

class InstallerFloor : public ::testing::Test {
protected:
    void SetUp() override {
        pelsupport::installFakeDitto(tools);
        pelsupport::installFakeHdiutil(tools);
        tools.installScript("tar", "exec " + FakeTools::quotedRealTool("tar") + " \"$@\"\n");
        pelsupport::makeBundle(dir / "tree/Foo.app");
        // Many small files: what they occupy depends much on the block.
        for (int i = 0; i < 40; ++i)
            writeText(dir / fmt::format("tree/Foo.app/Contents/Resources/r{}.txt", i), std::string(600, 'r'));
        writeText(dir / "tree/Foo.app/Contents/Resources/data.bin", std::string(300'000, 'd'));
    }
    void TearDown() override {
        EXPECT_TRUE(pelsupport::attachedMountPoints(tools).empty()) << "an image was left attached";
    }

    fs::path destination() const { return dir / "work/extracted"; }

    TempDir dir{"pel-floor"};
    FakeTools tools;
};

} // namespace

// An archive whose files would take the destination's volume down to the write guard's floor is
// refused before any tool touches it; with one byte more free, or a volume that reports nothing,
// it is unpacked. Its files count in the blocks of the volume they go to, not the usual 4 KiB: on
// 16 KiB blocks room for the usual count is too little; on 512-byte blocks less is enough. An image
// counts at its declared size first; one whose trailer declares a single sector passes that on its
// 512 bytes, and the tree it holds is measured before the copy out starts, in the volume's blocks,
// and refused without a byte copied when it would reach the floor.
TEST_F(InstallerFloor, EachFormatIsRefusedBeforeItsFilesReachTheFloorInTheVolumesOwnBlocks) {
    const fs::path zip = pelsupport::buildZip(dir / "tree", dir / "Foo.zip");
    const fs::path tgz = pelsupport::buildTarGz(dir / "tree", dir / "Foo.tar.gz");
    const fs::path tbz = pelsupport::buildTarBz2(dir / "tree", dir / "Foo.tar.bz2");
    const fs::path image = pelsupport::buildDiskImage(dir / "tree", dir / "Foo.dmg");
    const fs::path oneSector = pelsupport::buildDiskImageOfSectors(dir / "tree", dir / "OneSector.dmg", 1);
    auto counted = [&](const fs::path& archive, std::int64_t block) {
        return listingoutcome::reported(archive, Installer::detectFormat(fileUrl(archive)), std::nullopt,
                                        block)
            .occupies;
    };
    auto tree = [&](std::int64_t block) { return treeSize(dir / "tree/Foo.app", block).onDisk; };
    const std::int64_t declared = static_cast<std::int64_t>(fs::file_size(image)) - 512;
    ASSERT_GT(tree(4096), 512);

    enum class Refused { no, beforeAnyTool, beforeTheCopyOut };
    struct Case {
        std::string name;
        fs::path archive;
        std::string tool; // the one that unpacks it
        std::int64_t block;
        std::optional<std::int64_t> free;
        Refused refused;
        std::int64_t need = 0; // what the refusal says the files take
    };
    std::vector<Case> cases;
    for (const auto& [name, archive, tool] :
         {std::tuple{"Zip", zip, "ditto"}, std::tuple{"TarGz", tgz, "tar"},
          std::tuple{"TarBz2", tbz, "tar"}}) {
        const fs::path a = archive;
        ASSERT_LT(counted(a, 512), counted(a, 4096)) << name;
        ASSERT_LT(counted(a, 4096), counted(a, 16384)) << name;
        const std::int64_t usual = kFloor + counted(a, 4096);
        cases.push_back({name, a, tool, 4096, usual, Refused::beforeAnyTool, counted(a, 4096)});
        cases.push_back({name, a, tool, 4096, usual + 1, Refused::no});
        cases.push_back({name, a, tool, 4096, std::nullopt, Refused::no});
        cases.push_back({name, a, tool, 16384, usual + 1, Refused::beforeAnyTool, counted(a, 16384)});
        cases.push_back({name, a, tool, 512, kFloor + counted(a, 512) + 1, Refused::no});
    }
    cases.push_back(
        {"DiskImage", image, "hdiutil", 4096, kFloor + declared, Refused::beforeAnyTool, declared});
    cases.push_back({"DiskImage", image, "hdiutil", 4096,
                     std::max(kFloor + declared, kFloor + tree(4096)) + 1, Refused::no});
    cases.push_back({"DiskImage", image, "hdiutil", 4096, std::nullopt, Refused::no});
    cases.push_back(
        {"OneSector", oneSector, "ditto", 4096, kFloor + tree(4096), Refused::beforeTheCopyOut, tree(4096)});
    cases.push_back({"OneSector", oneSector, "ditto", 4096, kFloor + tree(4096) + 1, Refused::no});
    cases.push_back({"OneSector", oneSector, "ditto", 16384, kFloor + tree(4096) + 1,
                     Refused::beforeTheCopyOut, tree(16384)});
    cases.push_back({"OneSector", oneSector, "ditto", 512, kFloor + tree(512) + 1, Refused::no});

    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}, {}-byte blocks, {} free", c.name, c.block,
                                 c.free ? std::to_string(*c.free) : std::string("nothing said")));
        fs::remove_all(dir / "work");
        tools.clearCalls();
        std::vector<std::string> asked;
        const std::optional<std::int64_t> free = c.free;
        const FreeSpaceQuery freeBytes = [&asked, free](const Url& folder) {
            asked.push_back(folder.filePath());
            return free;
        };
        auto run = [&] {
            return Installer::extract(fileUrl(c.archive), fileUrl(destination()),
                                      pelsupport::volumeWith(freeBytes, pelsupport::blocksOf(c.block)));
        };
        if (c.refused == Refused::no) {
            EXPECT_EQ(fs::path(run().filePath()).filename(), "Foo.app");
            EXPECT_GE(tools.callCount(c.tool), 1);
            continue;
        }
        pelsupport::expectError(pelsupport::pelErrorOf(run), ErrorCode::ENV_DISK_FULL, std::nullopt,
                                refusal(c.need, *c.free));
        EXPECT_TRUE(fs::is_empty(destination()));
        if (c.refused == Refused::beforeAnyTool) {
            EXPECT_EQ(asked, (std::vector<std::string>{fileUrl(destination()).filePath()}));
            EXPECT_TRUE(tools.calls().empty()) << tools.calls().front().tool;
        } else {
            EXPECT_EQ(tools.callCount("ditto"), 0);
            EXPECT_EQ(tools.callCount("hdiutil"), 2); // attached, then detached
        }
    }
}
