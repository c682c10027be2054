#include "PelKit/Core/Proc.hpp"

#include "PelKit/Core/Models.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/Io.hpp"
#include "Platform/Unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pelkit {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPollInterval = 20ms;
constexpr auto kWatchInterval = 10ms; // between two checks of a watch that gives no wait of its own
constexpr auto kTermGrace = 500ms;
constexpr std::size_t kReadChunk = 64 * 1024;
// Longer than any tool runs; keeps the deadline arithmetic far from overflow.
constexpr double kMaxTimeoutSeconds = 1e9;

// ---- settings: the tool directories, and the test overrides ----

std::mutex& overrideMutex() {
    static std::mutex m;
    return m;
}
std::optional<std::vector<std::string>>& directoryOverride() {
    static std::optional<std::vector<std::string>> dirs;
    return dirs;
}

// The directories `which` searches now (the override when one is set). Each ends with "/".
std::vector<std::string> searchedDirectories() {
    std::lock_guard lock(overrideMutex());
    if (directoryOverride()) return *directoryOverride();
    return Proc::defaultToolDirectories();
}

// Replaces the searched directories (a missing trailing "/" is added); none: the defaults again.
void setSearchedDirectories(std::optional<std::vector<std::string>> directories) {
    if (directories) {
        for (auto& d : *directories) {
            if (d.empty() || d.back() != '/') d.push_back('/');
        }
    }
    std::lock_guard lock(overrideMutex());
    directoryOverride() = std::move(directories);
}

testing::TimeoutMap& timeoutMap() {
    static testing::TimeoutMap map;
    return map;
}

std::atomic<std::chrono::milliseconds::rep>& heldOutputGraceMs() {
    static std::atomic<std::chrono::milliseconds::rep> grace{Proc::kHeldOutputGrace.count()};
    return grace;
}

std::atomic<bool>& processDescriptorsDisabled() {
    static std::atomic<bool> disabled{false};
    return disabled;
}

double appliedTimeout(const std::string& path, double requested) {
    testing::TimeoutMap map;
    {
        std::lock_guard lock(overrideMutex());
        map = timeoutMap();
    }
    if (!map) return requested;
    double applied = map(path, requested);
    if (!std::isfinite(applied) || applied <= 0) return requested;
    return applied;
}

// ---- helpers ----

using Fd = platform::UniqueFd;

bool waitReaped(pid_t pid, int& wstatus, bool block) {
    for (;;) {
        pid_t r = ::waitpid(pid, &wstatus, block ? 0 : WNOHANG);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno != EINTR) return true; // ECHILD: nothing left to reap
    }
}

// A descriptor that becomes readable when `pid` ends, or -1 where the kernel has no such call;
// callers then look at the child on a short interval instead.
int openProcessFd(pid_t pid) {
    if (processDescriptorsDisabled().load()) return -1;
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        Fd owned(static_cast<int>(fd));
        try {
            platform::setCloseOnExec(owned.get());
        } catch (const std::system_error&) {
            return -1; // a descriptor a tool could inherit is not kept: the child is polled instead
        }
        return owned.release();
    }
#else
    (void)pid;
#endif
    return -1;
}

// One started tool, the leader of a process group of its own: waits for its end, ends it with its
// whole group and reaps it, so no run leaves a zombie behind. The leader's exit is seen without
// reaping it, since an unreaped leader keeps its group's id from being handed out again; once it is
// reaped the id stays taken while any member lives, and a freed one comes back only after the pid
// counter wraps, so the first ESRCH for the group ends all signalling.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) { exitFd_.reset(openProcessFd(pid)); }
    ~Child() {
        if (stage_ == Stage::done) return;
        // Abandoned by an exception: nothing of it may outlive the run.
        signal(SIGKILL);
        reap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool exited() const { return stage_ != Stage::running; }
    int wstatus() const { return wstatus_; }
    // Readable once the child has ended; -1 when there is none (the child must then be polled).
    int exitFd() const { return exited() ? -1 : exitFd_.get(); }

    // Whether the child has ended (it stays unreaped until `reap` or `terminate`).
    bool poll() {
        while (stage_ == Stage::running) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
                if (info.si_pid == pid_) stage_ = Stage::exited;
                break;
            }
            if (errno == EINTR) continue;
            stage_ = Stage::reaped; // ECHILD: nothing left to reap
        }
        if (exited()) exitFd_.reset();
        return exited();
    }

    // Whether the child and every other member of its group have ended. The child is reaped first,
    // since an unreaped leader counts as a member; a member that became a zombie counts until
    // whoever inherited it reaps it.
    bool groupEnded() {
        if (!poll()) return false;
        reap();
        signal(0);
        return groupGone_;
    }

    // The end of a run that finished by itself. After an unwatched run, what the tool left running
    // with its output closed is left alone.
    void finish() {
        reap();
        stage_ = Stage::done;
    }

    // SIGTERM to the whole group, then SIGKILL 0.5 s later to whatever is left, then reaps.
    void terminate() {
        endGroup();
        stage_ = Stage::done;
    }

private:
    static std::chrono::milliseconds remaining(Clock::time_point until, Clock::time_point now) {
        return std::chrono::ceil<std::chrono::milliseconds>(until - now);
    }

    bool reaped() const { return stage_ >= Stage::reaped; }

    void endGroup() {
        signal(SIGTERM);
        const auto until = Clock::now() + kTermGrace;
        while (!poll() && waitForExit(until)) {
        }
        if (!exited()) {
            signal(SIGKILL); // the group is still held by the unreaped leader
            reap();
            return;
        }
        reap();
        // The leader went; what it started gets the rest of the grace, probed through the group.
        for (;;) {
            signal(0);
            if (groupGone_) return;
            const auto now = Clock::now();
            if (now >= until) break;
            ::poll(nullptr, 0, static_cast<int>(std::min(remaining(until, now), kPollInterval).count()));
        }
        signal(SIGKILL);
    }

    // Waits a while for the child's end; false once `until` has passed.
    bool waitForExit(Clock::time_point until) {
        const auto now = Clock::now();
        if (now >= until) return false;
        const auto wait = remaining(until, now);
        if (exitFd() < 0) {
            ::poll(nullptr, 0, static_cast<int>(std::min(wait, kPollInterval).count()));
        } else {
            pollfd fd{exitFd(), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(wait.count()));
        }
        return true;
    }

    // Signals the whole group. EPERM (a member this process may not signal) counts as a member left.
    void signal(int sig) {
        if (!groupGone_ && ::kill(-pid_, sig) != 0 && errno == ESRCH) groupGone_ = true;
        // A leader that moved itself to another group is still ours to end, and to reap.
        if (groupGone_ && !reaped() && sig != 0) ::kill(pid_, sig);
    }

    void reap() {
        if (reaped()) return;
        waitReaped(pid_, wstatus_, true);
        stage_ = Stage::reaped;
        exitFd_.reset();
    }

    pid_t pid_;
    // What is known of the tool, in the order it comes: the leader runs; it has exited, seen but
    // not yet reaped, which keeps its group's id taken; it is reaped, while its group may live on;
    // the run is done with it, having finished or terminated it. A child dropped short of done was
    // abandoned by an exception.
    enum class Stage : std::uint8_t { running, exited, reaped, done };

    Stage stage_ = Stage::running;
    // From the first ESRCH for the group, whatever the stage: a leader that moved itself to another
    // group leaves its own group gone while it still runs.
    bool groupGone_ = false;
    int wstatus_ = 0;
    Fd exitFd_;
};

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void check(int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

// Drains whatever is ready on `fd` into `sink`; closes `fd` at end of stream.
void drain(Fd& fd, std::string& sink) {
    for (;;) {
        std::size_t old = sink.size();
        sink.resize(old + kReadChunk);
        const ssize_t n = platform::readSome(fd.get(), sink.data() + old, kReadChunk);
        sink.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        fd.reset(); // end of stream, or an error that no retry mends
        return;
    }
}

PelError timeoutError(const std::string& path, double requested) {
    return PelError(ErrorCode::INT_UNEXPECTED,
                    fmt::format("{} timeout after {:.0f}s", path, std::trunc(requested)));
}

// Starts `path` with its standard output and error on the two write ends and its input on /dev/null,
// in a process group of its own, so that ending the tool ends everything it started.
pid_t spawnTool(const std::string& path, const std::vector<std::string>& args, const Fd& outWrite,
                const Fd& errWrite) {
    SpawnSetup setup;
    check(posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), STDOUT_FILENO), "spawn setup");
    check(posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), STDERR_FILENO), "spawn setup");
    // No tool may wait on the user's terminal: one that asks a question (a disk image's licence,
    // say) reads end of input and goes on or fails at once. Opened after the two copies above, in
    // case a pipe end took descriptor 0 in a process started without standard input.
    check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
          "spawn setup");
    // Descriptors opened elsewhere without close-on-exec stay out of the tool too (on macOS by
    // POSIX_SPAWN_CLOEXEC_DEFAULT below, which keeps only the descriptors these actions set up).
#if !defined(__APPLE__)
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1), "spawn setup");
#endif

    // A tool starts with default signal handling, whatever this thread blocks or ignores;
    // otherwise an inherited blocked SIGTERM would turn every time-out into a SIGKILL.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    check(posix_spawnattr_setsigmask(&setup.attr, &empty), "spawn setup");
    check(posix_spawnattr_setsigdefault(&setup.attr, &defaults), "spawn setup");
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    check(posix_spawnattr_setpgroup(&setup.attr, 0), "spawn setup");
    flags |= POSIX_SPAWN_SETPGROUP;
    check(posix_spawnattr_setflags(&setup.attr, flags), "spawn setup");

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), path);
    return pid;
}

// Our read ends of the tool's standard output and error, and what has come through each.
struct Streams {
    Fd out, err;
    std::string outText, errText;

    bool anyOpen() const { return out.isOpen() || err.isOpen(); }
};

// Waits up to `wait` for output or the child's end, and takes in what output is ready.
void readReady(Streams& streams, const Child& child, std::chrono::milliseconds wait) {
    pollfd fds[3];
    nfds_t n = 0;
    if (streams.out.isOpen()) fds[n++] = {streams.out.get(), POLLIN, 0};
    if (streams.err.isOpen()) fds[n++] = {streams.err.get(), POLLIN, 0};
    if (child.exitFd() >= 0) fds[n++] = {child.exitFd(), POLLIN, 0};
    int ready = ::poll(n > 0 ? fds : nullptr, n, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    if (ready <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == streams.out.get())
            drain(streams.out, streams.outText);
        else if (fds[i].fd == streams.err.get())
            drain(streams.err, streams.errText);
    }
}

// Ends the tool for good: closing the pipes first lets a writer blocked on a full one go.
void endTool(Child& child, Streams& streams) {
    streams.out.reset();
    streams.err.reset();
    child.terminate();
}

// What `step` returns; when it throws, the tool is ended before the exception goes on.
template <class Step> auto endingOnThrow(Child& child, Streams& streams, const Step& step) {
    try {
        return step();
    } catch (...) {
        endTool(child, streams);
        throw;
    }
}

// How long the watch waits before its next check, capped far below what would overflow the clock's
// arithmetic.
std::chrono::milliseconds checkInterval(const Proc::Watch& watch, Child& child, Streams& streams) {
    const std::chrono::milliseconds interval =
        watch.next ? endingOnThrow(child, streams, watch.next) : kWatchInterval;
    return std::clamp<std::chrono::milliseconds>(interval, 1ms, 24h);
}

// Asks the watch once: its objection ends the tool and is thrown, as is whatever the check throws.
void look(const Proc::Watch& watch, Child& child, Streams& streams) {
    if (const std::optional<PelError> objection = endingOnThrow(child, streams, watch.check)) {
        endTool(child, streams);
        throw *objection;
    }
}

// The waits of a poll that nothing wakes by itself: short at first, as the exit itself is usually a
// moment away, backing off to the regular interval for what goes on.
class Backoff {
public:
    std::chrono::milliseconds next() {
        const std::chrono::milliseconds wait = lookAgain_;
        lookAgain_ = std::min<std::chrono::milliseconds>(lookAgain_ * 2, kPollInterval);
        return wait;
    }

private:
    std::chrono::milliseconds lookAgain_ = 1ms;
};

// How long the next poll may wait: the time `left` (to the deadline or the watch's next check), or
// less where neither the child's end nor its output would wake the poll.
std::chrono::milliseconds pollWait(Clock::duration left, const Child& child, const Streams& streams,
                                   bool running, Backoff& soon) {
    std::chrono::milliseconds wait = std::chrono::ceil<std::chrono::milliseconds>(left);
    if (!child.exited()) {
        // With a descriptor for its end, the end of the child and of its output both wake the poll.
        if (child.exitFd() < 0)
            wait = std::min<std::chrono::milliseconds>(wait, streams.anyOpen() ? kPollInterval : soon.next());
    } else if (running) {
        wait = std::min(wait, soon.next()); // only the rest of its group is left, whose end wakes nothing
    }
    return std::clamp<std::chrono::milliseconds>(wait, 1ms, 1000ms);
}

// Takes in the tool's output until it has ended and both streams are closed, asking the watch, if
// any, after each wait it gives. With `watch` (even one that checks nothing) the run also goes on
// until every other member of the tool's process group has ended, and the watch is asked for as
// long as any output is open: a process that left the group may still write where the tool did.
// Output held once the group has ended is closed after the grace, and the run ends as the tool
// did. A watch's objection ends the group and is thrown; at `deadline` the group is ended and the
// answer is false.
bool pump(Child& child, Streams& streams, Clock::time_point deadline, const Proc::Watch* watch) {
    const bool watched = watch && watch->check;
    const bool wholeGroup = watch != nullptr;
    Backoff soon;
    Clock::time_point nextCheck;
    if (watched) nextCheck = Clock::now() + checkInterval(*watch, child, streams);
    std::optional<Clock::time_point> letGo; // when output held past the group's end is closed
    for (;;) {
        child.poll();
        const bool running = wholeGroup ? !child.groupEnded() : !child.exited();
        if (!running && !streams.anyOpen()) return true;
        auto now = Clock::now();
        if (now > deadline) {
            // Still running, or gone but with its output held open by something it started.
            endTool(child, streams);
            return false;
        }
        if (wholeGroup && !running) {
            // Only a process outside the group holds the output now: not the run's to end, nor to
            // wait for past the grace.
            if (!letGo) letGo = now + std::chrono::milliseconds(heldOutputGraceMs().load());
            if (now >= *letGo) {
                streams.out.reset();
                streams.err.reset();
                return true;
            }
        }
        if (watched && now >= nextCheck) {
            look(*watch, child, streams);
            const auto interval = checkInterval(*watch, child, streams);
            now = Clock::now();
            nextCheck = now + interval;
        }
        Clock::time_point until = watched ? std::min(deadline, nextCheck) : deadline;
        if (letGo) until = std::min(until, *letGo);
        readReady(streams, child, pollWait(until - now, child, streams, running, soon));
    }
}

// The exit status, or the number of the signal that ended the tool; output that is not UTF-8 is
// left out.
ProcResult resultOf(int wstatus, std::string out, std::string err) {
    ProcResult result;
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result.status = WTERMSIG(wstatus);
    else
        result.status = wstatus;
    if (platform::unicode::isValidUtf8(out)) result.stdOut = std::move(out);
    if (platform::unicode::isValidUtf8(err)) result.stdErr = std::move(err);
    return result;
}

// `watch` null: nothing watches the tool, and the run ends with the tool and its output.
ProcResult runTool(const std::string& path, const std::vector<std::string>& args, double timeoutSeconds,
                   const Proc::Watch* watch) {
    if (!std::isfinite(timeoutSeconds) || timeoutSeconds <= 0)
        throw std::invalid_argument(fmt::format("{}: time-out must be a positive number of seconds", path));
    const double applied = std::min(appliedTimeout(path, timeoutSeconds), kMaxTimeoutSeconds);

    // Only our ends do not block: one pump reads both, and the tool writes as to any pipe.
    platform::Pipe out = platform::openPipe({.readEndNonBlocking = true});
    platform::Pipe err = platform::openPipe({.readEndNonBlocking = true});
    Streams streams;
    streams.out = std::move(out.readEnd);
    streams.err = std::move(err.readEnd);

    Child child(spawnTool(path, args, out.writeEnd, err.writeEnd));
    out.writeEnd.reset();
    err.writeEnd.reset();

    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(applied));
    if (!pump(child, streams, deadline, watch)) throw timeoutError(path, timeoutSeconds);

    child.finish();
    return resultOf(child.wstatus(), std::move(streams.outText), std::move(streams.errText));
}

} // namespace

const std::vector<std::string>& Proc::defaultToolDirectories() {
    static const std::vector<std::string> dirs{"/usr/bin/", "/bin/",           "/usr/sbin/",
                                               "/sbin/",    "/usr/local/bin/", "/opt/homebrew/bin/"};
    return dirs;
}

void Proc::useToolDirectories(std::vector<std::string> directories) {
    setSearchedDirectories(std::move(directories));
}

std::optional<std::string> Proc::which(std::string_view name) {
    // A name is a single path component; anything else could reach outside the tool directories.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    for (const auto& dir : searchedDirectories()) {
        std::string path = dir;
        path.append(name);
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) continue;
        return path;
    }
    return std::nullopt;
}

ProcResult Proc::run(const std::string& path, const std::vector<std::string>& args, double timeoutSeconds) {
    return runTool(path, args, timeoutSeconds, nullptr);
}

ProcResult Proc::run(const std::string& path, const std::vector<std::string>& args, double timeoutSeconds,
                     const Watch& watch) {
    return runTool(path, args, timeoutSeconds, &watch);
}

namespace testing {

std::vector<std::string> toolDirectories() {
    return searchedDirectories();
}

void setToolDirectories(std::optional<std::vector<std::string>> directories) {
    setSearchedDirectories(std::move(directories));
}

ScopedToolDirectories::ScopedToolDirectories(std::vector<std::string> directories) {
    {
        std::lock_guard lock(overrideMutex());
        previous_ = directoryOverride();
    }
    setToolDirectories(std::move(directories));
}

ScopedToolDirectories::~ScopedToolDirectories() {
    setToolDirectories(std::move(previous_));
}

void setToolTimeoutMap(TimeoutMap map) {
    std::lock_guard lock(overrideMutex());
    timeoutMap() = std::move(map);
}

ScopedToolTimeout::ScopedToolTimeout(double capSeconds)
    : ScopedToolTimeout(TimeoutMap(
          [capSeconds](const std::string&, double requested) { return std::min(requested, capSeconds); })) {}

ScopedToolTimeout::ScopedToolTimeout(TimeoutMap map) {
    std::lock_guard lock(overrideMutex());
    previous_ = std::exchange(timeoutMap(), std::move(map));
}

ScopedToolTimeout::~ScopedToolTimeout() {
    setToolTimeoutMap(std::move(previous_));
}

ScopedHeldOutputGrace::ScopedHeldOutputGrace(std::chrono::milliseconds grace)
    : previous_(heldOutputGraceMs().exchange(grace.count())) {}

ScopedHeldOutputGrace::~ScopedHeldOutputGrace() {
    heldOutputGraceMs().store(previous_.count());
}

ScopedNoProcessDescriptors::ScopedNoProcessDescriptors()
    : previous_(processDescriptorsDisabled().exchange(true)) {}

ScopedNoProcessDescriptors::~ScopedNoProcessDescriptors() {
    processDescriptorsDisabled().store(previous_);
}

} // namespace testing

} // namespace pelkit
