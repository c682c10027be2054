#pragma once

// Bounds what a tool writes while it unpacks or copies an update's files. The listing of an
// archive is only as good as our knowledge of the tool that unpacks it, so the volume itself is
// watched: once it is under SpaceLimit::reserve and has lost clearly more than the tool was
// expected to write, or under SpaceLimit::floor whatever it was expected to write, the tool is
// ended with ENV_DISK_FULL.

#include "PelKit/Core/Proc.hpp"
#include "PelKit/Update/Install/Installer.hpp"
#include "Platform/FreeSpace.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelkit {

// What a tool is expected to write: the files' sizes (for messages), and what they occupy on the
// volume: each file with data rounded up to the volume's block, a block per folder. Links, empty
// files, a path written again and a hard link to a file already counted add nothing: they write
// nothing new, so they buy no room beyond the count.
struct ExpectedWrite {
    std::int64_t bytes = 0;
    std::int64_t onDisk = 0;
};

// What copying the tree at `root` writes, counted as an archive's listing counts it: regular files
// with data, each file (device and inode) once however many hard links name it, its size rounded
// up to `blockSize` on disk; a block for each folder, `root` included; links not followed; nothing
// counted of what cannot be read.
ExpectedWrite treeSize(const std::filesystem::path& root, std::int64_t blockSize = platform::kUsualBlockSize);

class WriteGuard {
public:
    // `folder` is on the volume the tool writes to; `what` names the step in the error
    // ("unpacking", "copy out of the disk image"…).
    WriteGuard(FreeSpaceQuery freeBytes, std::filesystem::path folder, ExpectedWrite expected,
               std::string what);

    // Runs the tool, the volume's free space read as it starts (nothing is watched when it cannot
    // be read) and about every 10 ms after. When the guard ends the tool, `written` is removed
    // (only what is inside it with `keepFolder`) and ENV_DISK_FULL thrown.
    ProcResult run(const std::string& tool, const std::vector<std::string>& args, double timeoutSeconds,
                   const std::filesystem::path& written, bool keepFolder = false);

    // What a run may lose under the reserve: what its files occupy, and a fixed slack for what the
    // file system keeps for itself (names, links, empty files). Nothing here grows with the
    // entries, so many small files buy no room beyond their blocks.
    static std::int64_t allowance(ExpectedWrite expected);

private:
    std::optional<PelError> check();

    FreeSpaceQuery freeBytes_;
    std::filesystem::path folder_;
    ExpectedWrite expected_;
    std::string what_;
    std::optional<std::int64_t> start_;
    bool ended_ = false;
};

} // namespace pelkit
