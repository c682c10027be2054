/*
 * Determines, without changing anything, whether this process may modify other applications'
 * bundles, and converts PermissionStatus to and from its raw text. The probe first lists the whole
 * applications folder, then goes through the names in listing order. Each candidate is a ".app"
 * entry whose Contents/Info.plist exists. When an own bundle identifier is given, entries naming
 * the product or that identifier are also passed over. Each candidate's Info.plist is opened for
 * writing through the injected OpenProbe. The first success or EPERM decides the answer; any other
 * failure moves on to the next bundle, and running out of bundles gives unknown.
 */
#include "PelKit/Discovery/PermissionProbe.hpp"

#include "Platform/FileDescriptor.hpp"
#include "Platform/Unicode.hpp"

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelkit {

namespace {

// The index of each text is the enum's value: rawValue indexes by cast and fromRawValue casts the
// index back, so the order must stay granted, denied, unknown.
constexpr std::array<std::string_view, 3> kStatusRaw{"granted", "denied", "unknown"};
constexpr std::string_view kProductName = "Pelloran";

// An empty needle matches nothing: an empty bundle identifier must not pass over every entry.
bool containsIgnoringCase(const std::string& loweredHaystack, std::string_view needle) {
    if (needle.empty()) return false;
    return loweredHaystack.find(platform::unicode::toLowerNFC(needle)) != std::string::npos;
}

} // namespace

std::string_view rawValue(PermissionStatus v) {
    return kStatusRaw[static_cast<std::size_t>(v)];
}

// An exact, case-sensitive match: "Granted" or an empty string yields nullopt.
template <> std::optional<PermissionStatus> fromRawValue<PermissionStatus>(std::string_view raw) {
    for (std::size_t i = 0; i < kStatusRaw.size(); ++i) {
        if (kStatusRaw[i] == raw) return static_cast<PermissionStatus>(i);
    }
    return std::nullopt;
}

int PermissionProbe::openForWriting(const std::string& path) {
    const platform::UniqueFd fd(::open(path.c_str(), O_RDWR));
    return fd.isOpen() ? 0 : errno;
}

PermissionStatus PermissionProbe::appManagementGranted(const std::optional<std::string>& ownBundleID) {
    return appManagementGranted(ownBundleID, std::string(kApplicationsRoot));
}

PermissionStatus PermissionProbe::appManagementGranted(const std::optional<std::string>& ownBundleID,
                                                       const std::string& applicationsRoot,
                                                       const OpenProbe& openProbe) {
    namespace fs = std::filesystem;

    // The whole listing first, in the order it comes: a listing that fails part-way is no listing.
    std::vector<std::string> names;
    {
        // Every failure of the listing yields unknown rather than a partial set of candidates.
        std::error_code ec;
        fs::directory_iterator it(applicationsRoot, ec);
        if (ec) return PermissionStatus::unknown;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return PermissionStatus::unknown;
            names.push_back(it->path().filename().string());
        }
        if (ec) return PermissionStatus::unknown;
    }

    for (const auto& name : names) {
        // Compared as written, so "Foo.APP" or a name without an extension is not probed.
        if (fs::path(name).extension() != ".app") continue;
        // Without an own bundle identifier no bundle is excluded, not even one whose name contains
        // the product name.
        if (ownBundleID) {
            const auto haystack = platform::unicode::toLowerNFC(name);
            if (containsIgnoringCase(haystack, kProductName) || containsIgnoringCase(haystack, *ownBundleID))
                continue;
        }
        std::string probe = applicationsRoot;
        // A trailing slash is added only when missing: "/Applications" and "/Applications/" both
        // give "/Applications/Foo.app/Contents/Info.plist".
        if (probe.empty() || probe.back() != '/') probe.push_back('/');
        probe += name;
        probe += "/Contents/Info.plist";
        struct stat st;
        // A bundle without a readable Info.plist is skipped, so a missing file is never taken as a
        // permission answer.
        if (::stat(probe.c_str(), &st) != 0) continue;

        int err = openProbe(probe);
        if (err == 0) return PermissionStatus::granted;
        // Other errors, such as EACCES or ENOENT, say nothing about the system's permission, so
        // the next bundle is tried.
        if (err == EPERM) return PermissionStatus::denied;
    }
    return PermissionStatus::unknown;
}

} // namespace pelkit
