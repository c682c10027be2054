/*
 * Drives a row's status glyph, colour and label through a table of outcomes, error codes and busy
 * flags, so one loop checks how they take precedence over each other. Each case carries a name,
 * which is streamed into every failed expectation to show which case broke.
 */
#include "PelApp/Support/ModelHarness.hpp"

#include <gtest/gtest.h>

namespace {

using pelapp::StatusColor;
using pelapptest::makeRow;
using pelkit::ErrorCode;
using pelkit::Outcome;

// One row of the table: the inputs set on the row, then the three outputs expected from it.
struct StatusCase {
    const char* name;
    Outcome outcome;
    std::optional<ErrorCode> code;
    bool checking;
    bool updating;
    const char* glyph;
    StatusColor color;
    const char* label;
};

// From the cases, the glyph comes from updating, then checking, then a SEC_ code, then the
// outcome. The label comes from updating, then checking, then any error code's name, then the
// outcome. The colour is red for a SEC_ code and otherwise the outcome's, even while updating or
// checking. For example, an up-to-date row with SEC_TEAMID_MISMATCH shows ⛔ in red, but
// ENV_APP_RUNNING keeps ○ and secondary and changes only the label.
TEST(AppRowStatus, GlyphColourAndLabelPrecedence) {
    const std::vector<StatusCase> cases{
        {"up to date", Outcome::upToDate, std::nullopt, false, false, "○", StatusColor::secondary,
         "Up to date"},
        {"outdated", Outcome::outdated, std::nullopt, false, false, "●", StatusColor::blue,
         "Update available"},
        {"unresolved", Outcome::unresolved, std::nullopt, false, false, "⚠", StatusColor::orange,
         "No source"},
        {"unsupported", Outcome::unsupported, std::nullopt, false, false, "ℹ", StatusColor::secondary,
         "Informational"},
        {"error", Outcome::error, std::nullopt, false, false, "✗", StatusColor::red, "Error"},
        {"updating beats checking", Outcome::outdated, std::nullopt, true, true, "⟳", StatusColor::blue,
         "Updating…"},
        {"checking", Outcome::unresolved, std::nullopt, true, false, "…", StatusColor::orange, "Checking…"},
        {"network error code", Outcome::error, ErrorCode::NET_TIMEOUT, false, false, "✗", StatusColor::red,
         "NET_TIMEOUT"},
        {"safety code", Outcome::error, ErrorCode::SEC_SIGNATURE_INVALID, false, false, "⛔", StatusColor::red,
         "SEC_SIGNATURE_INVALID"},
        {"safety code on an up-to-date row", Outcome::upToDate, ErrorCode::SEC_TEAMID_MISMATCH, false, false,
         "⛔", StatusColor::red, "SEC_TEAMID_MISMATCH"},
        {"updating beats a safety code", Outcome::outdated, ErrorCode::SEC_BUNDLEID_CHANGED, false, true, "⟳",
         StatusColor::red, "Updating…"},
        {"checking beats a code", Outcome::outdated, ErrorCode::ENV_APP_RUNNING, true, false, "…",
         StatusColor::blue, "Checking…"},
        {"other code keeps the outcome's glyph", Outcome::upToDate, ErrorCode::ENV_APP_RUNNING, false, false,
         "○", StatusColor::secondary, "ENV_APP_RUNNING"},
    };
    for (const auto& c : cases) {
        // makeRow sets only the outcome and the installed version; the code and both flags are
        // applied afterwards so that each case controls them.
        auto row = makeRow("com.x", "X", c.outcome, "1.0");
        row.errorCode = c.code;
        row.checking = c.checking;
        row.updating = c.updating;
        EXPECT_EQ(row.statusGlyph(), c.glyph) << c.name;
        EXPECT_EQ(row.statusColor(), c.color) << c.name;
        EXPECT_EQ(row.statusLabel(), c.label) << c.name;
    }
}

} // namespace
