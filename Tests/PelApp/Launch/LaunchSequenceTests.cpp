/*
 * Drives AppDelegate::applicationDidFinishLaunching with in-memory defaults and a recording
 * analytics client. It then inspects the telemetry sink chain that was installed, the
 * ProductAnalytics flag and the signals the client received. Telemetry consent picks Sentry or a
 * no-op as the base sink. Analytics consent wraps that base in AnalyticsTelemetry, initialises the
 * client with app ID "com.pelloran" and sends "app.launched" with the version. A missing value or
 * one that is not a boolean counts as consent.
 */
#include "PelApp/Launch/AppDelegate.hpp"
#include "PelApp/Model/AppDefaults.hpp"
#include "PelApp/Support/RecordingAnalytics.hpp"
#include "PelApp/Support/SinkState.hpp"
#include "PelApp/Telemetry/SentryBridge.hpp"
#include "PelKit/Core/Telemetry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using pelapp::AnalyticsTelemetry;
using pelapp::AppDelegate;
using pelapptest::RecordingAnalytics;
using pelkit::Telemetry;

// The four shapes the installed sink can take, one per pair of consents.
enum class Chain { analyticsOverSentry, analyticsOverNoop, sentry, noop };

// Identifies the sink or, for an AnalyticsTelemetry wrapper, its inner sink; anything that is not
// Sentry is expected to be the no-op, and a value is still returned when that expectation fails.
Chain chainOf(const std::shared_ptr<pelkit::TelemetrySink>& sink) {
    if (auto analytics = std::dynamic_pointer_cast<AnalyticsTelemetry>(sink)) {
        if (std::dynamic_pointer_cast<pelapp::SentryTelemetry>(analytics->inner()))
            return Chain::analyticsOverSentry;
        EXPECT_TRUE(std::dynamic_pointer_cast<pelkit::NoopTelemetry>(analytics->inner()));
        return Chain::analyticsOverNoop;
    }
    if (std::dynamic_pointer_cast<pelapp::SentryTelemetry>(sink)) return Chain::sentry;
    EXPECT_TRUE(std::dynamic_pointer_cast<pelkit::NoopTelemetry>(sink));
    return Chain::noop;
}

pelapp::SentryInitOptions offlineCrashReporting() {
    pelapp::SentryInitOptions options;
    options.dsn = ""; // started, but nothing leaves the machine
    return options;
}

TEST(LaunchSequence, ConsentDecidesTheSinkChainAndTheLaunchSignal) {
    struct Case {
        bool telemetry;
        bool analytics;
        Chain chain;
    };
    // Telemetry consent selects Sentry over the no-op; analytics consent adds the
    // AnalyticsTelemetry wrapper on top.
    const Case cases[] = {
        {true, true, Chain::analyticsOverSentry},
        {false, true, Chain::analyticsOverNoop},
        {true, false, Chain::sentry},
        {false, false, Chain::noop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "telemetry " << c.telemetry << ", analytics " << c.analytics);
        pelapptest::SinkStateGuard guard;
        auto defaults = platform::Defaults::inMemory();
        defaults.setBoolean(pelapp::kTelemetryConsentKey, c.telemetry);
        defaults.setBoolean(pelapp::kAnalyticsConsentKey, c.analytics);
        auto client = std::make_shared<RecordingAnalytics>();
        // The delegate is a temporary; only the process-wide state it installs is inspected
        // afterwards.
        AppDelegate(defaults, {"1.2.3", "45", ""}, client, offlineCrashReporting())
            .applicationDidFinishLaunching();

        EXPECT_EQ(chainOf(Telemetry::impl()), c.chain);
        // The atomic enabled flag follows analytics consent exactly.
        EXPECT_EQ(pelapp::ProductAnalytics::enabled.load(), c.analytics);
        if (c.analytics) {
            // One initialisation with the app ID, then a single "app.launched" carrying the
            // AppInfo version "1.2.3".
            EXPECT_EQ(client->appIDs(), std::vector<std::string>{"com.pelloran"});
            EXPECT_EQ(client->signals(),
                      (std::vector<RecordingAnalytics::Signal>{{"app.launched", {{"version", "1.2.3"}}}}));
        } else {
            // Without analytics consent the client gets neither an app ID nor any signal.
            EXPECT_TRUE(client->appIDs().empty()) << "the client is never initialised";
            EXPECT_TRUE(client->signals().empty());
        }
    }
}

// A string "false" and an integer 0 both still count as consent, as do absent keys; only a stored
// boolean false, as in the test above, withdraws it.
TEST(LaunchSequence, ValuesThatAreNoBooleanCountAsConsent) {
    pelapptest::SinkStateGuard guard;
    auto defaults = platform::Defaults::inMemory();
    defaults.setString(pelapp::kTelemetryConsentKey, "false");
    defaults.setInteger(pelapp::kAnalyticsConsentKey, 0);
    auto consent = pelapp::readConsent(defaults);
    EXPECT_TRUE(consent.telemetry);
    EXPECT_TRUE(consent.analytics);
    consent = pelapp::readConsent(platform::Defaults::inMemory());
    EXPECT_TRUE(consent.telemetry && consent.analytics) << "missing values count as consent";

    auto client = std::make_shared<RecordingAnalytics>();
    // An empty AppInfo sends "?" as the version.
    AppDelegate(defaults, {}, client, offlineCrashReporting()).applicationDidFinishLaunching();
    EXPECT_EQ(chainOf(Telemetry::impl()), Chain::analyticsOverSentry);
    EXPECT_EQ(client->signals(),
              (std::vector<RecordingAnalytics::Signal>{{"app.launched", {{"version", "?"}}}}));
}

// Telemetry consent off while analytics is left to its default (consent), so the chain is
// analytics over the no-op.
TEST(LaunchSequence, FailedUpdatesReachAnalyticsWithCrashReportingOff) {
    pelapptest::SinkStateGuard guard;
    auto defaults = platform::Defaults::inMemory();
    defaults.setBoolean(pelapp::kTelemetryConsentKey, false);
    auto client = std::make_shared<RecordingAnalytics>();
    AppDelegate(defaults, {"1.0", "1", ""}, client, offlineCrashReporting()).applicationDidFinishLaunching();
    Telemetry::captureError(pelkit::PelError(pelkit::ErrorCode::ENV_DISK_FULL, "no room")
                                .forBundle("com.a")
                                .fromSource(pelkit::AppSource::homebrew));
    const auto signals = client->signals();
    // The first signal is "app.launched"; the captured error makes the second.
    ASSERT_EQ(signals.size(), 2u);
    // The error reaches analytics as code, class and source; the bundle "com.a" and the message
    // "no room" are not among its parameters.
    EXPECT_EQ(signals[1],
              (RecordingAnalytics::Signal{
                  "error", {{"code", "ENV_DISK_FULL"}, {"class", "localEnv"}, {"source", "homebrew"}}}));
}

} // namespace
