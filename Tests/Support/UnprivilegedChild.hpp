#pragma once

#include "Support/TempDir.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace pelsupport {

// How a child of runUnprivileged ended.
struct ChildEnd {
    int exitCode = -1; // -1 when a signal ended it
    std::string standardError;
};

// Runs `body` in a child process and returns its exit code (what `body` returns; 100 when it throws)
// with what it wrote to standard error. When the tests run as root, the child first gives up root for
// `nobody` (supplementary groups, then its group, then its user), so permission bits refuse it as
// they refuse any user; otherwise it keeps the user the tests run as. `body` must not use the test
// framework's assertions: it reports through its exit code, and the parent checks the files.
// Throws std::logic_error when this process runs more than one thread: a forked child could hang on a
// lock another thread held, so a test forks before it starts any.
ChildEnd runUnprivileged(const std::function<int()>& body);

// A folder the child of runUnprivileged owns, inside a per-test folder it can search (test folders
// under /tmp are 0700 and owned by root). Removed with all it holds when the object goes.
class UnprivilegedDir {
public:
    UnprivilegedDir();
    ~UnprivilegedDir();
    UnprivilegedDir(const UnprivilegedDir&) = delete;
    UnprivilegedDir& operator=(const UnprivilegedDir&) = delete;
    const std::filesystem::path& path() const { return owned_; }
    std::filesystem::path operator/(const std::string& relative) const { return owned_ / relative; }

private:
    TempDir outer_{"pel-unprivileged"};
    std::filesystem::path owned_;
};

// Writes an application bundle at `bundle` as bsdtar run by a user who is not root leaves one:
// Contents and Contents/MacOS 0500 around their files, which only the folders' owner may then
// remove after making the folders writable again. For a child's body: throws when it cannot.
void writeReadOnlyBundle(const std::filesystem::path& bundle);

} // namespace pelsupport
