/*
 * Checks how ignore and unignore behave when every write of the overrides file fails.
 */
#include "PelApp/Support/RowIds.hpp"
#include "PelApp/Support/ScanHarness.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using pelapp::AppRow;
using pelapptest::ScanHarness;
using Ids = std::vector<std::string>;
using pelapptest::idsOf;
using IdSet = std::set<std::string>;

// Both calls report "ignore failed: " or "unignore failed: " with the file name in the status
// line, while rows, ticks, the ignored list and the engine's overrides keep their earlier state.
TEST(ScanIgnore, AFailedOverridesWriteShowsOnlyInTheStatusLine) {
    // A folder where the overrides file should be: every write fails, also as root.
    pelsupport::TempDir state("pel-app-overrides");
    const auto file = state / "overrides.json";
    std::filesystem::create_directories(file);
    pelkit::OverridesFile earlier;
    earlier.apps["com.c"].ignore = true;
    earlier.apps["com.c"].ignoreReason = "earlier";
    ScanHarness h(std::make_shared<pelkit::Overrides>(earlier, platform::Url::fromFilePath(file.string())));
    auto model = [&]() -> pelapp::AppModel& { return *h.model; };
    const std::vector<pelkit::IgnoredEntry> ignoredBefore{{"com.c", "earlier"}};
    h.startedWithRows({"com.a", "com.b"});
    model().checkedIDs = {"com.a"};

    // The ignore fails, so "com.a" stays a visible, ticked row and gains no override entry.
    model().ignore(model().rows[0], "user ignored via UI");
    EXPECT_TRUE(model().statusMessage.starts_with("ignore failed: ")) << model().statusMessage;
    EXPECT_NE(model().statusMessage.find("overrides.json"), std::string::npos) << model().statusMessage;
    EXPECT_EQ(idsOf(model().rows), (Ids{"com.a", "com.b"}));
    EXPECT_EQ(model().checkedIDs, IdSet{"com.a"});
    EXPECT_EQ(model().ignoredEntries(), ignoredBefore) << "the ignored sheet does not list it";
    EXPECT_FALSE(h.engine.overrides().entry("com.a"));

    // Unignoring an identifier that was never ignored still tries to write, and so fails too.
    model().unignore("com.a");
    EXPECT_TRUE(model().statusMessage.starts_with("unignore failed: ")) << model().statusMessage;
    EXPECT_NE(model().statusMessage.find("overrides.json"), std::string::npos) << model().statusMessage;

    model().unignore("com.c");
    EXPECT_TRUE(model().statusMessage.starts_with("unignore failed: ")) << model().statusMessage;
    EXPECT_EQ(model().ignoredEntries(), ignoredBefore) << "still ignored";
    EXPECT_EQ(h.engine.overrides().entry("com.c")->ignore, true);
    // One status message for each of the three failed calls.
    EXPECT_EQ(h.statuses.size(), 3u);
}

} // namespace
