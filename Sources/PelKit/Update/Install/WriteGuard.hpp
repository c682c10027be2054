#pragma once

// Bounds what a tool writes while it unpacks or copies an update's files. The listing of an
// archive is only as good as our knowledge of the tool that unpacks it, so the volume itself is
// watched: once it is under kReserve and has lost clearly more than the tool was expected to
// write, or under kFloor whatever it was expected to write, the tool is ended with ENV_DISK_FULL.

#include "PelKit/Core/Models.hpp"
#include "PelKit/Core/Proc.hpp"
#include "PelKit/Core/VolumeQueries.hpp"
#include "Platform/FreeSpace.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelkit {

// What a tool is expected to write: the files' sizes (for messages), and what they occupy on the
// volume: each file with data rounded up to the volume's block, a block per folder. Links, empty
// files, a path written again and a hard link to a file already counted add nothing: they write
// nothing new, so they add nothing to what the guard allows.
struct ExpectedWrite {
    std::int64_t bytes = 0;
    std::int64_t onDisk = 0;
};

// What copying the tree at `root` writes, counted as an archive's listing counts it: regular files
// with data, each file (device and inode) once however many hard links name it, its size rounded
// up to `blockSize` on disk; a block for each folder, `root` included; links not followed; nothing
// counted of what cannot be read (a folder that cannot be listed counts its own block, and the walk
// goes on with the rest of the tree).
ExpectedWrite treeSize(const std::filesystem::path& root, std::int64_t blockSize = platform::kUsualBlockSize);

class WriteGuard {
public:
    // `folder` is on the volume the tool writes to; `what` names the step in the error
    // ("unpacking", "copy out of the disk image"…). An empty `freeBytes` is std::invalid_argument.
    WriteGuard(FreeSpaceQuery freeBytes, std::filesystem::path folder, ExpectedWrite expected,
               std::string what);

    // Runs the tool in a process group of its own, the volume's free space read as it starts
    // (nothing is watched when it cannot be read), every 10 ms after and closer near the floor (see
    // nextLook) until every process of the group has ended (what the tool left behind writes on
    // after it has exited) and while any of the tool's output is still held open (by a process that
    // left the group, which may write on too; see Proc::run), and once more then, whatever the
    // tool's status: it may cross a line and exit between two looks. When a look ends the run, the whole
    // group is ended, `written` removed (only what is inside it with `keepFolder`) and ENV_DISK_FULL thrown.
    ProcResult run(const std::string& tool, const std::vector<std::string>& args, double timeoutSeconds,
                   const std::filesystem::path& written, bool keepFolder = false);

    // What a run may lose under the reserve: what its files occupy, and a fixed slack for what the
    // file system keeps for itself (names, links, empty files). Nothing here grows with the
    // entries, so many small files are allowed no more than their blocks.
    static std::int64_t allowance(ExpectedWrite expected);

    // What one look at the volume decides, from the free space now (nothing when it cannot be
    // read, which decides nothing) and as the run started. The same rule while the tool runs and
    // after it has exited.
    enum class Verdict {
        goesOn,        // above the reserve, or under it within the allowance
        overAllowance, // under the reserve, having lost more than the allowance
        underFloor,    // under the floor, whatever was expected
    };
    static Verdict verdict(std::optional<std::int64_t> freeNow, std::int64_t freeAtStart,
                           ExpectedWrite expected);

    // The wait before the next look, after a reading of `freeNow`: the time a fast writer needs to
    // take the volume from there to the floor, between 1 and 10 ms, so that a run ends a few MiB
    // past the floor at most and a volume far from it costs a reading every 10 ms.
    static std::chrono::milliseconds nextLook(std::optional<std::int64_t> freeNow);

private:
    std::optional<PelError> check();
    void removeWritten(const std::filesystem::path& written, bool keepFolder) const;

    FreeSpaceQuery freeBytes_;
    std::filesystem::path folder_;
    ExpectedWrite expected_;
    std::string what_;
    std::optional<std::int64_t> start_;
    std::optional<std::int64_t> last_; // the latest reading, for nextLook
    bool ended_ = false;
};

} // namespace pelkit
