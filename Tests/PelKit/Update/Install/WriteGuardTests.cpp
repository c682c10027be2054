#include "PelKit/Update/Install/WriteGuard.hpp"

#include "PelKit/Core/SpaceLimit.hpp"
#include "Support/ChargedVolume.hpp"
#include "Support/FakeTools.hpp"
#include "Support/TempDir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

using namespace pelkit;
using pelsupport::TempDir;
using pelsupport::writeText;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A tool that runs `body` with "$1" the folder it writes.
struct Tool {
    TempDir dir{"pel-write-guard"};
    std::string path;

    explicit Tool(const std::string& body) : path((dir / "tool").string()) {
        writeText(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
    }
};

// Whether the process whose pid `pidFile` names has exited (it stays a zombie until its runner
// reaps it); waits for it as long as a broken build may take.
bool hasExited(const fs::path& pidFile) {
    for (int i = 0; i < 6000; ++i) {
        const std::string pid = pelsupport::readText(pidFile);
        if (!pid.empty()) {
            const std::string stat = pelsupport::readText("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

} // namespace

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

// The figures are written out: a slack that moved would move with a test that asked allowance().
TEST(WriteGuard, TheAllowanceIsWhatTheFilesOccupyAndA32MiBSlack) {
    struct Case {
        const char* name;
        ExpectedWrite expected;
        std::int64_t allowance;
    };
    const Case cases[] = {
        {"Nothing", {0, 0}, 33'554'432},
        {"OneBlock", {1, 4096}, 33'558'528},
        {"TheBytesDoNotCount", {1'000'000'000, 4096}, 33'558'528},
        {"ACountBelowZero", {-5, -4096}, 33'554'432},
        {"AtTheLargestCount", {kMax, kMax}, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WriteGuard::allowance(c.expected), c.allowance);
    }
}

// One look decides from the free space now and as the run started: the same rule while the tool
// runs and once it has exited.
TEST(WriteGuard, EachLookEndsTheRunUnderTheFloorOrPastTheAllowanceUnderTheReserve) {
    using V = WriteGuard::Verdict;
    constexpr std::int64_t reserve = 100 * kMiB;
    constexpr std::int64_t floor = 50 * kMiB;
    constexpr std::int64_t slack = 32 * kMiB;
    const ExpectedWrite none{0, 0};
    const ExpectedWrite huge{kMax, kMax};
    struct Case {
        const char* name;
        std::optional<std::int64_t> now;
        std::int64_t start;
        ExpectedWrite expected;
        V verdict;
    };
    const Case cases[] = {
        {"AtTheReserveHavingLostAGiB", reserve, reserve + 1024 * kMiB, none, V::goesOn},
        {"UnderTheReserveWithinTheSlack", reserve - 1, reserve + 10 * kMiB, none, V::goesOn},
        {"UnderTheReserveAtTheSlack", reserve - 1, reserve - 1 + slack, none, V::goesOn},
        {"UnderTheReservePastTheSlack", reserve - 1, reserve + slack, none, V::overAllowance},
        {"UnderTheReserveAtTheBlocksAndSlack", floor, floor + 4096 + slack, {1, 4096}, V::goesOn},
        {"UnderTheReservePastTheBlocksAndSlack", floor, floor + 4097 + slack, {1, 4096}, V::overAllowance},
        {"AtTheFloorWithinTheAllowance", floor, reserve, huge, V::goesOn},
        {"UnderTheFloorWithinTheAllowance", floor - 1, reserve, huge, V::underFloor},
        {"UnderTheFloorHavingLostNothing", floor - 1, floor - 1, none, V::underFloor},
        {"UnderTheFloorPastTheAllowance", 0, reserve, none, V::underFloor},
        {"UnderZero", -1, reserve, huge, V::underFloor},
        {"Unreadable", std::nullopt, reserve, none, V::goesOn},
        {"UnreadableAfterALargeLoss", std::nullopt, kMax, none, V::goesOn},
        {"LargestStartUnderTheReserve", reserve - 1, kMax, none, V::overAllowance},
        {"LargestStartLargestAllowance", reserve - 1, kMax, huge, V::goesOn},
        {"LargestFree", kMax, kMin, none, V::goesOn},
        {"LeastFree", kMin, kMax, huge, V::underFloor},
        {"FreeGrownSinceTheStart", reserve - 1, kMin, none, V::goesOn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WriteGuard::verdict(c.now, c.start, c.expected), c.verdict);
    }
}

// Far from the floor a reading every 10 ms; nearer, the time a writer at 2 GB/s (2,000,000 bytes
// a millisecond) needs to reach it, down to 1 ms.
TEST(WriteGuard, LooksCloserAsTheVolumeNearsTheFloor) {
    constexpr std::int64_t floor = 50 * kMiB;
    struct Case {
        const char* name;
        std::optional<std::int64_t> free;
        std::chrono::milliseconds next;
    };
    const Case cases[] = {
        {"Unreadable", std::nullopt, 10ms},
        {"LargestFree", kMax, 10ms},
        {"AtTheReserve", 100 * kMiB, 10ms},
        {"TwentyMillisecondsAway", floor + 40'000'000, 10ms},
        {"TenMillisecondsAway", floor + 20'000'000, 10ms},
        {"FiveMillisecondsAway", floor + 10'000'000, 5ms},
        {"JustOverTwoMillisecondsAway", floor + 5'999'999, 2ms},
        {"OneMillisecondAway", floor + 2'000'000, 1ms},
        {"LessThanAMillisecondAway", floor + 1'999'999, 1ms},
        {"AtTheFloor", floor, 1ms},
        {"UnderTheFloor", floor - 10'000'000, 1ms},
        {"LeastFree", kMin, 1ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WriteGuard::nextLook(c.free), c.next);
    }
}

// A tool may cross a line and exit before the next look: the look once it has exited ends the
// run as one while it runs would, whatever its exit status, and removes what it wrote. A run that
// fits keeps its result and its files. The tool writes only once the guard has read the volume
// while it ran, and that reading returns only once the tool has exited, so no other look sees what
// it wrote.
TEST(WriteGuard, TheLookAfterTheToolHasExitedJudgesWhatItLeft) {
    struct Case {
        const char* name;
        std::int64_t free;     // as the tool starts
        std::int64_t writeMiB; // at once, then it exits
        int status;
        bool keepFolder;
        ExpectedWrite expected;
        bool ends;
    };
    const ExpectedWrite eightMiB{8 * kMiB, 8 * kMiB};
    const ExpectedWrite aGiB{1024 * kMiB, 1024 * kMiB};
    const Case cases[] = {
        {"PastTheFloor", kFloor + 30 * kMiB, 64, 0, false, aGiB, true},
        {"PastTheFloorAndFailing", kFloor + 30 * kMiB, 64, 1, false, aGiB, true},
        {"PastTheFloorIntoAFolderKept", kFloor + 30 * kMiB, 64, 0, true, aGiB, true},
        {"PastTheAllowanceAboveTheFloor", kReserve - kMiB, 8 + 40, 0, false, eightMiB, true},
        {"WithinTheAllowance", kReserve - kMiB, 8, 0, false, eightMiB, false},
        {"WithinTheAllowanceAndFailing", kReserve - kMiB, 8, 2, true, eightMiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "$1": the folder it writes; "$2": where it says its pid and is told to go on.
        const Tool tool(fmt::format("echo $$ > \"$2/pid.next\" && {mv} \"$2/pid.next\" \"$2/pid\" || exit 9\n"
                                    "while [ ! -e \"$2/go\" ]; do {sleep} 0.01; done\n"
                                    "{mkdir} -p \"$1\" && {truncate} -s {size}M \"$1/junk.bin\" || exit 9\n"
                                    "echo wrote; exit {status}\n",
                                    fmt::arg("mv", pelsupport::FakeTools::quotedRealTool("mv")),
                                    fmt::arg("sleep", pelsupport::FakeTools::quotedRealTool("sleep")),
                                    fmt::arg("mkdir", pelsupport::FakeTools::quotedRealTool("mkdir")),
                                    fmt::arg("truncate", pelsupport::FakeTools::quotedRealTool("truncate")),
                                    fmt::arg("size", c.writeMiB), fmt::arg("status", c.status)));
        const fs::path out = tool.dir / "out";
        if (c.keepFolder) fs::create_directory(out);
        pelsupport::ChargedVolume volume({out}, c.free);
        int reads = 0;
        WriteGuard guard(
            [&](const Url&) -> std::optional<std::int64_t> {
                const std::int64_t free = volume.freeBytes();
                if (++reads == 2) {
                    writeText(tool.dir / "go", "");
                    EXPECT_TRUE(hasExited(tool.dir / "pid"));
                }
                return free;
            },
            out, c.expected, "unpacking");
        const std::vector<std::string> args{out.string(), tool.dir.path().string()};

        if (c.ends) {
            try {
                guard.run(tool.path, args, 300, out, c.keepFolder);
                ADD_FAILURE() << "the run was not ended";
            } catch (const PelError& e) {
                EXPECT_EQ(e.code(), ErrorCode::ENV_DISK_FULL) << e.message();
                EXPECT_TRUE(e.message().starts_with("unpacking stopped: ")) << e.message();
            }
            EXPECT_EQ(fs::exists(out), c.keepFolder);
            if (c.keepFolder) {
                EXPECT_TRUE(fs::is_empty(out));
            }
        } else {
            const ProcResult result = guard.run(tool.path, args, 300, out, c.keepFolder);
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.stdOut, "wrote\n");
            EXPECT_EQ(fs::file_size(out / "junk.bin"), static_cast<std::uintmax_t>(c.writeMiB * kMiB));
        }
        EXPECT_GE(reads, 3) << "no look after the reading the tool waited for";
    }
}

// Far from the floor the guard reads the volume every 10 ms, near it closer. What the waits are is
// read from when the readings came: a run never checks before its wait is over, however busy the
// machine, so the waits far from the floor are 10 ms at least, and one wait near it shorter than
// 10 ms shows it asked for less. The tool holds the volume far from the floor for a few readings,
// then a MiB above it for twenty, and exits.
TEST(WriteGuard, LooksEvery10MsFarFromTheFloorAndCloserNearIt) {
    using Clock = std::chrono::steady_clock;
    const TempDir state("pel-write-guard");
    const fs::path reads = state / "reads";
    const Tool tool(
        fmt::format("{mkdir} -p \"$1\" || exit 9\n{far}{truncate} -s 39M \"$1/junk.bin\" || exit 9\n"
                    "{near}echo done\n",
                    fmt::arg("mkdir", pelsupport::FakeTools::quotedRealTool("mkdir")),
                    fmt::arg("truncate", pelsupport::FakeTools::quotedRealTool("truncate")),
                    fmt::arg("far", pelsupport::waitForReads(reads, 5)),
                    fmt::arg("near", pelsupport::waitForReads(reads, 20))));
    const fs::path out = tool.dir / "out";
    pelsupport::ChargedVolume volume({out}, kFloor + 40 * kMiB, reads);
    struct Reading {
        Clock::time_point at;
        std::int64_t free;
    };
    std::vector<Reading> readings;
    WriteGuard guard(
        [&](const Url&) -> std::optional<std::int64_t> {
            const std::int64_t free = volume.freeBytes();
            readings.push_back({Clock::now(), free});
            return free;
        },
        out, ExpectedWrite{1024 * kMiB, 1024 * kMiB}, "unpacking");

    const ProcResult result = guard.run(tool.path, {out.string()}, 300, out);
    EXPECT_EQ(result.stdOut, "done\n");
    ASSERT_GE(readings.size(), 27u);

    int far = 0;
    int near = 0;
    auto shortestNear = Clock::duration::max();
    // The last reading is the look once the tool has exited, which waits for nothing.
    for (std::size_t i = 0; i + 2 < readings.size(); ++i) {
        const auto wait = readings[i + 1].at - readings[i].at;
        if (readings[i].free >= kFloor + 20'000'000) {
            ++far;
            EXPECT_GE(wait, 10ms) << "reading " << i;
        } else if (readings[i].free < kFloor + 2'000'000) {
            ++near;
            shortestNear = std::min(shortestNear, wait);
        }
    }
    EXPECT_GE(far, 5);
    EXPECT_GE(near, 19);
    EXPECT_LT(shortestNear, 10ms)
        << std::chrono::duration_cast<std::chrono::microseconds>(shortestNear).count() << " µs";
}
