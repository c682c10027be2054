/*
 * Checks that an AppRow's identity rests on its identifier alone, and that a freshly scanned row
 * fills in only the identifier, the app and the bucket override. The helper compares every field
 * one by one, so the second test can catch defaults that identifier-only equality would hide.
 */
#include "PelApp/Support/ModelHarness.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace {

using pelapp::AppRow;
using pelapptest::makeRow;
using pelkit::Outcome;

// Every field, since AppRow's own == looks at the identifier only.
void expectSameFields(const AppRow& a, const AppRow& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.app, b.app);
    EXPECT_EQ(a.remote.has_value(), b.remote.has_value());
    if (a.remote && b.remote) {
        EXPECT_EQ(a.remote->version, b.remote->version);
    }
    EXPECT_EQ(a.outcome, b.outcome);
    EXPECT_EQ(a.errorCode, b.errorCode);
    EXPECT_EQ(a.errorMessage, b.errorMessage);
    EXPECT_EQ(a.checking, b.checking);
    EXPECT_EQ(a.updating, b.updating);
    EXPECT_EQ(a.progressText, b.progressText);
    EXPECT_EQ(a.bucketOverride, b.bucketOverride);
}

// Rows a and b share "com.same" but differ in name and outcome, so they are equal, hash alike and
// collapse into one set entry. Row c adds the second entry.
TEST(AppRowIdentity, EqualityAndHashUseTheIdentifierAlone) {
    auto a = makeRow("com.same", "One", Outcome::outdated, "1.0", "2.0");
    auto b = makeRow("com.same", "Two", Outcome::error);
    auto c = makeRow("com.other", "One", Outcome::outdated, "1.0", "2.0");
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<AppRow>{}(a), std::hash<AppRow>{}(b));
    EXPECT_FALSE(a == c);
    std::unordered_set<AppRow> set{a, b, c};
    EXPECT_EQ(set.size(), 2u);
}

TEST(AppRowIdentity, AScannedRowStartsUnresolvedAndIdle) {
    pelkit::InstalledApp app;
    app.bundleID = "com.fresh";
    app.name = "Fresh";
    auto row = AppRow::scanned(app, "minor");
    // The expected row starts from defaults, so any field that scanned() set beyond these three
    // would fail the comparison.
    AppRow expected;
    expected.id = "com.fresh";
    expected.app = app;
    expected.bucketOverride = "minor";
    expectSameFields(row, expected);
    EXPECT_EQ(row.outcome, Outcome::unresolved);
}

} // namespace
