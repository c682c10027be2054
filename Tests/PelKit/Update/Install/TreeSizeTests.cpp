#include "PelKit/Update/Install/WriteGuard.hpp"

#include "Support/TempDir.hpp"
#include "Support/UnprivilegedChild.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using namespace pelkit;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

} // namespace

// A folder a user may not list is skipped and the rest measured: stopping at it measured a 160 MiB
// bundle as a few blocks, and the pre-flight then let copies start that could not fit. Measured by
// a user who is not root, whom permission bits refuse; the unreadable folders are made after the
// large file, so a walk that stops at the first of them meets one before the file.
TEST(TreeSize, FoldersThatCannotBeListedAreSkippedAndTheRestMeasured) {
    const pelsupport::UnprivilegedDir dir;
    const fs::path bundle = dir / "Foo.app";
    const fs::path report = dir / "measured";
    const auto end = pelsupport::runUnprivileged([&] {
        fs::create_directories(bundle / "Contents/Resources");
        { std::ofstream big(bundle / "Contents/Resources/big", std::ios::binary); }
        fs::resize_file(bundle / "Contents/Resources/big", 160 * kMiB); // sparse: cheap to make
        for (char c = 'a'; c <= 'z'; ++c) {
            const fs::path closed = bundle / std::string(1, c);
            fs::create_directories(closed / "inside");
            std::ofstream(closed / "inside/file") << "unseen";
            if (::chmod(closed.c_str(), 0) != 0) return 2;
        }
        const ExpectedWrite tree = treeSize(bundle, 4096);
        std::ofstream(report) << tree.bytes << ' ' << tree.onDisk;
        for (char c = 'a'; c <= 'z'; ++c)
            ::chmod((bundle / std::string(1, c)).c_str(), 0700);
        return 0;
    });
    ASSERT_EQ(end.exitCode, 0) << end.standardError;
    std::int64_t bytes = 0, onDisk = 0;
    std::ifstream(report) >> bytes >> onDisk;
    EXPECT_EQ(bytes, 160 * kMiB);
    // The file, and a block for each folder: the bundle, Contents, Resources and the 26 closed ones.
    EXPECT_EQ(onDisk, 160 * kMiB + 29 * 4096);
}
