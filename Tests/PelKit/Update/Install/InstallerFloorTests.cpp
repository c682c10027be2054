// The extraction's refusals before any tool writes: an archive counted in the destination volume's
// own blocks, and a disk image's tree measured before its copy out, whatever its trailer declares.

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
#include <string>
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

// The pre-flight counts the files in the blocks of the volume they go to, not the usual 4 KiB: on
// 16 KiB blocks room for the usual count is too little; on 512-byte blocks less is enough.
TEST_F(InstallerFloor, AnArchiveIsCountedInTheVolumesOwnBlocks) {
    const fs::path archive = pelsupport::buildTarGz(dir / "tree", dir / "Foo.tar.gz");
    auto counted = [&](std::int64_t block) {
        const auto r = listingoutcome::reported(archive, Installer::Format::targz, std::nullopt, block);
        return r.occupies;
    };
    ASSERT_LT(counted(512), counted(4096));
    ASSERT_LT(counted(4096), counted(16384));
    struct Case {
        std::int64_t block;
        std::int64_t free;
        bool refused;
    };
    const std::vector<Case> cases = {
        {4096, kFloor + counted(4096), true},
        {4096, kFloor + counted(4096) + 1, false},
        {16384, kFloor + counted(4096) + 1, true},
        {512, kFloor + counted(512) + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}-byte blocks, {} free", c.block, c.free));
        fs::remove_all(dir / "work");
        tools.clearCalls();
        const std::int64_t free = c.free;
        auto run = [&] {
            return Installer::extract(
                fileUrl(archive), fileUrl(destination()),
                pelsupport::volumeWith(pelsupport::freeOf(free), pelsupport::blocksOf(c.block)));
        };
        if (c.refused) {
            pelsupport::expectError(pelsupport::pelErrorOf(run), ErrorCode::ENV_DISK_FULL, std::nullopt,
                                    refusal(counted(c.block), c.free));
            EXPECT_EQ(tools.callCount("tar"), 0);
        } else {
            EXPECT_EQ(fs::path(run().filePath()).filename(), "Foo.app");
        }
    }
}

// An image whose trailer declares one sector passes the extraction's pre-flight on its declared
// 512 bytes; the tree it holds is measured before the copy out starts, in the volume's blocks, and
// refused without a byte copied when it would reach the floor.
TEST_F(InstallerFloor, ADiskImageIsMeasuredBeforeItsCopyOut) {
    const fs::path image = pelsupport::buildDiskImageOfSectors(dir / "tree", dir / "Foo.dmg", 1);
    auto tree = [&](std::int64_t block) { return treeSize(dir / "tree/Foo.app", block).onDisk; };
    ASSERT_GT(tree(4096), 512);
    struct Case {
        std::int64_t block;
        std::int64_t free;
        bool refused;
    };
    const std::vector<Case> cases = {
        {4096, kFloor + tree(4096), true},
        {4096, kFloor + tree(4096) + 1, false},
        {16384, kFloor + tree(4096) + 1, true},
        {512, kFloor + tree(512) + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}-byte blocks, {} free", c.block, c.free));
        fs::remove_all(dir / "work");
        tools.clearCalls();
        const std::int64_t free = c.free;
        auto run = [&] {
            return Installer::extract(
                fileUrl(image), fileUrl(destination()),
                pelsupport::volumeWith(pelsupport::freeOf(free), pelsupport::blocksOf(c.block)));
        };
        if (c.refused) {
            pelsupport::expectError(pelsupport::pelErrorOf(run), ErrorCode::ENV_DISK_FULL, std::nullopt,
                                    refusal(tree(c.block), c.free));
            EXPECT_EQ(tools.callCount("ditto"), 0);
            EXPECT_EQ(tools.callCount("hdiutil"), 2); // attached, then detached
            EXPECT_TRUE(fs::is_empty(destination()));
        } else {
            EXPECT_EQ(fs::path(run().filePath()).filename(), "Foo.app");
        }
    }
}
