#include "PelKit/Update/Install/WriteGuard.hpp"

#include "PelKit/Core/SpaceLimit.hpp"
#include "Platform/Files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <utility>

namespace pelkit {
namespace fs = std::filesystem;
using platform::removeQuietly;

namespace {

// Hard-linked files remembered by treeSize, to count each once with a bounded memory.
constexpr std::size_t kRememberedFiles = std::size_t{1} << 20;
// What the file system keeps for itself beside the files' blocks: names, links, empty files.
// ext4 spends tens of bytes on a name, APFS about 150 bytes of metadata on a file.
constexpr std::int64_t kSlack = std::int64_t{32} << 20;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? kMax : sum;
}

} // namespace

ExpectedWrite treeSize(const fs::path& root, std::int64_t blockSize) {
    const std::int64_t block = std::max<std::int64_t>(blockSize, 1);
    ExpectedWrite tree;
    std::set<std::pair<dev_t, ino_t>> seen;
    auto count = [&](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            tree.onDisk = add(tree.onDisk, block);
            return;
        }
        if (!S_ISREG(st.st_mode) || st.st_size <= 0) return;
        if (st.st_nlink > 1) {
            // A tree of hard links to one file copies that file once. Memory stays bounded: past
            // the cap, a file not remembered is not counted at all, bytes or blocks, so it buys no
            // room (a guard expecting less is only stricter).
            if (seen.size() >= kRememberedFiles) return;
            if (!seen.emplace(st.st_dev, st.st_ino).second) return;
        }
        tree.bytes = add(tree.bytes, static_cast<std::int64_t>(st.st_size));
        tree.onDisk = add(tree.onDisk, platform::inWholeBlocks(static_cast<std::int64_t>(st.st_size), block));
    };
    std::error_code ec;
    const auto status = fs::symlink_status(root, ec);
    if (ec) return tree;
    count(root);
    if (!fs::is_directory(status)) return tree;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        count(it->path());
    return tree;
}

WriteGuard::WriteGuard(FreeSpaceQuery freeBytes, fs::path folder, ExpectedWrite expected, std::string what)
    : freeBytes_(std::move(freeBytes)), folder_(std::move(folder)), expected_(expected),
      what_(std::move(what)) {}

std::int64_t WriteGuard::allowance(ExpectedWrite expected) {
    return add(std::max<std::int64_t>(expected.onDisk, 0), kSlack);
}

ProcResult WriteGuard::run(const std::string& tool, const std::vector<std::string>& args,
                           double timeoutSeconds, const fs::path& written, bool keepFolder) {
    Proc::Watch watch;
    if (freeBytes_) start_ = freeBytes_(Url::fromFilePath(folder_.string()));
    if (start_) watch.check = [this] { return check(); };
    try {
        return Proc::run(tool, args, timeoutSeconds, watch);
    } catch (const PelError&) {
        if (ended_) {
            if (!keepFolder) {
                removeQuietly(written);
            } else {
                std::error_code ec;
                for (fs::directory_iterator it(written, ec); !ec && it != fs::directory_iterator();
                     it.increment(ec))
                    removeQuietly(it->path());
            }
        }
        throw;
    }
}

std::optional<PelError> WriteGuard::check() {
    const auto free = freeBytes_(Url::fromFilePath(folder_.string()));
    if (!free) return std::nullopt;
    const std::int64_t lost = *start_ - *free;
    // Under the floor no count matters: an under-count of any shape ends here, not at zero.
    if (*free >= SpaceLimit::floor) {
        if (*free >= SpaceLimit::reserve || lost <= allowance(expected_)) return std::nullopt;
    }
    ended_ = true;
    return PelError(ErrorCode::ENV_DISK_FULL,
                    fmt::format("{} stopped: {} bytes written where ~{} were expected, {} bytes left free",
                                what_, lost, expected_.bytes, *free));
}

} // namespace pelkit
