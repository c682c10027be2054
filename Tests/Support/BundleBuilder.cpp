/*
 * Builds fixture application bundles on disk. The builder only records state (an Info.plist
 * dictionary, its format, and flags for which files to write), and each setter returns the builder
 * so calls chain; only build touches the disk. build writes Info.plist through infoPlistBytes,
 * then the executable named by the dictionary's CFBundleExecutable, then an optional receipt, then
 * each nested helper inside the new bundle.
 */
#include "Support/BundleBuilder.hpp"

#include "Support/MachOBytes.hpp"
#include "Support/TempDir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <system_error>

namespace pelsupport {
namespace fs = std::filesystem;

namespace {

// Drops only the last extension: "Foo.app" gives "Foo" and "a.b.app" gives "a.b"; a name with no
// dot, or whose only dot leads (".app"), is kept whole.
std::string stem(const std::string& fileName) {
    auto dot = fileName.rfind('.');
    return dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot);
}

std::string lower(std::string s) {
    // Each char goes through unsigned char first, because std::tolower on a negative char is
    // undefined.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

} // namespace

BundleBuilder::BundleBuilder(std::string fileName) : fileName_(std::move(fileName)) {
    // Every default comes from the stem, so "Foo.app" yields identifier "com.example.foo" and name
    // and executable "Foo".
    const std::string base = stem(fileName_);
    info_["CFBundleIdentifier"] = text("com.example." + lower(base));
    info_["CFBundleName"] = text(base);
    info_["CFBundleShortVersionString"] = text("1.0");
    info_["CFBundleVersion"] = text("1");
    info_["CFBundleExecutable"] = text(base);
}

BundleBuilder& BundleBuilder::set(const std::string& key, platform::PlistValue value) {
    info_[key] = std::move(value);
    return *this;
}

BundleBuilder& BundleBuilder::remove(const std::string& key) {
    info_.erase(key);
    return *this;
}

BundleBuilder& BundleBuilder::format(PlistFormat f) {
    format_ = f;
    return *this;
}

BundleBuilder& BundleBuilder::executable(std::string name) {
    // Naming an executable turns file writing back on after an earlier withoutExecutableFile.
    writeExecutable_ = true;
    return set("CFBundleExecutable", text(std::move(name)));
}

BundleBuilder& BundleBuilder::executableBytes(std::string bytes) {
    writeExecutable_ = true;
    executableBytes_ = std::move(bytes);
    return *this;
}

BundleBuilder& BundleBuilder::withoutExecutableFile() {
    writeExecutable_ = false;
    return *this;
}

BundleBuilder& BundleBuilder::rawInfoPlist(std::string bytes) {
    // Turns Info.plist writing back on after withoutInfoPlist; set still edits the dictionary, and
    // build still takes the executable's name from it.
    rawInfoPlist_ = std::move(bytes);
    writeInfoPlist_ = true;
    return *this;
}

BundleBuilder& BundleBuilder::withoutInfoPlist() {
    writeInfoPlist_ = false;
    return *this;
}

BundleBuilder& BundleBuilder::receipt(bool present) {
    receipt_ = present;
    return *this;
}

BundleBuilder& BundleBuilder::helper(std::string relativeDir, BundleBuilder nested) {
    helpers_.emplace_back(std::move(relativeDir), std::move(nested));
    return *this;
}

std::string BundleBuilder::infoPlistBytes() const {
    // Raw bytes win over both the dictionary and the chosen format.
    if (rawInfoPlist_) return *rawInfoPlist_;
    platform::PlistValue plist{platform::PlistValue::Storage{info_}};
    return format_ == PlistFormat::xml ? plist.toXml() : plist.toBinary();
}

fs::path BundleBuilder::build(const fs::path& parentDir) const {
    const fs::path bundle = parentDir / fileName_;
    // Wipes any earlier copy so files from a previous build do not survive; create_directories
    // then makes parentDir as well.
    fs::remove_all(bundle);
    fs::create_directories(bundle / "Contents");
    if (writeInfoPlist_) writeText(bundle / "Contents" / "Info.plist", infoPlistBytes());
    if (writeExecutable_) {
        auto it = info_.find("CFBundleExecutable");
        // The file name is read at build time, so a removed CFBundleExecutable or a non-string
        // value set through set writes no executable, whatever writeExecutable_ says.
        if (it != info_.end() && it->second.string()) {
            const fs::path exe = bundle / "Contents" / "MacOS" / *it->second.string();
            writeText(exe, executableBytes_ ? *executableBytes_ : fatMachO({machO::x86_64, machO::arm64}));
            // owner_all plus read and execute for group and others is mode 0755.
            fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        }
    }
    if (receipt_) writeText(bundle / "Contents" / "_MASReceipt" / "receipt", "");
    // Each helper's build creates its relativeDir below this bundle as needed and replaces only
    // its own folder.
    for (const auto& [dir, nested] : helpers_)
        nested.build(bundle / dir);
    return bundle;
}

void setModificationTime(const fs::path& path, double secondsSince1970) {
    // floor keeps the nanoseconds non-negative: 1.25 gives 1 s and 250000000 ns, and -0.5 gives -1
    // s and 500000000 ns.
    double whole = std::floor(secondsSince1970);
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(whole);
    times[0].tv_nsec = static_cast<long>((secondsSince1970 - whole) * 1e9);
    // Access and modification times get the same value.
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::system_error(errno, std::generic_category(), "utimensat " + path.string());
}

void makeBundle(const std::filesystem::path& bundle, const std::string& bundleID) {
    BundleBuilder(bundle.filename().string()).bundleID(bundleID).build(bundle.parent_path());
}

} // namespace pelsupport
