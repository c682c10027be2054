#pragma once

#include "Platform/Defaults.hpp"

namespace pelapp {

// The two consent preferences; each is read once, at launch.
inline constexpr const char* kTelemetryConsentKey = "pel.telemetry.enabled";
inline constexpr const char* kAnalyticsConsentKey = "pel.analytics.enabled";

struct Consent {
    bool telemetry = true;
    bool analytics = true;
};
// A missing or non-boolean value counts as consent.
Consent readConsent(const platform::Defaults& defaults);

// The application's preferences: "preferences.json" in the state folder (created when missing),
// shared by every caller in the process.
platform::Defaults appDefaults();

} // namespace pelapp
