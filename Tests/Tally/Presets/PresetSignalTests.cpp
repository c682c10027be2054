/*
 * Checks the preset helpers on Tally. Each sends one signal with a fixed name and fixed parameter
 * keys, plus the caller's extra parameters, value and user, and ignores configured prefixes.
 * Ratings outside the accepted range are refused with a log line. Navigation signals are checked
 * as a chain: the shared NavigationStatus remembers the last destination, and the next signal
 * names it as its source. This holds across the overloads, the text kinds callers pass, and
 * concurrent threads.
 */
#include "Tally/Modifiers/TrackNavigation.hpp"
#include "Tally/Presets/IdentifiableError.hpp"
#include "Tally/Presets/NavigationStatus.hpp"
#include "Tally/Support/SignalTestFixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

using tally::ErrorCategory;
using tally::NavigationStatus;
using tally::Parameters;
using tally::Tally;

namespace {

class PresetSignal : public tallytest::SignalTest {
protected:
    void SetUp() override {
        SignalTest::SetUp();
        // NavigationStatus is shared, so without this reset the last destination of a previous
        // test would become the first source here instead of an empty path.
        NavigationStatus::shared().setPreviousNavigationPath(std::nullopt);
    }
};

// One expected signal: a label for the failure trace, the call that sends it, and the name,
// parameters, value and user the captured signal must match.
struct PresetCase {
    const char* label;
    std::function<void()> send;
    std::string name;
    Parameters parameters;
    // Left unset for presets that send no value or user, so the comparisons then expect both to be
    // empty.
    std::optional<double> floatValue = std::nullopt;
    std::optional<std::string> customUserID = std::nullopt;
};

TEST_F(PresetSignal, EachOperationSendsItsNameKeysAndValues) {
    const Parameters extra{{"plan", "pro"}};
    // The extra parameters are captured by reference; this is sound because they and the lambdas
    // both live to the end of the test.
    const std::vector<PresetCase> cases = {
        {"acquiredUser",
         [&] { Tally::acquiredUser("newsletter", extra, "u1"); },
         "Tally.Acquisition.userAcquired",
         {{"Tally.Acquisition.channel", "newsletter"}, {"plan", "pro"}},
         std::nullopt,
         "u1"},
        {"leadStarted",
         [] { Tally::leadStarted("L-1"); },
         "Tally.Acquisition.leadStarted",
         {{"Tally.Acquisition.leadID", "L-1"}}},
        {"leadConverted",
         [] { Tally::leadConverted("L-1"); },
         "Tally.Acquisition.leadConverted",
         {{"Tally.Acquisition.leadID", "L-1"}}},
        {"onboardingCompleted",
         [&] { Tally::onboardingCompleted(extra); },
         "Tally.Activation.onboardingCompleted",
         {{"plan", "pro"}}},
        {"coreFeatureUsed",
         [] { Tally::coreFeatureUsed("export"); },
         "Tally.Activation.coreFeatureUsed",
         {{"Tally.Activation.featureName", "export"}}},
        {"referralSent without kind",
         [] { Tally::referralSent(3); },
         "Tally.Referral.sent",
         {{"Tally.Referral.receiversCount", "3"}}},
        {"referralSent with kind",
         [] { Tally::referralSent(-2, "mail"); },
         "Tally.Referral.sent",
         {{"Tally.Referral.receiversCount", "-2"}, {"Tally.Referral.kind", "mail"}}},
        {"userRatingSubmitted 0",
         [] { Tally::userRatingSubmitted(0); },
         "Tally.Referral.userRatingSubmitted",
         {{"Tally.Referral.ratingValue", "0"}}},
        {"userRatingSubmitted 10 with comment",
         [] { Tally::userRatingSubmitted(10, "great"); },
         "Tally.Referral.userRatingSubmitted",
         {{"Tally.Referral.ratingValue", "10"}, {"Tally.Referral.ratingComment", "great"}}},
        {"paywallShown",
         [] { Tally::paywallShown("limit reached"); },
         "Tally.Revenue.paywallShown",
         {{"Tally.Revenue.paywallShowReason", "limit reached"}}},
        {"errorOccurred with id only",
         [] { Tally::errorOccurred("E-1"); },
         "Tally.Error.occurred",
         {{"Tally.Error.id", "E-1"}}},
        {"errorOccurred with everything; the caller's id wins",
         [] {
             // The caller passes its own Tally.Error.id, and the expected parameters show it
             // replacing the ID argument, while 2.5 and u2 pass through unchanged.
             Tally::errorOccurred("E-1", ErrorCategory::userInput, "bad date", {{"Tally.Error.id", "caller"}},
                                  2.5, "u2");
         },
         "Tally.Error.occurred",
         {{"Tally.Error.id", "caller"},
          {"Tally.Error.category", "user-input"},
          {"Tally.Error.message", "bad date"}},
         2.5,
         "u2"},
        {"identifiable exception: its description is the message",
         [] {
             // No message is given, so the expected message is the wrapped exception's
             // description, here its own text.
             Tally::errorOccurred(tally::withID(std::runtime_error("disk full"), "E-2"),
                                  ErrorCategory::appState, {}, 1.0);
         },
         "Tally.Error.occurred",
         {{"Tally.Error.id", "E-2"},
          {"Tally.Error.category", "app-state"},
          {"Tally.Error.message", "disk full"}},
         1.0},
        {"identifiable error code with no message",
         [] {
             const auto error =
                 tally::withID(std::make_error_code(std::errc::no_such_file_or_directory), "E-3");
             // An explicitly empty optional message leaves out the message key, and the error
             // code's description does not take its place.
             Tally::errorOccurred(error, ErrorCategory::thrownException, std::optional<std::string>{});
         },
         "Tally.Error.occurred",
         {{"Tally.Error.id", "E-3"}, {"Tally.Error.category", "thrown-exception"}}},
        {"identifiable error with a message of the caller",
         [] {
             const auto error =
                 tally::withID(std::make_error_code(std::errc::no_such_file_or_directory), "E-3");
             // A message from the caller takes priority over the error code's description, and the
             // extra key k joins the fixed ones.
             Tally::errorOccurred(error, ErrorCategory::thrownException, "shown", {{"k", "v"}}, 4.0, "u3");
         },
         "Tally.Error.occurred",
         {{"Tally.Error.id", "E-3"},
          {"Tally.Error.category", "thrown-exception"},
          {"Tally.Error.message", "shown"},
          {"k", "v"}},
         4.0,
         "u3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Counting before and after checks that each call adds exactly one signal, whatever was
        // captured earlier.
        const auto before = pipelines.signals().size();
        c.send();
        const auto signals = pipelines.signals();
        ASSERT_EQ(signals.size(), before + 1);
        const auto& sent = signals.back();
        EXPECT_EQ(sent.name, c.name);
        EXPECT_EQ(sent.parameters, c.parameters);
        EXPECT_EQ(sent.floatValue, c.floatValue);
        EXPECT_EQ(sent.customUserID, c.customUserID);
    }
    // No preset in the table may log anything, including a negative receiver count and the ratings
    // 0 and 10, which are the accepted bounds.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(PresetSignal, PresetsGetNoConfiguredPrefixes) {
    // Both prefixes are set, yet the preset's name and all its keys, including the caller's own
    // key source, stay unprefixed.
    config->setDefaultSignalPrefix("App.");
    config->setDefaultParameterPrefix("app.");
    Tally::leadStarted("L-1", {{"source", "ad"}});
    const auto sent = pipelines.signals().back();
    EXPECT_EQ(sent.name, "Tally.Acquisition.leadStarted");
    EXPECT_EQ(sent.parameters, (Parameters{{"Tally.Acquisition.leadID", "L-1"}, {"source", "ad"}}));
}

TEST_F(PresetSignal, RatingsOutsideZeroToTenAreRefusedWithALogLine) {
    // 11 and -1 lie just outside the accepted 0 to 10 range, so each is dropped with one error
    // line.
    for (const long long rating : {11LL, -1LL}) {
        Tally::userRatingSubmitted(rating, "comment");
    }
    EXPECT_TRUE(pipelines.signals().empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"ERROR Rating must be between 0 and 10",
                                                     "ERROR Rating must be between 0 and 10"}));
    // With the log handler removed, an invalid rating is still refused, but the captured log keeps
    // its two lines.
    config->setLogHandler(std::nullopt);
    Tally::userRatingSubmitted(42);
    EXPECT_TRUE(pipelines.signals().empty());
    EXPECT_EQ(log.lines().size(), 2U);
}

// Turns captured signals into source and destination pairs. It also checks that each signal is a
// path change with schema version 1, exactly four parameters, and an identifier made of source,
// arrow and destination.
std::vector<std::pair<std::string, std::string>>
sourcesAndDestinations(const tallytest::CapturingPipelines& p) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& signal : p.signals()) {
        EXPECT_EQ(signal.name, "Tally.Navigation.pathChanged");
        EXPECT_EQ(signal.parameters.at("Tally.Navigation.schemaVersion"), "1");
        const auto& from = signal.parameters.at("Tally.Navigation.sourcePath");
        const auto& to = signal.parameters.at("Tally.Navigation.destinationPath");
        EXPECT_EQ(signal.parameters.at("Tally.Navigation.identifier"), from + " -> " + to);
        EXPECT_EQ(signal.parameters.size(), 4U);
        out.emplace_back(from, to);
    }
    return out;
}

TEST_F(PresetSignal, NavigationNamesTheLastDestinationAsItsSource) {
    // Nothing is remembered yet, so the first source is empty and the identifier begins with the
    // arrow.
    Tally::navigationPathChanged("A");
    Tally::navigate("B", std::optional<std::string>("u1"));
    // An explicit source overrides the remembered path, and Y becomes the next signal's source.
    Tally::navigationPathChanged("X", "Y");
    Tally::navigationPathChanged(std::string("Z"));
    Tally::navigate("P", std::string("Q"), "u2");
    // Repeating the same destination is still sent each time, with that destination as its own
    // source.
    tally::trackNavigation("Settings");
    tally::trackNavigation("Settings");
    tally::trackNavigation("Settings");
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(sourcesAndDestinations(pipelines), (std::vector<Pair>{{"", "A"},
                                                                    {"A", "B"},
                                                                    {"X", "Y"},
                                                                    {"Y", "Z"},
                                                                    {"P", "Q"},
                                                                    {"Q", "Settings"},
                                                                    {"Settings", "Settings"},
                                                                    {"Settings", "Settings"}}));
    const auto signals = pipelines.signals();
    EXPECT_EQ(signals[0].parameters.at("Tally.Navigation.identifier"), " -> A");
    EXPECT_EQ(signals[1].customUserID, "u1");
    EXPECT_EQ(signals[4].customUserID, "u2");
    // trackNavigation sends no user ID.
    EXPECT_EQ(signals[5].customUserID, std::nullopt);
    // The shared status still holds the last destination when the test ends, which SetUp clears
    // for the next test.
    EXPECT_EQ(NavigationStatus::shared().previousNavigationPath(), "Settings");
}

// Calls `f` with `literal` as each kind of text a caller may hold.
template <std::size_t N, class F> void forEachTextKind(const char (&literal)[N], F&& f) {
    std::string string = literal;
    const std::string constString = literal;
    const std::string_view view = literal;
    const char* pointer = literal;
    // Six calls in all, which gives TwoTextsOfAnyKindMeanFromAndTo its signal count of 6 × 6 × 2 +
    // 2.
    f(string);
    f(constString);
    f(std::string(literal));
    f(view);
    f(pointer);
    f(literal);
}

TEST_F(PresetSignal, TwoTextsOfAnyKindMeanFromAndTo) {
    int calls = 0;
    // Every pairing of the six text kinds goes to both entry points as source and destination, so
    // two texts are never read as destination and user.
    forEachTextKind("from", [&](const auto& from) {
        forEachTextKind("to", [&](const auto& to) {
            Tally::navigationPathChanged(from, to);
            Tally::navigate(from, to);
            calls += 2;
        });
    });
    std::string from = "from";
    std::string to = "to";
    std::optional<std::string> user = "u";
    // Here the third argument is the user, passed once as an optional and once as a plain literal.
    Tally::navigationPathChanged(from, to, user);
    Tally::navigate(from, to, "u");
    calls += 2;
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(sourcesAndDestinations(pipelines),
              std::vector<Pair>(static_cast<std::size_t>(calls), {"from", "to"}));
    const auto signals = pipelines.signals();
    // 36 text pairings times two calls, plus the two calls with a user, gives 74.
    ASSERT_EQ(signals.size(), 6u * 6u * 2u + 2u);
    EXPECT_EQ(signals[0].customUserID, std::nullopt);
    EXPECT_EQ(signals[signals.size() - 2].customUserID, "u");
    EXPECT_EQ(signals.back().customUserID, "u");
}

TEST_F(PresetSignal, OnlyAnOptionalSecondArgumentIsTheUser) {
    std::optional<std::string> user = "u";
    const std::optional<std::string> none;
    std::string to = "B";
    // A bare nullopt second argument is read as no user, so A is a destination, not a source.
    Tally::navigationPathChanged("A", std::nullopt);
    Tally::navigationPathChanged(to, user);
    // An empty optional also means no user, and C's source comes from the remembered B.
    Tally::navigate(std::string("C"), none);
    Tally::navigate("D", std::optional<std::string>("v"));
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(sourcesAndDestinations(pipelines),
              (std::vector<Pair>{{"", "A"}, {"A", "B"}, {"B", "C"}, {"C", "D"}}));
    const auto signals = pipelines.signals();
    ASSERT_EQ(signals.size(), 4u);
    EXPECT_EQ(signals[0].customUserID, std::nullopt);
    EXPECT_EQ(signals[1].customUserID, "u");
    EXPECT_EQ(signals[2].customUserID, std::nullopt);
    EXPECT_EQ(signals[3].customUserID, "v");
}

TEST_F(PresetSignal, ConcurrentNavigationKeepsOneChainOfPaths) {
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Eight threads each send 500 changes with unique destinations, all racing on the one
        // remembered path.
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                Tally::navigationPathChanged("view-" + std::to_string(t) + "-" + std::to_string(i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto pairs = sourcesAndDestinations(pipelines);
    ASSERT_EQ(pairs.size(), static_cast<std::size_t>(kThreads * kEach));
    std::set<std::string> destinations;
    for (const auto& [from, to] : pairs) {
        destinations.insert(to);
    }
    std::set<std::string> sources;
    int empty = 0;
    for (const auto& [from, to] : pairs) {
        if (from.empty()) {
            ++empty;
            continue;
        }
        // Each non-empty source must be unique and must also appear as some signal's destination,
        // so the 4000 signals form one chain with no remembered path read twice.
        EXPECT_TRUE(sources.insert(from).second) << "two signals share the source " << from;
        EXPECT_TRUE(destinations.contains(from)) << from;
    }
    // Only the very first signal across all threads starts from the empty path cleared in SetUp.
    EXPECT_EQ(empty, 1);
}

} // namespace
