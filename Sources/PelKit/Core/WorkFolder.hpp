#pragma once

#include "PelKit/Core/Removal.hpp"
#include "Platform/Files.hpp"
#include "Platform/OwnFolder.hpp"
#include "Platform/Uuid.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace pelkit {

// A fresh folder of a run's own, "<prefix><UUID>" in `root`, made 0700 and removed with all it holds
// when the scope ends. The temporary folder is everyone's: the name is made new (an item already
// there, a link included, is an error and stays as it was) and held as the folder made, so neither
// its uses (folder().check()) nor its removal reach another one put at its path. `Mark`, made from
// the path, holds it as in use from before it exists until it is gone, so a sweep of leftovers
// never takes it from under a running update.
template <class Mark> class ScopedWorkFolder {
public:
    ScopedWorkFolder(const std::filesystem::path& root, std::string_view prefix)
        : ScopedWorkFolder(root / (std::string(prefix) + platform::uuidV4()), Parents{true}) {}
    // The folder at exactly `path`, whose parent exists: what the name above comes to.
    explicit ScopedWorkFolder(std::filesystem::path path)
        : ScopedWorkFolder(std::move(path), Parents{false}) {}
    ~ScopedWorkFolder() {
        if (folder_.isAt()) removeAndReport(path_);
    }
    ScopedWorkFolder(const ScopedWorkFolder&) = delete;
    ScopedWorkFolder& operator=(const ScopedWorkFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder made, held open: check() before each use by path.
    const platform::OwnFolder& folder() const { return folder_; }

private:
    struct Parents {
        bool made; // missing folders above are made first
    };
    ScopedWorkFolder(std::filesystem::path path, Parents parents)
        : path_(std::move(path)), mark_(path_), folder_(made(path_, parents)) {}
    static platform::OwnFolder made(const std::filesystem::path& path, Parents parents) {
        if (parents.made) platform::createDirectories(path.parent_path(), 0700);
        return platform::OwnFolder::makeFresh(path);
    }

    std::filesystem::path path_;
    Mark mark_; // after path_: made before the folder, released after it is removed
    platform::OwnFolder folder_;
};

} // namespace pelkit
