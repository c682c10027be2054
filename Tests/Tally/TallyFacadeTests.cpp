/*
 * Tests of the static facade against a virtual runtime whose pipelines capture every signal. They
 * cover name and parameter prefixes, reserved-name warnings, the gates that drop sends silently,
 * sends with no manager installed, the delayed first-session step, session switches, the spacing
 * of immediate syncs, foreground sessions, custom defaults and the default user. Each
 * configuration logs into its own captured log, separate from the runtime's fallback log, so the
 * assertions can tell which handler received a line.
 */
#include "Support/TempDir.hpp"
#include "Tally/Helpers/CryptoHashing.hpp"
#include "Tally/Support/CapturingPipeline.hpp"
#include "Tally/Support/TallyTestSupport.hpp"
#include "Tally/Tally.hpp"
#include "Tally/TelemetryManager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tally::Parameters;
using tally::Tally;
using tally::TelemetryManager;
using tally::TelemetryManagerConfiguration;
using tallytest::CapturedLog;
using tallytest::CapturingPipelines;

namespace {

class TallyFacade : public ::testing::Test {
protected:
    void SetUp() override { installRuntime(); }
    void TearDown() override { Tally::terminate(); }

    // Wires the runtime's pipeline factory and fallback handler to the current capture objects; it
    // must run again after `pipelines` is replaced so that new pipelines report to the new
    // capture.
    void installRuntime(tally::Runtime::EnvironmentLookup environment = {},
                        std::optional<std::filesystem::path> caches = std::nullopt) {
        rt.makePipeline = pipelines.factory();
        rt.logHandler = fallbackLog.handler();
        rt.install(std::move(caches), std::move(environment));
    }

    // Session statistics are off, but the began signal is not, so a started manager still sends
    // Tally.Session.started once its first-session step runs, which is at 500 ms in these tests.
    std::shared_ptr<TelemetryManagerConfiguration> makeConfig(const std::string& appID = "com.pelloran") {
        auto config = std::make_shared<TelemetryManagerConfiguration>(appID);
        config->setLogHandler(log.handler());
        config->setSessionStatsEnabled(false);
        return config;
    }
    std::shared_ptr<TelemetryManagerConfiguration> start() {
        auto config = makeConfig();
        Tally::initialize(config);
        return config;
    }
    void advance(std::chrono::nanoseconds d) { rt.executor->advance(d); }

    tallytest::VirtualRuntime rt;
    CapturingPipelines pipelines;
    CapturedLog log;         // the configuration's handler
    CapturedLog fallbackLog; // the runtime's handler
};

const std::string kPrefixWarning =
    "ERROR Sending signal with reserved prefix 'Tally.' will cause unexpected behavior. "
    "Please use another prefix instead.";
const std::string kKeyPrefixWarning =
    "ERROR Sending parameter with reserved key prefix 'Tally.' will cause unexpected "
    "behavior. Please use another prefix instead.";
std::string nameWarning(const std::string& name) {
    return "ERROR Sending signal with reserved name '" + name +
           "' will cause unexpected behavior. Please use another name instead.";
}
std::string keyWarning(const std::string& key) {
    return "ERROR Sending parameter with reserved key '" + key +
           "' will cause unexpected behavior. Please use another key instead.";
}

// One row of the table: `configure` runs on the configuration before initialize, and the send
// always passes 2.5 and "user", which every row expects back unchanged.
struct SendCase {
    const char* label;
    std::function<void(TelemetryManagerConfiguration&)> configure;
    bool internal; // through internalSignal instead of signal
    std::string name;
    Parameters parameters;
    std::string expectedName;
    Parameters expectedParameters;
    std::vector<std::string> expectedLines;
};

TEST_F(TallyFacade, SendsApplyPrefixesDefaultsAndReservedNameWarnings) {
    const auto none = [](TelemetryManagerConfiguration&) {};
    // The rows show several rules. The signal prefix is applied before the reserved-name check, so
    // "type" goes out as "App.type" with no warning. The check ignores case but never rewrites a
    // name or key. Keys that start with Tally. get no parameter prefix. internalSignal applies no
    // prefix and warns about nothing passed in the call.
    const std::vector<SendCase> cases = {
        {"signal prefix",
         [](auto& c) { c.setDefaultSignalPrefix("App."); },
         false,
         "launched",
         {},
         "App.launched",
         {},
         {}},
        {"reserved check after the prefix",
         [](auto& c) { c.setDefaultSignalPrefix("App."); },
         false,
         "type",
         {},
         "App.type",
         {},
         {}},
        {"reserved name in other case", none, false, "Type", {}, "Type", {}, {nameWarning("Type")}},
        {"parameter prefix; Tally. keys unchanged",
         [](auto& c) { c.setDefaultParameterPrefix("my."); },
         false,
         "s",
         {{"a", "1"}, {"Tally.x", "2"}},
         "s",
         {{"my.a", "1"}, {"Tally.x", "2"}},
         {kKeyPrefixWarning}},
        {"reserved keys in other case, sent as written",
         none,
         false,
         "s",
         {{"Type", "t"}, {"APPID", "i"}},
         "s",
         {{"Type", "t"}, {"APPID", "i"}},
         {keyWarning("APPID"), keyWarning("Type")}},
        {"tally. name in any case through signal",
         none,
         false,
         "TALLY.thing",
         {},
         "TALLY.thing",
         {},
         {kPrefixWarning}},
        {"the same name through internalSignal",
         none,
         true,
         "TALLY.thing",
         {{"Tally.k", "v"}},
         "TALLY.thing",
         {{"Tally.k", "v"}},
         {}},
        {"internalSignal applies no prefix",
         [](auto& c) {
             c.setDefaultSignalPrefix("App.");
             c.setDefaultParameterPrefix("my.");
         },
         true,
         "n",
         {{"a", "1"}},
         "n",
         {{"a", "1"}},
         {}},
        {"call beats default; defaults get the parameter prefix",
         [](auto& c) {
             c.setDefaultParameterPrefix("my.");
             // Defaults are merged under the call's parameters: "k" keeps "call", only "d" comes
             // from the defaults, and both get "my.".
             c.setDefaultParameters([] { return Parameters{{"k", "default"}, {"d", "1"}}; });
         },
         false,
         "s",
         {{"k", "call"}},
         "s",
         {{"my.k", "call"}, {"my.d", "1"}},
         {}},
        {"warnings off, reserved default key still reported",
         [](auto& c) {
             // With reserved warnings off, neither the reserved name "type" nor the call's
             // reserved keys are reported, yet the default parameter "platform" still produces
             // keyWarning.
             c.setReservedParameterWarningsEnabled(false);
             c.setDefaultParameters([] { return Parameters{{"platform", "x"}}; });
         },
         false,
         "type",
         {{"appID", "a"}, {"Tally.y", "b"}},
         "type",
         {{"appID", "a"}, {"Tally.y", "b"}, {"platform", "x"}},
         {keyWarning("platform")}},
        {"reserved default key through internalSignal",
         [](auto& c) { c.setDefaultParameters([] {
                           // A default parameter is checked even on the internalSignal path, so
                           // its Tally. prefix still warns.
                           return Parameters{{"Tally.z", "x"}};
                       }); },
         true,
         "n",
         {},
         "n",
         {{"Tally.z", "x"}},
         {kKeyPrefixWarning}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        installRuntime();
        // Replacing the capture and installing again points the runtime at fresh pipelines, so
        // each row sees only its own signal.
        pipelines = CapturingPipelines();
        installRuntime();
        // The log is reset before makeConfig because the configuration's handler writes into
        // whichever log object was current when the handler was made.
        log = CapturedLog();
        auto config = makeConfig();
        c.configure(*config);
        Tally::initialize(config);
        if (c.internal) {
            Tally::internalSignal(c.name, c.parameters, 2.5, "user");
        } else {
            Tally::signal(c.name, c.parameters, 2.5, "user");
        }
        const auto signals = pipelines.signals();
        ASSERT_EQ(signals.size(), 1u);
        EXPECT_EQ(signals[0].name, c.expectedName);
        EXPECT_EQ(signals[0].parameters, c.expectedParameters);
        EXPECT_EQ(signals[0].floatValue, 2.5);
        EXPECT_EQ(signals[0].customUserID, "user");
        EXPECT_EQ(log.lines(), c.expectedLines);
        // Terminating here means the next row's initialize starts with no manager installed.
        Tally::terminate();
    }
}

TEST_F(TallyFacade, GatesDropSilentlyBeforeDefaultsAndWarnings) {
    int defaultCalls = 0;
    auto config = start();
    config->setDefaultParameters([&] {
        ++defaultCalls;
        return Parameters{{"platform", "x"}};
    });
    // The gate is checked before the default-parameter closure runs and before any warning. So the
    // reserved name, the Tally. key and the reserved default key all stay silent, and the closure
    // count stays at 0.
    config->setAnalyticsDisabled(true);
    Tally::signal("type", {{"Tally.k", "v"}});
    Tally::internalSignal("n");
    TelemetryManager::send("legacy");
    EXPECT_EQ(defaultCalls, 0);
    EXPECT_TRUE(pipelines.signals().empty());
    EXPECT_TRUE(log.lines().empty());

    config->setAnalyticsDisabled(false);
    // Preview mode is a second gate with the same order: nothing is evaluated and nothing is
    // logged.
    config->setSwiftUIPreviewMode(true);
    Tally::signal("type");
    EXPECT_EQ(defaultCalls, 0);
    EXPECT_TRUE(log.lines().empty());

    // Preview mode from the environment, read on every access.
    std::string previews = "0";
    Tally::terminate();
    // The lambda reads `previews` by reference, so changing that string flips swiftUIPreviewMode
    // without reinstalling the runtime.
    installRuntime([&](const std::string& name) -> std::optional<std::string> {
        if (name == "XCODE_RUNNING_FOR_PREVIEWS") return previews;
        return std::nullopt;
    });
    auto fromEnvironment = makeConfig();
    Tally::initialize(fromEnvironment);
    EXPECT_FALSE(fromEnvironment->swiftUIPreviewMode());
    previews = "1";
    EXPECT_TRUE(fromEnvironment->swiftUIPreviewMode());
    Tally::signal("s");
    EXPECT_TRUE(pipelines.signals().empty());
    // Nothing installed in a preview process: still silent.
    Tally::terminate();
    // With no manager installed, a preview process does not even log the not-initialized line.
    Tally::signal("s");
    EXPECT_TRUE(fallbackLog.lines().empty());
}

TEST_F(TallyFacade, WithoutAnInstalledManagerEverySendIsDroppedWithOneLine) {
    pelsupport::TempDir caches;
    const auto backup = caches / "telemetrysignalcache";
    // A cache backup holding "[]"; it must be left unchanged after a manager comes and goes
    // without accepting a signal.
    pelsupport::writeText(backup, "[]");
    installRuntime({}, caches.path());
    auto sendAll = [] {
        Tally::signal("a");
        Tally::internalSignal("b");
        TelemetryManager::send("c");
        TelemetryManager::send("d", "user", 1.0, {{"k", "v"}});
        Tally::requestImmediateSync();
        Tally::generateNewSession();
        Tally::updateDefaultUserID("someone");
    };
    // Only the four sends log a line; requestImmediateSync, generateNewSession and
    // updateDefaultUserID are dropped without one.
    const std::vector<std::string> oneRound = {"ERROR Tally is not initialized; signal 'a' dropped",
                                               "ERROR Tally is not initialized; signal 'b' dropped",
                                               "ERROR Tally is not initialized; signal 'c' dropped",
                                               "ERROR Tally is not initialized; signal 'd' dropped"};

    EXPECT_FALSE(TelemetryManager::isInitialized());
    sendAll();
    advance(3s);
    EXPECT_EQ(pipelines.creations(), 0);
    EXPECT_EQ(fallbackLog.lines(), oneRound);

    auto config = start();
    Tally::terminate();
    sendAll();
    advance(3s);
    // The single pipeline is the one start() built; terminate came before any send, so nothing was
    // captured or attempted.
    EXPECT_EQ(pipelines.creations(), 1);
    EXPECT_TRUE(pipelines.signals().empty());
    EXPECT_EQ(pipelines.attempts(), 0);
    EXPECT_EQ(fallbackLog.lines().size(), 2 * oneRound.size());
    EXPECT_EQ(pelsupport::readText(backup), "[]");
    // updateDefaultUserID after terminate never reached the old configuration.
    EXPECT_FALSE(config->defaultUser());

    // One inert stand-in, never installed.
    auto inert = TelemetryManager::shared();
    // Without a manager, shared() returns the same inert object on each call, with an empty app ID
    // and a session that foregrounding never replaces.
    EXPECT_TRUE(inert->isInert());
    EXPECT_EQ(inert, TelemetryManager::shared());
    EXPECT_EQ(inert->configuration()->telemetryAppID(), "");
    EXPECT_FALSE(TelemetryManager::isInitialized());
    const auto session = inert->configuration()->sessionID();
    inert->willEnterForeground();
    advance(1s);
    EXPECT_EQ(inert->configuration()->sessionID(), session);
}

TEST_F(TallyFacade, FirstSessionStepAssignsItsOwnManagersSession) {
    auto config = start();
    const auto initial = config->sessionID();
    // A session ID exists as soon as the configuration does: a 36-character string.
    EXPECT_EQ(initial.size(), 36u);
    advance(400ms);
    // At 400 ms the first-session step has not run yet, so this signal keeps the initial ID.
    Tally::signal("early");
    // At 500 ms the step replaces the session ID and sends Tally.Session.started under the new
    // one; it runs only once, since 10 more seconds add nothing.
    advance(100ms);
    auto signals = pipelines.signals();
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[0].name, "early");
    EXPECT_EQ(signals[0].sessionID, initial);
    EXPECT_EQ(signals[1].name, "Tally.Session.started");
    EXPECT_NE(signals[1].sessionID, initial);
    EXPECT_EQ(signals[1].sessionID, config->sessionID());
    advance(10s);
    EXPECT_EQ(pipelines.signals().size(), 2u);
}

TEST_F(TallyFacade, FirstSessionStepOfAReleasedManagerDoesNothing) {
    auto config = start();
    const auto initial = config->sessionID();
    advance(200ms);
    // Terminating at 200 ms leaves the step pending; when it runs at 500 ms its manager is gone,
    // so it changes nothing and logs nothing.
    Tally::terminate();
    advance(1s);
    EXPECT_TRUE(pipelines.signals().empty());
    EXPECT_EQ(config->sessionID(), initial);
    EXPECT_TRUE(fallbackLog.lines().empty());

    auto first = start();
    const auto firstSession = first->sessionID();
    advance(100ms);
    // This initialize at 100 ms replaces the first manager. Only the second manager's step sends a
    // signal, and the first configuration's ID stays as it was.
    auto second = start();
    advance(1s);
    const auto signals = pipelines.signals();
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].name, "Tally.Session.started");
    EXPECT_EQ(signals[0].sessionID, second->sessionID());
    EXPECT_EQ(first->sessionID(), firstSession);
}

TEST_F(TallyFacade, EachSessionSwitchTurnsItsStepOff) {
    struct Switches {
        bool stats;
        bool began;
    };
    // All four combinations of the statistics switch and the began-signal switch.
    for (const auto s :
         {Switches{true, true}, Switches{true, false}, Switches{false, true}, Switches{false, false}}) {
        SCOPED_TRACE(::testing::Message() << "stats " << s.stats << " began " << s.began);
        pipelines = CapturingPipelines();
        installRuntime();
        auto config = makeConfig();
        config->setSessionStatsEnabled(s.stats);
        config->setSendNewSessionBeganSignal(s.began);
        Tally::initialize(config);
        advance(500ms);
        // A first session of the statistics on an empty store is a new install.
        EXPECT_EQ(pipelines.count("Tally.Acquisition.newInstallDetected"), s.stats ? 1u : 0u);
        EXPECT_EQ(pipelines.count("Tally.Session.started"), s.began ? 1u : 0u);
        const auto before = config->sessionID();
        // generateNewSession always changes the ID, whatever the switches are; the began signal
        // follows it here without the clock moving.
        Tally::generateNewSession();
        EXPECT_NE(config->sessionID(), before);
        EXPECT_EQ(pipelines.count("Tally.Session.started"), s.began ? 2u : 0u);
        Tally::terminate();
    }
}

TEST_F(TallyFacade, NewSessionFromAWorkerRunsItsStepsOnTheMainExecutor) {
    auto config = makeConfig();
    config->setSessionStatsEnabled(true);
    Tally::initialize(config);
    advance(500ms);
    const auto afterFirst = pipelines.signals().size();
    const auto before = config->sessionID();
    // From a worker thread the ID changes before join returns, but the session steps are posted to
    // the main executor, so nothing is sent until runPending.
    std::thread worker([] { Tally::generateNewSession(); });
    worker.join();
    EXPECT_NE(config->sessionID(), before);
    EXPECT_EQ(pipelines.signals().size(), afterFirst);
    rt.executor->runPending();
    // startNewSession ran (no session has lasted a second yet, so it reports a new install), then the signal.
    const auto signals = pipelines.signals();
    ASSERT_EQ(signals.size(), afterFirst + 2);
    EXPECT_EQ(signals[afterFirst].name, "Tally.Acquisition.newInstallDetected");
    EXPECT_EQ(signals.back().name, "Tally.Session.started");
    EXPECT_EQ(signals.back().sessionID, config->sessionID());
}

TEST_F(TallyFacade, ImmediateSyncIsSpacedByMoreThanTheTransmitInterval) {
    auto config = start();
    // The request's attempt runs 50 ms later, not at once.
    Tally::requestImmediateSync();
    advance(49ms);
    EXPECT_EQ(pipelines.attempts(), 0);
    advance(1ms);
    EXPECT_EQ(pipelines.attempts(), 1);
    advance(4950ms); // 5 s after the first request
    // At 5 s since the passing request, this one is refused.
    Tally::requestImmediateSync();
    advance(1s);
    EXPECT_EQ(pipelines.attempts(), 1);
    advance(4s); // exactly 10 s
    // The clock now reads 10 s, which is not more than the interval, so this request through the
    // manager is refused as well.
    TelemetryManager::shared()->requestImmediateSync();
    advance(1s);
    EXPECT_EQ(pipelines.attempts(), 1);
    advance(1ms); // 10.001 s after the last passing request, since one at exactly 10 s does not count
    // The clock reads 11.001 s; this request passes, and its attempt follows 50 ms later.
    Tally::requestImmediateSync();
    advance(50ms);
    EXPECT_EQ(pipelines.attempts(), 2);

    // With a zero interval the next request passes, but terminate drops the manager before its 50
    // ms delay ends, so no attempt runs.
    config->setTransmitInterval(0);
    advance(1ms);
    Tally::requestImmediateSync();
    Tally::terminate(); // the manager goes before its attempt
    advance(1s);
    EXPECT_EQ(pipelines.attempts(), 2);
}

TEST_F(TallyFacade, ForegroundStartsASessionOnlyAfterMoreThanFiveMinutes) {
    auto config = start();
    advance(1s);
    auto manager = TelemetryManager::shared();
    const auto first = config->sessionID();
    manager->didEnterBackground();
    // Exactly 300 s in the background keeps the session; 301 s starts a new one, making two
    // Session.started signals in all, counting the first-session step's.
    advance(300s);
    manager->willEnterForeground();
    EXPECT_EQ(config->sessionID(), first);
    manager->didEnterBackground();
    advance(301s);
    manager->willEnterForeground();
    EXPECT_NE(config->sessionID(), first);
    EXPECT_EQ(pipelines.count("Tally.Session.started"), 2u);
}

TEST_F(TallyFacade, CustomDefaultsFollowTheInstalledManager) {
    // The suite name depends only on the app ID and needs no manager, but customDefaults() stays
    // empty until a manager is installed.
    EXPECT_EQ(Tally::customDefaultsSuiteName("com.pelloran"), "com.pelloran.tally.5426f824a16b");
    EXPECT_FALSE(Tally::customDefaults());
    EXPECT_FALSE(TelemetryManager::isInitialized());
    start();
    EXPECT_TRUE(TelemetryManager::isInitialized());
    auto suite = Tally::customDefaults();
    ASSERT_TRUE(suite);
    suite->setString("k", "v");
    // Writes through the suite land in the runtime's defaults store under that same suite name.
    EXPECT_EQ(rt.defaults.suite("com.pelloran.tally.5426f824a16b").string("k"), "v");
    EXPECT_EQ(Tally::customDefaults()->string("k"), "v");
    Tally::terminate();
    EXPECT_FALSE(Tally::customDefaults());
    EXPECT_FALSE(TelemetryManager::isInitialized());
}

TEST_F(TallyFacade, DefaultUserAndLegacyForms) {
    auto config = makeConfig();
    // The second constructor argument is the salt; without it the salt is empty, and the hashed
    // default user is computed with that empty salt.
    auto salted = std::make_shared<TelemetryManagerConfiguration>("app", "pepper");
    EXPECT_EQ(salted->salt(), "pepper");
    EXPECT_EQ(config->salt(), "");
    EXPECT_EQ(config->apiBaseURL(), TelemetryManagerConfiguration::defaultBaseURL());
    config->setDefaultSignalPrefix("App.");
    Tally::initialize(config);
    auto manager = TelemetryManager::shared();
    EXPECT_EQ(manager->hashedDefaultUser(), tally::CryptoHashing::sha256("default-user", ""));

    Tally::updateDefaultUserID("someone");
    EXPECT_EQ(config->defaultUser(), "someone");
    // Passing nullopt clears the default user that was just set.
    TelemetryManager::updateDefaultUser(std::nullopt);
    EXPECT_FALSE(config->defaultUser());

    // setTelemetryAllowDebugBuilds is read back through sendSignalsInDebugConfiguration.
    config->setTelemetryAllowDebugBuilds(true);
    EXPECT_TRUE(config->sendSignalsInDebugConfiguration());
    EXPECT_FALSE(config->testMode());
    config->setTestMode(true);

    // Both legacy send forms get the default signal prefix; the static form also carries the user,
    // the float value, test mode and the configured app ID.
    manager->send("one", {{"k", "v"}});
    TelemetryManager::send("two", "user", 3.0, {});
    const auto signals = pipelines.signals();
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[0].name, "App.one");
    EXPECT_EQ(signals[0].parameters, (Parameters{{"k", "v"}}));
    EXPECT_EQ(signals[1].name, "App.two");
    EXPECT_EQ(signals[1].customUserID, "user");
    EXPECT_EQ(signals[1].floatValue, 3.0);
    EXPECT_TRUE(signals[1].testMode);
    EXPECT_EQ(signals[1].appID, "com.pelloran");
}

} // namespace
