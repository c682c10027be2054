#include "PelKit/Update/Install/WriteGuard.hpp"

#include "Support/TempDir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace pelkit;
using pelsupport::TempDir;
using pelsupport::writeText;
namespace fs = std::filesystem;

// What a copy of a tree occupies, as the guard of a copy expects it: each file with data in whole
// blocks and once however many hard links name it, a block for each folder (the root too), nothing
// for empty files and links, which are not followed.
TEST(WriteGuard, TreeSizeCountsWholeBlocksFoldersAndEachFileOnce) {
    TempDir dir;
    const fs::path root = dir.path() / "Foo.app";
    writeText(root / "one", "x");
    writeText(root / "Contents/block", std::string(4096, 'b'));
    writeText(root / "Contents/MacOS/past", std::string(4097, 'p'));
    writeText(root / "Contents/empty", "");
    writeText(root / "Contents/linked", std::string(10, 'l'));
    for (int i = 0; i < 3; ++i)
        fs::create_hard_link(root / "Contents/linked", root / fmt::format("Contents/MacOS/link{}", i));
    writeText(dir.path() / "outside/big", std::string(1 << 20, 'o'));
    fs::create_symlink(dir.path() / "outside/big", root / "Contents/big");
    fs::create_directory_symlink(dir.path() / "outside", root / "Contents/outside");

    const std::int64_t bytes = 1 + 4096 + 4097 + 10;
    struct Case {
        std::int64_t block;
        std::int64_t onDisk; // the files', then the three folders'
    };
    const Case cases[] = {
        {4096, 4096 + 4096 + 8192 + 4096 + 3 * 4096},
        {512, 512 + 4096 + 4608 + 512 + 3 * 512},
        {16384, 4 * 16384 + 3 * 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        const ExpectedWrite tree = treeSize(root, c.block);
        EXPECT_EQ(tree.bytes, bytes);
        EXPECT_EQ(tree.onDisk, c.onDisk);
    }

    // A single file is its own blocks; a missing path is nothing.
    EXPECT_EQ(treeSize(root / "Contents/MacOS/past").onDisk, 8192);
    EXPECT_EQ(treeSize(root / "Contents/MacOS/past").bytes, 4097);
    EXPECT_EQ(treeSize(dir.path() / "missing").onDisk, 0);
}
