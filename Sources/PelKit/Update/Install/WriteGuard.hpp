#pragma once

// Bounds what a tool writes while it unpacks or copies an update's files. The listing of an
// archive is only as good as our knowledge of the tool that unpacks it, so the volume itself is
// watched: once it is under SpaceLimit::reserve and has lost clearly more than the tool was
// expected to write, the tool is ended with ENV_DISK_FULL.

#include "PelKit/Core/Proc.hpp"
#include "PelKit/Update/Install/Installer.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelkit {

// What a tool is expected to write: the files' sizes, and how many distinct files with data
// (size > 0) it makes. Folders, links, empty files, a path written again and a hard link to a file
// already counted add nothing: they write nothing new, so they buy no room beyond the count.
struct ExpectedWrite {
    std::int64_t bytes = 0;
    std::int64_t entries = 0;
};

// What copying the tree at `root` writes, counted as an archive's listing counts it: regular files
// with data only, each file (device and inode) once, for its bytes too, however many hard links
// name it; links not followed; nothing counted of what cannot be read.
ExpectedWrite treeSize(const std::filesystem::path& root);

class WriteGuard {
public:
    // `folder` is on the volume the tool writes to; `what` names the step in the error
    // ("unpacking", "copy out of the disk image"…).
    WriteGuard(Installer::FreeBytesQuery freeBytes, std::filesystem::path folder, ExpectedWrite expected,
               std::string what);

    // Runs the tool, the volume's free space read as it starts (nothing is watched when it cannot
    // be read) and about every 10 ms after. When the guard ends the tool, `written` is removed
    // (only what is inside it with `keepFolder`) and ENV_DISK_FULL thrown.
    ProcResult run(const std::string& tool, const std::vector<std::string>& args, double timeoutSeconds,
                   const std::filesystem::path& written, bool keepFolder = false);

    // The room a run may lose beyond what it is expected to write: each file with data takes the
    // rest of its last block and its name; the folders, links and empty files that come with them,
    // and what the file system keeps for itself, fit in a quarter of the bytes, at least 32 MiB.
    // Nothing here grows with entries that write nothing new.
    static std::int64_t allowance(ExpectedWrite expected);

private:
    std::optional<PelError> check();

    Installer::FreeBytesQuery freeBytes_;
    std::filesystem::path folder_;
    ExpectedWrite expected_;
    std::string what_;
    std::optional<std::int64_t> start_;
    bool ended_ = false;
};

} // namespace pelkit
