/*
 * Opens folders that must be real directories owned by the effective user, never symbolic links.
 * It keeps an open descriptor plus the device/inode identity, so later checks can tell when the
 * path names something else. claim creates a folder or takes an existing one, makeFresh insists on
 * creating it, and both go through open, which sets the mode to 0700. check and isAt compare what
 * the path names now with the recorded identity; identityOf looks up names inside the held folder.
 * Refusals are thrown as FolderRefused, a filesystem_error whose code comes from errnoOf.
 */
#include "Platform/OwnFolder.hpp"

#include "Platform/Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

namespace {

// A link gives ELOOP, a non-folder ENOTDIR and a replaced folder ESTALE; both ownership and mode
// refusals fall through to EPERM.
int errnoOf(FolderRefusal why) {
    switch (why) {
    case FolderRefusal::link:
        return ELOOP;
    case FolderRefusal::notFolder:
        return ENOTDIR;
    case FolderRefusal::replaced:
        return ESTALE;
    case FolderRefusal::otherOwner:
    case FolderRefusal::openToOthers:
        break;
    }
    return EPERM;
}

const char* reasonOf(FolderRefusal why) {
    switch (why) {
    case FolderRefusal::link:
        return "is a symbolic link";
    case FolderRefusal::notFolder:
        return "is not a folder";
    case FolderRefusal::otherOwner:
        return "belongs to another user";
    case FolderRefusal::replaced:
        return "was replaced after it was checked";
    case FolderRefusal::openToOthers:
        break;
    }
    return "is open to other users";
}

// Why the item `st` describes is no folder of the user's own, if it is not.
std::optional<FolderRefusal> refusalOf(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return FolderRefusal::link;
    if (!S_ISDIR(st.st_mode)) return FolderRefusal::notFolder;
    // Ownership is compared with the effective user id, not the real one.
    if (st.st_uid != ::geteuid()) return FolderRefusal::otherOwner;
    return std::nullopt;
}

// Read, write and search for the owner only.
constexpr mode_t kClosed = 0700;

// Device and inode together identify the item whatever path names it.
FileIdentity identityFrom(const struct stat& st) {
    return {st.st_dev, st.st_ino};
}

} // namespace

std::optional<FileIdentity> identityAt(const fs::path& path) {
    struct stat st {};
    // lstat gives a link's own identity, not its target's; absent when nothing is there or lstat
    // fails.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return identityFrom(st);
}

FolderRefused::FolderRefused(const fs::path& folder, FolderRefusal why)
    : fs::filesystem_error(std::string("use folder: ") + reasonOf(why), folder,
                           std::error_code(errnoOf(why), std::generic_category())),
      why_(why), reason_(reasonOf(why)) {}

OwnFolder::OwnFolder(fs::path path, UniqueFd fd, FileIdentity identity)
    : path_(std::move(path)), fd_(std::move(fd)), identity_(identity) {}

// Opens what `path` names without following a link, and keeps it only when it is a folder of the
// effective user's; its mode is then closed to everyone else through the descriptor, never by path.
OwnFolder OwnFolder::open(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isOpen()) {
        // errno is saved before lstat can overwrite it. lstat then tells a refusal (such as the
        // link that made O_NOFOLLOW fail) from a plain error, and a missing path keeps the
        // original error.
        const int err = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0)
            if (const auto why = refusalOf(st)) throw FolderRefused(path, *why);
        throw fileError("open folder", path, err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw fileError("read folder attributes", path, errno);
    if (const auto why = refusalOf(st)) throw FolderRefused(path, *why);
    // Only the permission bits are compared, and the mode is changed only when they differ: 0755
    // becomes 0700, which also clears setuid, setgid and sticky bits.
    if ((st.st_mode & 07777) != kClosed && ::fchmod(fd.get(), kClosed) != 0)
        throw fileError("set directory mode", path, errno);
    return OwnFolder(path, std::move(fd), identityFrom(st));
}

OwnFolder OwnFolder::claim(const fs::path& path) {
    // An existing item is accepted here and then vetted by open, which refuses links, non-folders
    // and other owners.
    if (::mkdir(path.c_str(), kClosed) != 0 && errno != EEXIST)
        throw fileError("create directory", path, errno);
    return open(path);
}

OwnFolder OwnFolder::makeFresh(const fs::path& path) {
    // Any existing item, even a folder of the user's own, fails with EEXIST.
    if (::mkdir(path.c_str(), kClosed) != 0) throw fileError("create directory", path, errno);
    return open(path);
}

void OwnFolder::check() const {
    struct stat st {};
    // A path that no longer exists counts as replaced.
    if (::lstat(path_.c_str(), &st) != 0) throw FolderRefused(path_, FolderRefusal::replaced);
    if (S_ISLNK(st.st_mode)) throw FolderRefused(path_, FolderRefusal::link);
    if (identityFrom(st) != identity_) throw FolderRefused(path_, FolderRefusal::replaced);
    if (::fstat(fd_.get(), &st) != 0) throw FolderRefused(path_, FolderRefusal::replaced);
    // Owner and mode are read from the descriptor, i.e. the folder that was opened, since either
    // may have changed after open. Any group or other bit fails, e.g. 0750.
    if (st.st_uid != ::geteuid()) throw FolderRefused(path_, FolderRefusal::otherOwner);
    if ((st.st_mode & 077) != 0) throw FolderRefused(path_, FolderRefusal::openToOthers);
}

bool OwnFolder::isAt() const noexcept {
    // False as well when nothing is at the path.
    return identityAt(path_) == identity_;
}

std::optional<FileIdentity> OwnFolder::identityOf(const std::string& name) const {
    struct stat st {};
    // `name` is looked up in the held folder without following a link; absent when it does not
    // exist.
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return identityFrom(st);
}

} // namespace platform
