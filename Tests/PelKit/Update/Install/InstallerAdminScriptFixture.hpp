#pragma once

// An installed bundle the user may not write and a new one to put in its place, so every install
// goes through the administrator script, run by the decoding osascript with /bin/mv replaced by a
// fake. Shared by the installer's tests and the sweep's, which looks at what a stopped script left.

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

class InstallerAdminScript : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp);
        fs::create_directories(root / "home");
        home = std::make_unique<pelkit::testing::ScopedHomeOverride>(root / "home");
        installed = bundle(apps / "Example.app", "old");
        fresh = bundle(root / "work/Example.app", "new");
        app.path = pelsupport::fileUrl(installed);
        app.bundleID = "com.example.app";
        app.name = "Example";
        app.shortVersion = "1.0";
        pelsupport::installFakeDitto(tools);
        pelsupport::installFakeXattr(tools);
        pelsupport::installFakeMdls(tools);
        pelsupport::installVerifyingCodesign(tools);
        pelsupport::OsascriptOptions options;
        options.redirects.emplace_back("/bin/mv", "mv");
        pelsupport::installReplaceOsascript(tools, options);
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

    pelsupport::TempDir root{"pel-admin-script"};
    fs::path apps = root / "Applications";
    fs::path tmp = root / "tmp";
    fs::path installed;
    fs::path fresh;
    InstalledApp app;
    pelsupport::FakeTools tools;
    std::unique_ptr<pelkit::testing::ScopedHomeOverride> home;
    std::map<std::string, std::string> before;
};

} // namespace pelkit::installtest
