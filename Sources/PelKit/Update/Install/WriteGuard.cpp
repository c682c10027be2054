#include "PelKit/Update/Install/WriteGuard.hpp"

#include "PelKit/Core/Removal.hpp"
#include "PelKit/Core/SpaceLimit.hpp"
#include "Platform/Files.hpp"
#include "Platform/Saturating.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <utility>
#include <vector>

namespace pelkit {
namespace fs = std::filesystem;
using platform::add_sat;
using platform::sub_sat;

namespace {

// Hard-linked files remembered by treeSize, to count each once with a bounded memory.
constexpr std::size_t kRememberedFiles = std::size_t{1} << 20;
// What the file system keeps for itself beside the files' blocks: names, links, empty files.
// ext4 spends tens of bytes on a name, APFS about 150 bytes of metadata on a file.
constexpr std::int64_t kSlack = std::int64_t{32} << 20;

// Between two looks near the floor, a writer at ~2 GB/s (a fast tool on a fast volume).
constexpr std::int64_t kFastWriterBytesPerMs = 2'000'000;
constexpr std::chrono::milliseconds kShortestLook{1};
constexpr std::chrono::milliseconds kLongestLook{10};

} // namespace

ExpectedWrite treeSize(const fs::path& root, std::int64_t blockSize) {
    const std::int64_t block = std::max<std::int64_t>(blockSize, 1);
    ExpectedWrite tree;
    std::set<std::pair<dev_t, ino_t>> seen;
    auto count = [&](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            tree.onDisk = add_sat(tree.onDisk, block);
            return;
        }
        if (!S_ISREG(st.st_mode) || st.st_size <= 0) return;
        if (st.st_nlink > 1) {
            // A tree of hard links to one file copies that file once. Memory stays bounded: past
            // the cap, a file not remembered is not counted at all, bytes or blocks, so it adds
            // nothing to the allowance (a guard expecting less is only stricter).
            if (seen.size() >= kRememberedFiles) return;
            if (!seen.emplace(st.st_dev, st.st_ino).second) return;
        }
        tree.bytes = add_sat(tree.bytes, static_cast<std::int64_t>(st.st_size));
        tree.onDisk =
            add_sat(tree.onDisk, platform::inWholeBlocks(static_cast<std::int64_t>(st.st_size), block));
    };
    std::error_code ec;
    const auto status = fs::symlink_status(root, ec);
    if (ec) return tree;
    count(root);
    if (!fs::is_directory(status)) return tree;
    // A folder that cannot be listed is skipped, not the end of the walk: no copy tool can copy
    // what is in it either, and stopping there would count a large tree as a few blocks.
    std::vector<fs::path> folders{root};
    while (!folders.empty()) {
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            count(it->path());
            std::error_code kind;
            if (it->symlink_status(kind).type() == fs::file_type::directory) folders.push_back(it->path());
        }
    }
    return tree;
}

WriteGuard::WriteGuard(FreeSpaceQuery freeBytes, fs::path folder, ExpectedWrite expected, std::string what)
    : freeBytes_(std::move(freeBytes)), folder_(std::move(folder)), expected_(expected),
      what_(std::move(what)) {
    requireQuery(freeBytes_, "WriteGuard");
}

std::int64_t WriteGuard::allowance(ExpectedWrite expected) {
    return add_sat(std::max<std::int64_t>(expected.onDisk, 0), kSlack);
}

WriteGuard::Verdict WriteGuard::verdict(std::optional<std::int64_t> freeNow, std::int64_t freeAtStart,
                                        ExpectedWrite expected) {
    if (!freeNow) return Verdict::goesOn;
    // Under the floor no count matters: an under-count of any shape ends here, not at zero.
    if (*freeNow < kFloor) return Verdict::underFloor;
    if (*freeNow >= kReserve) return Verdict::goesOn;
    return sub_sat(freeAtStart, *freeNow) > allowance(expected) ? Verdict::overAllowance : Verdict::goesOn;
}

std::chrono::milliseconds WriteGuard::nextLook(std::optional<std::int64_t> freeNow) {
    if (!freeNow) return kLongestLook;
    const std::int64_t toFloor = sub_sat(*freeNow, kFloor);
    return std::clamp(std::chrono::milliseconds(toFloor / kFastWriterBytesPerMs), kShortestLook,
                      kLongestLook);
}

ProcResult WriteGuard::run(const std::string& tool, const std::vector<std::string>& args,
                           double timeoutSeconds, const fs::path& written, bool keepFolder) {
    Proc::Watch watch;
    start_ = freeBytes_(Url::fromFilePath(folder_.string()));
    last_ = start_;
    if (start_) {
        watch.check = [this] { return check(); };
        watch.next = [this] { return nextLook(last_); };
    }
    std::optional<ProcResult> result;
    try {
        result = Proc::run(tool, args, timeoutSeconds, watch);
    } catch (const PelError&) {
        if (ended_) removeWritten(written, keepFolder);
        throw;
    }
    // The last look: what the tool wrote after the latest one, whether it succeeded or not.
    if (start_) {
        if (auto error = check()) {
            removeWritten(written, keepFolder);
            throw *error;
        }
    }
    return std::move(*result);
}

void WriteGuard::removeWritten(const fs::path& written, bool keepFolder) const {
    if (!keepFolder) {
        removeAndReport(written);
        return;
    }
    std::error_code ec;
    for (fs::directory_iterator it(written, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        removeAndReport(it->path());
}

std::optional<PelError> WriteGuard::check() {
    last_ = freeBytes_(Url::fromFilePath(folder_.string()));
    if (verdict(last_, *start_, expected_) == Verdict::goesOn) return std::nullopt;
    ended_ = true;
    return PelError(ErrorCode::ENV_DISK_FULL,
                    fmt::format("{} stopped: {} bytes written where ~{} were expected, {} bytes left free",
                                what_, sub_sat(*start_, *last_), expected_.bytes, *last_));
}

} // namespace pelkit
