/*
 * Helpers for tests whose tool leaves a child process running: a script body that publishes its
 * leader and child PIDs as files, polling until a condition holds, reading a published PID, and
 * checking that a process group is gone.
 */
#include "Support/LeftBehind.hpp"

#include "Support/FakeTools.hpp"
#include "Support/TempDir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <signal.h>

namespace pelsupport {
namespace fs = std::filesystem;

std::string leavesChildBehind(const fs::path& state, const std::string& childBody, LeftOutput output) {
    const std::string dir = shQuote(state.string());
    const std::string mv = FakeTools::quotedRealTool("mv");
    // Each PID is written to a .next file and then moved into place, so a poller never reads a
    // half-written number; if either step fails, the script exits 9. With LeftOutput::closed the
    // child's output goes to /dev/null; otherwise the child keeps the script's output.
    return fmt::format("echo $$ > {dir}/leader.next && {mv} {dir}/leader.next {dir}/leader || exit 9\n"
                       "(\n{body}\n) {redirect}&\n"
                       "echo $! > {dir}/child.next && {mv} {dir}/child.next {dir}/child || exit 9\n"
                       "echo started\n"
                       "exit 0\n",
                       fmt::arg("dir", dir), fmt::arg("mv", mv), fmt::arg("body", childBody),
                       fmt::arg("redirect", output == LeftOutput::closed ? ">/dev/null 2>&1 " : ""));
}

bool eventually(const std::function<bool()>& done) {
    using namespace std::chrono_literals;
    // 3000 tries 10 ms apart give about 30 seconds, followed by one last check.
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

pid_t publishedPid(const fs::path& file) {
    if (!eventually([&] { return fs::exists(file); })) {
        ADD_FAILURE() << file << " never appeared";
        return -1;
    }
    // stol ignores the trailing newline that echo wrote.
    return static_cast<pid_t>(std::stol(readText(file)));
}

bool groupGone(pid_t group) {
    // kill with -0 or -1 would address the caller's own group or every process, so such values are
    // never reported as gone. Signal 0 only probes, and ESRCH means no member of the group is
    // left.
    if (group <= 1) return false;
    return ::kill(-group, 0) != 0 && errno == ESRCH;
}

} // namespace pelsupport
