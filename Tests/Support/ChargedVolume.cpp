/*
 * Simulates a volume whose free space shrinks as files are written below some roots. chargedBytes
 * walks the roots and prices names, blocks and folders. A ChargedVolume records that charge once
 * at construction, and each freeBytes call walks again, subtracts the growth from the starting
 * free space, keeps the lowest figure, and counts the read in a file. waitForReads and
 * writesWithoutEnd emit sh code that polls that file, so a fake writer can keep pace with the
 * guard's readings.
 */
#include "Support/ChargedVolume.hpp"

#include "Support/FakeTools.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace pelsupport {
namespace fs = std::filesystem;

namespace {

struct Walk {
    // Holds the (device, inode) of files with several links, so such a file is charged once even
    // when it is reached from different roots.
    std::set<std::pair<dev_t, ino_t>> linked;
    std::int64_t bytes = 0;

    void file(const struct stat& st) {
        if (st.st_nlink > 1 && !linked.emplace(st.st_dev, st.st_ino).second) return;
        const std::int64_t size = st.st_size;
        // Rounds up to whole blocks: 5000 bytes costs (5000 + 4095) / 4096 = 2 blocks, 8192 bytes;
        // an empty file costs nothing.
        bytes += (size + FileSystemCharge::block - 1) / FileSystemCharge::block * FileSystemCharge::block;
    }

    // Takes `fd`, an open folder.
    void folder(int fd) {
        // On success, closedir closes fd; on failure it is closed here.
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            return;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            // Every entry pays for its name, even one that vanishes before fstatat or is neither a
            // file nor a folder.
            bytes += FileSystemCharge::name;
            struct stat st {};
            // Not following links means a link costs only its name and the walk never leaves the
            // roots through one.
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                file(st);
            } else if (S_ISDIR(st.st_mode)) {
                bytes += FileSystemCharge::folder;
                const int sub =
                    ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) folder(sub);
            }
        }
        ::closedir(dir);
    }
};

} // namespace

// A root itself pays neither a name nor a folder charge, only what lies below it; a root that is a
// regular file is charged as a file, and links or missing roots are skipped.
std::int64_t chargedBytes(const std::vector<fs::path>& roots) {
    Walk walk;
    for (const fs::path& root : roots) {
        struct stat st {};
        if (::lstat(root.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            walk.file(st);
        } else if (S_ISDIR(st.st_mode)) {
            const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) walk.folder(fd);
        }
    }
    return walk.bytes;
}

ChargedVolume::ChargedVolume(std::vector<fs::path> roots, std::int64_t free, fs::path readsFile)
    : roots_(std::move(roots)), start_(free), charged_(chargedBytes(roots_)), reads_(std::move(readsFile)) {}

bool ChargedVolume::holds(const fs::path& folder) const {
    const fs::path normal = folder.lexically_normal();
    for (const fs::path& root : roots_) {
        const auto [r, f] = std::mismatch(root.begin(), root.end(), normal.begin(), normal.end());
        // Root "/a/b" holds "/a/b/../b/c", which normalizes to "/a/b/c", but not "/a/bc". The
        // empty-component case lets a root ending in "/" hold its own folder. Roots themselves are
        // not normalized.
        if (r == root.end() || (std::next(r) == root.end() && r->empty())) return true;
    }
    return false;
}

std::int64_t ChargedVolume::freeBytes() {
    // Can rise above start when files are deleted, or go negative.
    const std::int64_t free = start_ - (chargedBytes(roots_) - charged_);
    std::int64_t seen = least_.load();
    // compare_exchange_weak reloads seen on failure, so the loop ends once least_ is no greater
    // than free, even when other threads race.
    while (free < seen && !least_.compare_exchange_weak(seen, free)) {
    }
    reads_.note();
    return free;
}

void ReadCounter::note() {
    if (file_.empty()) return;
    const std::lock_guard lock(mutex_);
    ++reads_;
    const fs::path next = file_.string() + ".next";
    // Writing to ".next" and then renaming lets a reader see only whole numbers; a failed rename
    // is ignored. The mutex keeps count and file in step.
    std::ofstream(next, std::ios::trunc) << reads_ << '\n';
    std::error_code ignored;
    fs::rename(next, file_, ignored);
}

std::string waitForReads(const fs::path& readsFile, int more, int turns, const std::string& onNoReads) {
    // The count at start plus more is the target: from 7 with more 2, the loop waits for 9. pel_n
    // is reset before each read, so a missing file counts as 0. Doubled braces are fmt escapes for
    // the shell's own.
    return fmt::format(
        "pel_n=0; read pel_n 2>/dev/null < {file}; pel_want=$((${{pel_n:-0}} + {more})); pel_turn=0\n"
        "while pel_n=0; read pel_n 2>/dev/null < {file}; [ \"${{pel_n:-0}}\" -lt \"$pel_want\" ]; do\n"
        "  pel_turn=$((pel_turn + 1))\n"
        "  if [ $pel_turn -gt {turns} ]; then {onNoReads}; break; fi\n"
        "  {sleep} 0.01\n"
        "done\n",
        fmt::arg("file", shQuote(readsFile.string())), fmt::arg("more", more), fmt::arg("turns", turns),
        fmt::arg("onNoReads", onNoReads.empty() ? "exit 3" : onNoReads),
        fmt::arg("sleep", FakeTools::quotedRealTool("sleep")));
}

} // namespace pelsupport

namespace pelsupport {

std::string writesWithoutEnd(const fs::path& readsFile) {
    // After each MiB the writer waits for two more reads, with kWriterPatience turns and the
    // default exit 3.
    const std::string pace = readsFile.empty() ? std::string() : waitForReads(readsFile, 2, kWriterPatience);
    return fmt::format("last=; for a in \"$@\"; do last=$a; done\n"
                       "{mkdir} -p -- \"$last\" || exit 1\n"
                       "i=0\n"
                       "while [ $i -lt 200 ]; do\n"
                       "  {head} -c 1048576 /dev/zero >> \"$last/junk.bin\" || exit 1; i=$((i + 1))\n"
                       "{pace}"
                       "done\n",
                       fmt::arg("mkdir", FakeTools::quotedRealTool("mkdir")),
                       fmt::arg("head", FakeTools::quotedRealTool("head")), fmt::arg("pace", pace));
}

} // namespace pelsupport
