// The tools that write an update's files are watched by the volume's free space: one that writes
// far more than expected is ended with ENV_DISK_FULL long before the volume is full, what it wrote
// is removed and the installed copy stays as it was; a run that fits is never ended. A cancel
// during the archive's listing ends the update before any tool runs.

#include "PelKit/Core/SpaceLimit.hpp"
#include "PelKit/Discovery/BundleReader.hpp"
#include "PelKit/Engine.hpp"

#include "PelKit/Update/Install/WriteGuard.hpp"
#include "Platform/Errors.hpp"
#include "Support/ArchiveBuilder.hpp"
#include "Support/ChargedVolume.hpp"
#include "Support/FakeDiskTools.hpp"
#include "Support/FooFixture.hpp"
#include "Support/TempDir.hpp"
#include "Support/UpdateFixture.hpp"
#include "Support/ZipBytes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <zlib.h>

using namespace pelkit;
namespace fs = std::filesystem;
using pelsupport::BundleBuilder;
using pelsupport::FakeReply;
using pelsupport::FakeRule;
using pelsupport::FakeTools;
using pelsupport::fooBundle;
using pelsupport::kFoo;
using pelsupport::passThroughTar;
using pelsupport::UpdateFixture;
using pelsupport::UpdateRun;

namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// Where a ShrinkingVolume of the fixture counts its reads, for the writers below to wait on.
fs::path volumeReads(UpdateFixture& fx) {
    return fs::path(fx.tools.stateDir()) / "volume-reads";
}

// A volume holding the whole fixture, `freeAtStart` bytes free; each byte written below the fixture's
// folder is a byte less. Records the least free space it reported, and counts its reads.
struct ShrinkingVolume {
    ShrinkingVolume(UpdateFixture& fx, std::int64_t freeAtStart)
        : root(fx.dir.path()), size(freeAtStart + pelsupport::regularFileBytes(fx.dir.path())),
          reads(volumeReads(fx)) {
        fx.freeBytesQuery = [this](const Url&) -> std::optional<std::int64_t> {
            const std::int64_t free = size - pelsupport::regularFileBytes(root);
            std::int64_t seen = least.load();
            while (free < seen && !least.compare_exchange_weak(seen, free)) {
            }
            reads.note();
            return free;
        };
    }
    fs::path root;
    std::int64_t size;
    pelsupport::ReadCounter reads;
    std::atomic<std::int64_t> least{std::numeric_limits<std::int64_t>::max()};
};

// A writer without end on the `call`th run of its tool, paced by the reads of the fixture's
// ShrinkingVolume: the guard has read each MiB before the next is written, however busy the machine.
FakeRule writerOnCall(UpdateFixture& fx, int call) {
    FakeReply reply;
    reply.shell = pelsupport::writesWithoutEnd(volumeReads(fx));
    return FakeRule().onCall(call).then(reply);
}

// Two volumes charged as a file system charges (see ChargedVolume): one for the work folders and the
// home (download, unpacking, backups), one for the applications folder (the stage copy), each
// with its own file counting its reads for the fake tools to wait on.
struct Volumes {
    Volumes(UpdateFixture& fx, std::int64_t workFree, std::int64_t appsFree)
        : workReads(fs::path(fx.tools.stateDir()) / "work-reads"),
          appsReads(fs::path(fx.tools.stateDir()) / "apps-reads"),
          work({fx.temporaryRoot(), fx.homeDir()}, workFree, workReads),
          apps({fx.applications()}, appsFree, appsReads) {
        fx.freeBytesQuery = [this](const Url& folder) -> std::optional<std::int64_t> {
            const fs::path path = folder.filePath();
            if (apps.holds(path)) return apps.freeBytes();
            if (work.holds(path)) return work.freeBytes();
            ADD_FAILURE() << "free space asked of a folder on no volume: " << path;
            return std::nullopt;
        };
    }
    fs::path workReads;
    fs::path appsReads;
    pelsupport::ChargedVolume work;
    pelsupport::ChargedVolume apps;
};

// The real tar, which then stays until the guard has read the volume after its last write and
// had the time to act on it: a run that loses more than the guard allows is ended however fast
// the tool is. Without those reads it fails (exit 3).
void unpackWithLingeringTar(UpdateFixture& fx, const Volumes& volumes) {
    fx.tools.installScript("tar", FakeTools::quotedRealTool("tar") + " \"$@\" || exit $?\n" +
                                      pelsupport::waitForReads(volumes.workReads, 3));
}

// The fake ditto, its stage copy beside the installed bundle lingering as that tar does.
void stageWithLingeringDitto(UpdateFixture& fx, const Volumes& volumes) {
    FakeReply copy = pelsupport::dittoReply();
    copy.shell += pelsupport::waitForReads(volumes.appsReads, 3);
    const std::string staged = (fx.applications() / ".pel-staging" / "Foo.app").string();
    pelsupport::installFakeDitto(fx.tools, {FakeRule().whenArgsInclude({staged}).then(copy)});
}

// A tar.gz of the folder's contents, sparse files kept sparse (GNU tar's own sparse headers).
fs::path sparseTarGz(const fs::path& folder, const fs::path& out) {
    fs::create_directories(out.parent_path());
    pelsupport::runRealTool({*FakeTools::realTool("tar"), "-S", "-czf", out.string(), "."}, folder);
    return out;
}

// `count` folders below `under`, a hundred to a parent.
void makeFolders(const fs::path& under, int count) {
    for (int i = 0; i < count; ++i)
        fs::create_directories(under / fmt::format("g{}", i / 100) / fmt::format("f{}", i % 100));
}

// A file of `size` bytes that takes no room on the real disk.
void makeSparseFile(const fs::path& file, std::int64_t size) {
    pelsupport::writeText(file, "");
    fs::resize_file(file, static_cast<std::uintmax_t>(size));
}

// A gzip member of `head`, `repeated` `times` over, then `tail`, compressed piece by piece so the
// whole tar is never held in memory.
std::string gzipRepeated(const std::string& head, const std::string& repeated, int times,
                         const std::string& tail) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out;
    std::string chunk;
    auto feed = [&](const std::string& bytes, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        z.avail_in = static_cast<uInt>(bytes.size());
        char buffer[1 << 16];
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    };
    feed(head, Z_NO_FLUSH);
    std::string block;
    for (int i = 0; i < 2048; ++i)
        block += repeated;
    for (int done = 0; done < times; done += 2048) {
        const int n = std::min(2048, times - done);
        feed(n == 2048 ? block : block.substr(0, repeated.size() * static_cast<std::size_t>(n)), Z_NO_FLUSH);
    }
    feed(tail, Z_FINISH);
    deflateEnd(&z);
    return out;
}

// The update ended as the guard ends a writer: ENV_DISK_FULL, in the words of the `step` it ended.
void expectEndedByTheGuard(const UpdateRun& run, const std::string& step) {
    ASSERT_TRUE(run.pelError());
    EXPECT_EQ(rawValue(run.pelError()->code()), rawValue(ErrorCode::ENV_DISK_FULL))
        << run.pelError()->message();
    EXPECT_TRUE(run.pelError()->message().starts_with(step + " stopped: ")) << run.pelError()->message();
}

// The applications folder as `before` the update and no work folder left. The staging folder
// beside the bundle is kept, as after every update, but empty.
void expectNothingLeft(UpdateFixture& fx, const std::map<std::string, std::string>& before) {
    const fs::path staging = fx.applications() / ".pel-staging";
    if (fs::exists(staging)) {
        EXPECT_TRUE(fs::is_empty(staging));
        fs::remove(staging);
    }
    EXPECT_EQ(UpdateFixture::snapshot(fx.applications()), before);
    EXPECT_TRUE(fx.workDirs().empty());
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
        {"UnpackingAZip", "Foo.zip", [](UpdateFixture& fx) { return fx.zipBundle(fooBundle("2.0")); },
         [](UpdateFixture& fx) { pelsupport::installFakeDitto(fx.tools, {writerOnCall(fx, 1)}); },
         "unpacking"},
        {"UnpackingATarGz", "Foo.tar.gz", [](UpdateFixture& fx) { return fx.tarGzBundle(fooBundle("2.0")); },
         [](UpdateFixture& fx) {
             fx.tools.installScript("tar", pelsupport::writesWithoutEnd(volumeReads(fx)));
         },
         "unpacking"},
        {"CopyingOutOfADiskImage", "Foo.dmg",
         [](UpdateFixture& fx) { return fx.diskImageBundle(fooBundle("2.0")); },
         [](UpdateFixture& fx) { pelsupport::installFakeDitto(fx.tools, {writerOnCall(fx, 1)}); },
         "copy out of the disk image"},
        // The first ditto unpacks, the second copies the new bundle beside the installed one.
        {"CopyingIntoTheApplicationsFolder", "Foo.zip",
         [](UpdateFixture& fx) { return fx.zipBundle(fooBundle("2.0")); },
         [](UpdateFixture& fx) { pelsupport::installFakeDitto(fx.tools, {writerOnCall(fx, 2)}); },
         "copy of the new bundle"},
        // A bundle the user may not write is staged in a work folder for the administrator's script.
        {"CopyingForTheAdministrator", "Foo.zip",
         [](UpdateFixture& fx) { return fx.zipBundle(fooBundle("2.0")); },
         [](UpdateFixture& fx) {
             fx.setWritable(false);
             pelsupport::installFakeDitto(fx.tools, {writerOnCall(fx, 2)});
         },
         "copy of the new bundle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFixture fx;
        const InstalledApp installed = fx.installApp(fooBundle("1.0"));
        const auto before = UpdateFixture::snapshot(fx.applications());
        const RemoteVersion remote = fx.publish(c.pack(fx), "/dl/" + c.file, "2.0");
        c.misbehave(fx);
        // Full after 140 MiB; under the reserve after 40 MiB.
        const ShrinkingVolume volume(fx, kReserve + 40 * kMiB);

        const UpdateRun run = fx.update(installed, remote);
        ASSERT_NO_FATAL_FAILURE(expectEndedByTheGuard(run, c.step));
        EXPECT_GT(volume.least.load(), 0) << "the volume filled up";
        EXPECT_LT(volume.least.load(), kReserve) << "ended before it wrote past the reserve";

        expectNothingLeft(fx, before);
        EXPECT_EQ(fx.events("install_result").size(), 1u);
        EXPECT_EQ(fx.tools.callCount("osascript"), 0);
    }
}

// Whatever a tool was expected to write, it never takes its volume under the floor. The new bundle
// holds a 1 GiB file (sparse), so the stage copy may lose more than its volume holds; replaced by
// a writer without end, it is ended at the floor, not at zero, and what it wrote is removed.
TEST(EngineUpdateWriteGuard, AStageCopyThatWouldOverrunItsVolumeEndsAtTheFloorOnBothPaths) {
    constexpr std::int64_t kGiB = std::int64_t{1} << 30;
    struct Case {
        std::string name;
        bool writable;
        std::int64_t workFree; // the work folders also hold the unpacked 1 GiB
        std::int64_t appsFree;
    };
    const Case cases[] = {
        {"CopyingIntoTheApplicationsFolder", true, 2 * kGiB, kReserve + 40 * kMiB},
        // The administrator's copy is staged in a work folder, after the unpacking.
        {"CopyingForTheAdministrator", false, kGiB + kReserve + 40 * kMiB, 2 * kGiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFixture fx;
        passThroughTar(fx.tools);
        const InstalledApp installed = fx.installApp(fooBundle("1.0"));
        const auto before = UpdateFixture::snapshot(fx.applications());
        const fs::path app = fooBundle("2.0").build(fx.dir / "tree");
        makeSparseFile(app / "Contents/Resources/data.bin", kGiB);
        const RemoteVersion remote =
            fx.publish(sparseTarGz(fx.dir / "tree", fx.dir / "built/Foo.tar.gz"), "/dl/Foo.tar.gz", "2.0");
        const Volumes volumes(fx, c.workFree, c.appsFree);
        // The install's pre-flight, which reads the folders that hold the copies (the copies
        // themselves are made in folders inside them), is told there is room: the volume loses it
        // to something else before the copy.
        fx.freeBytesQuery = [&volumes, &fx, charged = fx.freeBytesQuery](const Url& folder) {
            const fs::path path = folder.filePath();
            if (path == fx.applications() || path == fx.temporaryRoot())
                return std::optional<std::int64_t>(4 * kGiB);
            return charged(folder);
        };
        fx.setWritable(c.writable);
        const fs::path& reads = c.writable ? volumes.appsReads : volumes.workReads;
        pelsupport::installFakeDitto(
            fx.tools,
            {FakeRule().onCall(1).then(FakeReply().withShell(pelsupport::writesWithoutEnd(reads)))});

        const UpdateRun run = fx.update(installed, remote);
        ASSERT_NO_FATAL_FAILURE(expectEndedByTheGuard(run, "copy of the new bundle"));
        const pelsupport::ChargedVolume& written = c.writable ? volumes.apps : volumes.work;
        // Each MiB waits for the guard to read the volume: it ends the writer within a MiB or so of it.
        EXPECT_GT(written.least(), kFloor - 2 * kMiB) << "the volume went deep under the floor";

        expectNothingLeft(fx, before);
        EXPECT_EQ(fx.tools.callCount("osascript"), 0);
    }
}

// With the volume under the reserve once the unpacking has begun, an archive that unpacks to
// what it lists still installs: the unpacking and both copies lose no more than expected. The
// unpacked and the staged copies share the one volume and leave it above the floor.
TEST(EngineUpdateWriteGuard, RunsThatWriteWhatTheyShouldAreNeverEnded) {
    struct Case {
        std::string file;
        std::function<fs::path(const fs::path& tree, const fs::path& out)> pack;
        std::int64_t room;
    };
    // The rooms put the volume under the reserve as soon as a guard reads it with one copy of the
    // data besides the download (the stage copy's guard reads it as it starts, however fast the
    // copy), and keep it above the floor with every copy in place.
    const Case cases[] = {
        {"Foo.zip", pelsupport::buildZip, 136 * kMiB},
        {"Foo.tar.gz", pelsupport::buildTarGz, 136 * kMiB},
        // The image is not compressed: the download is a third copy on the volume.
        {"Foo.dmg", pelsupport::buildDiskImage, 176 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        UpdateFixture fx;
        passThroughTar(fx.tools);
        const InstalledApp installed = fx.installApp(fooBundle("1.0"));
        const fs::path app = fooBundle("2.0").build(fx.dir / "tree");
        // More than the least a guard allows beyond what it expects: a guard that expected nothing
        // of the unpacking or a copy would end it.
        pelsupport::writeText(app / "Contents/Resources/data.bin", std::string(40 * kMiB, 'd'));
        const fs::path file = c.pack(fx.dir / "tree", fx.dir / "built" / c.file);
        const RemoteVersion remote = fx.publish(file, "/dl/" + c.file, "2.0");
        const ShrinkingVolume volume(fx, c.room);

        const UpdateRun run = fx.update(installed, remote);
        ASSERT_TRUE(run.result) << (run.pelError() ? run.pelError()->message() : "not a PelError");
        EXPECT_EQ(BundleReader::read(installed.path).shortVersion, "2.0");
        EXPECT_LT(volume.least.load(), kReserve);
    }
}

// A stop asked for as the extraction begins ends the listing: no tool runs, the update ends as a
// cancelled download does, and the installed copy stays as it was.
TEST(EngineUpdateWriteGuard, ACancelDuringTheListingEndsTheUpdateBeforeAnyTool) {
    UpdateFixture fx;
    passThroughTar(fx.tools);
    const InstalledApp installed = fx.installApp(fooBundle("1.0"));
    const auto before = UpdateFixture::snapshot(fx.applications());
    const RemoteVersion remote = fx.publish(fx.zipBundle(fooBundle("2.0")), "/dl/Foo.zip", "2.0");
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

// A run that fits installs although the volume is under the reserve, however its overhead falls
// (each block rounded, each folder, each name charged): each row needs one part of what the guard
// allows, of the unpacking and of the stage copy alike, and fails without it. Each tool lingers
// until the guard has seen all it wrote; none takes its volume under the floor.
TEST(EngineUpdateWriteGuard, RunsThatFitInstallOnAVolumeUnderTheReserve) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& app)> fill;
        std::int64_t free; // on each volume as the update begins
    };
    const Case cases[] = {
        // 20,000 files of 300 bytes take ~78 MiB in whole blocks: the rounding to the block.
        {"TensOfThousandsOfSmallFiles",
         [](const fs::path& app) {
             const std::string text(300, 't');
             for (int i = 0; i < 20000; ++i)
                 pelsupport::writeText(
                     app / "Contents/Resources" / fmt::format("r{}/f{}.txt", i / 100, i % 100), text);
         },
         kReserve + 40 * kMiB},
        // 12,000 folders take ~47 MiB, more than the slack: a block for each folder.
        {"TensOfThousandsOfFolders",
         [](const fs::path& app) { makeFolders(app / "Contents/Resources/tree", 12000); },
         kReserve + 10 * kMiB},
        // 30,000 empty files take no block, only their names (~4 MiB): the slack.
        {"TensOfThousandsOfEmptyFiles",
         [](const fs::path& app) {
             for (int i = 0; i < 30000; ++i)
                 pelsupport::writeText(
                     app / "Contents/Resources" / fmt::format("r{}/e{}", i / 1000, i % 1000), "");
         },
         kReserve + 2 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFixture fx;
        const InstalledApp installed = fx.installApp(fooBundle("1.0"));
        const fs::path app = fooBundle("2.0").build(fx.dir / "tree");
        c.fill(app);
        const RemoteVersion remote =
            fx.publish(sparseTarGz(fx.dir / "tree", fx.dir / "built/Foo.tar.gz"), "/dl/Foo.tar.gz", "2.0");
        const Volumes volumes(fx, c.free, c.free);
        unpackWithLingeringTar(fx, volumes);
        stageWithLingeringDitto(fx, volumes);

        const UpdateRun run = fx.update(installed, remote);
        ASSERT_TRUE(run.result) << (run.pelError() ? run.pelError()->message() : "not a PelError");
        EXPECT_EQ(BundleReader::read(installed.path).shortVersion, "2.0");
        EXPECT_LT(volumes.work.least(), kReserve);
        EXPECT_LT(volumes.apps.least(), kReserve);
        EXPECT_GT(volumes.work.least(), 0);
        EXPECT_GT(volumes.apps.least(), 0);
    }
}

// Entries that cost the archive nothing and write nothing new (a path written again, empty files,
// hard links to one file) buy no room: an unpacking or copy-out replaced by a writer without end
// is ended near the slack past what was counted, the volume never full. The archive rows depend on
// the listing counting distinct files with data only.
TEST(EngineUpdateWriteGuard, EntriesThatWriteNothingNewBuyNoRoom) {
    struct Case {
        std::string name;
        std::string file;
        std::function<fs::path(UpdateFixture&)> pack;
        std::function<void(UpdateFixture&, const Volumes&)> misbehave;
        std::string step;
    };
    auto pacedWriterOnCall = [](int call, const Volumes& volumes) {
        return FakeRule().onCall(call).then(
            FakeReply().withShell(pelsupport::writesWithoutEnd(volumes.workReads)));
    };
    const std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>com.example.foo</string></dict></plist>\n";
    const Case cases[] = {
        // An Info.plist, then 150,000 headers of one empty file, all of the same path: 77 MB of
        // headers, within the room (a million would be 512 MB, past it, and refused by the
        // listing itself).
        {"ManyHeadersOfOneEmptyPath", "Foo.tar.gz",
         [&](UpdateFixture& fx) {
             std::string tar = pelsupport::tarHeader("Foo.app/Contents/Info.plist",
                                                     pelsupport::tarOctal(plist.size(), 12), '0') +
                               pelsupport::tarBlocks(plist);
             const std::string empty =
                 pelsupport::tarHeader("Foo.app/Contents/e", pelsupport::tarOctal(0, 12), '0');
             const fs::path out = fx.dir / "built/Foo.tar.gz";
             fs::create_directories(out.parent_path());
             pelsupport::writeText(out, gzipRepeated(tar, empty, 150'000, std::string(1024, '\0')));
             return out;
         },
         [&](UpdateFixture& fx, const Volumes& volumes) {
             fx.tools.installScript("tar", pelsupport::writesWithoutEnd(volumes.workReads));
         },
         "unpacking"},
        // An Info.plist and 60,000 empty files.
        {"AZipOfEmptyFiles", "Foo.zip",
         [&](UpdateFixture& fx) {
             std::vector<zipbytes::Member> members{zipbytes::stored("Foo.app/Contents/Info.plist", plist)};
             for (int i = 0; i < 60000; ++i)
                 members.push_back(zipbytes::stored(fmt::format("Foo.app/Contents/e{}", i), ""));
             const fs::path out = fx.dir / "built/Foo.zip";
             pelsupport::writeText(out, zipbytes::zipOf(members));
             return out;
         },
         [&](UpdateFixture& fx, const Volumes& volumes) {
             pelsupport::installFakeDitto(fx.tools, {pacedWriterOnCall(1, volumes)});
         },
         "unpacking"},
        // A bundle holding 20,000 hard links to one 4 KiB file: the copy-out expects that file once.
        {"ADiskImageOfHardLinksToOneFile", "Foo.dmg",
         [&](UpdateFixture& fx) {
             const fs::path app = fooBundle("2.0").build(fx.dir / "tree");
             const fs::path blob = app / "Contents/Resources/blob";
             pelsupport::writeText(blob, std::string(4096, 'b'));
             fs::create_directories(app / "Contents/Resources/links");
             for (int i = 0; i < 20000; ++i)
                 fs::create_hard_link(blob, app / "Contents/Resources/links" / fmt::format("l{}", i));
             return pelsupport::buildDiskImage(fx.dir / "tree", fx.dir / "built/Foo.dmg");
         },
         [&](UpdateFixture& fx, const Volumes& volumes) {
             pelsupport::installFakeDitto(fx.tools, {pacedWriterOnCall(1, volumes)});
         },
         "copy out of the disk image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFixture fx;
        const InstalledApp installed = fx.installApp(fooBundle("1.0"));
        const auto before = UpdateFixture::snapshot(fx.applications());
        const fs::path file = c.pack(fx);
        const std::int64_t download = static_cast<std::int64_t>(fs::file_size(file));
        const RemoteVersion remote = fx.publish(file, "/dl/" + c.file, "2.0");
        // Under the reserve after 8 MiB; the writer would fill the volume long before it gives up.
        const Volumes volumes(fx, kReserve + 8 * kMiB, kReserve + 8 * kMiB);
        c.misbehave(fx, volumes);

        const UpdateRun run = fx.update(installed, remote);
        ASSERT_NO_FATAL_FAILURE(expectEndedByTheGuard(run, c.step));
        EXPECT_GT(volumes.work.least(), 0) << "the volume filled up";
        // The download, what one small bundle's files and folders take, the slack, and a MiB or
        // two the writer wrote before the guard read the volume.
        const std::int64_t lost = volumes.work.start() - volumes.work.least();
        EXPECT_LE(lost, download + WriteGuard::allowance(ExpectedWrite{8192, 16 * 4096}) + 3 * kMiB);

        expectNothingLeft(fx, before);
    }
}
