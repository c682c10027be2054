#pragma once

// Paths a running update of this process uses are marked, so a sweep of leftovers never takes
// them; and images being attached are recorded on disk, so one left attached by a crash or a
// time-out can be found later. Low in the library, since every stage that makes such a path
// marks it.

#include <filesystem>
#include <string>

namespace pelkit {

// Marks `path` as in use by this process while alive. Marks nest.
class InUse {
public:
    explicit InUse(std::filesystem::path path);
    ~InUse();
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

private:
    std::filesystem::path path_;
};

bool inUse(const std::filesystem::path& path);

// Where the records of disk images being attached are kept: cacheDir/attached-images/.
std::filesystem::path attachRecordsDir();

// A record, on disk, that an image is being attached, so an image that stays attached after a
// time-out or a crash can be found and detached later. Writing it is best effort. The record is
// removed by `release` (the image is known to be detached); otherwise it outlives this object.
class AttachRecord {
public:
    explicit AttachRecord(const std::string& imagePath);
    AttachRecord(const AttachRecord&) = delete;
    AttachRecord& operator=(const AttachRecord&) = delete;

    void release();

private:
    std::filesystem::path file_;
    InUse mark_;
};

} // namespace pelkit
