#pragma once

// The user path's swap: the staged copy exchanged with the installed bundle (or moved in by two
// renames where the file system has no exchange), and the rollback when the check after it fails.

#include "PelKit/Core/Models.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace platform {
class FileOps;
}

namespace pelkit::install_detail {

// A swap that did not happen. `previousAt` is set only when the previous bundle no longer sits at
// the installed path (an undo failed too).
struct SwapFailure {
    int err;
    std::string text;
    std::optional<std::filesystem::path> previousAt;
};

// Puts the staged copy at the installed path and the previous bundle at `swapBackup`. On failure
// the installed bundle stays as it was (unless the failure says where it went).
void swapIn(platform::FileOps& ops, const std::filesystem::path& staged,
            const std::filesystem::path& installed, const std::filesystem::path& swapBackup);

// The error a failed swap is reported with: ENV_NOT_WRITABLE (how to allow it) when the system
// refused it, else INT_UNEXPECTED with the system's text; where the previous copy went, when set.
PelError swapError(const InstalledApp& app, const SwapFailure& f);

// Where one swap put things: the new bundle at `installed`, the previous one at `swapBackup`, and
// `staged` the name a rollback moves the rejected bundle to.
struct SwapPaths {
    std::filesystem::path installed;
    std::filesystem::path swapBackup;
    std::filesystem::path staged;
};

// Checks the swapped-in bundle's signature with `codesign --verify --deep --strict`. A bundle that
// fails it is rolled back, and SEC_SIGNATURE_INVALID says whether the rollback completed and, when
// not, where the previous copy is (the swap backup, else `backupCopy` when one was made). The swap
// backup stays until the check has decided; a tool that fails to run leaves it.
void checkSwappedBundle(const InstalledApp& app, platform::FileOps& ops, const SwapPaths& swap,
                        const std::optional<std::filesystem::path>& backupCopy);

} // namespace pelkit::install_detail
