/*
 * Runs one parameterised test over a table that pairs installed short and build versions with a
 * release version string, checking which Outcome Engine::check reports. Each case is checked
 * twice: the first call asks the sparkle source, the second is served from the stored resolution,
 * and both must give the same outcome. Both journal lines must record the release and the outcome.
 * When the app has no short version, the installed field reads ? on the fresh check and 0 on the
 * cached one.
 */
#include "PelKit/Engine/EngineFixture.hpp"
#include "Support/ScriptedSource.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

using namespace pelkit;
using namespace pelkit::enginetest;
using pelsupport::scriptedRemote;

namespace {

// ---- Outcome rule ----

struct OutcomeCase {
    std::string name;
    std::optional<std::string> shortVersion, buildVersion;
    std::string release;
    Outcome outcome;
};

// Names each case by its name field in gtest failure output.
void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.name;
}

class EngineOutcome : public EngineFixture, public ::testing::WithParamInterface<OutcomeCase> {};

// Each release is checked fresh and then served from the cache: both give the same outcome.
TEST_P(EngineOutcome, ComparesTheInstalledCopyWithTheRelease) {
    const OutcomeCase& c = GetParam();
    sparkle->answer(scriptedRemote(AppSource::sparkle, c.release));
    InstalledApp app = makeApp("com.example.foo", c.shortVersion, c.buildVersion);
    auto e = engine();

    EXPECT_EQ(e->check(app, true).outcome, c.outcome);
    EXPECT_EQ(e->check(app, true).outcome, c.outcome);
    EXPECT_EQ(sparkle->calls(), 1);

    auto lines = events();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["installed"], c.shortVersion.value_or("?"));
    EXPECT_EQ(lines[1]["installed"], c.shortVersion.value_or("0"));
    for (const auto& line : lines) {
        EXPECT_EQ(line["latest"], c.release);
        EXPECT_EQ(line["outcome"], rawValue(c.outcome));
    }
}

// Per the table, a release written as short,build orders builds only when the build part is
// numeric. A non-numeric or empty build part counts as up to date, a differing short version
// decides on its own, and a missing installed short version counts as 0.
INSTANTIATE_TEST_SUITE_P(
    Rule, EngineOutcome,
    ::testing::Values(
        OutcomeCase{"HashBuildCarriesNoOrder", "1.2", std::nullopt, "1.2,abc1234defg", Outcome::upToDate},
        OutcomeCase{"HashBuildWithInstalledBuild", "1.2", "100", "1.2,abc1234defg", Outcome::upToDate},
        OutcomeCase{"NewerBuild", "1.2", "100", "1.2,101", Outcome::outdated},
        OutcomeCase{"SameBuild", "1.2", "101", "1.2,101", Outcome::upToDate},
        OutcomeCase{"BuildWithoutInstalledBuild", "1.2", std::nullopt, "1.2,101", Outcome::outdated},
        OutcomeCase{"EmptyBuildPart", "1.2", std::nullopt, "1.2,", Outcome::upToDate},
        OutcomeCase{"InstalledNewer", "2.0", std::nullopt, "1.9", Outcome::upToDate},
        OutcomeCase{"InstalledOlder", "1.2", "900", "1.3", Outcome::outdated},
        OutcomeCase{"NoShortVersionIsZero", std::nullopt, "5", "0.1", Outcome::outdated},
        OutcomeCase{"NoShortVersionAgainstZero", std::nullopt, std::nullopt, "0", Outcome::upToDate}),
    [](const auto& info) { return info.param.name; });

} // namespace
