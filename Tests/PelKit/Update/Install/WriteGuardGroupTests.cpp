#include "PelKit/Update/Install/WriteGuard.hpp"

#include "PelKit/Core/SpaceLimit.hpp"
#include "Support/ChargedVolume.hpp"
#include "Support/FakeTools.hpp"
#include "Support/LeftBehind.hpp"
#include "Support/TempDir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

using namespace pelkit;
using pelsupport::FakeTools;
using pelsupport::LeftOutput;
namespace fs = std::filesystem;

// What an unpacking tool leaves running in its process group writes under the same guard as the
// tool: the guard looks until the whole group has ended, ends it when it writes too much, and looks
// once more only after that.
namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// A tool that leaves `childBody` running behind it; "$1" is the folder it writes.
struct LeavingTool {
    pelsupport::TempDir dir{"pel-write-guard-group"};
    std::string path;
    fs::path out = dir / "out";

    LeavingTool(const std::string& childBody, LeftOutput output) : path((dir / "tool").string()) {
        pelsupport::writeText(path,
                              "#!/bin/sh\n" + pelsupport::leavesChildBehind(dir.path(), childBody, output));
        ::chmod(path.c_str(), 0755);
    }
    pid_t group() const { return pelsupport::publishedPid(dir / "leader"); }
};

class WriteGuardGroup : public ::testing::TestWithParam<LeftOutput> {};

std::string outputName(const ::testing::TestParamInfo<LeftOutput>& info) {
    return info.param == LeftOutput::kept ? "OutputKept" : "OutputClosed";
}

} // namespace

// The child writes a MiB at a time, each after two more readings of the volume, without end: the
// guard ends it a MiB or two past the floor, while it writes, and removes what it wrote.
TEST_P(WriteGuardGroup, EndsAWriterTheToolLeftBehind) {
    const pelsupport::TempDir state("pel-write-guard-group");
    LeavingTool tool(pelsupport::writesWithoutEnd(state / "reads"), GetParam());
    pelsupport::ChargedVolume volume({tool.out}, kFloor + 30 * kMiB, state / "reads");
    WriteGuard guard([&](const Url&) -> std::optional<std::int64_t> { return volume.freeBytes(); }, tool.out,
                     ExpectedWrite{kMiB, kMiB}, "unpacking");
    try {
        guard.run(tool.path, {tool.out.string()}, 300, tool.out);
        ADD_FAILURE() << "the run was not ended";
    } catch (const PelError& e) {
        EXPECT_EQ(e.code(), ErrorCode::ENV_DISK_FULL) << e.message();
    }
    EXPECT_GE(volume.least(), kFloor - 8 * kMiB) << "not seen while it wrote";
    const pid_t group = tool.group();
    EXPECT_TRUE(pelsupport::eventually([&] { return pelsupport::groupGone(group); }))
        << "the writer outlived the run";
    EXPECT_FALSE(fs::exists(tool.out));
}

// The child waits for three readings of the volume, then writes at once and exits. The run returns
// only once it has ended, and its last look judges what the child wrote.
TEST_P(WriteGuardGroup, TheLastLookComesOnceWhatTheToolLeftBehindHasEnded) {
    struct Case {
        const char* name;
        std::int64_t writeMiB;
        bool ends;
    };
    const Case cases[] = {
        {"WithinTheAllowance", 8, false},
        {"PastTheFloor", 64, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pelsupport::TempDir state("pel-write-guard-group");
        const std::string child =
            pelsupport::waitForReads(state / "reads", 3, 3000) +
            fmt::format("{mkdir} -p \"$1\" && {truncate} -s {size}M \"$1/junk.bin\" || exit 9\n"
                        ": > {done}\n",
                        fmt::arg("mkdir", FakeTools::quotedRealTool("mkdir")),
                        fmt::arg("truncate", FakeTools::quotedRealTool("truncate")),
                        fmt::arg("size", c.writeMiB),
                        fmt::arg("done", pelsupport::shQuote((state / "done").string())));
        LeavingTool tool(child, GetParam());
        pelsupport::ChargedVolume volume({tool.out}, kReserve - kMiB, state / "reads");
        WriteGuard guard([&](const Url&) -> std::optional<std::int64_t> { return volume.freeBytes(); },
                         tool.out, ExpectedWrite{8 * kMiB, 8 * kMiB}, "unpacking");
        if (c.ends) {
            try {
                guard.run(tool.path, {tool.out.string()}, 300, tool.out);
                ADD_FAILURE() << "the run was not ended";
            } catch (const PelError& e) {
                EXPECT_EQ(e.code(), ErrorCode::ENV_DISK_FULL) << e.message();
            }
            EXPECT_FALSE(fs::exists(tool.out));
        } else {
            const ProcResult result = guard.run(tool.path, {tool.out.string()}, 300, tool.out);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.stdOut, "started\n");
            EXPECT_TRUE(fs::exists(state / "done")) << "the run returned before the child had ended";
            EXPECT_TRUE(pelsupport::groupGone(tool.group()));
            EXPECT_EQ(pelsupport::readText(tool.out / "junk.bin").size(), static_cast<std::size_t>(8 * kMiB));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothWays, WriteGuardGroup, ::testing::Values(LeftOutput::kept, LeftOutput::closed),
                         outputName);
