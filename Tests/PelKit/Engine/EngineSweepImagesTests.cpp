// Engine::sweepLeftovers and disk images: attaches that time out, and the records a later sweep
// detaches by.

#include "PelKit/Core/InUse.hpp"
#include "PelKit/Core/Proc.hpp"
#include "PelKit/Engine.hpp"
#include "PelKit/Update/Install/Installer.hpp"
#include "Support/ArchiveBuilder.hpp"
#include "Support/FakeDiskTools.hpp"
#include "Support/SpaceQueries.hpp"
#include "Support/UpdateFixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

using namespace pelkit;
namespace fs = std::filesystem;
using pelsupport::UpdateFixture;

namespace {

// Seconds per hour, used to set the record's age.
constexpr double kHour = 3600;

// Sets the entry's own modification time to `ageSeconds` before the clock's now.
void age(const fs::path& p, const platform::Clock& clock, double ageSeconds) {
    // Measured from the given clock's now, so the age is the one a sweep reading that clock will
    // see.
    const double at = platform::toSeconds(clock.now()) - ageSeconds;
    struct timespec times[2];
    // Access and modification times are set alike, cut to whole seconds.
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(at);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // AT_SYMLINK_NOFOLLOW ages a link itself rather than what it points at.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Each test builds a disk image from a volume holding Foo.app, then extracts it through a fake
// hdiutil installed on the fixture's tools.
class EngineSweepImages : public ::testing::Test {
protected:
    void SetUp() override {
        pelsupport::writeText(f.dir / "volume/Foo.app/Contents/Info.plist", "x");
        image = pelsupport::buildDiskImage(f.dir / "volume", f.dir / "Foo.dmg");
    }

    // Extraction with an attach that outlives its (shortened) time-out.
    void extractWithStalledAttach() {
        // Only hdiutil calls that ask for the 120-second time-out are cut to 3 seconds; every
        // other call keeps what it asked for. The change lasts until shortAttach leaves scope at
        // the end of this function.
        const pelkit::testing::ScopedToolTimeout shortAttach([](const std::string& path, double requested) {
            return path.ends_with("/hdiutil") && requested == 120 ? 3.0 : requested;
        });
        // The stalled attach makes the extraction throw; the tests then check what it left behind.
        EXPECT_ANY_THROW(Installer::extractDMG(Url::fromFilePath(image.string()),
                                               Url::fromFilePath((f.dir / "out").string()),
                                               pelsupport::volumeWith(&pelsupport::noSpaceTest)));
    }

    // Lists the attach record files. A missing or unreadable directory gives an empty list instead
    // of an error.
    std::vector<fs::path> records() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (fs::directory_iterator it(attachRecordsDir(), ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path());
        return out;
    }

    UpdateFixture f;
    fs::path image;
};

// When the attach times out but detach works, the failed extraction detaches the image itself and
// leaves no record.
TEST_F(EngineSweepImages, AnAttachThatTimesOutIsDetachedAtOnce) {
    pelsupport::installFakeHdiutil(f.tools, {pelsupport::HdiutilMode::attachOutlivesTimeOut});
    extractWithStalledAttach();
    EXPECT_TRUE(pelsupport::attachedImages(f.tools).empty());
    EXPECT_TRUE(pelsupport::attachedMountPoints(f.tools).empty());
    EXPECT_TRUE(records().empty());
}

TEST_F(EngineSweepImages, AnImageThatCouldNotBeDetachedThenIsDetachedByALaterSweep) {
    // Detach fails as well, so the image stays attached and one record is kept for a later sweep.
    pelsupport::HdiutilOptions stuck;
    stuck.mode = pelsupport::HdiutilMode::attachOutlivesTimeOut;
    stuck.detachFails = true;
    pelsupport::installFakeHdiutil(f.tools, stuck);
    extractWithStalledAttach();
    ASSERT_EQ(pelsupport::attachedImages(f.tools).size(), 1u);
    const auto kept = records();
    ASSERT_EQ(kept.size(), 1u);

    // A later start: a record under an hour old may be an attach still running.
    pelsupport::installFakeHdiutil(f.tools);
    // Calls are cleared so the next check sees only what the sweep runs.
    f.tools.clearCalls();
    // At half an hour the sweep leaves the image attached and runs no tool at all.
    age(kept[0], f.engineClock, 0.5 * kHour);
    f.engine->sweepLeftovers();
    EXPECT_EQ(pelsupport::attachedImages(f.tools).size(), 1u);
    EXPECT_TRUE(f.tools.calls().empty());

    // At two hours the record is old enough: the sweep detaches the image, no mount point remains,
    // and the record is deleted.
    age(kept[0], f.engineClock, 2 * kHour);
    f.engine->sweepLeftovers();
    EXPECT_TRUE(pelsupport::attachedImages(f.tools).empty());
    EXPECT_TRUE(pelsupport::attachedMountPoints(f.tools).empty());
    EXPECT_TRUE(records().empty());
    // Only images attached from the recorded file are detached.
    for (const std::string& target : pelsupport::detachedTargets(f.tools))
        EXPECT_TRUE(target.starts_with("/dev/disk")) << target;
}

// A successful extraction detaches the image and removes its own record.
TEST_F(EngineSweepImages, ANormalExtractionLeavesNoRecord) {
    pelsupport::installFakeHdiutil(f.tools);
    Installer::extractDMG(Url::fromFilePath(image.string()), Url::fromFilePath((f.dir / "out").string()),
                          pelsupport::volumeWith(&pelsupport::noSpaceTest));
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(pelsupport::attachedImages(f.tools).empty());
}

} // namespace
