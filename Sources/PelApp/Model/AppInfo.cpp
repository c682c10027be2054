#include "PelApp/Model/AppInfo.hpp"

#include "PelApp/Model/AppInfoBuild.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#endif

namespace pelapp {

namespace {

// The running executable, symbolic links resolved.
std::filesystem::path executablePath(std::error_code& ec) {
#if defined(__APPLE__)
    // No /proc on macOS: the loader knows the path the executable was started by.
    std::uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (::_NSGetExecutablePath(path.data(), &size) != 0) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }
    return std::filesystem::canonical(path.c_str(), ec); // up to the terminating NUL
#else
    return std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
}

} // namespace

AppInfo AppInfo::current() {
    AppInfo info;
    info.shortVersion = PEL_APP_SHORT_VERSION;
    info.buildVersion = PEL_APP_BUILD_VERSION;
    std::error_code ec;
    auto exe = executablePath(ec);
    info.bundlePath = ec ? std::filesystem::current_path(ec).string() : exe.parent_path().string();
    return info;
}

} // namespace pelapp
