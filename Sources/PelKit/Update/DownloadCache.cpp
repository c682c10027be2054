/*
 * Keeps downloaded update files on disk at a path built from the sanitized bundle ID, version and
 * file name under the cache root. It holds no state in memory beyond a test write hook. `lookup`
 * decides whether the file at that path is usable: by hash when one is given, else by size, else
 * by age. `store` copies into a `mkstemp` temporary file in the destination folder and renames it
 * into place. `evict` and `prune` delete entries. The hook sits behind a mutex and is copied out
 * for each `store`, so tests can make a copy fail partway through.
 */
#include "PelKit/Update/DownloadCache.hpp"

#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/InUse.hpp"
#include "PelKit/Core/Removal.hpp"
#include "PelKit/Core/SafeNames.hpp"
#include "PelKit/Core/TempNames.hpp"
#include "PelKit/Update/Verifier.hpp"
#include "Platform/Ascii.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/Files.hpp"
#include "Platform/Sha256.hpp"
#include "Platform/StatTime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

namespace pelkit {
namespace fs = std::filesystem;

namespace {

// Function-local statics give a single mutex and hook slot, initialised on first use, whatever the
// order of static initialisation.
std::mutex& hookMutex() {
    static std::mutex m;
    return m;
}

testing::StoreWriteHook& hookSlot() {
    static testing::StoreWriteHook hook;
    return hook;
}

// Returns a copy taken under the lock, so `store` runs the hook without holding the mutex while
// `setStoreWriteHook` may replace it.
testing::StoreWriteHook currentHook() {
    std::lock_guard lock(hookMutex());
    return hookSlot();
}

using platform::equalsIgnoringCase;

// For example, tv_sec 100 and tv_nsec 500000000 give 100.5 s after the epoch, truncated to
// TimePoint's tick by `duration_cast`.
platform::TimePoint modificationTime(const struct stat& st) {
    const struct timespec& mtime = platform::modificationTime(st);
    auto since = std::chrono::seconds{mtime.tv_sec} + std::chrono::nanoseconds{mtime.tv_nsec};
    return platform::TimePoint{std::chrono::duration_cast<platform::TimePoint::duration>(since)};
}

} // namespace

namespace testing {
void setStoreWriteHook(StoreWriteHook hook) {
    std::lock_guard lock(hookMutex());
    hookSlot() = std::move(hook);
}
} // namespace testing

Url DownloadCache::root() {
    return Url::fromFilePath(PelPaths::cacheDir().filePath() + "downloads/");
}

std::string DownloadCache::sanitizedComponent(std::string_view text) {
    return safePathComponent(text);
}

std::string DownloadCache::sanitizedFileName(std::string_view filename) {
    return safeFileName(filename);
}

Url DownloadCache::path(const std::string& bundleID, const std::string& version,
                        const std::string& filename) {
    return Url::fromFilePath(root().filePath() + sanitizedComponent(bundleID) + "/" +
                             sanitizedComponent(version) + "/" + sanitizedFileName(filename));
}

std::optional<Url> DownloadCache::lookup(const std::string& bundleID, const std::string& version,
                                         const std::string& filename,
                                         const std::optional<std::string>& expectedSHA256,
                                         std::optional<std::int64_t> expectedSize,
                                         const platform::Clock& clock) {
    try {
        const Url url = path(bundleID, version, filename);
        const std::string file = url.filePath();
        struct stat st {};
        // `stat` follows links, so a link to a file is judged by its target.
        if (::stat(file.c_str(), &st) != 0) return std::nullopt; // nothing there (or unreachable)
        const bool regularFile = S_ISREG(st.st_mode);

        // The hash branch runs before the regular-file test. A folder fails the digest read and
        // stays. A mismatching file is removed, and a failed removal is ignored.
        if (expectedSHA256) {
            std::string digest;
            try {
                digest = platform::sha256HexOfFile(file);
            } catch (const std::exception&) {
                return std::nullopt; // unreadable (a folder, say): leave it alone
            }
            if (equalsIgnoringCase(digest, *expectedSHA256)) return url;
            std::error_code ec;
            fs::remove(file, ec);
            return std::nullopt;
        }

        // Only a file can be used as a download; a folder at the key stays for `store` to replace.
        if (!regularFile) return std::nullopt;

        if (expectedSize) {
            // A size mismatch returns nothing but deletes nothing, unlike a hash mismatch.
            if (Verifier::sizeMatches(static_cast<std::int64_t>(st.st_size), *expectedSize)) return url;
            return std::nullopt;
        }

        const auto age = clock.now() - modificationTime(st);
        // For example, an age of 86399 s is a hit and 86400 s a miss. A modification time ahead of
        // `clock` gives a negative age, which counts as a hit.
        if (age < std::chrono::seconds{86400}) return url;
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

Url DownloadCache::store(const Url& from, const std::string& bundleID, const std::string& version,
                         const std::string& filename) {
    const Url url = path(bundleID, version, filename);
    const fs::path destination = url.filePath();
    const fs::path folder = destination.parent_path();
    platform::createDirectories(folder, 0700);

    // The temporary file is created in the destination folder so the final `rename` stays on one
    // file system. `mkstemp` rewrites the XXXXXX in place, which is why it gets a writable,
    // NUL-terminated copy.
    std::string pattern = (folder / (std::string(tempnames::kCacheStoring) + "XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    platform::UniqueFd out(::mkstemp(name.data()));
    if (!out.isOpen()) throw platform::fileError("create temporary file", fs::path(pattern), errno);
    const fs::path temp(name.data());
    const InUse tempInUse(temp);
    bool renamed = false;
    // On every exit this closes the descriptor. Until the rename succeeds, it also unlinks the
    // partial temporary file; after it, the temporary name is gone and `renamed` skips the unlink.
    platform::ScopeGuard cleanup([&] {
        out.reset();
        if (!renamed) ::unlink(temp.c_str());
    });

    platform::copyFileInto(from.filePath(), out.get(), temp, currentHook());
    // The result of close is checked because a write failure can first be reported there.
    if (out.close() != 0) throw platform::fileError("close", temp, errno);

    // rename cannot replace a folder with a file; a folder standing at the key is stale.
    struct stat st {};
    // `lstat` keeps a link to a folder from being followed into. If any part of the folder tree
    // stays behind, this throws with the first error.
    if (::lstat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        const std::vector<platform::LeftBehind> left = platform::removeTree(destination);
        if (!left.empty()) throw fs::filesystem_error("remove", destination, left.front().error);
    }
    // `rename` replaces an existing file at the destination in one step.
    if (::rename(temp.c_str(), destination.c_str()) != 0)
        throw platform::fileError("replace", destination, errno);
    renamed = true;
    return url;
}

void DownloadCache::evict(const std::string& bundleID, const std::string& version,
                          const std::string& filename) {
    try {
        removeAndReport(path(bundleID, version, filename).filePath());
    } catch (...) {
        // Never throws: a cache that cannot even be named holds nothing to evict.
    }
}

void DownloadCache::prune(std::int64_t maxBytes) {
    struct Entry {
        fs::path url;
        std::int64_t size;
        platform::TimePoint mtime;
    };
    try {
        std::vector<Entry> entries;
        {
            std::error_code ec;
            // If the root cannot be opened or walked, prune returns without deleting anything.
            fs::recursive_directory_iterator it(fs::path(root().filePath()), ec);
            if (ec) return;
            for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (ec) return;
                struct stat st {};
                // Every entry is counted, folders and links included, at its own `lstat` size.
                if (::lstat(it->path().c_str(), &st) != 0) continue;
                entries.push_back({it->path(), static_cast<std::int64_t>(st.st_size), modificationTime(st)});
            }
            if (ec) return;
        }

        std::int64_t total = 0;
        for (const auto& e : entries)
            total += e.size;
        if (total <= maxBytes) return;

        // Sorted oldest first; entries with equal times keep their walk order. For example, with
        // sizes 60, 50 and 30 (total 140) and `maxBytes` 100, removing the oldest (60) leaves 80
        // and stops.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
        for (const auto& e : entries) {
            removeAndReport(e.url);
            total -= e.size;
            if (total <= maxBytes) return;
        }
    } catch (...) {
        // Never throws: pruning is tidying, and what it did not reach stays for the next one.
    }
}

} // namespace pelkit
