/*
 * Runs an external tool while watching free disk space, and stops it when the write takes far more
 * room than expected. `treeSize` counts entries and regular-file bytes under a path to give the
 * expectation, and `allowance` turns that into a byte limit. `run` reads free space at the start
 * and installs `check` as the process watch. `check` reports ENV_DISK_FULL once free space is
 * below SpaceLimit::reserve and the loss exceeds the allowance. After a stop by `check`, `run`
 * removes what the tool wrote before rethrowing.
 */
#include "PelKit/WriteGuard.hpp"

#include "PelKit/Downloader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

namespace pelkit {
namespace fs = std::filesystem;

namespace {

// What one file, folder or link may take on disk beyond its size.
constexpr std::int64_t kEntryRoom = 8192;
// The least slack allowed, 32 MiB.
constexpr std::int64_t kMinSlack = std::int64_t{32} << 20;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// On overflow the result saturates at kMax, so a huge expectation never wraps to a negative limit.
std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? kMax : sum;
}

std::int64_t times(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? kMax : product;
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

} // namespace

ExpectedWrite treeSize(const fs::path& root) {
    ExpectedWrite tree;
    std::error_code ec;
    const auto status = fs::symlink_status(root, ec);
    if (ec) return tree;
    tree.entries = 1;
    if (fs::is_regular_file(status)) {
        const auto size = fs::file_size(root, ec);
        if (!ec) tree.bytes = static_cast<std::int64_t>(size);
        return tree;
    }
    if (!fs::is_directory(status)) return tree;
    // An error during the walk ends it, and the counts gathered so far are returned.
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        ++tree.entries;
        std::error_code sizeError;
        // Symbolic links count as entries but add no bytes.
        if (it->is_regular_file(sizeError) && !it->is_symlink(sizeError)) {
            const auto size = it->file_size(sizeError);
            if (!sizeError) tree.bytes = add(tree.bytes, static_cast<std::int64_t>(size));
        }
    }
    return tree;
}

WriteGuard::WriteGuard(Installer::FreeBytesQuery freeBytes, fs::path folder, ExpectedWrite expected,
                       std::string what)
    : freeBytes_(std::move(freeBytes)), folder_(std::move(folder)), expected_(expected),
      what_(std::move(what)) {}

std::int64_t WriteGuard::allowance(ExpectedWrite expected) {
    const std::int64_t bytes = add(std::max<std::int64_t>(expected.bytes, 0),
                                   times(std::max<std::int64_t>(expected.entries, 0), kEntryRoom));
    // Example: 100,000,000 bytes and 1,000 entries give 108,192,000. A quarter of that is
    // 27,048,000, below the 33,554,432 minimum, so the allowance is 141,746,432.
    return add(bytes, std::max(bytes / 4, kMinSlack));
}

ProcResult WriteGuard::run(const std::string& tool, const std::vector<std::string>& args,
                           double timeoutSeconds, const fs::path& written, bool keepFolder) {
    Proc::Watch watch;
    if (freeBytes_) start_ = freeBytes_(Url::fromFilePath(folder_.string()));
    // Without a starting reading no watch is installed, which is why `check` may dereference
    // `start_`.
    if (start_) watch.check = [this] { return check(); };
    try {
        return Proc::run(tool, args, timeoutSeconds, watch);
    } catch (const PelError&) {
        // Only `check` sets `ended_`, so a failure for any other reason leaves the written files
        // in place.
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
    // Above the reserve any loss is tolerated, and an unreadable free count never stops the tool.
    if (!free || *free >= SpaceLimit::reserve) return std::nullopt;
    const std::int64_t lost = *start_ - *free;
    if (lost <= allowance(expected_)) return std::nullopt;
    ended_ = true;
    return PelError(ErrorCode::ENV_DISK_FULL, std::nullopt, std::nullopt,
                    fmt::format("{} stopped: {} bytes written where ~{} were expected, {} bytes left free",
                                what_, lost, expected_.bytes, *free),
                    false);
}

} // namespace pelkit
