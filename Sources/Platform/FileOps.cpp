/*
 * Wraps rename, path exchange and tree removal so that every call is logged in order and can be
 * failed on purpose. begin() numbers and records the call, then asks the fault hook for an errno.
 * A returned errno is thrown before the real operation runs. The static builders make hooks that
 * choose a call by path, by overall number or by its count within one operation, and anyOf
 * combines several.
 */
#include "Platform/FileOps.hpp"

#include "Platform/Files.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <system_error>

#if defined(__APPLE__)
#include <sys/stdio.h>
#endif

namespace platform {
namespace fs = std::filesystem;

namespace {

fs::filesystem_error twoPathError(const std::string& what, const fs::path& a, const fs::path& b, int err) {
    return fs::filesystem_error(what, a, b, std::error_code(err, std::generic_category()));
}

} // namespace

void exchangePaths(const fs::path& a, const fs::path& b) {
#if defined(__APPLE__)
    // Swaps the two entries in one step; both paths must already exist.
    const int rc = ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP);
#else
    const int rc = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#endif
    if (rc != 0) throw twoPathError("exchange paths", a, b, errno);
}

// These errno values mean the file system or kernel cannot swap, so a caller can fall back to
// something else.
bool isExchangeUnsupported(int errnoValue) {
    return errnoValue == EINVAL || errnoValue == ENOTSUP || errnoValue == EOPNOTSUPP || errnoValue == ENOSYS;
}

std::optional<int> FileOps::begin(Op op, const fs::path& first, const fs::path& second) {
    Call call{op, first, second, 0};
    {
        std::lock_guard guard(lock_);
        // Numbers start at 1 and are taken under the lock, so concurrent calls never share one.
        // The call is logged even when the hook then fails it.
        call.number = static_cast<int>(calls_.size()) + 1;
        calls_.push_back(call);
    }
    if (!hook_) return std::nullopt;
    return hook_(call);
}

void FileOps::exchange(const fs::path& a, const fs::path& b) {
    if (auto err = begin(Op::exchange, a, b)) throw twoPathError("exchange paths", a, b, *err);
    exchangePaths(a, b);
}

void FileOps::rename(const fs::path& from, const fs::path& to) {
    if (auto err = begin(Op::rename, from, to)) throw twoPathError("rename", from, to, *err);
    // Like POSIX rename, this replaces an existing `to`.
    if (::rename(from.c_str(), to.c_str()) != 0) throw twoPathError("rename", from, to, errno);
}

void FileOps::remove(const fs::path& path) {
    if (auto err = begin(Op::remove, path, {})) throw fileError("remove", path, *err);
    // removeTree reports what stayed instead of throwing, and only the first leftover's error is
    // thrown here.
    const std::vector<LeftBehind> left = removeTree(path);
    if (!left.empty()) throw fs::filesystem_error("remove", path, left.front().error);
}

std::vector<FileOps::Call> FileOps::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

FileOps::FaultHook FileOps::failOnPath(Op op, fs::path path, int errnoValue) {
    return [op, path = std::move(path), errnoValue](const Call& call) -> std::optional<int> {
        // A path matches whether it is the source or the destination of the call.
        if (call.op == op && (call.first == path || call.second == path)) return errnoValue;
        return std::nullopt;
    };
}

FileOps::FaultHook FileOps::failCall(int n, int errnoValue) {
    return [n, errnoValue](const Call& call) -> std::optional<int> {
        if (call.number == n) return errnoValue;
        return std::nullopt;
    };
}

FileOps::FaultHook FileOps::failNthOf(Op op, int n, int errnoValue) {
    // The counter is shared by every copy of the hook, so copies count the same calls together.
    auto seen = std::make_shared<std::atomic<int>>(0);
    return [op, n, errnoValue, seen](const Call& call) -> std::optional<int> {
        if (call.op != op) return std::nullopt;
        // fetch_add returns the earlier count, so the first matching call sees 1. For example, n =
        // 2 fails the second call of `op` only.
        if (seen->fetch_add(1) + 1 == n) return errnoValue;
        return std::nullopt;
    };
}

FileOps::FaultHook FileOps::anyOf(std::vector<FaultHook> hooks) {
    return [hooks = std::move(hooks)](const Call& call) -> std::optional<int> {
        // Every hook sees every call, so counting hooks stay in step.
        std::optional<int> first;
        for (const auto& hook : hooks) {
            if (!hook) continue;
            auto err = hook(call);
            if (err && !first) first = err;
        }
        return first;
    };
}

} // namespace platform
