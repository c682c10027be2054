/*
 * Checks that every appDefaults handle reads and writes one preferences.json in the state folder
 * under home, so a value set through one handle is seen by a new one.
 */
#include "PelApp/Model/AppDefaults.hpp"
#include "PelKit/Core/Config.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(AppDefaults, PreferencesFileInTheStateFolderSharedByEveryHandle) {
    pelsupport::TempDir dir("pel-app-prefs");
    pelkit::testing::ScopedHomeOverride home(dir / "home");
    auto first = pelapp::appDefaults();
    first.setBoolean(pelapp::kAnalyticsConsentKey, false);
    EXPECT_EQ(first.path(), dir / "home/.local/state/pel/preferences.json");
    EXPECT_TRUE(std::filesystem::exists(first.path()));
    // A fresh handle reads the false value written through the first one, so the handles share the
    // file's contents.
    EXPECT_EQ(pelapp::appDefaults().boolean(pelapp::kAnalyticsConsentKey), false);
    EXPECT_FALSE(pelapp::readConsent(pelapp::appDefaults()).analytics);
}

} // namespace
