// Hostile downloads through the whole update: a file that is not the published one is never
// unpacked, a body past the published size is stopped while it arrives, and an archive that
// declares more than the volume holds is refused before any tool unpacks it.

#include "PelKit/Engine.hpp"

#include "Support/ArchiveBuilder.hpp"
#include "Support/FooFixture.hpp"
#include "Support/UpdateAssertions.hpp"
#include "Support/UpdateFixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

using namespace pelkit;
namespace fs = std::filesystem;
using pelsupport::BundleBuilder;
using pelsupport::expectOneFailure;
using pelsupport::FakeTools;
using pelsupport::fooTree;
using pelsupport::installFoo;
using pelsupport::kFoo;
using pelsupport::passThroughTar;
using pelsupport::Reply;
using pelsupport::UpdateFixture;
using pelsupport::UpdateRun;

namespace {

// The tools an update could unpack a download with. unpackerCalls adds up their calls on the fake
// tools, so a total of zero shows that nothing was unpacked, whatever the format.
const std::vector<std::string> kUnpackers = {"ditto", "tar", "hdiutil"};

using Packer = std::function<fs::path(const fs::path& tree, const fs::path& out)>;
// One archive format under test: a name for the trace, the file name it is served and cached
// under, and the builder that packs a tree into that file.
struct Packing {
    std::string name;
    std::string file;
    Packer pack;
};
// The three formats are built once in a function-local static and shared by every test. The
// free-space test relies on their order (0 is Zip, 1 is TarGz).
const std::vector<Packing>& packings() {
    static const std::vector<Packing> all = {
        {"Zip", "Foo.zip", pelsupport::buildZip},
        {"TarGz", "Foo.tar.gz", pelsupport::buildTarGz},
        {"DiskImage", "Foo.dmg", pelsupport::buildDiskImage},
    };
    return all;
}

// Foo 2.0 packed as `p` says, served and published with its true size and hash.
RemoteVersion publishPacked(UpdateFixture& fx, const Packing& p) {
    // The 3 << 20 (3145728) bytes passed to fooTree are the 3 MiB of zeros that the free-space
    // test expects each archive to unpack to. The file is then published at its true size and
    // hash.
    const fs::path file = p.pack(fooTree(fx.dir / "tree", 3 << 20), fx.dir / "built" / p.file);
    return fx.publish(file, "/dl/" + p.file, "2.0");
}

// Sums the calls across all unpacking tools, so one check covers every format.
int unpackerCalls(const UpdateFixture& fx) {
    int calls = 0;
    for (const auto& tool : kUnpackers)
        calls += fx.tools.callCount(tool);
    return calls;
}

// Flattens the journal to "event" or "event:step". For example, a verify_step event with step
// "size" becomes "verify_step:size", so the order of events and steps compares as one list.
std::vector<std::string> eventNames(UpdateFixture& fx) {
    std::vector<std::string> names;
    for (const auto& e : fx.events())
        names.push_back(e["event"].get<std::string>() +
                        (e.contains("step") ? ":" + e["step"].get<std::string>() : std::string()));
    return names;
}

} // namespace

// Six runs, three formats times two kinds of tampering, each with a fresh fixture, installed copy
// and cache.
TEST(EngineUpdateBounds, AFileThatIsNotThePublishedOneIsNeverUnpacked) {
    for (const Packing& p : packings()) {
        for (const bool wrongHash : {true, false}) {
            SCOPED_TRACE(p.name + (wrongHash ? " wrong hash" : " wrong size"));
            UpdateFixture fx;
            passThroughTar(fx.tools);
            const InstalledApp installed = installFoo(fx);
            const auto before = UpdateFixture::snapshot(installed.path.filePath());
            RemoteVersion remote = publishPacked(fx, p);
            // Reads the true size before tampering. The hash case keeps it, so the size step
            // passes and only the sha256 step fails.
            const std::int64_t size = *remote.sizeBytes;
            // Sixty-four hex digits form a well-formed digest that is not the file's.
            if (wrongHash)
                remote.sha256 = std::string(64, 'a');
            else
                remote.sizeBytes = size * 2; // more than arrives: the transfer itself is not cut

            const UpdateRun run = fx.update(installed, remote);
            expectOneFailure(fx, run,
                             wrongHash ? ErrorCode::SRC_HASH_MISMATCH : ErrorCode::SRC_FEED_MALFORMED);
            EXPECT_EQ(unpackerCalls(fx), 0);
            // The text comes from the published size in MiB to one decimal. In the size case that
            // is the doubled figure, not what arrives.
            const std::string downloading =
                fmt::format("Downloading Foo ({:.1f} MB)", static_cast<double>(*remote.sizeBytes) / 1048576);
            EXPECT_EQ(run.texts, (std::vector<std::string>{"Pre-flight", downloading}));
            // The events of a refused download, in their order: the failing step last.
            const std::vector<std::string> journalled =
                wrongHash
                    ? std::vector<std::string>{"download_started", "download_finished", "verify_step:size",
                                               "verify_step:sha256", "install_result"}
                    : std::vector<std::string>{"download_started", "download_finished", "verify_step:size",
                                               "install_result"};
            // In the size case the journal stops after the size step, so sha256 is never computed.
            // In the hash case size passes first and sha256 fails.
            EXPECT_EQ(eventNames(fx), journalled);
            // The last verify_step is the one that failed.
            EXPECT_EQ(fx.events("verify_step").back()["passed"], false);
            // The refused download is not left in the cache for a later run.
            EXPECT_FALSE(fs::exists(fx.cacheFile(kFoo, "2.0", p.file)));
            EXPECT_EQ(UpdateFixture::snapshot(installed.path.filePath()), before);
        }
    }
}

// The server sends 32 MiB against a published size of 1125.
TEST(EngineUpdateBounds, ABodyFarPastThePublishedSizeIsStoppedWhileItArrives) {
    UpdateFixture fx;
    passThroughTar(fx.tools);
    const InstalledApp installed = installFoo(fx);
    const auto before = UpdateFixture::snapshot(installed.path.filePath());
    RemoteVersion remote = fx.publish(
        fx.zipBundle(BundleBuilder("Foo.app").bundleID(kFoo).shortVersion("2.0")), "/dl/Foo.zip", "2.0");
    remote.sizeBytes = 1125;
    // 32 MiB without an announced length.
    std::string body(32 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    Reply endless = Reply::ok(body);
    // Chunked with no length header, so nothing can be refused up front. The engine has to count
    // bytes as they arrive and stop itself.
    endless.chunked = true;
    fx.server.script("/dl/Foo.zip", {endless});

    const UpdateRun run = fx.update(installed, remote);
    expectOneFailure(fx, run, ErrorCode::SRC_FEED_MALFORMED);
    std::int64_t seen = 0;
    // The message must match this format with exactly one parsed field, the byte count the engine
    // had seen when it stopped.
    ASSERT_EQ(std::sscanf(run.pelError()->message().c_str(), "size mismatch %ld vs 1125", &seen), 1)
        << run.pelError()->message();
    EXPECT_LE(seen, 1136 + 256 * 1024); // one piece of the transport past the bound, not 32 MiB
    // Every progress report stays within 1136 bytes, however much the transport buffered.
    for (const auto& [got, expected] : run.bytes)
        EXPECT_LE(got, 1136);
    // No download_finished and no verify steps: the transfer was cut before the download
    // completed.
    EXPECT_EQ(eventNames(fx), (std::vector<std::string>{"download_started", "install_result"}));
    // The oversize body was fetched only once.
    EXPECT_EQ(fx.server.requests("/dl/Foo.zip").size(), 1u);
    EXPECT_EQ(unpackerCalls(fx), 0);
    EXPECT_FALSE(fs::exists(fx.cacheFile(kFoo, "2.0", "Foo.zip")));
    // Neither the partial file nor any temporary file is left in the version folder.
    EXPECT_TRUE(fs::is_empty(fs::path(fx.cacheFile(kFoo, "2.0", "Foo.zip")).parent_path()));
    EXPECT_EQ(UpdateFixture::snapshot(installed.path.filePath()), before);
}

// Checks that the unpacked size is compared with free space before any tool runs, not only the
// download size.
TEST(EngineUpdateBounds, AnArchiveDeclaringMoreThanTheFreeSpaceIsRefusedBeforeExtraction) {
    // Archives of 3 MiB of zeros, and an image of a few kilobytes that says it is 512 MiB.
    const std::vector<Packing> cases = {
        packings()[0],
        packings()[1],
        {"DiskImage", "Foo.dmg",
         [](const fs::path& tree, const fs::path& out) {
             // Dropping the 3 MiB file keeps the image small. Its declared size comes only from
             // the sector count: 1 << 20 sectors of 512 bytes are 512 MiB.
             fs::remove(tree / "Foo.app/Contents/Resources/zeros.bin");
             return pelsupport::buildDiskImageOfSectors(tree, out, std::uint64_t{1} << 20);
         }},
    };
    for (const Packing& p : cases) {
        SCOPED_TRACE(p.name);
        UpdateFixture fx;
        passThroughTar(fx.tools);
        const InstalledApp installed = installFoo(fx);
        const auto before = UpdateFixture::snapshot(installed.path.filePath());
        const RemoteVersion remote = publishPacked(fx, p);
        // Room for the pre-flight's three copies of the download, not for what it unpacks to.
        fx.freeBytes = 1 << 20;
        // Guards the premise. Three copies of each download fit in 1 MiB, so any refusal must come
        // from the declared unpacked size.
        ASSERT_LT(3 * *remote.sizeBytes, fx.freeBytes.load());

        const UpdateRun run = fx.update(installed, remote);
        expectOneFailure(fx, run, ErrorCode::ENV_DISK_FULL);
        const std::string message = run.pelError()->message();
        std::int64_t need = 0;
        // Parses the estimate the engine needed; the 1048576 in the message is the 1 << 20 free
        // bytes set above.
        ASSERT_EQ(std::sscanf(message.c_str(),
                              "need ~%ld bytes free above the 50 MiB kept free, have 1048576", &need),
                  1)
            << message;
        EXPECT_TRUE(message.ends_with(" bytes free above the 50 MiB kept free, have 1048576")) << message;
        // The estimate covers at least the 3 MiB the archive declares, well above the download's
        // own size.
        EXPECT_GE(need, 3 << 20);
        EXPECT_EQ(unpackerCalls(fx), 0);
        // The last text is the extraction step's, so the refusal falls inside extraction but
        // before any unpacker is called.
        EXPECT_EQ(run.texts.back(), "Extracting 0.0 MB");
        EXPECT_EQ(eventNames(fx),
                  (std::vector<std::string>{"download_started", "download_finished", "install_result"}));
        // Not the file's fault: a retry with more room reuses it.
        EXPECT_TRUE(fs::exists(fx.cacheFile(kFoo, "2.0", p.file)));
        // The installed copy is byte for byte as it was.
        EXPECT_EQ(UpdateFixture::snapshot(installed.path.filePath()), before);
    }
}
