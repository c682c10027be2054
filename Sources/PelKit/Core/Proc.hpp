#pragma once

#include "PelKit/Core/Models.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelkit {

// The outcome of one finished tool run.
struct ProcResult {
    std::int32_t status = 0; // exit status, or the signal's number for a tool ended by a signal
    std::string stdOut;      // UTF-8; empty when the bytes were not valid UTF-8
    std::string stdErr;

    bool ok() const { return status == 0; }
};

// The one way the system starts a command-line tool. Stateless; safe from any number of threads.
class Proc {
public:
    Proc() = delete;

    // The first of the fixed tool directories that holds a regular executable file of that name
    // (symbolic links followed). PATH is never consulted.
    static std::optional<std::string> which(std::string_view name);

    // Runs `path` with `args` (no shell), inheriting environment and working directory, with
    // /dev/null as standard input, in a process group of its own, and captures both output streams.
    // It returns once the tool has exited and its output is closed; what the tool left running with
    // its output closed is left alone. A launch failure throws std::system_error with the launch's
    // errno. Running past `timeoutSeconds` (finite and positive, else std::invalid_argument) ends the
    // tool's whole group with SIGTERM, then SIGKILL 0.5 s later, and throws PelError INT_UNEXPECTED
    // "<path> timeout after <N>s". Output held open past the deadline by a process the tool left
    // behind counts as the same time-out. An exception that leaves a run kills the group.
    static ProcResult run(const std::string& path, const std::vector<std::string>& args,
                          double timeoutSeconds);

    // What watches a running tool from the waiting thread: `check` is called, after the wait that
    // `next` gives (asked before each wait, the first one too; about 10 ms when empty), until the
    // tool's whole process group has ended, the tool itself gone or not, and for as long after as
    // any of the tool's output is held open (by a process that left the group). When it returns an
    // error, the group is ended (SIGTERM, then SIGKILL 0.5 s later) and that error is thrown; a
    // check (or a `next`) that throws ends it the same way and its exception goes on to the caller.
    // `next` lets a check look closer when what it watches nears a limit; both run on the waiting
    // thread.
    struct Watch {
        std::function<std::optional<PelError>()> check;
        std::function<std::chrono::milliseconds()> next{};
    };

    // The same as `run` above, except that it returns only once every process of the tool's group
    // has ended too (a member inherited by another parent counts until that parent reaps it), so
    // nothing the tool started in its group writes after it returns. Output still held open once
    // the group has ended, by a process that left it, is taken in for kHeldOutputGrace more, then
    // closed, and the run returns the tool's own result; that process is never signalled, as it is
    // no longer the tool's. The time-out bounds the whole wait. An empty `check` watches nothing.
    static ProcResult run(const std::string& path, const std::vector<std::string>& args,
                          double timeoutSeconds, const Watch& watch);

    // How long a watched run goes on reading output that outlives the tool's group: time for what
    // the group wrote last to come through, far short of any tool's time-out.
    static constexpr std::chrono::milliseconds kHeldOutputGrace{2000};

    // The directories `which` searches in production, in order.
    static const std::vector<std::string>& defaultToolDirectories();

    // A start-up setting: search only `directories` from now on (a missing trailing "/" is added).
    // Called once, before any tool runs, by a build that stands in for macOS tools; a release build
    // for macOS never calls it, since it decides which `codesign` judges a download.
    static void useToolDirectories(std::vector<std::string> directories);
};

// Process-wide overrides for tests only; production code never calls these.
namespace testing {

// The directories `which` searches now (the override when one is set). Each ends with "/".
std::vector<std::string> toolDirectories();

// Replaces the searched directories (a missing trailing "/" is added); nothing restores the
// defaults. Prefer ScopedToolDirectories.
void setToolDirectories(std::optional<std::vector<std::string>> directories);

// Searches only `directories` while alive, then restores what was in force before. Nests.
class ScopedToolDirectories {
public:
    explicit ScopedToolDirectories(std::vector<std::string> directories);
    ~ScopedToolDirectories();
    ScopedToolDirectories(const ScopedToolDirectories&) = delete;
    ScopedToolDirectories& operator=(const ScopedToolDirectories&) = delete;

private:
    std::optional<std::vector<std::string>> previous_;
};

// Maps the time-out a caller asked for to the one actually applied, so a test can let a 300 s
// time-out strike after a fraction of a second (or record what callers ask for). The time-out
// error's message keeps the caller's value.
using TimeoutMap = std::function<double(const std::string& path, double requestedSeconds)>;

void setToolTimeoutMap(TimeoutMap map); // an empty map applies the requested time-outs

// While alive, applies `map` (or caps every time-out at `capSeconds`), then restores the previous one.
class ScopedToolTimeout {
public:
    explicit ScopedToolTimeout(double capSeconds);
    explicit ScopedToolTimeout(TimeoutMap map);
    ~ScopedToolTimeout();
    ScopedToolTimeout(const ScopedToolTimeout&) = delete;
    ScopedToolTimeout& operator=(const ScopedToolTimeout&) = delete;

private:
    TimeoutMap previous_;
};

// While alive, watched runs read output held past the end of the tool's group for `grace` instead
// of Proc::kHeldOutputGrace, then restore the previous grace.
class ScopedHeldOutputGrace {
public:
    explicit ScopedHeldOutputGrace(std::chrono::milliseconds grace);
    ~ScopedHeldOutputGrace();
    ScopedHeldOutputGrace(const ScopedHeldOutputGrace&) = delete;
    ScopedHeldOutputGrace& operator=(const ScopedHeldOutputGrace&) = delete;

private:
    std::chrono::milliseconds previous_;
};

// While alive, runs wait for their tools as on a kernel without process descriptors (by looking
// at the child on a short interval), then restores the previous way.
class ScopedNoProcessDescriptors {
public:
    ScopedNoProcessDescriptors();
    ~ScopedNoProcessDescriptors();
    ScopedNoProcessDescriptors(const ScopedNoProcessDescriptors&) = delete;
    ScopedNoProcessDescriptors& operator=(const ScopedNoProcessDescriptors&) = delete;

private:
    bool previous_;
};

} // namespace testing

} // namespace pelkit
