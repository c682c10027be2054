// The tools that write an update's files are watched by the volume's free space: one that writes
// far more than expected is ended with ENV_DISK_FULL long before the volume is full, what it wrote
// is removed and the installed copy stays as it was; a run that fits is never ended. A cancel
// during the archive's listing ends the update before any tool runs.

#include "PelKit/BundleReader.hpp"
#include "PelKit/Downloader.hpp"
#include "PelKit/Engine.hpp"

#include "Platform/Errors.hpp"
#include "Support/ArchiveBuilder.hpp"
#include "Support/FakeDiskTools.hpp"
#include "Support/TempDir.hpp"
#include "Support/UpdateFixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stop_token>

using namespace pelkit;
namespace fs = std::filesystem;
using pelsupport::BundleBuilder;
using pelsupport::FakeReply;
using pelsupport::FakeRule;
using pelsupport::FakeTools;
using pelsupport::UpdateFixture;
using pelsupport::UpdateRun;

namespace {

constexpr const char* kFoo = "com.example.foo";
constexpr std::int64_t kMiB = std::int64_t{1} << 20;

BundleBuilder foo(const std::string& version) {
    return BundleBuilder("Foo.app").bundleID(kFoo).name("Foo").shortVersion(version).buildVersion("1");
}

// A volume holding the whole fixture, `room` bytes free now; each byte written below the fixture's
// folder is a byte less. Records the least free space it reported.
struct ShrinkingVolume {
    ShrinkingVolume(UpdateFixture& fx, std::int64_t room)
        : root(fx.dir.path()), size(room + pelsupport::regularFileBytes(fx.dir.path())) {
        fx.freeBytesQuery = [this](const Url&) -> std::optional<std::int64_t> {
            const std::int64_t free = size - pelsupport::regularFileBytes(root);
            std::int64_t seen = least.load();
            while (free < seen && !least.compare_exchange_weak(seen, free)) {
            }
            return free;
        };
    }
    fs::path root;
    std::int64_t size;
    std::atomic<std::int64_t> least{std::numeric_limits<std::int64_t>::max()};
};

// sh that writes 1 MiB at a time into the folder named by its last argument, as if without end:
// it gives up after 200 MiB, past the full volume, so that a guard that fails fails the test
// instead of holding it.
std::string writesWithoutEnd() {
    return fmt::format("last=; for a in \"$@\"; do last=$a; done\n"
                       "{mkdir} -p -- \"$last\" || exit 1\n"
                       "i=0\n"
                       "while [ $i -lt 200 ]; do\n"
                       "  {head} -c 1048576 /dev/zero >> \"$last/junk.bin\" || exit 1; i=$((i + 1))\n"
                       "done\n",
                       fmt::arg("mkdir", *FakeTools::realTool("mkdir")),
                       fmt::arg("head", *FakeTools::realTool("head")));
}

FakeRule writerOnCall(int call) {
    FakeReply reply;
    reply.shell = writesWithoutEnd();
    return FakeRule().onCall(call).then(reply);
}

} // namespace

TEST(EngineUpdateWriteGuard, AToolWritingWithoutEndIsEndedLongBeforeTheVolumeIsFull) {
    struct Case {
        std::string name;
        std::string file;
        std::function<fs::path(UpdateFixture&)> pack;
        std::function<void(UpdateFixture&)> misbehave;
        std::string step; // how the error begins
    };
    const Case cases[] = {
        {"UnpackingAZip", "Foo.zip", [](UpdateFixture& fx) { return fx.zipBundle(foo("2.0")); },
         [](UpdateFixture& fx) { pelsupport::installFakeDitto(fx.tools, {writerOnCall(1)}); }, "unpacking"},
        {"UnpackingATarGz", "Foo.tar.gz", [](UpdateFixture& fx) { return fx.tarGzBundle(foo("2.0")); },
         [](UpdateFixture& fx) { fx.tools.installScript("tar", writesWithoutEnd()); }, "unpacking"},
        {"CopyingOutOfADiskImage", "Foo.dmg",
         [](UpdateFixture& fx) { return fx.diskImageBundle(foo("2.0")); },
         [](UpdateFixture& fx) { pelsupport::installFakeDitto(fx.tools, {writerOnCall(1)}); },
         "copy out of the disk image"},
        // The first ditto unpacks, the second copies the new bundle beside the installed one.
        {"CopyingIntoTheApplicationsFolder", "Foo.zip",
         [](UpdateFixture& fx) { return fx.zipBundle(foo("2.0")); },
         [](UpdateFixture& fx) { pelsupport::installFakeDitto(fx.tools, {writerOnCall(2)}); },
         "copy of the new bundle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFixture fx;
        const InstalledApp installed = fx.installApp(foo("1.0"));
        const auto before = UpdateFixture::snapshot(fx.applications());
        const RemoteVersion remote = fx.publish(c.pack(fx), "/dl/" + c.file, "2.0");
        c.misbehave(fx);
        // Full after 140 MiB; under the reserve after 40 MiB.
        const ShrinkingVolume volume(fx, SpaceLimit::reserve + 40 * kMiB);

        const UpdateRun run = fx.update(installed, remote);
        ASSERT_TRUE(run.pelError());
        EXPECT_EQ(rawValue(run.pelError()->code()), rawValue(ErrorCode::ENV_DISK_FULL))
            << run.pelError()->message();
        EXPECT_TRUE(run.pelError()->message().starts_with(c.step + " stopped: "))
            << run.pelError()->message();
        EXPECT_GT(volume.least.load(), 0) << "the volume filled up";
        EXPECT_LT(volume.least.load(), SpaceLimit::reserve) << "ended before it wrote past the reserve";

        // The staging folder beside the bundle is kept, as after every update, but empty.
        const fs::path staging = fx.applications() / ".pel-staging";
        if (fs::exists(staging)) {
            EXPECT_TRUE(fs::is_empty(staging));
            fs::remove(staging);
        }
        EXPECT_EQ(UpdateFixture::snapshot(fx.applications()), before);
        EXPECT_TRUE(fx.workDirs().empty());
        EXPECT_EQ(fx.events("install_result").size(), 1u);
    }
}

// With the volume under the reserve once the unpacking has begun, an archive that unpacks to
// what it lists still installs: the unpacking and both copies lose no more than expected.
TEST(EngineUpdateWriteGuard, RunsThatWriteWhatTheyShouldAreNeverEnded) {
    struct Case {
        std::string file;
        std::function<fs::path(const fs::path& tree, const fs::path& out)> pack;
        std::int64_t room;
    };
    const Case cases[] = {
        {"Foo.zip", pelsupport::buildZip, 120 * kMiB},
        {"Foo.tar.gz", pelsupport::buildTarGz, 120 * kMiB},
        // The image is not compressed: the pre-flight asks room for three copies of it.
        {"Foo.dmg", pelsupport::buildDiskImage, 160 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        UpdateFixture fx;
        fx.tools.installScript("tar", "exec '" + *FakeTools::realTool("tar") + "' \"$@\"\n");
        const InstalledApp installed = fx.installApp(foo("1.0"));
        const fs::path app = foo("2.0").build(fx.dir / "tree");
        // More than the least a guard allows beyond what it expects: a guard that expected nothing
        // of the unpacking or a copy would end it.
        pelsupport::writeText(app / "Contents/Resources/data.bin", std::string(48 * kMiB, 'd'));
        const fs::path file = c.pack(fx.dir / "tree", fx.dir / "built" / c.file);
        const RemoteVersion remote = fx.publish(file, "/dl/" + c.file, "2.0");
        const ShrinkingVolume volume(fx, c.room);

        const UpdateRun run = fx.update(installed, remote);
        ASSERT_TRUE(run.result) << (run.pelError() ? run.pelError()->message() : "not a PelError");
        EXPECT_EQ(BundleReader::read(installed.path).shortVersion, "2.0");
        EXPECT_LT(volume.least.load(), SpaceLimit::reserve);
    }
}

// A stop asked for as the extraction begins ends the listing: no tool runs, the update ends as a
// cancelled download does, and the installed copy stays as it was.
TEST(EngineUpdateWriteGuard, ACancelDuringTheListingEndsTheUpdateBeforeAnyTool) {
    UpdateFixture fx;
    fx.tools.installScript("tar", "exec '" + *FakeTools::realTool("tar") + "' \"$@\"\n");
    const InstalledApp installed = fx.installApp(foo("1.0"));
    const auto before = UpdateFixture::snapshot(fx.applications());
    const RemoteVersion remote = fx.publish(fx.zipBundle(foo("2.0")), "/dl/Foo.zip", "2.0");
    std::stop_source stop;
    fx.onText = [&](const std::string& text) {
        if (text.starts_with("Extracting")) stop.request_stop();
    };

    const UpdateRun run = fx.update(installed, remote, false, stop.get_token());
    ASSERT_TRUE(run.error);
    EXPECT_THROW(std::rethrow_exception(run.error), platform::Cancelled);
    EXPECT_EQ(fx.tools.callCount("ditto") + fx.tools.callCount("tar"), 0);
    EXPECT_EQ(UpdateFixture::snapshot(fx.applications()), before);
    EXPECT_TRUE(fx.workDirs().empty());
}
