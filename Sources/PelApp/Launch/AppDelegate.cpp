/*
 * Runs the application's launch work once the platform has finished launching. It reads the stored
 * consent and starts crash reporting with it, then sets the analytics switch. With analytics
 * consent and a client, it wraps the telemetry sink in force so events also reach the client.
 * Last, it hands over the launch signal.
 */
#include "PelApp/Launch/AppDelegate.hpp"

#include "PelApp/Model/AppDefaults.hpp"

namespace pelapp {

AppDelegate::AppDelegate(platform::Defaults defaults, AppInfo appInfo,
                         std::shared_ptr<AnalyticsClient> analytics, SentryInitOptions crashReporting)
    : defaults_(std::move(defaults)), appInfo_(std::move(appInfo)), analytics_(std::move(analytics)),
      crashReporting_(std::move(crashReporting)) {}

void AppDelegate::applicationDidFinishLaunching() {
    const Consent consent = readConsent(defaults_);
    SentryInit::start(consent.telemetry, appInfo_, crashReporting_);
    ProductAnalytics::enabled = consent.analytics;
    if (consent.analytics && analytics_) {
        analytics_->initialize(kAnalyticsAppID);
        // With telemetry consent the sink already in force is wrapped; without it a fresh
        // NoopTelemetry is wrapped, so the wrapper forwards nowhere the user declined.
        std::shared_ptr<pelkit::TelemetrySink> inner =
            consent.telemetry ? pelkit::Telemetry::impl() : std::make_shared<pelkit::NoopTelemetry>();
        pelkit::Telemetry::setImpl(std::make_shared<AnalyticsTelemetry>(std::move(inner), analytics_));
    }
    // Reached with or without analytics consent; ProductAnalytics::send applies the send rule,
    // which is why enabled is set first.
    if (analytics_)
        ProductAnalytics::send(*analytics_, "app.launched",
                               {{"version", appInfo_.shortVersion.value_or("?")}});
}

} // namespace pelapp
