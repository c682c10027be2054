#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

// File helpers shared by every unit that stores something on disk.
// Failures are thrown as std::filesystem::filesystem_error carrying the system's errno
// (std::generic_category), so callers see the file system's own error, unchanged.
namespace platform {

// Creates `dir` and each missing parent with exactly `mode` (the umask does not apply).
// Components that already exist are left alone (never chmod-ed); an existing directory, or a
// symbolic link to one, is no error, also when another thread or process creates it meanwhile.
// Something else in the way (a regular file) fails with mkdir's error, e.g. EEXIST or ENOTDIR.
void createDirectories(const std::filesystem::path& dir, mode_t mode = 0700);

// Replaces `target` with `data` so that a reader sees either the old or the new file, whole:
// writes a temporary file in the same folder, flushes it to disk (fsync), then renames it over
// the target. The folder must exist. A failure at any step leaves the old file as it was and
// removes the temporary file. A new file gets `newFileMode`; a replaced file keeps its mode.
void atomicWrite(const std::filesystem::path& target, std::string_view data, mode_t newFileMode = 0644);

// A path that removeTree could not remove, and why. `more` counts further paths left inside `path`
// that are not named one by one (see removeTree); 0 in every entry but such a last one.
struct LeftBehind {
    std::filesystem::path path;
    std::error_code error;
    std::uint64_t more = 0;
};

// How many paths removeTree names in full at most.
inline constexpr std::size_t kRemovalNamesAtMost = 20;

// Removes a file, a symbolic link (never what it points at) or a folder with all it holds: the one
// removal of every tree this program made. A folder inside that its owner may not read, search or
// write (a tool run by a user who is not root restores such modes) is given those rights first;
// links inside are removed, never followed, and the folder holding `path` is never changed. It stays
// on the tree's own device: a folder on another one (a volume mounted inside) is neither entered nor
// changed, and is left (EXDEV). Before each change inside a folder it checks that the folder still
// sits in the one above (the tree itself still at `path`): a folder moved away meanwhile is left with
// what it holds and named (ESTALE), and the removal stops. (A folder moved while one deeper in it is
// emptied is found so when the removal comes back up to it.) Any depth is handled with a few
// descriptors and no recursion.
// What still cannot be removed is returned, never printed: whatever holds such a path stays as well
// and is not named again. The first kRemovalNamesAtMost such paths are named in full; any further
// ones are only counted, in one last entry that names `path` itself with the error of the first one
// counted and their number in `more`. So memory stays linear in the size of the tree, however many
// entries stay at whatever depth. A missing path is no error.
std::vector<LeftBehind> removeTree(const std::filesystem::path& path);

// removeTree for clean-up that may fail: never throws and prints nothing; true when nothing is left.
bool removeQuietly(const std::filesystem::path& path);

// Copies the file at `from` into `out`, an open file that errors call `outPath`: its permission bits,
// then every byte (read, writeAll), then an fsync of `out`. `wrote`, when set, hears the bytes
// written so far after each write and may throw to stop the copy. Closing `out` is the caller's.
// Throws filesystem_error: "open", "read attributes" or "read" about `from` (EISDIR for a folder),
// "set file mode", "write" or "flush" about `outPath`.
void copyFileInto(const std::filesystem::path& from, int out, const std::filesystem::path& outPath,
                  const std::function<void(std::int64_t written)>& wrote = {});

// `base` and `name` with one "/" between them ("" as base gives "/name"); `name` is not cleaned.
std::string joinPath(std::string_view base, std::string_view name);

// The whole content of a file. Throws filesystem_error (ENOENT, EISDIR, ...).
std::string readFile(const std::filesystem::path& file);

// A filesystem_error for `errnoValue` about `path`; what() reads
// "filesystem error: <what>: <strerror> [<path>]".
std::filesystem::filesystem_error fileError(const std::string& what, const std::filesystem::path& path,
                                            int errnoValue);

namespace testing {
// Asked by atomicWrite for each target; an errno it returns makes the write stop half-way through the
// data and fail with that error, as a full disk would. Process-wide; an empty hook removes it.
using WriteFaultHook = std::function<std::optional<int>(const std::filesystem::path& target)>;
void setAtomicWriteFault(WriteFaultHook hook);
// Called by removeTree with the path of each entry just before it changes it (enters a folder to
// empty it, unlinks a file, removes an emptied folder), and before it checks where it is, as another
// process could move things at that moment: for an emptied folder, before it goes back up by "..".
// Process-wide; an empty hook removes it.
using RemovalHook = std::function<void(const std::filesystem::path& path)>;
void setRemovalHook(RemovalHook hook);
} // namespace testing

// Runs a callable when the scope ends, unless dismissed.
template <class F> class ScopeGuard {
public:
    explicit ScopeGuard(F f) : f_(std::move(f)) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ~ScopeGuard() {
        if (active_) f_();
    }
    void dismiss() { active_ = false; }

private:
    F f_;
    bool active_ = true;
};

} // namespace platform
