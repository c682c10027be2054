#pragma once

// A volume that charges what a file system takes for the files written below it, not only their
// bytes, so that a guard's room for names, blocks and folders is tested as it is spent:
//
//     pelsupport::ChargedVolume work({fx.temporaryRoot(), fx.homeDir()}, kReserve + kMiB,
//                                    fx.tools.stateDir() + "work-reads");
//     fx.freeBytesQuery = [&](const Url& folder) { return work.freeBytes(folder.filePath()); };
//
// The charge, roughly as on ext4: each regular file its size rounded up to whole 4 KiB blocks, a
// file with several hard links once; each folder one 4 KiB block; each name in a folder (file,
// folder, link, anything) 128 bytes. A name costs ext4 16 to 24 bytes and APFS about 150 bytes of
// metadata per file: 128 is near the dearest real volume, where a charge several times larger would
// make a hundred thousand legitimate small files overflow the fixed room a guard keeps for that
// metadata, as no real volume does. Apparent sizes, not allocated blocks, so a sparse fixture costs
// what a dense one would (as an archive's listing counts it) and a test may "write" hundreds of
// megabytes cheaply.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelsupport {

struct FileSystemCharge {
    static constexpr std::int64_t block = 4096;
    static constexpr std::int64_t folder = 4096;
    static constexpr std::int64_t name = 128;
};

// The charge of everything below `roots` (missing roots cost nothing); entries that vanish while
// it walks are skipped.
std::int64_t chargedBytes(const std::vector<std::filesystem::path>& roots);

// Counts a volume's reads in a file, the number so far written there (replacing it whole) at each,
// for a fake tool to wait on (see waitForReads). With no file it counts nothing.
class ReadCounter {
public:
    explicit ReadCounter(std::filesystem::path file = {}) : file_(std::move(file)) {}
    // One more read, from any thread.
    void note();

private:
    std::filesystem::path file_;
    std::mutex mutex_;
    std::int64_t reads_ = 0;
};

class ChargedVolume {
public:
    // `free` bytes free now; each byte charged below `roots` from now on is one less. With
    // `readsFile`, each read writes the number of reads so far there (replacing it whole), for a
    // fake tool to wait on (see waitForReads).
    ChargedVolume(std::vector<std::filesystem::path> roots, std::int64_t free,
                  std::filesystem::path readsFile = {});

    // Whether `folder` is on this volume (lies below one of its roots).
    bool holds(const std::filesystem::path& folder) const;
    // Free bytes now, from any thread.
    std::int64_t freeBytes();
    // The least free space it reported.
    std::int64_t least() const { return least_.load(); }
    std::int64_t start() const { return start_; }

private:
    std::vector<std::filesystem::path> roots_;
    std::int64_t start_;
    std::int64_t charged_;
    ReadCounter reads_;
    std::atomic<std::int64_t> least_{std::numeric_limits<std::int64_t>::max()};
};

// sh code for a fake tool: waits until the volume counting its reads in `readsFile` has been read
// `more` times after the code began (a guard watching the volume reads it about every 10 ms).
// Reading the file is a shell built-in, so each turn costs one `sleep`. After `turns` turns without
// them the code runs `onNoReads` (sh code; exit 3 when empty) and goes on.
// Turns a paced writer waits for the guard's next readings before it fails (exit 3). A guard reads
// every 10 ms for as long as the tool's output is held, so only a broken one leaves the writer
// waiting; each turn sleeps 10 ms, so this is 15 minutes at least, past the suite's limit on a test
// and every guarded run's time-out, and a writer a broken guard left behind ends in the end.
inline constexpr int kWriterPatience = 90'000;

std::string waitForReads(const std::filesystem::path& readsFile, int more, int turns = 6000,
                         const std::string& onNoReads = "");

// sh code for a fake tool that writes 1 MiB at a time into the folder named by its last argument,
// as if without end: it gives up after 200 MiB, so that a guard that fails fails the test instead of
// holding it. With `readsFile` (see ChargedVolume) it waits after each MiB for two more reads of
// the volume, however long they take, so the guard has read each MiB before the next is written
// and what the writer gets past the guard's last look is a MiB or two, by construction, on a busy
// machine too. Only a guard that stops reading leaves it waiting; it fails then (exit 3) after 15
// minutes at least, past the time-out of any run under test. Without `readsFile` it is unpaced.
std::string writesWithoutEnd(const std::filesystem::path& readsFile = {});

} // namespace pelsupport
