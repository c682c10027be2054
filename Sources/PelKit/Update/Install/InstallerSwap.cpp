// The user path's swap and its rollback.

#include "PelKit/Update/Install/InstallerSwap.hpp"

#include "PelKit/Core/Codesign.hpp"
#include "PelKit/Update/Install/InstallerInternal.hpp"
#include "Platform/FileOps.hpp"
#include "Platform/Files.hpp"

#include <system_error>
#include <utility>

namespace pelkit::install_detail {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNotWritableMessage =
    "macOS App Management permission required. Open System Settings > Privacy & Security > App "
    "Management and enable Pelloran, then rescan and retry.";

int errnoOf(const std::system_error& e) {
    return e.code().value();
}

SwapFailure failure(const std::system_error& e, std::optional<fs::path> previousAt = std::nullopt) {
    return SwapFailure{errnoOf(e), e.what(), std::move(previousAt)};
}

// For file systems without an exchange: the installed bundle moves aside, then the staged one in.
void swapByRenames(platform::FileOps& ops, const fs::path& staged, const fs::path& installed,
                   const fs::path& swapBackup) {
    try {
        ops.rename(installed, swapBackup);
    } catch (const std::system_error& e) {
        throw failure(e);
    }
    try {
        ops.rename(staged, installed);
    } catch (const std::system_error& e) {
        try {
            ops.rename(swapBackup, installed);
        } catch (const std::system_error&) {
            throw failure(e, swapBackup);
        }
        throw failure(e);
    }
}

// A rollback that left the previous bundle out of place, with the file system's error.
PelError rollbackFailure(const std::system_error& e) {
    return PelError(ErrorCode::INT_UNEXPECTED, e.what());
}

// Puts the swap backup back at the installed path and drops the rejected bundle. Nothing when the
// previous bundle is back in place, else why not.
std::optional<PelError> rollBack(platform::FileOps& ops, const fs::path& installed,
                                 const fs::path& swapBackup, const fs::path& staged) {
    try {
        ops.exchange(swapBackup, installed);
    } catch (const std::system_error& e) {
        if (!platform::isExchangeUnsupported(errnoOf(e))) return rollbackFailure(e);
        try {
            ops.rename(installed, staged);
        } catch (const std::system_error& e2) {
            return rollbackFailure(e2);
        }
        try {
            ops.rename(swapBackup, installed);
        } catch (const std::system_error& e3) {
            try {
                ops.rename(staged, installed);
            } catch (const std::system_error&) {
                // The failure reported is the one that left the bundle out of place (e3).
            }
            return rollbackFailure(e3);
        }
        try {
            ops.remove(staged);
        } catch (const std::system_error&) {
            // The rollback is complete; a rejected copy left behind is swept later.
        }
        return std::nullopt;
    }
    try {
        ops.remove(swapBackup); // now the rejected bundle
    } catch (const std::system_error&) {
        // As above: the installed copy is back, the rejected one swept later.
    }
    return std::nullopt;
}

bool pathExists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

} // namespace

void swapIn(platform::FileOps& ops, const fs::path& staged, const fs::path& installed,
            const fs::path& swapBackup) {
    try {
        ops.remove(swapBackup);
    } catch (const std::system_error& e) {
        throw failure(e);
    }
    try {
        ops.exchange(staged, installed);
    } catch (const std::system_error& e) {
        if (!platform::isExchangeUnsupported(errnoOf(e))) throw failure(e);
        swapByRenames(ops, staged, installed, swapBackup);
        return;
    }
    try {
        ops.rename(staged, swapBackup);
    } catch (const std::system_error& e) {
        // Without its named place the previous bundle would sit in the staging folder: undo.
        try {
            ops.exchange(staged, installed);
        } catch (const std::system_error&) {
            throw failure(e, staged);
        }
        throw failure(e);
    }
}

PelError swapError(const InstalledApp& app, const SwapFailure& f) {
    const bool notWritable = f.err == EPERM || f.err == EACCES;
    std::string message = notWritable ? std::string(kNotWritableMessage) : "replaceItem failed: " + f.text;
    if (f.previousAt) message += "; previous copy kept at " + f.previousAt->string();
    return PelError(notWritable ? ErrorCode::ENV_NOT_WRITABLE : ErrorCode::INT_UNEXPECTED, std::move(message))
        .forBundle(app.bundleID);
}

void checkSwappedBundle(const InstalledApp& app, platform::FileOps& ops, const SwapPaths& swap,
                        const std::optional<fs::path>& backupCopy) {
    const std::optional<ProcResult> check = codesignVerify(swap.installed.string());
    if (!check || check->ok()) return;
    const auto why = rollBack(ops, swap.installed, swap.swapBackup, swap.staged);
    if (!why)
        throw PelError(ErrorCode::SEC_SIGNATURE_INVALID, "post-install codesign failed; rolled back")
            .forBundle(app.bundleID);
    std::string message = "post-install codesign failed; rollback failed: " + why->message();
    if (pathExists(swap.swapBackup))
        message += "; previous copy kept at " + swap.swapBackup.string();
    else if (backupCopy)
        message += "; previous copy kept at " + backupCopy->string();
    throw PelError(ErrorCode::SEC_SIGNATURE_INVALID, std::move(message)).forBundle(app.bundleID);
}

} // namespace pelkit::install_detail
