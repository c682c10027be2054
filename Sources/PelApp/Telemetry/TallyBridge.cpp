/*
 * Prepares the analytics library's runtime for this Qt application and starts the library.
 * TallyHostSetup::forApplication collects the main executor, the app info and the cache and
 * defaults folders. tallyRuntime turns that setup into a tally::Runtime whose host information is
 * read lazily through Qt. TallyAnalyticsClient::initialize installs that runtime once, creating
 * the defaults folder first. When the install succeeds, it forwards the application's active,
 * inactive and quit transitions to the runtime's event channel through an
 * ApplicationEventForwarder, and then initializes the library with the app ID.
 */
#include "PelApp/Telemetry/TallyBridge.hpp"

#include "PelKit/Core/Config.hpp"
#include "Platform/Files.hpp"
#include "Tally/Runtime.hpp"
#include "Tally/Tally.hpp"

#include <QGuiApplication>
#include <QScreen>

#include <memory>

namespace pelapp {

TallyHostSetup TallyHostSetup::forApplication(platform::Executor& main, AppInfo appInfo) {
    TallyHostSetup setup;
    setup.main = &main;
    setup.appInfo = std::move(appInfo);
    setup.cachesDirectory = pelkit::PelPaths::cacheDir().filePath();
    // Analytics defaults live in their own "analytics" subfolder of the state directory.
    setup.defaultsDirectory = std::filesystem::path(pelkit::PelPaths::stateDir().filePath()) / "analytics";
    return setup;
}

tally::HostInfo qtHostInfo(const AppInfo& appInfo, const tally::EnvironmentLookupFn& environment) {
    tally::HostInfo host = tally::linuxHostInfo(environment);
    host.shortVersion = appInfo.shortVersion;
    host.buildVersion = appInfo.buildVersion;
    // Without a GUI application there is no screen or layout direction to read, so the host keeps
    // what linuxHostInfo and the versions gave it.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return host;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect frame = screen->geometry(); // device-independent pixels: the frame in points
        host.mainScreen = tally::ScreenInfo{static_cast<double>(frame.height()),
                                            static_cast<double>(frame.width()), screen->devicePixelRatio()};
    }
    host.layoutDirection = QGuiApplication::layoutDirection() == Qt::LeftToRight
                               ? tally::LayoutDirection::leftToRight
                               : tally::LayoutDirection::rightToLeft;
    return host;
}

tally::Runtime tallyRuntime(const TallyHostSetup& setup) {
    tally::Runtime runtime;
    if (setup.main)
        runtime.main = std::shared_ptr<platform::Executor>(setup.main, [](platform::Executor*) {});
    // An empty folder or a null transport leaves the runtime's own default for that field.
    if (!setup.cachesDirectory.empty()) runtime.cachesDirectory = setup.cachesDirectory;
    if (setup.transport) runtime.transport = setup.transport;
    if (!setup.defaultsDirectory.empty())
        runtime.defaults = tally::DefaultsStore::inDirectory(setup.defaultsDirectory);
    // The app info is copied into the closure, and Qt is queried each time the runtime asks, so a
    // screen change is reflected in later reports.
    runtime.hostInfo = [appInfo = setup.appInfo] {
        return qtHostInfo(appInfo, [](const std::string& name) { return tally::environmentValue(name); });
    };
    return runtime;
}

void ApplicationEventForwarder::stateChanged(Qt::ApplicationState state) {
    const bool active = state == Qt::ApplicationActive;
    // Only real transitions are posted: going from Inactive to Hidden is inactive both times, so
    // nothing is sent.
    if (active == active_) return;
    active_ = active;
    events_->post(active ? tally::AppEvent::willBecomeActive : tally::AppEvent::didResignActive);
}

void ApplicationEventForwarder::aboutToQuit() {
    // Synchronous: the pending signals are written before the application goes.
    events_->post(tally::AppEvent::willTerminate);
}

void forwardApplicationEvents() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app == nullptr) return;
    // The forwarder starts from the current state, so it does not post a spurious first
    // transition. The two connected lambdas share ownership of it, and the connections live as
    // long as the application object.
    auto forwarder = std::make_shared<ApplicationEventForwarder>(
        tally::runtime().appEvents, QGuiApplication::applicationState() == Qt::ApplicationActive);
    QObject::connect(app, &QGuiApplication::applicationStateChanged, app,
                     [forwarder](Qt::ApplicationState state) { forwarder->stateChanged(state); });
    QObject::connect(app, &QCoreApplication::aboutToQuit, app, [forwarder] { forwarder->aboutToQuit(); });
}

void TallyAnalyticsClient::initialize(const std::string& appID) {
    // The setup is used once and then reset, so a later initialize call skips the install and only
    // initializes the library again.
    if (setup_) {
        if (!setup_->defaultsDirectory.empty()) {
            try {
                // The folder must exist before the defaults store writes into it.
                platform::createDirectories(setup_->defaultsDirectory);
            } catch (const std::exception&) {
                // The statistics then live in memory for this run; the defaults store swallows failed writes.
            }
        }
        // Lifecycle events are forwarded only when the runtime was actually installed.
        if (tally::install(tallyRuntime(*setup_))) forwardApplicationEvents();
        setup_.reset();
    }
    tally::Tally::initialize(std::make_shared<tally::TelemetryManagerConfiguration>(appID));
}

void TallyAnalyticsClient::signal(const std::string& name, const SignalParameters& parameters) {
    tally::Tally::signal(name, parameters);
}

} // namespace pelapp
