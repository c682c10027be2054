#pragma once

#include "PelKit/Core/Removal.hpp"
#include "Platform/Files.hpp"
#include "Platform/Uuid.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace pelkit {

// A fresh folder of a run's own, "<prefix><UUID>" in `root`, made 0700 and removed with all it holds
// when the scope ends. `Mark`, made from the path, holds it as in use from before it exists until it
// is gone, so a sweep of leftovers never takes it from under a running update.
template <class Mark> class ScopedWorkFolder {
public:
    ScopedWorkFolder(const std::filesystem::path& root, std::string_view prefix)
        : path_(root / (std::string(prefix) + platform::uuidV4())), mark_(path_) {
        platform::createDirectories(path_, 0700);
    }
    ~ScopedWorkFolder() { removeQuietly(path_); }
    ScopedWorkFolder(const ScopedWorkFolder&) = delete;
    ScopedWorkFolder& operator=(const ScopedWorkFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    Mark mark_; // after path_: made before the folder, released after it is removed
};

} // namespace pelkit
