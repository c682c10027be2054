/*
 * Checks the pure helpers behind the update sheet: the header line, which rows the sheet lists,
 * the status chip, the version line, the progress bar, the run counters and the two-line cut of
 * error text. Each test builds AppRow values with makeRow, directly or through sized, or fills a
 * ModelHarness model, then calls one sheet:: function and compares the result with an exact string
 * or value. Table-driven tests wrap each case in SCOPED_TRACE so a failing check names its case.
 */
#include "PelApp/Model/UpdateSheetTexts.hpp"
#include "PelApp/Support/ModelHarness.hpp"
#include "PelApp/Support/QtTestApp.hpp"
#include "PelApp/Views/UiKit.hpp"
#include "PelApp/Views/UpdateSheetLine.hpp"

#include <QFontMetrics>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using pelapp::AppRow;
using pelapptest::makeRow;
using pelkit::ErrorCode;
using pelkit::Outcome;
namespace sheet = pelapp::sheet;

// Builds an outdated row with local version 1.0. When remote is true it also has remote version
// 2.0 with sizeBytes set to size. When remote is false the row has no remote part, so size is
// dropped and the row's size counts as unknown.
AppRow sized(const std::string& id, std::optional<std::int64_t> size, bool remote = true) {
    AppRow row =
        makeRow(id, id, Outcome::outdated, "1.0", remote ? std::optional<std::string>("2.0") : std::nullopt);
    // The guard is needed because remote is optional and is empty when remote was false.
    if (row.remote) row.remote->sizeBytes = size;
    return row;
}

TEST(UpdateSheetTexts, HeaderCountsAppsAndAddsUpSizesWithUnknowns) {
    // 2^20 bytes, so the header's MB figures are mebibytes; 52 * MB + MB * 4 / 10 is 52 MB plus
    // 419430 bytes, which prints as 52.4.
    constexpr std::int64_t MB = 1'048'576;
    struct Case {
        const char* name;
        std::vector<AppRow> rows;
        bool dryRun;
        const char* header;
    };
    // A size of 0 is a known size, not an unknown one: 100 + 52.4 + 0 gives 152.4 MB with only the
    // nullopt row as unknown. A row with no remote counts as unknown too, and the size part still
    // shows 0.0 MB when nothing is known. A dry run replaces the app count with "Dry-run" and
    // drops the size part when there are no rows. In the 64-bit case, 5 * MB * MB is 5 TiB, and
    // two of them make 10 * 2^20 = 10485760 MB.
    const Case cases[] = {
        {"no rows, no size part", {}, false, "Updating 0 apps"},
        {"exactly one app", {sized("a", 12 * MB)}, false, "Updating 1 app · 12.0 MB"},
        {"known and unknown",
         {sized("a", 100 * MB), sized("b", 52 * MB + MB * 4 / 10), sized("c", std::nullopt), sized("d", 0)},
         false,
         "Updating 4 apps · 152.4 MB + 1 unknown"},
        {"every size unknown, one without a remote version",
         {sized("a", std::nullopt), sized("b", std::nullopt), sized("c", std::nullopt, false)},
         false,
         "Updating 3 apps · 0.0 MB + 3 unknown"},
        {"dry run",
         {sized("a", std::nullopt), sized("b", std::nullopt)},
         true,
         "Dry-run · 0.0 MB + 2 unknown — no writes will happen"},
        {"dry run without rows", {}, true, "Dry-run — no writes will happen"},
        // 64-bit sizes are summed as such: 2 × 5 TiB.
        {"sizes beyond 32 bits",
         {sized("a", 5 * MB * MB), sized("b", 5 * MB * MB)},
         false,
         "Updating 2 apps · 10485760.0 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sheet::header(c.rows, c.dryRun), c.header);
    }
}

// sheet::rows walks updateQueue in order, so com.c comes before com.a. It skips com.gone, which
// has no row, and leaves out com.b, which has a row but is not queued.
TEST(UpdateSheetTexts, RowsFollowTheQueueAndSkipIdentifiersWithoutARow) {
    pelapptest::ModelHarness h;
    h.model.rows = {sized("com.a", 1), sized("com.b", 2), sized("com.c", 3)};
    h.model.updateQueue = {"com.c", "com.gone", "com.a"};
    std::vector<std::string> ids;
    for (const auto& row : sheet::rows(h.model))
        ids.push_back(row.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"com.c", "com.a"}));
    // The total is the value passed in (2); with an empty update log, both ok and failed stay 0.
    EXPECT_EQ(sheet::countsText(sheet::counts(h.model, ids.size())), "0 ok · 0 failed · 2 total");
}

// The chip cases are checked in this order: updating, then upToDate (done), then an error code
// (error), then membership in the queue (queued), else none.
TEST(UpdateSheetTexts, ChipTakesTheFirstCaseThatHolds) {
    // Only "q" is queued, so rows named "x" can never reach the queued chip.
    const std::vector<std::string> queue{"q"};
    auto row = [](const char* id, Outcome outcome, bool updating, std::optional<ErrorCode> code) {
        AppRow r = makeRow(id, id, outcome, "1.0", "2.0");
        r.updating = updating;
        r.errorCode = code;
        return r;
    };
    struct Case {
        const char* name;
        AppRow row;
        sheet::Chip chip;
    };
    // The second case uses "x", which is not queued, so its upToDate outcome alone gives done even
    // with a disk-full code. The third case shows an error code outranks being queued.
    const Case cases[] = {
        {"updating beats an old error", row("q", Outcome::error, true, ErrorCode::ENV_APP_RUNNING),
         sheet::Chip::updating},
        {"up to date beats an error code", row("x", Outcome::upToDate, false, ErrorCode::ENV_DISK_FULL),
         sheet::Chip::done},
        {"a queued row with an old error shows the code",
         row("q", Outcome::outdated, false, ErrorCode::ENV_APP_RUNNING), sheet::Chip::error},
        {"queued", row("q", Outcome::outdated, false, std::nullopt), sheet::Chip::queued},
        {"neither", row("x", Outcome::outdated, false, std::nullopt), sheet::Chip::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sheet::chip(c.row, queue), c.chip);
    }
}

// The expected format is "local → remote  ·  source", with two spaces on each side of the dot. A
// missing local version prints "?", and a missing remote prints "—" for both the version and the
// source.
TEST(UpdateSheetTexts, VersionLineNamesBothVersionsAndTheSource) {
    AppRow brew = makeRow("a", "A", Outcome::outdated, "4.2.1", "5.0.0");
    brew.remote->source = pelkit::AppSource::homebrew;
    AppRow store = makeRow("b", "B", Outcome::outdated, std::nullopt, "12.1.2");
    store.remote->source = pelkit::AppSource::macAppStore;
    // This row is built without a remote version, which gives the "—" placeholders.
    AppRow none = makeRow("c", "C", Outcome::unsupported, "0.9");
    EXPECT_EQ(sheet::versionLine(brew), "4.2.1 → 5.0.0  ·  Homebrew");
    EXPECT_EQ(sheet::versionLine(store), "? → 12.1.2  ·  App Store");
    EXPECT_EQ(sheet::versionLine(none), "0.9 → —  ·  —");
}

// The bar stays hidden until bytesDone has an entry for the id. With no total, or a total of 0, it
// is shown but indeterminate with value 0. From a total of 1 up it is determinate, with value done
// / total scaled to kBarScale.
TEST(UpdateSheetTexts, BarIsDeterminateOnlyWithATotalOfAtLeastOneAndScalesSixtyFourBitCounts) {
    pelapptest::ModelHarness h;
    auto& m = h.model;
    EXPECT_FALSE(sheet::bar(m, "a").shown) << "no report yet";
    m.bytesDone["a"] = 500;
    EXPECT_EQ(sheet::bar(m, "a"), (sheet::Bar{true, false, 0})) << "no total";
    m.bytesTotal["a"] = 0;
    EXPECT_EQ(sheet::bar(m, "a"), (sheet::Bar{true, false, 0})) << "a total of 0";
    m.bytesTotal["a"] = 1;
    m.bytesDone["a"] = 1;
    EXPECT_EQ(sheet::bar(m, "a"), (sheet::Bar{true, true, sheet::kBarScale}));
    // 6 of 8 GiB: both counts exceed an int.
    m.bytesDone["a"] = 6LL << 30;
    // 6 GiB of 8 GiB must give three quarters of kBarScale without int overflow.
    m.bytesTotal["a"] = 8LL << 30;
    EXPECT_EQ(sheet::bar(m, "a"), (sheet::Bar{true, true, sheet::kBarScale * 3 / 4}));
    m.bytesDone["a"] = 9LL << 30; // a server that sends more than it announced
    // When done is larger than total, the value is clamped to kBarScale.
    EXPECT_EQ(sheet::bar(m, "a").value, sheet::kBarScale);
}

// counts tallies ✓ lines as ok and ✗ lines as failed, reading only from updateLog[runLogStart] on;
// the total is passed in, not counted.
TEST(UpdateSheetTexts, CountersCountOnlyTheLinesOfTheCurrentRun) {
    pelapptest::ModelHarness h;
    auto& m = h.model;
    m.updateLog = {"→ A 1.0 → 2.0",  "✓ A: installed", "→ B 1.0 → 2.0",
                   "✗ B: disk full", "→ C 1.0 → 2.0",  "✓ C: installed"};
    // Starting at 4 leaves "→ C" and "✓ C", so 1 ok and 0 failed.
    m.runLogStart = 4;
    EXPECT_EQ(sheet::countsText(sheet::counts(m, 1)), "1 ok · 0 failed · 1 total");
    m.runLogStart = 0;
    EXPECT_EQ(sheet::countsText(sheet::counts(m, 0)), "2 ok · 1 failed · 0 total");
    // A start beyond the log's six lines counts nothing instead of reading out of range.
    m.runLogStart = 99; // never past the end
    EXPECT_EQ(sheet::countsText(sheet::counts(m, 0)), "0 ok · 0 failed · 0 total");
}

// twoLines wraps text to the given pixel width in the given font. It keeps two lines, and when
// text is cut the result ends in U+2026 (the ellipsis character).
TEST(UpdateSheetTexts, ErrorMessagesAreCutToTwoLines) {
    const QFont font = pelapp::ui::font(pelapp::ui::TextStyle::caption);
    const QString longMessage =
        QString("the disk is full and nothing more can be written there; ").repeated(6);
    const QString cut = sheet::twoLines(longMessage, font, 260);
    const QStringList lines = cut.split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(cut.endsWith(QChar(0x2026))) << cut.toStdString();
    // Each line is measured with the same font and must fit in 260 pixels.
    for (const auto& line : lines)
        EXPECT_LE(QFontMetrics(font).horizontalAdvance(line), 260) << line.toStdString();

    EXPECT_EQ(sheet::twoLines("short", font, 260), QString("short"));
    // Newlines in the input act as spaces, so three short words fit on a single line.
    EXPECT_EQ(sheet::twoLines("one\ntwo\nthree", font, 260).count('\n'), 0) << "breaks read as blanks";
}

} // namespace
