/*
 * Checks that SigningTeam runs codesign once on a manual executor however often start is called.
 * It reads the team from stderr even when the exit status is non-zero, and it notifies an observer
 * once. Also checks that readSigningTeam gives no team when the tool is missing.
 */
#include "PelApp/Support/RunUntil.hpp"
#include "PelApp/Views/SettingsSigning.hpp"
#include "Platform/ManualExecutor.hpp"
#include "Support/FakeTools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SigningTeamRun, CodesignRunsOnceOffTheMainExecutor) {
    pelsupport::FakeTools tools;
    tools.install("codesign",
                  pelsupport::FakeReply().withStatus(1).withErr("Identifier=x\nTeamIdentifier=TEAM42\n"));
    platform::ManualExecutor executor;
    pelapp::SigningTeam team("/opt/Pelloran.app");
    int answers = 0;
    const int token = team.observe([&] { ++answers; });
    EXPECT_FALSE(team.known());

    team.start(executor);
    team.start(executor);
    ASSERT_TRUE(pelapptest::runUntil(executor, [&] { return team.known(); }));
    // A start after the answer is known queues nothing that would run codesign again.
    team.start(executor);
    executor.runPending();
    EXPECT_EQ(team.team(), "TEAM42");
    EXPECT_EQ(answers, 1);
    ASSERT_EQ(tools.callCount("codesign"), 1);
    EXPECT_EQ(tools.calls("codesign")[0].args,
              (std::vector<std::string>{"-dv", "--verbose=4", "/opt/Pelloran.app"}));
    team.unobserve(token);
}

TEST(SigningTeamRun, AMissingToolGivesNoTeam) {
    pelsupport::FakeTools tools;
    EXPECT_EQ(pelapp::readSigningTeam("/opt/Pelloran.app"), std::nullopt);
}

} // namespace
