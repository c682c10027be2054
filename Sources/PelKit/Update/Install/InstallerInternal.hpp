#pragma once

// Pieces of the installer that only its own sources (and their tests) use: the tools it runs and
// how long each may take, reading hdiutil's answer and finding the payload in what was unpacked.

#include "PelKit/Core/Models.hpp"
#include "PelKit/Update/Install/Installer.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelkit::install_detail {

// How long each tool may take, in seconds (the signature check's is kCodesignVerifyTimeout).
inline constexpr double kDittoTimeout = 300;
inline constexpr double kTarTimeout = 300;
inline constexpr double kAttachTimeout = 120;
inline constexpr double kDetachTimeout = 30;
inline constexpr double kInfoTimeout = 30;
inline constexpr double kXattrTimeout = 30;
inline constexpr double kMdlsTimeout = 10;
inline constexpr double kFinderTimeout = 10;
inline constexpr double kAdminTimeout = 300;
inline constexpr double kPkgutilTimeout = 60;
inline constexpr double kInstallerTimeout = 900;
inline constexpr double kBrewTimeout = 900;

// A file URL's path without trailing slashes (a folder URL may carry one); "/" stays itself.
inline std::filesystem::path bundlePathOf(const Url& url) {
    std::string path = url.filePath();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return std::filesystem::path(path);
}

// The tool's path on the search path; throws INT_UNEXPECTED "<name> not found" when it is missing.
std::string requireTool(std::string_view name);

// Whether `need` bytes fit on a volume with `free` bytes free and leave kFloor: the
// rule of every refusal the installer makes before it writes. Free space that cannot be read
// makes no test.
bool fitsAboveFloor(std::int64_t need, std::optional<std::int64_t> free);

// The refusal of a write that would not fit above the floor: ENV_DISK_FULL
// "need ~<need> bytes free above the <floor> MiB kept free, have <free>".
PelError diskFullAboveFloor(std::int64_t need, std::int64_t free);

// Whether osascript's error text says the password prompt was dismissed: the text, trimmed, ends
// with AppleScript's own words for it, "User canceled.", or its error number as osascript ends its
// error line, "(-128)". The digits elsewhere (a path naming "App-128.0.pkg") are no cancel.
bool isPromptCancelled(std::string_view osascriptError);

// What `pkgutil --check-signature` answered for a package, and what the installer reads from it.
struct PkgJudgement {
    std::string answer; // its standard output byte for byte, when it exited 0
    Installer::PkgSignatureInfo info;
    // The Team ID of a Developer ID Installer certificate that Apple issued: the certificate line's,
    // under a status that names Apple as issuer. A locally trusted certificate may bear any name.
    std::optional<std::string> developerIDTeam;
};

// Runs pkgutil on `pkg` (a path without control characters). Throws as Installer::inspectPkg.
PkgJudgement judgePkg(const std::filesystem::path& pkg);

// The first "mount-point" of "system-entities" that is a non-empty string.
std::optional<std::string> parseMountPoint(const std::string& hdiutilPlist);

// A bundle or package at the top of `folder`, else one folder below; only items that resolve to a
// place inside `folder` count. Throws UNS_ARCHIVE_FORMAT when there is none.
Url findApp(const Url& folder);

// Direct, non-hidden entries named "*.app" (case-sensitive) or "*.pkg" (any case), in listing
// order. An entry counts only when it resolves (links followed) to a place inside `within`; a
// folder that cannot be listed gives nothing.
std::vector<Url> shallowApps(const Url& folder, const Url& within);
std::vector<Url> shallowPkgs(const Url& folder, const Url& within);

} // namespace pelkit::install_detail
