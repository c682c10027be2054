/*
 * Tests the app's seams to the outside: localized text lookup, the running build's version info,
 * and the factory that builds the engine once over the user's state folder. The factory tests
 * point the home folder at a temporary directory, so every state path they check lies under it.
 */
#include "PelApp/Model/AppInfo.hpp"
#include "PelApp/Model/EngineApi.hpp"
#include "PelApp/Model/L10n.hpp"
#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/Journal.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace {

TEST(AppSeam, KnownKeysAndTheKeyAsFallback) {
    EXPECT_EQ(pelapp::L10n::text("app.name"), "Pelloran");
    EXPECT_EQ(pelapp::L10n::text("toolbar.rescan"), "Rescan");
    // An unknown key comes back as itself, and the empty key comes back empty.
    EXPECT_EQ(pelapp::L10n::text("settings.no.such.key"), "settings.no.such.key");
    EXPECT_EQ(pelapp::L10n::text(""), "");
}

TEST(AppSeam, CurrentCarriesTheBuildsVersionsAndFolder) {
    const auto info = pelapp::AppInfo::current();
    // Both versions are optional, so they are asserted before being dereferenced. The short
    // version must be three dot-separated numbers, such as 1.2.3.
    ASSERT_TRUE(info.shortVersion && info.buildVersion);
    EXPECT_TRUE(std::regex_match(*info.shortVersion, std::regex(R"(\d+\.\d+\.\d+)"))) << *info.shortVersion;
    EXPECT_FALSE(info.buildVersion->empty());
    EXPECT_TRUE(std::filesystem::is_directory(info.bundlePath)) << info.bundlePath;
}

TEST(AppSeam, MakesTheEngineOnceOverTheStateFolder) {
    pelsupport::TempDir home("pel-app-home");
    pelkit::testing::ScopedHomeOverride scoped(home.path());
    const auto overridesFile = home / ".local/state/pel/overrides.json";

    pelapp::CoreEngineFactory broken;
    pelsupport::writeText(overridesFile, "{not json");
    EXPECT_ANY_THROW(broken.make());
    EXPECT_TRUE(std::filesystem::is_directory(home / ".local/state/pel/runs")) << "directories come first";

    pelsupport::writeText(
        overridesFile, R"({"schemaVersion": 1, "apps": {"com.x": {"ignore": true, "ignoreReason": "r"}}})");
    // The failed call above cached nothing, so this call reads the now valid file; the single
    // ignored entry shows the overrides were loaded from it.
    pelapp::EngineApi& engine = broken.make();
    EXPECT_EQ(&broken.make(), &engine) << "a second call keeps the engine";
    ASSERT_EQ(engine.overrides().ignoredEntries().size(), 1u);
    EXPECT_EQ(engine.overrides().ignoredEntries()[0].bundleID, "com.x");
    // rfind from position 0 can only match at the start, so this checks that the journal file's
    // path begins with the runs folder.
    EXPECT_EQ(engine.journal().file().filePath().rfind((home / ".local/state/pel/runs").string(), 0), 0u);
}

TEST(AppSeam, ABuilderChoosesHowTheEngineIsMade) {
    pelsupport::TempDir home("pel-app-home");
    pelkit::testing::ScopedHomeOverride scoped(home.path());
    int built = 0;
    // The builder receives the overrides and journal that the factory made and returns the engine.
    // Counting its calls shows that two make() calls build only once.
    pelapp::CoreEngineFactory factory([&](pelkit::Overrides& overrides, pelkit::Journal& journal) {
        ++built;
        return std::make_unique<pelkit::Engine>(overrides, journal,
                                                std::vector<std::shared_ptr<pelkit::UpdateSource>>{});
    });
    factory.make();
    factory.make();
    EXPECT_EQ(built, 1);
}

} // namespace
