/*
 * Keeps the login-item setting as a marker file. The item counts as enabled when a regular file
 * exists at the path. Registering writes the file atomically, and unregistering removes it. Off
 * Apple platforms, the main app's item is "login-item" in the state directory.
 */
#include "PelApp/Model/LoginItem.hpp"

#include "PelKit/Core/Config.hpp"
#include "Platform/Files.hpp"

#include <system_error>

namespace pelapp {

namespace fs = std::filesystem;

LoginItemStatus FileLoginItem::status() const {
    std::error_code ec;
    // The error_code overload makes a failed lookup read as not registered instead of throwing.
    return fs::is_regular_file(file_, ec) ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
}

void FileLoginItem::registerItem() {
    // The directory is created with mode 0700 and the file with 0600, so both are for the owner
    // alone.
    platform::createDirectories(file_.parent_path(), 0700);
    platform::atomicWrite(file_, "enabled\n", 0600);
}

void FileLoginItem::unregisterItem() {
    std::error_code ec;
    // A missing file already means unregistered, so only other errors are thrown.
    if (!fs::remove(file_, ec) && ec && ec != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("remove login item", file_, ec);
}

#if !defined(__APPLE__)
std::unique_ptr<LoginItem> mainAppLoginItem() {
    return std::make_unique<FileLoginItem>(fs::path(pelkit::PelPaths::stateDir().filePath()) / "login-item");
}
#endif

} // namespace pelapp
