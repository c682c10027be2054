// The package's one copy as root, made by the administrator script in a folder under /tmp, is
// counted against the floor of that volume before the prompt: no write guard watches it there.

#include "PelKit/Update/Install/Installer.hpp"

#include "PelKit/Core/SpaceLimit.hpp"
#include "Support/FakeDiskTools.hpp"
#include "Support/FakeInstallTools.hpp"
#include "Support/FakeTools.hpp"
#include "Support/PelErrorAssertions.hpp"
#include "Support/TempDir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace pelkit;
using pelsupport::FakeTools;
using pelsupport::fileUrl;
using pelsupport::PkgStandIn;
using pelsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// The folder the script makes its copy in lies in this one.
const std::string kRootCopyParent = "/tmp";

// A signed package stand-in of exactly `bytes` bytes: what follows its header is not read.
fs::path paddedPkg(const fs::path& out, std::uintmax_t bytes) {
    pelsupport::buildPkg(PkgStandIn(), out);
    const std::uintmax_t header = fs::file_size(out);
    EXPECT_LT(header, bytes);
    std::ofstream(out, std::ios::binary | std::ios::app) << std::string(bytes - header, 'z');
    EXPECT_EQ(fs::file_size(out), bytes);
    return out;
}

} // namespace

// The copy takes the package in the blocks of /tmp's volume and a block for the folder made for
// it; a package that would leave that volume at the floor or below is refused before the prompt,
// one that leaves a byte more goes on. Only /tmp's volume is asked: every other folder has room.
TEST(InstallerPkgRootCopy, APackageThatWouldTakeTheTemporaryVolumeToTheFloorIsRefusedBeforeThePrompt) {
    constexpr std::int64_t kBlock = 4096;
    struct Case {
        std::string what;
        std::uintmax_t bytes;
        std::int64_t block;                // the /tmp volume's
        std::optional<std::int64_t> above; // /tmp's free space above the floor; none: unreadable
        bool throughLink;                  // the package is named through a link
        std::optional<std::int64_t> need;  // refused with this need; none: runs
    };
    // A folder block and two of the package: 3 blocks, which leave the floor and a byte.
    const std::int64_t fits = 3 * kBlock + 1;
    const std::vector<Case> cases = {
        {"fits exactly", 2 * kBlock, kBlock, fits, false, std::nullopt},
        {"one byte too large", 2 * kBlock + 1, kBlock, fits, false, 4 * kBlock},
        {"one byte of room short", 2 * kBlock, kBlock, fits - 1, false, 3 * kBlock},
        {"in 16 KiB blocks", 2 * kBlock, 4 * kBlock, fits, false, 8 * kBlock},
        {"through a link, one byte too large", 2 * kBlock + 1, kBlock, fits, true, 4 * kBlock},
        {"free space unreadable", 2 * kBlock + 1, kBlock, std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        FakeTools tools;
        pelsupport::installFakePkgutil(tools);
        pelsupport::installFakeInstaller(tools);
        pelsupport::installFakeDitto(tools);
        pelsupport::installDecodingOsascript(tools);
        fs::path pkg = paddedPkg(dir / "Example.pkg", c.bytes);
        if (c.throughLink) {
            fs::create_symlink(pkg, dir / "Linked.pkg");
            pkg = dir / "Linked.pkg";
        }
        const std::optional<std::int64_t> free =
            c.above ? std::optional<std::int64_t>(kFloor + *c.above) : std::nullopt;
        VolumeQueries volumes;
        volumes.freeBytes = [&](const Url& folder) -> std::optional<std::int64_t> {
            if (folder.filePath() == kRootCopyParent) return free;
            return std::int64_t{1} << 40;
        };
        volumes.blockSize = [&](const Url& folder) -> std::int64_t {
            return folder.filePath() == kRootCopyParent ? c.block : 512;
        };
        auto install = [&] {
            return Installer::installPkg(pelsupport::packageTarget(), fileUrl(pkg), "ABCDE12345",
                                         InstallOptions(false), nullptr, volumes);
        };
        if (c.need) {
            pelsupport::expectError(
                pelsupport::pelErrorOf(install), ErrorCode::ENV_DISK_FULL, "com.example.foo",
                fmt::format("need ~{} bytes free above the 50 MiB kept free, have {}", *c.need, *free));
            EXPECT_EQ(tools.callCount("pkgutil"), 1); // the signature was judged first
            EXPECT_EQ(tools.callCount("osascript"), 0);
            EXPECT_EQ(tools.callCount("ditto"), 0);
            EXPECT_EQ(tools.callCount("installer"), 0);
        } else {
            EXPECT_TRUE(install().success());
            EXPECT_EQ(tools.callCount("osascript"), 1);
            ASSERT_EQ(tools.callCount("installer"), 1);
            EXPECT_TRUE(tools.calls("installer")[0].args[1].starts_with(kRootCopyParent + "/pel-pkg."));
        }
    }
}
