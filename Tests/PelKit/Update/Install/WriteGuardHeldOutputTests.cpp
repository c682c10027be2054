#include "PelKit/Core/SpaceLimit.hpp"
#include "PelKit/Update/Install/WriteGuard.hpp"
#include "Support/ChargedVolume.hpp"
#include "Support/FakeTools.hpp"
#include "Support/LeftBehind.hpp"
#include "Support/TempDir.hpp"
#include "Support/Watching.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using namespace pelkit;
using pelsupport::FakeTools;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process the tool starts in a session of its own has left the tool's group and keeps the tool's
// output open after the tool and its group have ended. It is no longer the run's to end: the guard
// goes on looking at what it writes for as long as it holds the output, and a process that only
// holds it keeps the run no longer than a short grace.
namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// A tool that starts `escapedBody` (sh code; "$1" is the folder the tool was given, "$2" the
// tool's pid, "$pel_dir" the tool's own folder) under setsid, keeping the tool's standard output and
// error; once it has left the group, the tool prints "started" and "note" and exits with `status`.
// The escaped process publishes its process group in "escaped-group", then its pid in "escaped".
// "stop" is made when the object goes, for bodies that wait on it, and they are waited for.
struct EscapingTool {
    pelsupport::TempDir dir{"pel-write-guard-held"};
    std::string path;
    fs::path out = dir / "out";

    EscapingTool(const std::string& escapedBody, int status) : path((dir / "tool").string()) {
        const std::string d = pelsupport::shQuote(dir.path().string());
        const std::string mv = FakeTools::quotedRealTool("mv");
        const std::string cat = FakeTools::quotedRealTool("cat");
        pelsupport::writeText(
            dir / "escaped.sh",
            fmt::format("pel_dir={d}\n"
                        "(set -- $({cat} /proc/$$/stat); echo \"$5\") > {d}/escaped-group.next\n"
                        "{mv} {d}/escaped-group.next {d}/escaped-group || exit 9\n"
                        "echo $$ > {d}/escaped.next && {mv} {d}/escaped.next {d}/escaped || exit 9\n"
                        "{body}\n",
                        fmt::arg("cat", cat), fmt::arg("mv", mv), fmt::arg("d", d),
                        fmt::arg("body", escapedBody)));
        pelsupport::writeText(path, fmt::format("#!/bin/sh\n"
                                                "{setsid} /bin/sh {d}/escaped.sh \"$1\" $$ &\n"
                                                "while [ ! -e {d}/escaped ]; do {sleep} 0.01; done\n"
                                                "echo started\n"
                                                "echo note >&2\n"
                                                "exit {status}\n",
                                                fmt::arg("setsid", FakeTools::quotedRealTool("setsid")),
                                                fmt::arg("sleep", FakeTools::quotedRealTool("sleep")),
                                                fmt::arg("d", d), fmt::arg("status", status)));
        ::chmod(path.c_str(), 0755);
    }
    // The helper outlives the run: a body that waits on "stop" ends before its folder goes, so it
    // does not linger after the test.
    ~EscapingTool() {
        pelsupport::writeText(dir / "stop", "");
        if (!fs::exists(dir / "escaped")) return;
        const pid_t pid = escaped();
        pelsupport::eventually([pid] { return pelsupport::hasEnded(pid); });
    }
    EscapingTool(const EscapingTool&) = delete;
    EscapingTool& operator=(const EscapingTool&) = delete;

    pid_t escaped() const { return pelsupport::publishedPid(dir / "escaped"); }
    pid_t escapedGroup() const {
        pelsupport::publishedPid(dir / "escaped");
        return static_cast<pid_t>(std::stol(pelsupport::readText(dir / "escaped-group")));
    }
};

bool haveSetsid() {
    return FakeTools::realTool("setsid").has_value();
}

// A free-space query over `volume` that counts its readings in `readsFile` (for waitForReads) and,
// at the reading that takes the guard past its line, makes `halt` and counts two readings more: a
// writer waiting for readings goes on at once, sees `halt` and stops by itself instead of writing
// into what the guard is removing.
FreeSpaceQuery haltingQuery(pelsupport::ChargedVolume& volume, ExpectedWrite expected, fs::path readsFile,
                            fs::path halt) {
    auto reads = std::make_shared<pelsupport::ReadCounter>(std::move(readsFile));
    return [&volume, expected, halt, reads](const Url&) -> std::optional<std::int64_t> {
        const std::int64_t free = volume.freeBytes();
        if (WriteGuard::verdict(free, volume.start(), expected) != WriteGuard::Verdict::goesOn) {
            pelsupport::writeText(halt, "");
            reads->note();
            reads->note();
        }
        reads->note();
        return free;
    };
}

} // namespace

// Once the tool has gone, its escaped helper writes a MiB at a time, each after two more readings
// of the volume however long they take, and never lets go of the output: the guard
// keeps looking and ends the run at the floor, removes what was written, and leaves the helper,
// which is not in the tool's group, to stop by itself. The grace is stretched far past the test so
// that only the guard can end the run.
TEST(WriteGuardHeldOutput, TheGuardLooksForAsLongAsTheOutputIsHeld) {
    if (!haveSetsid()) GTEST_SKIP() << "no setsid";
    const pelkit::testing::ScopedHeldOutputGrace longGrace(std::chrono::hours(1));
    const pelsupport::TempDir state("pel-write-guard-held");
    const fs::path reads = state / "reads";
    const fs::path halt = state / "halt";
    const std::string writer =
        fmt::format("while kill -0 \"$2\" 2>/dev/null; do {sleep} 0.01; done\n"
                    "{mkdir} -p \"$1\" || exit 1\n"
                    "i=0\n"
                    "while [ $i -lt 200 ]; do\n"
                    "  if [ -e {halt} ]; then : > {halted}; exit 0; fi\n"
                    "  {head} -c 1048576 /dev/zero >> \"$1/junk.bin\" || exit 1; i=$((i + 1))\n"
                    "{pace}"
                    "done\n",
                    fmt::arg("sleep", FakeTools::quotedRealTool("sleep")),
                    fmt::arg("mkdir", FakeTools::quotedRealTool("mkdir")),
                    fmt::arg("head", FakeTools::quotedRealTool("head")),
                    fmt::arg("halt", pelsupport::shQuote(halt.string())),
                    fmt::arg("halted", pelsupport::shQuote((state / "halted").string())),
                    fmt::arg("pace", pelsupport::waitForReads(reads, 2, pelsupport::kWriterPatience)));
    EscapingTool tool(writer, 0);
    pelsupport::ChargedVolume volume({tool.out}, kFloor + 30 * kMiB);
    const ExpectedWrite expected{kMiB, kMiB};
    WriteGuard guard(haltingQuery(volume, expected, reads, halt), tool.out, expected, "unpacking");
    try {
        guard.run(tool.path, {tool.out.string()}, 300, tool.out);
        ADD_FAILURE() << "the run was not ended";
    } catch (const PelError& e) {
        EXPECT_EQ(e.code(), ErrorCode::ENV_DISK_FULL) << e.message();
    }
    const pid_t escaped = tool.escaped();
    EXPECT_EQ(tool.escapedGroup(), escaped) << "the helper did not leave the tool's group";
    EXPECT_GE(volume.least(), kFloor - 8 * kMiB) << "not seen while it wrote";
    EXPECT_FALSE(fs::exists(tool.out));
    EXPECT_TRUE(pelsupport::eventually([&] { return fs::exists(state / "halted"); }))
        << "the helper was ended by the run, or never stopped";
}

// The escaped helper only sleeps, holding the output until the test ends. However the run is
// watched, it returns the tool's own status and output a grace after the tool's group has ended,
// far inside the time-out, and leaves the helper running. An unwatched run keeps to its rule: output held by
// anything is waited for up to the time-out, which ends the tool's group and nothing outside it.
TEST(WriteGuardHeldOutput, OutputHeldByAProcessOutsideTheGroupHoldsARunOnlyForTheGrace) {
    if (!haveSetsid()) GTEST_SKIP() << "no setsid";
    enum class How { quietWatch, emptyWatch, guard, unwatched };
    struct Case {
        const char* name;
        How how;
    };
    const Case cases[] = {
        {"QuietWatch", How::quietWatch},
        {"EmptyWatch", How::emptyWatch},
        {"WriteGuard", How::guard},
        {"Unwatched", How::unwatched},
    };
    const std::string sleeper = fmt::format("i=0\n"
                                            "while [ ! -e {stop} ] && [ $i -lt 3000 ]; do\n"
                                            "  {sleep} 0.1; i=$((i + 1))\n"
                                            "done\n",
                                            fmt::arg("stop", "\"$pel_dir/stop\""),
                                            fmt::arg("sleep", FakeTools::quotedRealTool("sleep")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EscapingTool tool(sleeper, 5);
        // Only the unwatched row is about the time-out: there it strikes after a second.
        const pelkit::testing::ScopedToolTimeout cap(c.how == How::unwatched ? 1 : 600);
        const Proc::Watch quiet{[] { return std::optional<PelError>(); }, pelsupport::every(10ms)};
        pelsupport::ChargedVolume volume({tool.out}, kReserve + 100 * kMiB);
        WriteGuard guard([&](const Url&) -> std::optional<std::int64_t> { return volume.freeBytes(); },
                         tool.out, ExpectedWrite{kMiB, kMiB}, "unpacking");
        std::optional<ProcResult> result;
        try {
            switch (c.how) {
            case How::quietWatch:
                result = Proc::run(tool.path, {tool.out.string()}, 600, quiet);
                break;
            case How::emptyWatch:
                result = Proc::run(tool.path, {tool.out.string()}, 600, Proc::Watch{});
                break;
            case How::guard:
                result = guard.run(tool.path, {tool.out.string()}, 600, tool.out);
                break;
            case How::unwatched:
                result = Proc::run(tool.path, {tool.out.string()}, 600);
                break;
            }
        } catch (const PelError& e) {
            if (c.how != How::unwatched) ADD_FAILURE() << "a watched run waited for the time-out";
            EXPECT_EQ(e.code(), ErrorCode::INT_UNEXPECTED);
            EXPECT_EQ(e.message(), tool.path + " timeout after 600s");
        }
        if (c.how == How::unwatched) {
            EXPECT_FALSE(result) << "an unwatched run returned while the output was held";
        } else if (result) {
            EXPECT_EQ(result->status, 5);
            EXPECT_EQ(result->stdOut, "started\n");
            EXPECT_EQ(result->stdErr, "note\n");
        }
        const pid_t escaped = tool.escaped();
        EXPECT_EQ(tool.escapedGroup(), escaped) << "the helper did not leave the tool's group";
        EXPECT_FALSE(pelsupport::hasEnded(escaped)) << "the run ended a process outside the tool's group";
    }
}
