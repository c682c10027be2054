#include "PelKit/WriteGuard.hpp"

#include "PelKit/Downloader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

namespace pelkit {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMinAllowance = std::int64_t{32} << 20;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? kMax : sum;
}

} // namespace

WriteGuard::WriteGuard(Installer::FreeBytesQuery freeBytes, fs::path folder, std::int64_t expected,
                       std::string what)
    : freeBytes_(std::move(freeBytes)), folder_(std::move(folder)),
      expected_(std::max<std::int64_t>(expected, 0)), what_(std::move(what)) {}

std::int64_t WriteGuard::allowance(std::int64_t expected) {
    return add(expected, std::max(expected / 4, kMinAllowance));
}

Proc::Watch WriteGuard::watch() {
    Proc::Watch watch;
    if (!freeBytes_) return watch;
    start_ = freeBytes_(Url::fromFilePath(folder_.string()));
    if (!start_) return watch;
    watch.check = [this] { return check(); };
    return watch;
}

std::optional<PelError> WriteGuard::check() const {
    const auto free = freeBytes_(Url::fromFilePath(folder_.string()));
    if (!free || *free >= SpaceLimit::reserve) return std::nullopt;
    const std::int64_t lost = *start_ - *free;
    if (lost <= allowance(expected_)) return std::nullopt;
    return PelError(ErrorCode::ENV_DISK_FULL, std::nullopt, std::nullopt,
                    fmt::format("{} stopped: {} bytes written where ~{} were expected, {} bytes left free",
                                what_, lost, expected_, *free),
                    false);
}

std::int64_t treeBytes(const fs::path& root) {
    std::error_code ec;
    const auto status = fs::symlink_status(root, ec);
    if (ec) return 0;
    std::int64_t total = WriteGuard::entryRoom;
    if (fs::is_regular_file(status)) {
        const auto size = fs::file_size(root, ec);
        return ec ? total : add(total, static_cast<std::int64_t>(size));
    }
    if (!fs::is_directory(status)) return total;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        total = add(total, WriteGuard::entryRoom);
        std::error_code sizeError;
        if (it->is_regular_file(sizeError) && !it->is_symlink(sizeError)) {
            const auto size = it->file_size(sizeError);
            if (!sizeError) total = add(total, static_cast<std::int64_t>(size));
        }
    }
    return total;
}

} // namespace pelkit
