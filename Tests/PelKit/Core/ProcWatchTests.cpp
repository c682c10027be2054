#include "PelKit/Core/Models.hpp"
#include "PelKit/Core/Proc.hpp"
#include "Support/LeftBehind.hpp"
#include "Support/TempDir.hpp"
#include "Support/Watching.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pelkit;
using pelsupport::eventually;
using pelsupport::hasEnded;
using pelsupport::publishedPid;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A script in a fresh folder, run by the real /bin/sh; "$1" is the folder.
struct Script {
    pelsupport::TempDir dir{"pel-proc-watch"};
    std::string path;

    explicit Script(const std::string& body) : path((dir / "tool").string()) {
        pelsupport::writeText(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }
    std::vector<std::string> args() const { return {dir.path().string()}; }
    fs::path file(const std::string& name) const { return dir / name; }
};

std::uintmax_t sizeOf(const fs::path& file) {
    std::error_code ec;
    const auto n = fs::file_size(file, ec);
    return ec ? 0 : n;
}

std::size_t openDescriptors() {
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != decltype(it)(); ++it)
        ++n;
    return n;
}

void expectNoZombies() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

PelError tooMuchWritten() {
    return PelError(ErrorCode::ENV_DISK_FULL, "wrote far too much").forBundle("com.example.app");
}

// How the watched run is made to end early.
enum class Ending { objection, throwingCheck, throwingNext, timeout };

// What the tool started before it was ended; each publishes the started process's pid in "child".
struct Started {
    const char* name;
    const char* body;
};

const Started kStarted[] = {
    // sh waiting on a child in the foreground, the way a fake runs `cp`.
    {"ForegroundChild",
     "/bin/sh -c 'echo $$ > \"$1/c\"; mv \"$1/c\" \"$1/child\"; exec sleep 1000' sh \"$1\""},
    {"BackgroundWriter", "( while :; do echo x >> \"$1/grow\"; sleep 0.01; done ) &\n"
                         "echo $! > \"$1/c\"; mv \"$1/c\" \"$1/child\"; wait"},
    // Needs the SIGKILL that follows: the writer and its sleeps ignore SIGTERM.
    {"WriterIgnoringTerm", "( trap '' TERM; while :; do echo x >> \"$1/grow\"; sleep 0.01; done ) &\n"
                           "echo $! > \"$1/c\"; mv \"$1/c\" \"$1/child\"; wait"},
    // The leader itself ignores SIGTERM and keeps its writer company.
    {"LeaderIgnoringTerm", "trap '' TERM\n"
                           "( while :; do echo x >> \"$1/grow\"; sleep 0.01; done ) &\n"
                           "echo $! > \"$1/c\"; mv \"$1/c\" \"$1/child\"; while :; do sleep 0.01; done"},
};

void PrintTo(Ending e, std::ostream* os) {
    static const char* const names[] = {"objection", "throwing check", "throwing interval", "time-out"};
    *os << names[static_cast<int>(e)];
}
void PrintTo(const Started& s, std::ostream* os) {
    *os << s.name;
}

class ProcWatch : public ::testing::TestWithParam<std::tuple<Ending, Started>> {};

std::string endingName(const ::testing::TestParamInfo<std::tuple<Ending, Started>>& info) {
    static const char* const names[] = {"Objection", "ThrowingCheck", "ThrowingNext", "Timeout"};
    return std::string(names[static_cast<int>(std::get<0>(info.param))]) + std::get<1>(info.param).name;
}

} // namespace

TEST_P(ProcWatch, EndsTheToolAndEverythingItStarted) {
    const auto [ending, started] = GetParam();
    Script tool(std::string("echo $$ > \"$1/leader\"\n") + started.body);
    const std::size_t descriptorsBefore = openDescriptors();

    // The check says nothing until the started process is there, so the ending always finds it.
    Proc::Watch watch{[&]() -> std::optional<PelError> {
                          if (!eventually([&] { return fs::exists(tool.file("child")); }))
                              return std::nullopt;
                          if (ending == Ending::objection) return tooMuchWritten();
                          if (ending == Ending::throwingCheck) throw std::runtime_error("probe failed");
                          return std::nullopt;
                      },
                      [&] {
                          if (ending == Ending::throwingNext && fs::exists(tool.file("child")))
                              throw std::runtime_error("probe failed");
                          return 10ms;
                      }};
    const double timeout = ending == Ending::timeout ? 0.3 : 300;
    try {
        Proc::run(tool.path, tool.args(), timeout, watch);
        ADD_FAILURE() << "the run returned";
    } catch (const PelError& e) {
        if (ending == Ending::objection) {
            EXPECT_EQ(e.code(), ErrorCode::ENV_DISK_FULL);
            EXPECT_EQ(e.bundleID(), "com.example.app");
            EXPECT_EQ(e.message(), "wrote far too much");
        } else {
            EXPECT_EQ(ending, Ending::timeout);
            EXPECT_EQ(e.code(), ErrorCode::INT_UNEXPECTED);
            EXPECT_EQ(e.message(), tool.path + " timeout after 0s");
        }
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(ending == Ending::throwingCheck || ending == Ending::throwingNext);
        EXPECT_STREQ(e.what(), "probe failed");
    }

    const pid_t leader = publishedPid(tool.file("leader"));
    const pid_t child = publishedPid(tool.file("child"));
    EXPECT_TRUE(hasEnded(leader));
    EXPECT_TRUE(eventually([&] { return hasEnded(child); })) << started.name << " outlived the run";
    // Whatever wrote has stopped writing.
    const auto written = sizeOf(tool.file("grow"));
    Proc::run("/bin/sh", {"-c", "sleep 0.05"}, 30);
    EXPECT_EQ(sizeOf(tool.file("grow")), written);
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    expectNoZombies();
}

INSTANTIATE_TEST_SUITE_P(AllWays, ProcWatch,
                         ::testing::Combine(::testing::Values(Ending::objection, Ending::throwingCheck,
                                                              Ending::throwingNext, Ending::timeout),
                                            ::testing::ValuesIn(kStarted)),
                         endingName);

TEST(ProcWatch, ChecksRepeatedlyWhileTheToolRunsAndNeverAfterTheRun) {
    // The tool runs until the check has been called a few times, so the count cannot fall short.
    Script tool("while [ ! -e \"$1/go\" ]; do sleep 0.01; done; echo done");
    int calls = 0;
    bool returned = false;
    int callsAfterReturn = 0;
    Proc::Watch watch{[&]() -> std::optional<PelError> {
                          if (returned) ++callsAfterReturn;
                          if (++calls == 5) pelsupport::writeText(tool.file("go"), "");
                          return std::nullopt;
                      },
                      pelsupport::every(5ms)};
    ProcResult r = Proc::run(tool.path, tool.args(), 300, watch);
    returned = true;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.stdOut, "done\n");
    EXPECT_GE(calls, 5);

    // Something left behind calling the check would do it while another tool runs.
    Proc::run("/bin/sh", {"-c", "sleep 0.1"}, 30);
    EXPECT_EQ(callsAfterReturn, 0);
}

// A watch that never objects changes nothing in what a run returns, on either way of waiting. Each
// script first waits for a mark that only the check makes (made beforehand for the plain run), so
// the check is called while the tool runs.
TEST(ProcWatch, AQuietCheckLeavesTheResultAsThePlainRunGives) {
    const std::vector<std::string> scripts{
        "printf 'out'; printf 'err' >&2; exit 4",
        "printf '\\377bad'; printf 'fine' >&2",
        "echo started; kill -9 $$",
        "head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2",
        "echo early; exec >&- 2>&-; sleep 0.2; exit 7",
        "(sleep 0.2; echo late) & echo early",
    };
    const pelsupport::TempDir dir("pel-proc-watch");
    const fs::path mark = dir / "checked";
    const std::string waitForMark = "while [ ! -e '" + mark.string() + "' ]; do sleep 0.001; done; ";
    for (bool descriptors : {true, false}) {
        std::optional<pelkit::testing::ScopedNoProcessDescriptors> interval;
        if (!descriptors) interval.emplace();
        for (const auto& script : scripts) {
            SCOPED_TRACE(script + (descriptors ? " (descriptor)" : " (interval)"));
            pelsupport::writeText(mark, "");
            const ProcResult plain = Proc::run("/bin/sh", {"-c", waitForMark + script}, 30);
            fs::remove(mark);
            int calls = 0;
            const ProcResult watched = Proc::run("/bin/sh", {"-c", waitForMark + script}, 30,
                                                 Proc::Watch{[&]() -> std::optional<PelError> {
                                                                 if (++calls == 1)
                                                                     pelsupport::writeText(mark, "");
                                                                 return std::nullopt;
                                                             },
                                                             pelsupport::every(1ms)});
            EXPECT_GE(calls, 1);
            EXPECT_EQ(watched.status, plain.status);
            EXPECT_EQ(watched.stdOut, plain.stdOut);
            EXPECT_EQ(watched.stdErr, plain.stdErr);
        }
    }
    expectNoZombies();
}

// Watched or not, so that ending a tool ends what it started.
TEST(ProcWatch, EveryRunPutsTheToolInAGroupOfItsOwn) {
    // Fields 1 and 5 of the tool's own stat line: its pid and its process group.
    const std::vector<std::string> args{"-c", "set -- $(cat /proc/$$/stat); echo \"$1 $5\""};
    auto pidAndGroup = [](const ProcResult& r) {
        std::istringstream in(r.stdOut);
        pid_t pid = 0, group = 0;
        in >> pid >> group;
        EXPECT_GT(pid, 0) << r.stdOut;
        return std::pair{pid, group};
    };

    const auto [plainPid, plainGroup] = pidAndGroup(Proc::run("/bin/sh", args, 30));
    EXPECT_EQ(plainGroup, plainPid);
    EXPECT_NE(plainGroup, ::getpgrp());

    const Proc::Watch quiet{[] { return std::optional<PelError>(); }, pelsupport::every(10ms)};
    for (const Proc::Watch& watch : {quiet, Proc::Watch{}}) {
        const auto [pid, group] = pidAndGroup(Proc::run("/bin/sh", args, 30, watch));
        EXPECT_EQ(group, pid);
        EXPECT_NE(group, ::getpgrp());
    }
}

TEST(ProcWatch, IntervalsOutsideAnyUsefulRangeStillGiveTheResult) {
    for (const auto interval :
         {std::chrono::milliseconds(0), std::chrono::milliseconds(-5), std::chrono::milliseconds::max()}) {
        SCOPED_TRACE(interval.count());
        const Proc::Watch quiet{[] { return std::optional<PelError>(); }, pelsupport::every(interval)};
        ProcResult r = Proc::run("/bin/sh", {"-c", "sleep 0.05; echo ok"}, 30, quiet);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.stdOut, "ok\n");
        // The same, each wait given by the watch itself.
        const Proc::Watch asked{[] { return std::optional<PelError>(); }, [interval] { return interval; }};
        r = Proc::run("/bin/sh", {"-c", "sleep 0.05; echo ok"}, 30, asked);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.stdOut, "ok\n");
    }
}

// A watch that gives its own waits is asked before each one, the first too, and its answer
// replaces the fixed interval: with a day's interval, the check still comes five times in a run
// that waits for them (and gives up, saying so, after half a minute without).
TEST(ProcWatch, AWatchGivesEachWaitBeforeACheck) {
    Script tool("i=0; while [ ! -e \"$1/go\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done\n"
                "[ -e \"$1/go\" ] && echo done");
    int checks = 0;
    int asked = 0;
    const Proc::Watch watch{[&]() -> std::optional<PelError> {
                                if (++checks == 5) pelsupport::writeText(tool.file("go"), "");
                                return std::nullopt;
                            },
                            [&] {
                                ++asked;
                                return 1ms;
                            }};
    const ProcResult r = Proc::run(tool.path, tool.args(), 300, watch);
    EXPECT_EQ(r.stdOut, "done\n");
    EXPECT_GE(checks, 5);
    EXPECT_EQ(asked, checks + 1);
}
