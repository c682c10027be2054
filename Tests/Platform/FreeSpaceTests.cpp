#include "Platform/FreeSpace.hpp"

#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <sys/statvfs.h>
#include <vector>

using namespace platform;
using pelsupport::TempDir;

// The block a volume allocates in, chosen from statvfs's two fields: the fragment size when the
// volume gives one, else the block size; a figure no volume uses gives the usual block.
TEST(FreeSpace, TheBlockSizeComesFromTheFragmentSizeWithinItsRange) {
    struct Row {
        unsigned long fragmentSize;
        unsigned long blockSize;
        std::int64_t chosen;
    };
    const std::vector<Row> rows = {
        {4096, 4096, 4096},    {16384, 4096, 16384}, // the fragment size wins over a different block size
        {512, 1048576, 512},                         // …smaller too
        {0, 16384, 16384},                           // no fragment size: the block size
        {0, 512, 512},         {511, 4096, 4096},    // under 512 bytes
        {1, 1, 4096},          {0, 0, 4096},         {1048576, 4096, 1048576}, // 1 MiB is the largest kept
        {1048577, 4096, 4096}, {0, 2097152, 4096},   {~0UL, 512, 4096},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.fragmentSize) + " / " + std::to_string(r.blockSize));
        EXPECT_EQ(platform::blockSizeOf(r.fragmentSize, r.blockSize), r.chosen);
    }
}

TEST(FreeSpace, PositiveForTheTemporaryFolderAndNothingForAMissingPath) {
    TempDir dir;
    auto free = freeBytes(dir.path().string());
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0);
    EXPECT_EQ(freeBytes((dir.path() / "missing/deeper").string()), std::nullopt);
}

// The volume's own block where statvfs gives one; the usual 4 KiB where nothing can be read.
TEST(FreeSpace, BlockSizeOfTheTemporaryFolderAndOfAMissingPath) {
    TempDir dir;
    struct statvfs st {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
    const auto block = static_cast<std::int64_t>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
    EXPECT_EQ(blockSize(dir.path().string()), block >= 512 && block <= (1 << 20) ? block : 4096);
    EXPECT_EQ(blockSize((dir.path() / "missing/deeper").string()), 4096);
}

// Whole blocks, as a volume charges a file: nothing for nothing, saturating past the largest size.
TEST(FreeSpace, SizesInWholeBlocks) {
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::int64_t size, block, expected;
    } rows[] = {
        {0, 4096, 0},       {-5, 4096, 0},     {1, 4096, 4096},      {4096, 4096, 4096},
        {4097, 4096, 8192}, {4097, 512, 4608}, {kMost, 4096, kMost}, {kMost - 10, 4096, kMost},
        {100, 0, 100},
    };
    for (const auto& row : rows)
        EXPECT_EQ(inWholeBlocks(row.size, row.block), row.expected) << row.size << " in " << row.block;
}
