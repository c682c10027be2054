/*
 * Checks the text and layout helpers behind the application table: size cells, version and source
 * texts, action buttons, help texts, empty-state messages, footer counts and relative dates. Most
 * tests walk a table of cases and stream a description into each failure. The date test also
 * drives a formatter from a manual clock, showing that it reads the clock on each call.
 */
#include "PelApp/Model/ApplicationTableTexts.hpp"
#include "PelApp/Model/RelativeDateFormatter.hpp"
#include "PelApp/Support/ModelHarness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using pelapp::CellControl;
using pelapp::Filter;
using pelapp::TableRow;
using pelapptest::makeRow;
using pelkit::Outcome;
using namespace std::chrono_literals;

// Dereferences remote, so the row must have been made with a latest version.
pelapp::AppRow withSize(pelapp::AppRow row, std::optional<std::int64_t> size) {
    row.remote->sizeBytes = size;
    return row;
}

TEST(ApplicationTableTexts, SizeCellFollowsSizeThenOutcome) {
    struct Case {
        const char* what;
        pelapp::AppRow row;
        pelapp::SizeCell cell;
        std::string text;
    };
    // Sizes print in MB of 1,048,576 bytes with one decimal: 1,572,864 gives 1.5, 48,200,000 gives
    // 45.97 and so 46.0, and 5,000,000,000 gives 4768.4. Zero still counts as a known size.
    // Without a size, an outdated row offers a probe marked "?", with or without a remote version;
    // other outcomes show a dash.
    const std::vector<Case> cases{
        {"known size", withSize(makeRow("a", "A", Outcome::outdated, "1", "2"), 1'572'864),
         pelapp::SizeCell::size, "1.5 MB"},
        {"zero bytes is a size", withSize(makeRow("a", "A", Outcome::outdated, "1", "2"), 0),
         pelapp::SizeCell::size, "0.0 MB"},
        {"rounds to one decimal", withSize(makeRow("a", "A", Outcome::upToDate, "2", "2"), 48'200'000),
         pelapp::SizeCell::size, "46.0 MB"},
        {"large", withSize(makeRow("a", "A", Outcome::outdated, "1", "2"), 5'000'000'000),
         pelapp::SizeCell::size, "4768.4 MB"},
        {"outdated without size", makeRow("a", "A", Outcome::outdated, "1", "2"), pelapp::SizeCell::probe,
         "?"},
        {"outdated without remote", makeRow("a", "A", Outcome::outdated, "1"), pelapp::SizeCell::probe, "?"},
        {"up to date without size", makeRow("a", "A", Outcome::upToDate, "2", "2"), pelapp::SizeCell::none,
         "—"},
        {"unresolved", makeRow("a", "A", Outcome::unresolved, "1"), pelapp::SizeCell::none, "—"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pelapp::sizeCell(c.row), c.cell) << c.what;
        EXPECT_EQ(pelapp::sizeCellText(c.row), c.text) << c.what;
    }
}

TEST(ApplicationTableTexts, VersionAndSourceTexts) {
    // A row with neither version shows "?" for installed and dashes for latest and source.
    auto row = makeRow("a", "A", Outcome::unresolved);
    EXPECT_EQ(pelapp::installedText(row), "?");
    EXPECT_EQ(pelapp::latestText(row), "—");
    EXPECT_EQ(pelapp::sourceLabel(row), "—");

    row = makeRow("a", "A", Outcome::outdated, "1.0", "2.0");
    EXPECT_EQ(pelapp::installedText(row), "1.0");
    EXPECT_EQ(pelapp::latestText(row), "2.0");
    const std::vector<std::pair<pelkit::AppSource, std::string>> sources{
        {pelkit::AppSource::homebrew, "Homebrew"},
        {pelkit::AppSource::sparkle, "Sparkle"},
        {pelkit::AppSource::macAppStore, "App Store"},
        {pelkit::AppSource::none, "—"},
    };
    // One row is reused and only its remote source changes, so each label depends on the source
    // alone; the none source falls back to the dash.
    for (const auto& [source, label] : sources) {
        row.remote->source = source;
        EXPECT_EQ(pelapp::sourceLabel(row), label);
    }
}

TEST(ApplicationTableTexts, ActionButtonsByBusyOutcomeAndChecking) {
    struct Case {
        const char* what;
        Outcome outcome;
        bool busy;
        bool checking;
        std::vector<std::pair<CellControl, bool>> buttons;
    };
    // A busy row swaps Update for Cancel, even when it is not outdated. A row that is neither busy
    // nor outdated gets no Update. While checking, Rescan stays listed but disabled, and Ignore
    // stays enabled.
    const std::vector<Case> cases{
        {"outdated",
         Outcome::outdated,
         false,
         false,
         {{CellControl::update, true}, {CellControl::rescan, true}, {CellControl::ignore, true}}},
        {"busy outdated",
         Outcome::outdated,
         true,
         false,
         {{CellControl::cancel, true}, {CellControl::rescan, true}, {CellControl::ignore, true}}},
        {"busy, not outdated",
         Outcome::upToDate,
         true,
         false,
         {{CellControl::cancel, true}, {CellControl::rescan, true}, {CellControl::ignore, true}}},
        {"up to date",
         Outcome::upToDate,
         false,
         false,
         {{CellControl::rescan, true}, {CellControl::ignore, true}}},
        {"checking",
         Outcome::unresolved,
         false,
         true,
         {{CellControl::rescan, false}, {CellControl::ignore, true}}},
    };
    for (const auto& c : cases) {
        // busy belongs to the table row, while checking belongs to the wrapped AppRow, so the two
        // are set on different objects.
        TableRow r{makeRow("a", "A", c.outcome, "1", "2")};
        r.busy = c.busy;
        r.row.checking = c.checking;
        std::vector<std::pair<CellControl, bool>> got;
        for (const auto& b : pelapp::actionButtons(r))
            got.emplace_back(b.control, b.enabled);
        EXPECT_EQ(got, c.buttons) << c.what;
    }
}

TEST(ApplicationTableTexts, HelpTexts) {
    // Only the running dot takes the extra flag, which chooses between its two texts; the check
    // box has an empty help text.
    EXPECT_EQ(pelapp::helpText(CellControl::runningDot, true), "Running (or helpers active)");
    EXPECT_EQ(pelapp::helpText(CellControl::runningDot, false), "Idle");
    EXPECT_EQ(pelapp::helpText(CellControl::probe), "Probe size (HEAD request)");
    EXPECT_EQ(pelapp::helpText(CellControl::cancel), "Cancel this update");
    EXPECT_EQ(pelapp::helpText(CellControl::update), "Update this app now");
    EXPECT_EQ(pelapp::helpText(CellControl::rescan), "Rescan just this app");
    EXPECT_EQ(pelapp::helpText(CellControl::ignore), "Ignore this app");
    EXPECT_EQ(pelapp::helpText(CellControl::checkBox), "");
}

TEST(ApplicationTableTexts, EmptyStateMessagesAndShowAllLink) {
    struct Case {
        Filter filter;
        std::string message;
        bool showAll;
    };
    // Only the all filter offers no show-all link, and each message names what its filter looks
    // for.
    const std::vector<Case> cases{
        {Filter::all, "No apps found.", false},
        {Filter::outdated, "Nothing outdated. All apps up to date or informational.", true},
        {Filter::idleOutdated, "No idle outdated apps — everything with an update is currently running.",
         true},
        {Filter::unsupported, "No unsupported apps in this scan.", true},
        {Filter::ignored, "No ignored apps yet.", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pelapp::emptyStateMessage(c.filter), c.message);
        EXPECT_EQ(pelapp::emptyStateOffersShowAll(c.filter), c.showAll) << c.message;
    }
}

TEST(ApplicationTableTexts, FooterCounts) {
    struct Case {
        long long shown, outdated, total;
        std::string text;
    };
    // The hidden count is total minus shown: 10 − 3 gives 7, and with 1234 of 1234 shown none are
    // hidden. The outdated count is printed as given and is not checked against the others.
    const std::vector<Case> cases{
        {3, 4, 10, "3 shown · 4 outdated · 7 hidden by filter"},
        {0, 0, 0, "0 shown · 0 outdated · 0 hidden by filter"},
        {0, 5, 5, "0 shown · 5 outdated · 5 hidden by filter"},
        {1234, 12, 1234, "1234 shown · 12 outdated · 0 hidden by filter"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pelapp::footerCountsText(c.shown, c.outdated, c.total), c.text);
}

TEST(ApplicationTableTexts, RelativeDatesPickTheLargestWholeUnit) {
    const platform::TimePoint now{std::chrono::seconds{1'700'000'000}};
    struct Case {
        std::chrono::seconds ago;
        std::string text;
    };
    // The largest unit that fits is chosen and the value truncated: 119 s is 1 min., 86,399 s is
    // 23 hr., 7 days is 1 wk., 31 days is 1 mo. and 400 days is 1 yr. A date after now reads "in
    // …", so −90 s gives "in 1 min.".
    const std::vector<Case> cases{
        {0s, "0 sec. ago"},           {1s, "1 sec. ago"},         {59s, "59 sec. ago"},
        {60s, "1 min. ago"},          {119s, "1 min. ago"},       {3599s, "59 min. ago"},
        {3600s, "1 hr. ago"},         {86'399s, "23 hr. ago"},    {86'400s, "1 day ago"},
        {2 * 86'400s, "2 days ago"},  {7 * 86'400s, "1 wk. ago"}, {31 * 86'400s, "1 mo. ago"},
        {400 * 86'400s, "1 yr. ago"}, {-90s, "in 1 min."},        {-2 * 86'400s, "in 2 days"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pelapp::RelativeDateFormatter::describe(now - c.ago, now), c.text) << c.ago.count();

    // Each call reads the clock, so after the clock moves an hour the same date is 3900 s old and
    // reads "1 hr. ago".
    platform::ManualClock clock{now};
    const pelapp::RelativeDateFormatter formatter(clock);
    EXPECT_EQ(formatter.localizedString(now - 300s), "5 min. ago");
    clock.advance(3600s);
    EXPECT_EQ(formatter.localizedString(now - 300s), "1 hr. ago");
    EXPECT_EQ(pelapp::lastScanText(now - 120s, now), "Last scan: 2 min. ago");
}

} // namespace
