#include "PelKit/Core/Models.hpp"
#include "PelKit/Core/Proc.hpp"
#include "Support/FakeTools.hpp"
#include "Support/LeftBehind.hpp"
#include "Support/TempDir.hpp"
#include "Support/Watching.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using namespace pelkit;
using pelsupport::eventually;
using pelsupport::groupGone;
using pelsupport::hasEnded;
using pelsupport::LeftOutput;
using pelsupport::publishedPid;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a tool leaves running in its process group: a watched run watches it and waits for it, and
// ending the run, however it comes, ends it too.
namespace {

// A tool whose child appends to "grow" every 10 ms until "stop" appears (giving up after half a
// minute, so that a broken build fails instead of hanging). The file "stop" is made when the object
// goes, so no child outlives a failed test for long.
struct LeavingTool {
    pelsupport::TempDir dir{"pel-proc-group"};
    std::string path;

    explicit LeavingTool(LeftOutput output) : path((dir / "tool").string()) {
        const std::string d = pelsupport::shQuote(dir.path().string());
        const std::string writer = "i=0\nwhile [ ! -e " + d + "/stop ] && [ $i -lt 3000 ]; do\n  echo x >> " +
                                   d + "/grow; " + pelsupport::FakeTools::quotedRealTool("sleep") +
                                   " 0.01; i=$((i + 1))\ndone";
        pelsupport::writeText(path,
                              "#!/bin/sh\n" + pelsupport::leavesChildBehind(dir.path(), writer, output));
        ::chmod(path.c_str(), 0755);
    }
    ~LeavingTool() { pelsupport::writeText(dir / "stop", ""); }
    LeavingTool(const LeavingTool&) = delete;
    LeavingTool& operator=(const LeavingTool&) = delete;

    fs::path file(const std::string& name) const { return dir / name; }
    // Whether the tool itself has exited (its child may run on).
    bool leaderExited() const {
        return fs::exists(file("leader")) && hasEnded(std::stoi(pelsupport::readText(file("leader"))));
    }
};

class ProcGroup : public ::testing::TestWithParam<LeftOutput> {};

std::string outputName(const ::testing::TestParamInfo<LeftOutput>& info) {
    return info.param == LeftOutput::kept ? "OutputKept" : "OutputClosed";
}

} // namespace

// The check goes on after the tool has exited, and the run returns only once the child has ended:
// here the child ends when the third check after the tool's exit asks it to.
TEST_P(ProcGroup, AWatchedRunWatchesAndAwaitsWhatTheToolLeftBehind) {
    LeavingTool tool(GetParam());
    int afterExit = 0;
    bool returned = false;
    int afterReturn = 0;
    const Proc::Watch watch{[&]() -> std::optional<PelError> {
                                if (returned) ++afterReturn;
                                if (tool.leaderExited() && ++afterExit == 3)
                                    pelsupport::writeText(tool.file("stop"), "");
                                return std::nullopt;
                            },
                            pelsupport::every(5ms)};
    const ProcResult r = Proc::run(tool.path, {}, 300, watch);
    returned = true;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.stdOut, "started\n");
    EXPECT_GE(afterExit, 3);
    const pid_t leader = publishedPid(tool.file("leader"));
    EXPECT_TRUE(groupGone(leader)) << "the run returned before what the tool left behind had ended";
    EXPECT_TRUE(hasEnded(publishedPid(tool.file("child"))));
    Proc::run("/bin/sh", {"-c", "sleep 0.05"}, 30);
    EXPECT_EQ(afterReturn, 0);
}

// An objection that comes once only the child is left writing ends it.
TEST_P(ProcGroup, AnObjectionAfterTheToolHasExitedEndsWhatItLeftBehind) {
    LeavingTool tool(GetParam());
    const Proc::Watch watch{[&]() -> std::optional<PelError> {
                                if (tool.leaderExited() && fs::exists(tool.file("grow")))
                                    return PelError(ErrorCode::ENV_DISK_FULL, "wrote far too much");
                                return std::nullopt;
                            },
                            pelsupport::every(5ms)};
    try {
        Proc::run(tool.path, {}, 300, watch);
        ADD_FAILURE() << "the run returned";
    } catch (const PelError& e) {
        EXPECT_EQ(e.code(), ErrorCode::ENV_DISK_FULL);
        EXPECT_EQ(e.message(), "wrote far too much");
    }
    const pid_t leader = publishedPid(tool.file("leader"));
    EXPECT_TRUE(eventually([&] { return groupGone(leader); })) << "the child outlived the run";
    EXPECT_FALSE(fs::exists(tool.file("stop")));
}

INSTANTIATE_TEST_SUITE_P(BothWays, ProcGroup, ::testing::Values(LeftOutput::kept, LeftOutput::closed),
                         outputName);

// The time-out bounds the wait for the whole group and ends it, in a watched run whichever way the
// child treats its output, and in an unwatched one where the child holds the output open. The
// check (which sees the time-out pass while it waits) says nothing until the child is there, so the
// time-out always finds it.
TEST(ProcGroup, ATimeOutEndsWhatTheToolLeftBehind) {
    struct Case {
        const char* name;
        LeftOutput output;
        bool watched;
    };
    const Case cases[] = {
        {"WatchedOutputKept", LeftOutput::kept, true},
        {"WatchedOutputClosed", LeftOutput::closed, true},
        {"UnwatchedOutputKept", LeftOutput::kept, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LeavingTool tool(c.output);
        const Proc::Watch watch{[&]() -> std::optional<PelError> {
                                    eventually([&] { return fs::exists(tool.file("child")); });
                                    return std::nullopt;
                                },
                                pelsupport::every(5ms)};
        try {
            if (c.watched)
                Proc::run(tool.path, {}, 0.3, watch);
            else
                Proc::run(tool.path, {}, 1);
            ADD_FAILURE() << "no time-out";
        } catch (const PelError& e) {
            EXPECT_EQ(e.code(), ErrorCode::INT_UNEXPECTED);
            EXPECT_TRUE(e.message().starts_with(tool.path + " timeout after ")) << e.message();
        }
        const pid_t leader = publishedPid(tool.file("leader"));
        const pid_t child = publishedPid(tool.file("child"));
        EXPECT_TRUE(eventually([&] { return groupGone(leader); })) << "the child outlived the run";
        EXPECT_TRUE(hasEnded(child));
        EXPECT_FALSE(fs::exists(tool.file("stop")));
    }
}

// A tool that moved itself into another group (ours, here) leaves no group to signal: it is still
// ended at its time-out, by itself, instead of holding the run until it ends on its own.
TEST(ProcGroup, ATimeOutEndsAToolThatLeftItsGroup) {
    const auto perl = pelsupport::FakeTools::realTool("perl");
    if (!perl) GTEST_SKIP() << "no perl";
    const pelsupport::TempDir dir("pel-proc-group");
    const std::string script = "POSIX::setpgid(0, $ARGV[0]) or exit 9; open(my $f, '>', \"$ARGV[1]/moved\");"
                               "close $f; for (1 .. 3000) { exit 0 if -e \"$ARGV[1]/stop\";"
                               "select(undef, undef, undef, 0.01) } open($f, '>', \"$ARGV[1]/gave-up\");";
    try {
        Proc::run(*perl, {"-MPOSIX", "-e", script, std::to_string(::getpgrp()), dir.path().string()}, 2);
        ADD_FAILURE() << "no time-out";
    } catch (const PelError& e) {
        EXPECT_EQ(e.code(), ErrorCode::INT_UNEXPECTED);
    }
    EXPECT_TRUE(fs::exists(dir / "moved"));
    EXPECT_FALSE(fs::exists(dir / "gave-up")) << "the run waited for the tool to end by itself";
    pelsupport::writeText(dir / "stop", "");
}
