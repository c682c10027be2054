#include "Platform/FreeSpace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
