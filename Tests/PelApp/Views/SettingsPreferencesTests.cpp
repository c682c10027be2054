/*
 * Checks that SettingsPreferences over an in-memory store starts with auto-scan off, a 24-hour
 * interval, and telemetry and analytics on, and that each setter writes straight to its "pel."
 * key.
 */
#include "PelApp/Model/AppDefaults.hpp"
#include "PelApp/Views/Settings.hpp"
#include "Platform/Defaults.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SettingsPreferences, DefaultsAndWrites) {
    platform::Defaults defaults = platform::Defaults::inMemory();
    pelapp::SettingsPreferences prefs(defaults);
    EXPECT_FALSE(prefs.autoScan());
    EXPECT_EQ(prefs.autoScanIntervalHours(), 24);
    EXPECT_TRUE(prefs.telemetryEnabled());
    EXPECT_TRUE(prefs.analyticsEnabled());

    prefs.setAutoScan(true);
    prefs.setAutoScanIntervalHours(168);
    prefs.setTelemetryEnabled(false);
    prefs.setAnalyticsEnabled(false);
    EXPECT_EQ(defaults.boolean("pel.autoScan"), true);
    EXPECT_EQ(defaults.integer("pel.autoScanIntervalHours"), 168);
    EXPECT_EQ(defaults.boolean("pel.telemetry.enabled"), false);
    EXPECT_EQ(defaults.boolean("pel.analytics.enabled"), false);
    // readConsent reads the store rather than the prefs object, so it sees the setter's write.
    EXPECT_FALSE(pelapp::readConsent(defaults).telemetry);
}

} // namespace
