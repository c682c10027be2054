/*
 * Table test of parseSigningTeam over codesign-style reports. A key counts only at the start of a
 * line, after leading blanks. An Authority line naming the product wins over TeamIdentifier, while
 * other authorities are skipped. The value is everything after the first '=', with blanks trimmed.
 * A report with no matching line gives no value.
 */
#include "PelApp/Views/SettingsSigning.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(SigningTeamReport, LinesDecide) {
    struct Case {
        const char* name;
        std::string report;
        std::optional<std::string> expected;
    };
    // "not set" comes back as it is written and is not treated as missing.
    const std::vector<Case> cases{
        {"team line",
         "Executable=/x\nAuthority=Developer ID Application: Someone (AB12)\nTeamIdentifier=AB12\n", "AB12"},
        {"not set", "Format=app bundle\nTeamIdentifier=not set\n", "not set"},
        {"blanks trimmed", "\n\tTeamIdentifier= \tXY99 \t\n", "XY99"},
        {"a path naming the key decides nothing",
         "Executable=/Users/x/TeamIdentifier=FAKE1/Pelloran.app/Contents/MacOS/Pelloran\n"
         "Identifier=com.x Authority=Pelloran Fake\nTeamIdentifier=AB12\n",
         "AB12"},
        {"product authority first", "Authority=Pelloran Release Signing\nTeamIdentifier=AB12\n",
         "Pelloran Release Signing"},
        {"other authority skipped", "Authority=Apple Root CA\nTeamIdentifier=AB12\n", "AB12"},
        {"no matching line", "Executable=/x\nAuthority=Apple Root CA\n\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"rest after the first marker", "TeamIdentifier=A=TeamIdentifier=B\n", "A=TeamIdentifier=B"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pelapp::parseSigningTeam(c.report), c.expected) << c.name;
}

} // namespace
