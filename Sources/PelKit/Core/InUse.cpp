/*
 * A process-wide multiset of path strings, behind one mutex, records which paths are in use. InUse
 * adds its path when built and removes one copy when destroyed, so nested marks on one path keep
 * it marked until the last one ends; inUse() checks membership. AttachRecord writes the image path
 * into a new file with a random UUID name under attachRecordsDir() and marks that file in use
 * while the object lives; release() deletes the file.
 */
#include "PelKit/Core/InUse.hpp"

#include "PelKit/Core/Config.hpp"
#include "Platform/Files.hpp"
#include "Platform/Uuid.hpp"

#include <mutex>
#include <set>

namespace pelkit {
namespace fs = std::filesystem;

namespace {

struct Marks {
    std::mutex mutex;
    std::multiset<std::string> paths;
};

// Never destroyed: an update still running at exit may drop its mark late.
Marks& marks() {
    static Marks* m = new Marks();
    return *m;
}

} // namespace

InUse::InUse(fs::path path) : path_(std::move(path)) {
    std::lock_guard lock(marks().mutex);
    marks().paths.insert(path_.native());
}

InUse::~InUse() {
    std::lock_guard lock(marks().mutex);
    // Erasing by iterator removes a single copy; erasing by key would remove every copy and end
    // the outer marks too.
    auto it = marks().paths.find(path_.native());
    if (it != marks().paths.end()) marks().paths.erase(it);
}

bool inUse(const fs::path& path) {
    std::lock_guard lock(marks().mutex);
    return marks().paths.contains(path.native());
}

fs::path attachRecordsDir() {
    return fs::path(PelPaths::cacheDir().filePath()) / "attached-images";
}

// mark_(file_) works because file_ is declared before mark_ and so is already built.
AttachRecord::AttachRecord(const std::string& imagePath)
    : file_(attachRecordsDir() / platform::uuidV4()), mark_(file_) {
    try {
        platform::createDirectories(file_.parent_path(), 0700);
        platform::atomicWrite(file_, imagePath, 0600);
    } catch (const std::exception&) {
        // Without a record only a later sweep misses this image.
    }
}

void AttachRecord::release() {
    std::error_code ec;
    fs::remove(file_, ec);
}

} // namespace pelkit
