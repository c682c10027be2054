/*
 * Checks killSwitchStatus: nothing unless forceUpgrade is set, then "New required version", the
 * minimum version ("?" when absent), a period and space, and the message if any.
 */
#include "PelApp/Launch/PelAppMain.hpp"

#include <gtest/gtest.h>

namespace {

TEST(KillSwitchCheck, StatusTextOnlyWhenAnUpgradeIsDemanded) {
    pelkit::KillSwitchDecision d;
    d.minVersion = "2.0";
    d.message = "Please update.";
    EXPECT_EQ(pelapp::killSwitchStatus(d), std::nullopt);
    d.forceUpgrade = true;
    EXPECT_EQ(pelapp::killSwitchStatus(d), "New required version 2.0. Please update.");
    d.message.reset();
    // Without a message the trailing space still stays.
    EXPECT_EQ(pelapp::killSwitchStatus(d), "New required version 2.0. ");
    d.minVersion.reset();
    EXPECT_EQ(pelapp::killSwitchStatus(d), "New required version ?. ");
}

} // namespace
