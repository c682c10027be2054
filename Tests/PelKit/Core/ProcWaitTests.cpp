/*
 * Runs the same Proc::run checks under both ways of waiting, picked by the Wait parameter. The
 * fixture forces the interval way by holding a ScopedNoProcessDescriptors guard for the whole
 * test. Each test checks status and output, and two also check that no child is left unreaped.
 */
#include "PelKit/Core/Models.hpp"
#include "PelKit/Core/Proc.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/wait.h>

using namespace pelkit;

// How a run waits for its tool: on a process descriptor where the kernel has one, else by looking
// at the child on a short interval. Both ways must give the same results.
namespace {

enum class Wait { descriptor, interval };

std::string name(const ::testing::TestParamInfo<Wait>& info) {
    return info.param == Wait::descriptor ? "OnADescriptor" : "OnAnInterval";
}

// The iterator holds a descriptor of its own while counting, but it does so on every call, so
// counts taken before and after still compare equal.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != decltype(it)(); ++it)
        ++n;
    return n;
}

class ProcWait : public ::testing::TestWithParam<Wait> {
protected:
    void SetUp() override {
        // The guard lives in the fixture so it stays in force until the test ends.
        if (GetParam() == Wait::interval) fallback_.emplace();
    }
    std::optional<pelkit::testing::ScopedNoProcessDescriptors> fallback_;
};

} // namespace

TEST_P(ProcWait, StatusesAndOutputOfManyShortRunsLeaveNothingOpenOrUnreaped) {
    const std::size_t before = openDescriptors();
    for (int i = 0; i < 20; ++i) {
        ProcResult r =
            Proc::run("/bin/sh", {"-c", "printf '%s' \"$0\"; printf e >&2; exit $0", std::to_string(i)}, 30);
        EXPECT_EQ(r.status, i);
        EXPECT_EQ(r.stdOut, std::to_string(i));
        EXPECT_EQ(r.stdErr, "e");
    }
    EXPECT_EQ(openDescriptors(), before);
    errno = 0;
    // With WNOHANG, waitpid(-1) fails with ECHILD only when no child exists at all, so any
    // unreaped run would fail here.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_P(ProcWait, AToolThatClosesItsOutputsIsStillAwaitedToItsEnd) {
    // Both outputs close before the exit, so status 7 shows the run waits for the process and not
    // just for end of output.
    ProcResult r = Proc::run("/bin/sh", {"-c", "echo early; exec >&- 2>&-; sleep 0.3; exit 7"}, 30);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.stdOut, "early\n");
}

TEST_P(ProcWait, TimeOutsStillStrikeAndEndTheTool) {
    try {
        Proc::run("/bin/sh", {"-c", "exec sleep 30"}, 0.3);
        ADD_FAILURE() << "no time-out";
    } catch (const PelError& e) {
        // The 0.3 second limit is reported as "0s".
        EXPECT_EQ(e.message(), "/bin/sh timeout after 0s");
    }
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

INSTANTIATE_TEST_SUITE_P(BothWays, ProcWait, ::testing::Values(Wait::descriptor, Wait::interval), name);
