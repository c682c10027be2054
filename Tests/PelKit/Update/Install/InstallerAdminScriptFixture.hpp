#pragma once

// An installed bundle the user may not write and a new one to put in its place, so every install
// goes through the administrator script, run by the decoding osascript with /bin/mv replaced by a
// fake. Shared by the installer's tests and the sweep's, which looks at what a stopped script left;
// its base, the tools and the installed record serve every installer fixture.

#include "PelKit/Update/Install/Installer.hpp"

#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/Journal.hpp"
#include "Support/FakeDiskTools.hpp"
#include "Support/FakeReplaceTools.hpp"
#include "Support/FakeTools.hpp"
#include "Support/TempDir.hpp"
#include "Support/UpdateFixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace pelkit::installtest {

namespace fs = std::filesystem;

inline fs::path bundle(const fs::path& path, const std::string& marker) {
    pelsupport::writeText(path / "Contents/Info.plist",
                          "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
                          "<string>1.0</string></dict></plist>\n");
    pelsupport::writeText(path / "Contents/marker", marker);
    pelsupport::writeText(path / "Contents/Resources/data.bin", std::string(20'000, 'd'));
    return path;
}

// Each entry of the tree by its path below `top`: what a bundle holds wherever it lies.
inline std::map<std::string, std::string> contentsOf(const fs::path& top) {
    std::map<std::string, std::string> out;
    for (const auto& [path, what] : pelsupport::UpdateFixture::snapshot(top))
        out[fs::path(path).lexically_relative(top).string()] = what;
    return out;
}

inline std::vector<fs::path> entriesNamed(const fs::path& folder, const std::string& part) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path());
    return out;
}

// The tools a replacement runs, faked: ditto, xattr, mdls, a codesign that verifies, and the
// osascript that runs the administrator script (with `osascript`).
inline void installReplaceTools(pelsupport::FakeTools& tools,
                                const pelsupport::OsascriptOptions& osascript = {}) {
    pelsupport::installFakeDitto(tools);
    pelsupport::installFakeXattr(tools);
    pelsupport::installFakeMdls(tools);
    pelsupport::installVerifyingCodesign(tools);
    pelsupport::installReplaceOsascript(tools, osascript);
}

// The record of Example, version 1.0, installed at `path`.
inline InstalledApp exampleAt(const fs::path& path) {
    InstalledApp app;
    app.path = pelsupport::fileUrl(path);
    app.bundleID = "com.example.app";
    app.name = "Example";
    app.shortVersion = "1.0";
    return app;
}

// The administrator script's /bin/mv run as "mv" from the fake tools' folder.
inline pelsupport::OsascriptOptions scriptMvFromTools() {
    pelsupport::OsascriptOptions options;
    options.redirects.emplace_back("/bin/mv", "mv");
    return options;
}

// A root of its own with a home and a temporary folder, Example's record and the tools a
// replacement runs. Each fixture makes the installed and the new bundle at `installed` and `fresh`
// as its tests need them, and notes in `before` what the installed one held.
class InstallerFixture : public ::testing::Test {
protected:
    explicit InstallerFixture(const std::string& rootName, pelsupport::OsascriptOptions osascript = {})
        : root(rootName), osascript_(std::move(osascript)) {}

    void SetUp() override {
        fs::create_directories(tmp);
        fs::create_directories(root / "home");
        home = std::make_unique<pelkit::testing::ScopedHomeOverride>(root / "home");
        app = exampleAt(installed);
        installReplaceTools(tools, osascript_);
    }

    pelsupport::TempDir root;
    fs::path apps = root / "Applications";
    fs::path tmp = root / "tmp";
    fs::path installed = apps / "Example.app";
    fs::path fresh = root / "work/Example.app";
    InstalledApp app;
    pelsupport::FakeTools tools;
    std::unique_ptr<pelkit::testing::ScopedHomeOverride> home;
    std::map<std::string, std::string> before;

private:
    pelsupport::OsascriptOptions osascript_;
};

class InstallerAdminScript : public InstallerFixture {
protected:
    InstallerAdminScript() : InstallerFixture("pel-admin-script", scriptMvFromTools()) {}

    void SetUp() override {
        InstallerFixture::SetUp();
        bundle(installed, "old");
        bundle(fresh, "new");
        before = contentsOf(installed);
    }

    // The script's mv: the real one, except where `shBefore` (sh code, "$@" the call's arguments,
    // $last its last one) ends the call first.
    void installMv(const std::string& shBefore) {
        tools.installScript("mv", "last=; for a in \"$@\"; do last=$a; done\n" + shBefore + "\nexec " +
                                      pelsupport::FakeTools::quotedRealTool("mv") + " \"$@\"\n");
    }

    InstallResult install(Journal* journal = nullptr, bool writable = false) {
        Installer::ReplaceSeams seams;
        seams.isWritable = [writable](const std::string&) { return writable; };
        seams.temporaryDirectory = tmp;
        return Installer::install(app, pelsupport::fileUrl(fresh), InstallOptions(false), journal, seams);
    }
};

} // namespace pelkit::installtest
