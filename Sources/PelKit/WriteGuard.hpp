#pragma once

// Bounds what a tool writes while it unpacks or copies an update's files. The listing of an
// archive is only as good as our knowledge of the tool that unpacks it, so the volume itself is
// watched: once it is under SpaceLimit::reserve and has lost clearly more than the tool was
// expected to write, the tool is ended with ENV_DISK_FULL.

#include "PelKit/Installer.hpp"
#include "PelKit/Proc.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pelkit {

class WriteGuard {
public:
    // What one file, folder or link may take on disk beyond its size: the rest of its last block,
    // and its own entry.
    static constexpr std::int64_t entryRoom = 8192;

    // `folder` is where the tool writes; `expected` what it should write there; `what` names the
    // step in the error ("unpacking", "copy out of the disk image"…).
    WriteGuard(Installer::FreeBytesQuery freeBytes, std::filesystem::path folder, std::int64_t expected,
               std::string what);

    // Reads the free space as the tool starts (nothing is watched when it cannot be read); the watch
    // then reads it again about every 10 ms.
    Proc::Watch watch();

    // The room a run may take beyond `expected`, for what a file system keeps of its own.
    static std::int64_t allowance(std::int64_t expected);

private:
    std::optional<PelError> check() const;

    Installer::FreeBytesQuery freeBytes_;
    std::filesystem::path folder_;
    std::int64_t expected_;
    std::string what_;
    std::optional<std::int64_t> start_;
};

// What copying the tree at `root` writes, links not followed: its files' sizes and `entryRoom`
// for every entry. 0 for what cannot be read.
std::int64_t treeBytes(const std::filesystem::path& root);

} // namespace pelkit
