#pragma once

// The one rule for a folder the program makes or reuses where other accounts may write (beside an
// installed application, in the temporary folder): it is a real folder, never followed as a link,
// owned by the effective user and closed to everyone else, or it is not used.

#include "Platform/FileDescriptor.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// What an item is on its volume: its device and inode, which a rename keeps.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of what `path` names, a link itself and not its target; nothing when it cannot be
// read.
std::optional<FileIdentity> identityAt(const std::filesystem::path& path);

// Why a folder is not the user's own.
enum class FolderRefusal {
    link,         // a symbolic link, dangling or not
    notFolder,    // a file or anything else that is no folder
    otherOwner,   // a folder that belongs to another account
    replaced,     // the path no longer names the folder that was checked
    openToOthers, // the folder's mode lets others in again after it was closed
};

// A folder refused under the rule; a filesystem_error (EPERM, ELOOP, ENOTDIR or ESTALE) so callers
// that report file-system errors report it too, with reason() for the message.
class FolderRefused : public std::filesystem::filesystem_error {
public:
    FolderRefused(const std::filesystem::path& folder, FolderRefusal why);
    FolderRefusal why() const noexcept { return why_; }
    // "is a symbolic link", "is not a folder", "belongs to another user", "was replaced after it
    // was checked", "is open to other users".
    const std::string& reason() const noexcept { return reason_; }

private:
    FolderRefusal why_;
    std::string reason_;
};

// A folder of the user's own, held open from the moment it was checked. Tools that write into it
// take paths, so the descriptor alone cannot carry every use: check() tells, right before each use,
// whether the path still names this very folder, still the user's and closed.
class OwnFolder {
public:
    // The folder at `path`: made 0700 when nothing is there (its parent must exist), or an existing
    // real folder of the effective user's, whose mode is then set to 0700. Anything else at the
    // path is refused (FolderRefused) and left as it is; other failures throw filesystem_error.
    static OwnFolder claim(const std::filesystem::path& path);
    // A folder made at `path` now, 0700. Anything already there, a link included, fails with
    // EEXIST: a name meant to be new is never taken over.
    static OwnFolder makeFresh(const std::filesystem::path& path);

    OwnFolder(OwnFolder&&) noexcept = default;
    OwnFolder& operator=(OwnFolder&&) noexcept = default;

    const std::filesystem::path& path() const noexcept { return path_; }
    // The folder itself, whatever its path now names (close-on-exec).
    int fd() const noexcept { return fd_.get(); }

    // Throws FolderRefused unless `path` still names, without following a link, the folder that
    // was checked, owned by the effective user, with no rights for group or others.
    void check() const;
    // Whether `path` still names this folder (not a link to it): clean-up by path goes no further.
    bool isAt() const noexcept;
    // The identity of `name` in this folder itself, wherever its path leads now; nothing when
    // nothing of that name is there.
    std::optional<FileIdentity> identityOf(const std::string& name) const;

private:
    OwnFolder(std::filesystem::path path, UniqueFd fd, FileIdentity identity);
    static OwnFolder open(const std::filesystem::path& path);

    std::filesystem::path path_;
    UniqueFd fd_;
    FileIdentity identity_;
};

} // namespace platform
