#include "Support/UnprivilegedChild.hpp"

#include "Platform/Files.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace pelsupport {

namespace {

struct Ids {
    uid_t uid;
    gid_t gid;
};

// The user the child runs as: nobody when the tests run as root, else the tests' own user.
Ids unprivilegedIds() {
    if (::geteuid() != 0) return {::geteuid(), ::getegid()};
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) throw std::runtime_error("no user nobody to drop to");
    return {nobody->pw_uid, nobody->pw_gid};
}

// The threads this process runs now. A child forked from several threads gets only the one that
// forked, with every lock another thread held at that moment held for good: the child's body may
// then hang on its first allocation (the thread sanitizer's allocator does, now and then).
std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

} // namespace

ChildEnd runUnprivileged(const std::function<int()>& body) {
    if (const std::size_t threads = threadCount(); threads > 1)
        throw std::logic_error("runUnprivileged forks from a single thread only; this process runs " +
                               std::to_string(threads));
    const bool drop = ::geteuid() == 0;
    const Ids ids = unprivilegedIds();
    std::fflush(nullptr);
    int errors[2];
    if (::pipe(errors) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(errors[0]);
        ::dup2(errors[1], STDERR_FILENO);
        ::close(errors[1]);
        if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(ids.gid) != 0 || ::setuid(ids.uid) != 0))
            ::_exit(101);
        if (drop && ::setuid(0) == 0) ::_exit(102); // root could be taken back: not dropped
        int code = 100;
        try {
            code = body();
        } catch (...) {
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::close(errors[1]);
    ChildEnd end;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(errors[0], buffer, sizeof buffer);
        if (n > 0) {
            end.standardError.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(errors[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    end.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return end;
}

UnprivilegedDir::UnprivilegedDir() : owned_(outer_.path() / "owned") {
    const Ids ids = unprivilegedIds();
    if (::chmod(outer_.path().c_str(), 0711) != 0 || ::mkdir(owned_.c_str(), 0700) != 0 ||
        ::chown(owned_.c_str(), ids.uid, ids.gid) != 0)
        throw std::runtime_error("cannot make a folder for the unprivileged user");
}

UnprivilegedDir::~UnprivilegedDir() {
    // What a failed test left, read-only folders and deep trees included, goes as root.
    platform::removeQuietly(owned_);
}

void writeReadOnlyBundle(const fs::path& bundle) {
    fs::create_directories(bundle / "Contents/MacOS");
    for (const char* file : {"Contents/Info.plist", "Contents/MacOS/Foo"}) {
        std::ofstream out(bundle / file, std::ios::binary);
        out << std::string(64 * 1024, 'x');
        if (!out.good()) throw std::runtime_error("cannot write the bundle");
    }
    fs::permissions(bundle / "Contents/MacOS", fs::perms(0500));
    fs::permissions(bundle / "Contents", fs::perms(0500));
}

} // namespace pelsupport
