#include "PelKit/Discovery/BundleReader.hpp"

#include "PelKit/Core/DB.hpp"
#include "PelKit/Core/Proc.hpp"
#include "PelKit/Discovery/MachOHeader.hpp"
#include "Platform/Ascii.hpp"
#include "Platform/Files.hpp"
#include "Platform/Plist.hpp"
#include "Platform/StatTime.hpp"
#include "Platform/Unicode.hpp"

#include <sys/stat.h>

#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace pelkit {
namespace {

using platform::joinPath;

// Exists in any form, following symbolic links (a dangling link does not count).
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A trailing dot goes too: "Foo." names "Foo".
std::string withoutExtension(std::string name) {
    const std::size_t extension = platform::fileExtension(name).size();
    if (extension > 0 || (name.size() > 1 && name.back() == '.')) name.erase(name.size() - extension - 1);
    return name;
}

// The file-system path of a bundle URL without trailing slashes, so "Foo.app/" and "Foo.app"
// name the same bundle (and the same cache row).
std::string bundlePathOf(const Url& bundle) {
    std::string path = bundle.filePath();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> architectures(const std::string& bundlePath, const std::string& executable) {
    return MachOHeader::architecturesOfFile(joinPath(bundlePath, "Contents/MacOS/" + executable));
}

// codesign writes its details to standard error. It prints the main executable's path and the
// signing identifier before its own TeamIdentifier= line, and both come from whoever built the
// bundle: only a line that begins with the key counts, and the last such line decides.
std::optional<std::string> teamIDFromOutput(const std::string& out, const std::string& err) {
    static constexpr std::string_view key = "TeamIdentifier=";
    const std::string joined = out + "\n" + err;
    std::optional<std::string_view> found;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t end = joined.find('\n', start);
        if (end == std::string::npos) end = joined.size();
        std::string_view line(joined.data() + start, end - start);
        if (line.starts_with(key)) found = line.substr(key.size());
        start = end + 1;
    }
    if (!found) return std::nullopt;
    std::string value(platform::trim(*found, " \t"));
    if (value == "not set") return std::nullopt;
    return value;
}

// The main executable named by the bundle's Info.plist, when it can be read.
std::optional<std::string> executableNamed(const std::string& bundlePath) {
    try {
        const std::string plistPath = joinPath(bundlePath, "Contents/Info.plist");
        if (!exists(plistPath)) return std::nullopt;
        return platform::PlistValue::readFile(plistPath).stringForKey("CFBundleExecutable");
    } catch (...) {
        return std::nullopt;
    }
}

// What makes a bundle's names unfit to stand in codesign's output (a line feed in a name would
// start a line of the name's choosing); nothing when they are fit.
std::optional<std::string> unfitName(const std::string& bundlePath,
                                     const std::optional<std::string>& executable) {
    if (platform::unicode::hasControlCharacter(bundlePath)) return "control character in the bundle path";
    if (executable && platform::unicode::hasControlCharacter(*executable))
        return "control character in CFBundleExecutable";
    return std::nullopt;
}

std::optional<std::string> teamIDAt(const std::string& bundlePath) {
    const EntryStamp stamp = entryStamp(bundlePath);
    DB& db = DB::shared();
    if (auto cached = db.getTeamID(bundlePath, stamp.mtime, stamp.size)) return *cached;

    auto codesign = Proc::which("codesign");
    if (!codesign) return std::nullopt;
    ProcResult result =
        Proc::run(*codesign, {"-dv", "--verbose=4", bundlePath}, BundleReader::codesignTimeoutSeconds);
    std::optional<std::string> teamID = teamIDFromOutput(result.stdOut, result.stdErr);
    db.setTeamID(bundlePath, stamp.mtime, stamp.size, teamID);
    return teamID;
}

} // namespace

EntryStamp entryStamp(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    EntryStamp stamp;
    const struct timespec& mtime = platform::modificationTime(st);
    stamp.mtime = static_cast<double>(mtime.tv_sec) + static_cast<double>(mtime.tv_nsec) / 1e9;
    if (st.st_size >= 0 && static_cast<std::uintmax_t>(st.st_size) <=
                               static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max()))
        stamp.size = static_cast<std::int64_t>(st.st_size);
    return stamp;
}

InstalledApp BundleReader::read(const Url& bundle) {
    const std::string bundlePath = bundlePathOf(bundle);
    if (auto unfit = unfitName(bundlePath, std::nullopt)) throw PelError(ErrorCode::INT_UNEXPECTED, *unfit);
    const std::string plistPath = joinPath(bundlePath, "Contents/Info.plist");
    if (!exists(plistPath)) throw PelError(ErrorCode::INT_UNEXPECTED, "no Info.plist at " + plistPath);

    const platform::PlistValue plist = platform::PlistValue::readFile(plistPath);
    if (!plist.isDictionary()) throw PelError(ErrorCode::INT_UNEXPECTED, "Info.plist not a dictionary");
    auto bundleID = plist.stringForKey("CFBundleIdentifier");
    if (!bundleID) throw PelError(ErrorCode::INT_UNEXPECTED, "no CFBundleIdentifier");

    InstalledApp app;
    app.path = bundle;
    app.bundleID = *bundleID;
    app.shortVersion = plist.stringForKey("CFBundleShortVersionString");
    app.buildVersion = plist.stringForKey("CFBundleVersion");
    app.executable = plist.stringForKey("CFBundleExecutable");
    if (auto unfit = unfitName(bundlePath, app.executable)) throw PelError(ErrorCode::INT_UNEXPECTED, *unfit);
    app.minSystemVersion = plist.stringForKey("LSMinimumSystemVersion");
    if (auto feed = plist.stringForKey("SUFeedURL")) app.sparkleFeedURL = Url::parse(*feed);
    if (auto display = plist.stringForKey("CFBundleDisplayName")) {
        app.name = *display;
    } else if (auto name = plist.stringForKey("CFBundleName")) {
        app.name = *name;
    } else {
        app.name = withoutExtension(lastComponent(bundlePath));
    }
    app.isMacAppStore = exists(joinPath(bundlePath, "Contents/_MASReceipt/receipt"));
    app.isAppleOwned = app.bundleID.starts_with("com.apple.");
    if (app.executable) app.archs = architectures(bundlePath, *app.executable);
    try {
        app.teamID = teamIDAt(bundlePath); // the names were checked above
    } catch (...) {
        // A codesign that cannot start or hangs leaves the Team ID unknown; the read still succeeds.
        app.teamID = std::nullopt;
    }
    return app;
}

std::optional<std::string> BundleReader::readTeamID(const Url& appURL) {
    const std::string bundlePath = bundlePathOf(appURL);
    if (auto unfit = unfitName(bundlePath, executableNamed(bundlePath)))
        throw PelError(ErrorCode::SEC_TEAMID_MISMATCH, *unfit);
    return teamIDAt(bundlePath);
}

} // namespace pelkit
