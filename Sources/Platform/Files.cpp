#include "Platform/Files.hpp"

#include "Platform/FileDescriptor.hpp"
#include "Platform/Io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

fs::filesystem_error fileError(const std::string& what, const fs::path& path, int errnoValue) {
    return fs::filesystem_error(what, path, std::error_code(errnoValue, std::generic_category()));
}

namespace {

bool isDirectory(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::mutex writeFaultMutex;
testing::WriteFaultHook writeFaultHook; // guarded by writeFaultMutex

std::optional<int> injectedWriteFault(const fs::path& target) {
    testing::WriteFaultHook hook;
    {
        std::lock_guard lock(writeFaultMutex);
        hook = writeFaultHook;
    }
    return hook ? hook(target) : std::nullopt;
}

} // namespace

namespace testing {
void setAtomicWriteFault(WriteFaultHook hook) {
    std::lock_guard lock(writeFaultMutex);
    writeFaultHook = std::move(hook);
}
} // namespace testing

void createDirectories(const fs::path& dir, mode_t mode) {
    if (dir.empty()) throw fileError("create directory", dir, ENOENT);
    // Collect the prefixes from the top; walking downwards creates parents first.
    std::vector<fs::path> prefixes;
    fs::path current;
    for (const auto& part : dir.lexically_normal()) {
        if (part.empty()) continue; // the empty last element of a trailing slash
        current /= part;
        prefixes.push_back(current);
    }
    for (const auto& p : prefixes) {
        if (isDirectory(p)) continue;
        if (::mkdir(p.c_str(), mode) == 0) {
            // mkdir applies the umask; this directory is our own, so set the mode we promised.
            if (::chmod(p.c_str(), mode) != 0) throw fileError("set directory mode", p, errno);
            continue;
        }
        int err = errno;
        if (err == EEXIST && isDirectory(p)) continue; // created by someone else just now
        throw fileError("create directory", p, err);
    }
}

void atomicWrite(const fs::path& target, std::string_view data, mode_t newFileMode) {
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::string leaf = ".";
    leaf.append(target.filename().string()).append(".tmp-XXXXXX");
    std::string pattern = (folder / leaf).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');

    UniqueFd fd(::mkstemp(name.data()));
    if (!fd.isOpen()) throw fileError("create temporary file", fs::path(pattern), errno);
    fs::path temp(name.data());
    bool done = false;
    ScopeGuard cleanup([&] {
        fd.reset();
        if (!done) ::unlink(temp.c_str());
    });

    mode_t mode = newFileMode;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (::fchmod(fd.get(), mode) != 0) throw fileError("set file mode", temp, errno);
    if (auto fault = injectedWriteFault(target)) {
        writeAll(fd.get(), data.substr(0, data.size() / 2));
        throw fileError("write", temp, *fault);
    }
    if (int e = writeAll(fd.get(), data)) throw fileError("write", temp, e);
    if (::fsync(fd.get()) != 0) throw fileError("flush", temp, errno);
    if (fd.close() != 0) throw fileError("close", temp, errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) throw fileError("replace", target, errno);
    done = true;

    // Make the rename itself durable; a failure here does not undo the write.
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.isOpen()) ::fsync(dir.get());
}

namespace {

#if defined(O_PATH)
constexpr int kSearchOnly = O_PATH; // the folder holding the tree need not be readable
#elif defined(O_SEARCH)
constexpr int kSearchOnly = O_SEARCH;
#else
constexpr int kSearchOnly = O_RDONLY;
#endif

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A descriptor that another owner keeps open and closes: only used here, never closed.
class BorrowedFd {
public:
    explicit BorrowedFd(const UniqueFd& owner) noexcept : fd_(owner.get()) {}
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Opens the folder `name` in `dir` for listing, never through a link. A folder its owner may not
// read or search gets those rights, and is opened once more; one on another device than `device`
// is left as it is (EXDEV). Not open, with errno set, when it cannot be.
UniqueFd openFolder(int dir, const char* name, dev_t device) {
    UniqueFd fd(::openat(dir, name, kFolderFlags));
    if (fd.isOpen() || (errno != EACCES && errno != EPERM)) return fd;
    int refused = errno;
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        errno = refused;
        return fd;
    }
    if (st.st_dev != device) refused = EXDEV;
    if (refused == EXDEV || ::fchmodat(dir, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) {
        errno = refused;
        return fd;
    }
    return UniqueFd(::openat(dir, name, kFolderFlags));
}

struct CloseListing {
    void operator()(DIR* listing) const noexcept { ::closedir(listing); }
};

// The names in an open folder, "." and ".." left out; an errno when it cannot be read.
int listFolder(int fd, std::vector<std::string>& names) {
    UniqueFd copy(::dup(fd));
    if (!copy.isOpen()) return errno;
    const std::unique_ptr<DIR, CloseListing> listing(::fdopendir(copy.get()));
    if (!listing) return errno;
    copy.release(); // the listing closes it now
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) return errno;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool is(const struct stat& st) const { return st.st_dev == device && st.st_ino == inode; }
};

// One folder on the way down: what it is, its name in the folder above, what is still to remove.
struct Level {
    Identity identity;
    std::string name;
    std::vector<std::string> pending;
    bool keepsSomething = false;
};

std::mutex removalHookMutex;
std::atomic<bool> removalHookSet{false};
testing::RemovalHook removalHook; // guarded by removalHookMutex

// Walks the tree depth first with one open folder at a time (returning by "..", checked against
// the folder it left), so neither the stack nor the descriptors grow with the depth.
class TreeRemover {
public:
    TreeRemover(fs::path holder, BorrowedFd holderFd, dev_t device)
        : holder_(std::move(holder)), holderFd_(holderFd), device_(device) {}

    void removeFolder(const std::string& name) {
        announce(name);
        if (inPlace() && enter(name)) {
            while (!levels_.empty()) {
                if (levels_.back().pending.empty()) {
                    leave();
                    continue;
                }
                const std::string child = std::move(levels_.back().pending.back());
                levels_.back().pending.pop_back();
                announce(child);
                if (!inPlace()) break;
                struct stat st {};
                if (::fstatat(current(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno != ENOENT) keep(child, errno);
                } else if (S_ISDIR(st.st_mode)) {
                    if (st.st_dev != device_) {
                        keep(child, EXDEV); // a volume mounted inside: not ours to empty
                    } else {
                        enter(child);
                    }
                } else if (::unlinkat(current(), child.c_str(), 0) != 0 && errno != ENOENT) {
                    keep(child, errno);
                }
            }
        }
    }

    std::vector<LeftBehind> left; // named in full
    std::uint64_t more = 0;       // left besides, only counted
    std::error_code firstUncounted;

private:
    // The folder being emptied: the holder until the tree itself is entered.
    int current() const { return current_.isOpen() ? current_.get() : holderFd_.get(); }

    fs::path pathOf(const std::string& name) const {
        fs::path p = holder_;
        for (const Level& level : levels_)
            p /= level.name;
        return p / name;
    }

    // Names the first few paths in full and counts the rest, so that what is named stays bounded
    // where something stays at every level of a deep tree.
    void keep(const std::string& name, int err) {
        const std::error_code error(err, std::generic_category());
        if (left.size() < kRemovalNamesAtMost) {
            left.push_back({pathOf(name), error});
        } else if (more++ == 0) {
            firstUncounted = error;
        }
        if (!levels_.empty()) levels_.back().keepsSomething = true;
    }

    // Stops the whole removal, naming the current folder, which is no longer where it was.
    void abandon(int err) {
        const Level done = std::move(levels_.back());
        levels_.pop_back();
        keep(done.name, err);
        current_.reset();
        levels_.clear();
    }

    // Tells the test hook that `name` in the current folder is about to change.
    void announce(const std::string& name) const {
        if (!removalHookSet.load()) return;
        testing::RemovalHook hook;
        {
            std::lock_guard lock(removalHookMutex);
            hook = removalHook;
        }
        if (hook) hook(pathOf(name));
    }

    // Before anything in the current folder is changed: is that folder still in the one above it (the
    // tree itself at its path)? Otherwise it was moved away meanwhile, and nothing in it is ours to
    // remove any more.
    bool inPlace() {
        if (levels_.empty()) return true;
        struct stat st {};
        int err = 0;
        if (levels_.size() == 1) {
            // The tree itself: still at its path?
            if (::fstatat(holderFd_.get(), levels_[0].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                err = errno == ENOENT ? ESTALE : errno;
            } else if (!levels_[0].identity.is(st)) {
                err = ESTALE;
            }
        } else if (::fstatat(current(), "..", &st, 0) != 0) {
            if (errno == EACCES) return true; // not searchable: nothing in it can be changed either
            err = errno;
        } else if (!levels_[levels_.size() - 2].identity.is(st)) {
            err = ESTALE;
        }
        if (err == 0) return true;
        abandon(err);
        return false;
    }

    // Opens `name` in the current folder and makes it the current one; false (and kept) when it
    // cannot be.
    bool enter(const std::string& name) {
        UniqueFd fd = openFolder(current(), name.c_str(), device_);
        if (!fd.isOpen()) {
            if (errno != ENOENT) keep(name, errno);
            return false;
        }
        Level level;
        level.name = name;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            keep(name, errno);
            return false;
        }
        if (st.st_dev != device_) {
            keep(name, EXDEV);
            return false;
        }
        level.identity = {st.st_dev, st.st_ino};
        // Its entries can only go once the owner may write and search it.
        if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU);
        if (int e = listFolder(fd.get(), level.pending)) {
            keep(name, e);
            return false;
        }
        current_ = std::move(fd);
        levels_.push_back(std::move(level));
        return true;
    }

    // Goes back up from a folder whose entries were all tried, and removes it when it is empty.
    void leave() {
        const Level done = std::move(levels_.back());
        levels_.pop_back();
        // Heard before the way up, which is where a folder moved after its last change is caught.
        if (!done.keepsSomething) announce(done.name);
        UniqueFd up; // none: back in the holder
        if (!levels_.empty()) {
            up.reset(::openat(current(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat st {};
            const int err = !up.isOpen() ? errno : ::fstat(up.get(), &st) != 0 ? errno : 0;
            if (err || !levels_.back().identity.is(st)) {
                // The tree moved while it was removed: stop, naming the folder it was in.
                up.reset();
                keep(done.name, err ? err : ESTALE);
                current_.reset();
                levels_.clear();
                return;
            }
        }
        current_ = std::move(up);
        if (done.keepsSomething) {
            if (!levels_.empty()) levels_.back().keepsSomething = true;
        } else if (inPlace() && ::unlinkat(current(), done.name.c_str(), AT_REMOVEDIR) != 0 &&
                   errno != ENOENT) {
            keep(done.name, errno);
        }
    }

    fs::path holder_;
    BorrowedFd holderFd_;
    dev_t device_;
    UniqueFd current_; // the innermost folder entered; none while in the holder
    std::vector<Level> levels_;
};

} // namespace

namespace testing {
void setRemovalHook(RemovalHook hook) {
    std::lock_guard lock(removalHookMutex);
    removalHookSet = static_cast<bool>(hook);
    removalHook = std::move(hook);
}
} // namespace testing

std::vector<LeftBehind> removeTree(const fs::path& named) {
    // "a/b/" names the folder "a/b".
    const fs::path path = named.has_filename() || !named.has_relative_path() ? named : named.parent_path();
    std::vector<LeftBehind> left;
    const fs::path holder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const std::string name = path.filename().string();
    const auto failed = [&](int err) {
        left.push_back({path, std::error_code(err, std::generic_category())});
    };
    struct stat st {};
    if (name.empty() || name == "." || name == "..") {
        failed(EINVAL);
    } else if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) failed(errno);
    } else if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) failed(errno);
    } else {
        const UniqueFd holderFd(::open(holder.c_str(), kSearchOnly | O_DIRECTORY | O_CLOEXEC));
        if (!holderFd.isOpen()) {
            failed(errno);
        } else {
            TreeRemover remover(holder, BorrowedFd(holderFd), st.st_dev);
            remover.removeFolder(name);
            left = std::move(remover.left);
            if (remover.more > 0) left.push_back({path, remover.firstUncounted, remover.more});
        }
    }
    return left;
}

bool removeQuietly(const fs::path& path) {
    try {
        return removeTree(path).empty();
    } catch (const std::exception&) {
        return false; // out of memory: what stays is tried again by the next clean-up
    }
}

void copyFileInto(const fs::path& from, int out, const fs::path& outPath,
                  const std::function<void(std::int64_t written)>& wrote) {
    const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.isOpen()) throw fileError("open", from, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw fileError("read attributes", from, errno);
    if (S_ISDIR(st.st_mode)) throw fileError("read", from, EISDIR);
    if (::fchmod(out, st.st_mode & 0777) != 0) throw fileError("set file mode", outPath, errno);

    std::vector<char> buffer(256 * 1024);
    std::int64_t written = 0;
    for (;;) {
        const ssize_t n = readSome(in.get(), buffer.data(), buffer.size());
        if (n < 0) throw fileError("read", from, errno);
        if (n == 0) break;
        if (int e = writeAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            throw fileError("write", outPath, e);
        written += n;
        if (wrote) wrote(written);
    }
    if (::fsync(out) != 0) throw fileError("flush", outPath, errno);
}

std::string joinPath(std::string_view base, std::string_view name) {
    std::string out(base);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string readFile(const fs::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isOpen()) throw fileError("open", file, errno);
    std::string out;
    if (int e = readAll(fd.get(), out)) throw fileError("read", file, e);
    return out;
}

} // namespace platform
