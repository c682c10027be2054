/*
 * Connects the core library's telemetry sink to a crash-report client and, optionally, to an
 * analytics client. SentryInit::start chooses the sink once: when enabled, it starts the crash SDK
 * with the options from sentryOptions and installs SentryTelemetry; otherwise it installs
 * NoopTelemetry. The options carry a before-send hook that strips the home folder and login name
 * from each event's message. AnalyticsTelemetry wraps another sink and also reports each error's
 * code, class and source through ProductAnalytics::send, which checks the shared consent flag and
 * drops personal keys before anything leaves the process.
 */
#include "PelApp/Telemetry/SentryBridge.hpp"

#include "PelApp/Model/AppInfoBuild.hpp"
#include "PelKit/Core/Config.hpp"

#include <utility>

namespace pelapp {

std::string defaultSentryDsn() {
    // Comes from the build configuration macro, so every SentryInitOptions built with defaults
    // reports to the same project.
    return PEL_SENTRY_DSN;
}

std::string sentryReleaseName(const AppInfo& info) {
    return "pelloran@" + info.shortVersion.value_or("0") + "+build." + info.buildVersion.value_or("0");
}

sentry::BeforeSend makeScrubbingHook(std::function<std::filesystem::path()> home,
                                     std::function<std::string()> loginName) {
    // The providers are moved into the hook and called again for each event, so a changed home
    // folder or login name is seen on the next report.
    return [home = std::move(home), loginName = std::move(loginName)](sentry::Event event) {
        if (event.message) {
            // An empty provider falls back to the production source.
            const std::string homeText = home ? home().string() : pelkit::PelPaths::home().string();
            const std::string login = loginName ? loginName() : currentLoginName();
            event.message = scrubPersonalText(*event.message, homeText, login);
        }
        // Every event is returned, so the hook rewrites messages but never drops an event.
        return std::optional<sentry::Event>(std::move(event));
    };
}

sentry::Options sentryOptions(const AppInfo& info, const SentryInitOptions& options) {
    sentry::Options o;
    o.dsn = options.dsn;
    o.releaseName = sentryReleaseName(info);
    o.environment = "release";
    o.debug = false;
    o.sendDefaultPii = false;
    o.attachStacktrace = true;
    o.enableAutoBreadcrumbTracking = true;
    o.tracesSampleRate = 0.1;
    o.enableCaptureFailedRequests = false;
    // Scrubbing runs inside the SDK before each event is sent, which covers events the SDK
    // captures by itself as well as those from SentryTelemetry.
    o.beforeSend = makeScrubbingHook(options.home, options.loginName);
    o.caFile = options.caFile;
    o.transport = options.transport;
    return o;
}

void SentryInit::start(bool enabled, const AppInfo& info, const SentryInitOptions& options) {
    if (!enabled) {
        pelkit::Telemetry::setImpl(std::make_shared<pelkit::NoopTelemetry>());
        return;
    }
    // The SDK is started before the sink is installed, so the first captureError already finds a
    // running client.
    sentry::SDK::start(sentryOptions(info, options));
    pelkit::Telemetry::setImpl(std::make_shared<SentryTelemetry>());
}

void SentryTelemetry::captureError(const pelkit::PelError& error, const pelkit::Tags& tags) {
    sentry::Event event;
    // Only errors of the safety class are reported at error level; every other class is reported
    // as a warning.
    event.level = pelkit::klass(error.code()) == pelkit::ErrorClass::safety ? sentry::Level::error
                                                                            : sentry::Level::warning;
    event.message = error.message();
    event.tags = tags;
    // Events group by code and bundle identifier, so one code raised by two different apps forms
    // two issues; events without a bundle identifier share the "unknown" group.
    event.fingerprint = {std::string(pelkit::rawValue(error.code())), error.bundleID().value_or("unknown")};
    sentry::SDK::capture(std::move(event), [&tags](sentry::Scope& scope) {
        for (const auto& [key, value] : tags)
            scope.setTag(key, value);
    });
}

void SentryTelemetry::breadcrumb(const std::string& category, const std::string& message,
                                 const pelkit::Json& data) {
    sentry::Breadcrumb crumb;
    crumb.category = category;
    crumb.message = message;
    // Data that is not a JSON object (an array, a scalar or null) is dropped, and the breadcrumb
    // keeps only its category and message.
    if (data.is_object()) crumb.data = data;
    crumb.level = sentry::Level::info;
    sentry::SDK::addBreadcrumb(std::move(crumb));
}

void ProductAnalytics::send(AnalyticsClient& client, const std::string& name, SignalParameters parameters) {
    // The flag is checked before anything else, so without consent the parameters are neither
    // filtered nor sent.
    if (!enabled.load()) return;
    // The parameters arrive by value, so these removals never touch the caller's map; keys that
    // are absent are simply skipped.
    for (const char* key : {"path", "url", "message", "bundleID", "sourceToken"})
        parameters.erase(key);
    client.signal(name, parameters);
}

AnalyticsTelemetry::AnalyticsTelemetry(std::shared_ptr<pelkit::TelemetrySink> inner,
                                       std::shared_ptr<AnalyticsClient> client)
    : inner_(inner ? std::move(inner) : std::make_shared<pelkit::NoopTelemetry>()),
      client_(std::move(client)) {}

void AnalyticsTelemetry::captureError(const pelkit::PelError& error, const pelkit::Tags& tags) {
    // The inner sink gets the error first and always, even when there is no analytics client.
    inner_->captureError(error, tags);
    if (!client_) return;
    const auto source = tags.find("source");
    SignalParameters parameters{
        {"code", std::string(pelkit::rawValue(error.code()))},
        {"class", std::string(pelkit::rawValue(pelkit::klass(error.code())))},
        {"source", source != tags.end() ? source->second : "unknown"},
    };
    ProductAnalytics::send(*client_, "error", std::move(parameters));
}

void AnalyticsTelemetry::breadcrumb(const std::string& category, const std::string& message,
                                    const pelkit::Json& data) {
    inner_->breadcrumb(category, message, data);
}

} // namespace pelapp
