/*
 * Checks the inspector's text helpers: source names, hash prefixes, download lines, safety-abort
 * detection and installer-package detection.
 */
#include "PelApp/Model/InspectorTexts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using pelkit::AppSource;
using pelkit::ErrorCode;

TEST(InspectorTexts, ValuesOfTheRowFollowTheirRules) {
    using namespace pelapp::inspector;
    EXPECT_EQ(sourceName(std::nullopt), "—");
    pelkit::RemoteVersion remote;
    const std::pair<AppSource, const char*> names[] = {{AppSource::homebrew, "Homebrew"},
                                                       {AppSource::sparkle, "Sparkle"},
                                                       {AppSource::macAppStore, "App Store"},
                                                       {AppSource::none, "—"}};
    for (const auto& [source, name] : names) {
        remote.source = source;
        EXPECT_EQ(sourceName(remote), name);
    }
    // The prefix keeps at most 16 characters and adds an ellipsis in both cases, so a short hash
    // such as "abc" is shown whole.
    EXPECT_EQ(shaPrefix("abc"), "abc…");
    EXPECT_EQ(shaPrefix(std::string(64, 'f')), std::string(16, 'f') + "…");
    // The line is the URL's last path component plus its size in MB of 1,048,576 bytes, so
    // 10,485,760 bytes gives 10.0 MB.
    EXPECT_EQ(downloadText(*platform::Url::parse("https://x.test/a/b.zip"), 0), "b.zip · 0.0 MB");
    EXPECT_EQ(downloadText(*platform::Url::parse("https://x.test/a/b.zip"), 10'485'760), "b.zip · 10.0 MB");
    // A missing code is no safety abort; of the two codes shown, only the SEC_ one counts.
    EXPECT_FALSE(isSafetyAbort(std::nullopt));
    EXPECT_FALSE(isSafetyAbort(ErrorCode::INT_UNEXPECTED));
    EXPECT_TRUE(isSafetyAbort(ErrorCode::SEC_BUNDLEID_CHANGED));
}

TEST(InspectorTexts, InstallerPackageIsTheLastComponentEndingInPkgInAnyCase) {
    const std::pair<const char*, bool> cases[] = {
        {"/dl/App.pkg", true},      {"/dl/App.PKG", true},   {"/dl/.pkg", true}, // a bare ".pkg" counts here
        {"/dl/App.pkg.zip", false}, {"/dl/App.mpkg", false}, {"/dl/pkg", false},
        {"/dl.pkg/App", false},     {"/dl/App.", false},
    };
    for (const auto& [path, package] : cases)
        EXPECT_EQ(pelapp::inspector::isInstallerPackage(platform::Url::fromFilePath(path)), package) << path;
}

} // namespace
