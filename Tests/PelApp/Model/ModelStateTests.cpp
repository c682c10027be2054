/*
 * Fills a model harness with eleven rows covering every outcome, several version pairs and bucket
 * overrides, then checks what the model derives from them. It covers filtered() as a chain of
 * outcome filter, semver bucket and search text, counts() over all rows, and the bucket lists and
 * counts. It also covers checkBucket and toggleBucketFilter, and the setters that fire one
 * ModelChange group each to observers. The first test uses a harness of its own to check the
 * starting values.
 */
#include "PelApp/Support/AppModelTestAccess.hpp"
#include "PelApp/Support/ModelHarness.hpp"
#include "PelApp/Support/RowIds.hpp"

#include <gtest/gtest.h>

namespace {

using pelapp::AppRow;
using pelapp::Filter;
using pelapp::ModelChange;
using pelapptest::makeRow;
using pelkit::Outcome;
using pelkit::SemverBucket;
using Ids = std::vector<std::string>;
using pelapptest::idsOf;

class ModelState : public ::testing::Test {
protected:
    // Expected buckets: alpha 1.4→2.0 is major and beta 1.2→1.3 is minor. Zeta has no local
    // version, so it gets no bucket even with a "major" override. Eta's "Minor" override is
    // ignored for case, so it is patch. Theta's "major" override wins over its patch difference.
    // Iota has no remote version, so it gets no bucket. Eclair's "bogus" override falls back to
    // the computed patch.
    ModelState() {
        auto& rows = h.model.rows;
        rows.push_back(
            makeRow("com.example.alpha", "Alpha Editor", Outcome::outdated, "1.4", "2.0"));       // major
        rows.push_back(makeRow("org.beta.tools", "beta Tools", Outcome::outdated, "1.2", "1.3")); // minor
        rows.push_back(makeRow("com.gamma", "Gamma", Outcome::unsupported, "3.0"));
        rows.push_back(makeRow("com.delta", "Delta", Outcome::unresolved, "1.0"));
        rows.push_back(makeRow("com.epsilon", "Epsilon", Outcome::upToDate, "5.0", "5.0"));
        rows.push_back(
            makeRow("io.zeta", "Zeta Pro", Outcome::outdated, std::nullopt, "2.0", "major"));    // no bucket
        rows.push_back(makeRow("com.eta", "Eta", Outcome::outdated, "1.0.0", "1.0.1", "Minor")); // patch
        rows.push_back(makeRow("com.theta", "Theta", Outcome::outdated, "1.0.0", "1.0.1", "major")); // major
        rows.push_back(makeRow("com.iota", "Iota", Outcome::outdated, "1.0")); // no remote
        rows.push_back(makeRow("fr.eclair", "ÉCLAIR", Outcome::outdated, "1.0", "1.0.2", "bogus")); // patch
        rows.push_back(makeRow("com.kappa", "Kappa", Outcome::error, "1.0"));
    }
    pelapptest::ModelHarness h;
};

// A second harness is used because the fixture's rows would break the empty check; creating it
// must neither make an engine nor queue a task.
TEST_F(ModelState, AFreshModelHoldsItsInitialValues) {
    pelapptest::ModelHarness fresh;
    const auto& m = fresh.model;
    EXPECT_TRUE(m.rows.empty());
    EXPECT_FALSE(m.busy);
    EXPECT_EQ(m.statusMessage, "Ready");
    EXPECT_EQ(m.filter, Filter::outdated);
    EXPECT_FALSE(m.bucketFilter);
    EXPECT_TRUE(m.search.empty());
    EXPECT_FALSE(m.lastScanDate);
    EXPECT_FALSE(m.runningUpdate);
    EXPECT_TRUE(m.quitAppBeforeUpdate);
    EXPECT_FALSE(m.showIgnored || m.showUpdateSheet || m.sheetSuppressed);
    EXPECT_FALSE(m.activeUpdateID || m.activePhase);
    EXPECT_EQ(m.permissionStatus, pelkit::PermissionStatus::unknown);
    EXPECT_EQ(m.activeCount, 0);
    EXPECT_EQ(m.maxConcurrent, 2);
    EXPECT_EQ(m.engineApi(), nullptr);
    EXPECT_EQ(fresh.factory.makeCount(), 0) << "creating the model creates no engine";
    EXPECT_EQ(fresh.executor.pendingCount(), 0u) << "and starts no task";
    EXPECT_TRUE(m.ignoredEntries().empty());
}

// One filtered() scenario. An empty bucket means no bucket filter, and expected lists row
// identifiers in the fixture's row order.
struct FilterCase {
    const char* name;
    Filter filter;
    std::optional<SemverBucket> bucket;
    std::string search;
    Ids expected;
};

// Search is case-folded beyond ASCII, so "éclair" matches "ÉCLAIR", and it matches names or
// identifiers. A search of only spaces and tabs counts as empty, but any other text is kept
// verbatim, blanks included. So " editor" matches "alpha editor", while " alpha" fails because
// "alpha" starts the name and follows "." in the identifier. Likewise "eta " matches "beta tools"
// and "zeta pro".
TEST_F(ModelState, FilteredAppliesFilterThenBucketThenSearch) {
    const Ids allOutdated{"com.example.alpha", "org.beta.tools", "io.zeta",  "com.eta",
                          "com.theta",         "com.iota",       "fr.eclair"};
    const std::vector<FilterCase> cases{
        {"all", Filter::all, std::nullopt, "", idsOf(h.model.rows)},
        {"outdated", Filter::outdated, std::nullopt, "", allOutdated},
        {"unsupported keeps unresolved", Filter::unsupported, std::nullopt, "", {"com.gamma", "com.delta"}},
        {"ignored is always empty", Filter::ignored, std::nullopt, "", {}},
        {"ignored even with a search", Filter::ignored, std::nullopt, "a", {}},
        {"major bucket", Filter::outdated, SemverBucket::major, "", {"com.example.alpha", "com.theta"}},
        {"minor bucket ignores a capitalised override",
         Filter::outdated,
         SemverBucket::minor,
         "",
         {"org.beta.tools"}},
        {"patch bucket", Filter::outdated, SemverBucket::patch, "", {"com.eta", "fr.eclair"}},
        {"bucket over all hides rows without one",
         Filter::all,
         SemverBucket::major,
         "",
         {"com.example.alpha", "com.theta"}},
        {"other bucket", Filter::all, SemverBucket::other, "", {}},
        {"upper-case search matches a name", Filter::all, std::nullopt, "TOOLS", {"org.beta.tools"}},
        {"search matches an identifier",
         Filter::all,
         std::nullopt,
         "com.e",
         {"com.example.alpha", "com.epsilon", "com.eta"}},
        {"search lower-cases beyond ASCII", Filter::all, std::nullopt, "éclair", {"fr.eclair"}},
        {"blanks only filter nothing", Filter::outdated, std::nullopt, "   ", allOutdated},
        {"blanks and tabs filter nothing", Filter::outdated, std::nullopt, " \t ", allOutdated},
        {"a line break is text", Filter::outdated, std::nullopt, "\n", {}},
        {"a leading blank stays in the needle", Filter::all, std::nullopt, " editor", {"com.example.alpha"}},
        {"a leading blank needs a blank before the word", Filter::all, std::nullopt, " alpha", {}},
        {"a trailing blank stays too", Filter::all, std::nullopt, "eta ", {"org.beta.tools", "io.zeta"}},
        {"filter, bucket and search together", Filter::outdated, SemverBucket::major, "THETA", {"com.theta"}},
    };
    // The fixture model is reused across cases; each case sets all three inputs, so nothing leaks
    // from the case before.
    for (const auto& c : cases) {
        h.model.filter = c.filter;
        h.model.bucketFilter = c.bucket;
        h.model.search = c.search;
        EXPECT_EQ(idsOf(h.model.filtered()), c.expected) << c.name;
    }
}

TEST_F(ModelState, OutdatedAndIdleLeavesOutRunningApplications) {
    h.model.filter = Filter::idleOutdated;
    h.model.runningBundleIDs = {"org.beta.tools", "com.eta-helper"};
    h.model.runningAppPaths = {"/Applications/Theta.app/Contents/Helpers/Agent.app",
                               "/Applications/Iota.app"};
    // Beta by identifier, Eta by a companion identifier, Theta by a process inside its bundle. Iota's own
    // path (no trailing "/") is not inside Iota, and no identifier names it.
    EXPECT_EQ(idsOf(h.model.filtered()), (Ids{"com.example.alpha", "io.zeta", "com.iota", "fr.eclair"}));
}

// The ignored filter plus "zzz" leave filtered() empty, yet counts still cover all eleven rows,
// seven of them outdated.
TEST_F(ModelState, CountsCoverAllRowsWhateverTheFilter) {
    h.model.filter = Filter::ignored;
    h.model.search = "zzz";
    EXPECT_EQ(h.model.counts(), (pelapp::RowCounts{11, 7, 1, 1}));
}

// rowsInBucket and bucketCounts apply the same per-row bucket rule. The counts come in major,
// minor, patch order, and a bucket with no rows (here other) is left out instead of listed with 0.
TEST_F(ModelState, BucketsFollowTheRowRule) {
    EXPECT_EQ(idsOf(h.model.rowsInBucket(SemverBucket::major)), (Ids{"com.example.alpha", "com.theta"}));
    EXPECT_EQ(idsOf(h.model.rowsInBucket(SemverBucket::other)), Ids{});
    using Pairs = std::vector<std::pair<SemverBucket, int>>;
    EXPECT_EQ(h.model.bucketCounts(),
              (Pairs{{SemverBucket::major, 2}, {SemverBucket::minor, 1}, {SemverBucket::patch, 2}}));

    auto& rows = h.model.rows;
    // Only eta and eclair remain, both patch.
    std::erase_if(rows, [](const AppRow& r) { return r.bucket() != SemverBucket::patch; });
    EXPECT_EQ(h.model.bucketCounts(), (Pairs{{SemverBucket::patch, 2}}));
    // Once the rows are up to date they drop out of the counts, so a bucket is only counted for
    // outdated rows.
    for (auto& r : rows)
        r.outcome = Outcome::upToDate;
    EXPECT_TRUE(h.model.bucketCounts().empty());
}

// A version with no numbers lands in other, yet a valid override still takes over. The fixture's
// zeta, which has no local version at all, shows an override is not enough there.
TEST_F(ModelState, AVersionWithoutNumbersFallsInOther) {
    h.model.rows = {makeRow("com.nightly", "Nightly", Outcome::outdated, "nightly", "1.0")};
    EXPECT_EQ(h.model.rows[0].bucket(), SemverBucket::other);
    h.model.rows[0].bucketOverride = "minor";
    EXPECT_EQ(h.model.rows[0].bucket(), SemverBucket::minor);
}

// The observer counts only selection notices. The two major rows are added one at a time, giving 2
// notices, and the existing gamma tick is kept.
TEST_F(ModelState, CheckBucketAddsTicksOneAtATime) {
    int notices = 0;
    h.model.addObserver([&](ModelChange g) { notices += g == ModelChange::selection; });
    h.model.checkedIDs = {"com.gamma"};
    h.model.checkBucket(SemverBucket::major);
    EXPECT_EQ(h.model.checkedIDs, (std::set<std::string>{"com.example.alpha", "com.gamma", "com.theta"}));
    EXPECT_EQ(notices, 2);
}

// Toggling the active bucket clears the filter, while toggling a different bucket replaces it.
TEST_F(ModelState, ToggleBucketFilter) {
    h.model.toggleBucketFilter(SemverBucket::minor);
    EXPECT_EQ(h.model.bucketFilter, SemverBucket::minor);
    h.model.toggleBucketFilter(SemverBucket::minor);
    EXPECT_FALSE(h.model.bucketFilter);
    h.model.toggleBucketFilter(SemverBucket::minor);
    h.model.toggleBucketFilter(SemverBucket::major);
    EXPECT_EQ(h.model.bucketFilter, SemverBucket::major);
}

// ignoredEntries comes from the engine's overrides and lists only entries whose ignore flag is
// set. Here bravo is left out, and the result is in identifier order.
TEST_F(ModelState, IgnoredEntriesComeFromTheEnginesOverrides) {
    EXPECT_TRUE(h.model.ignoredEntries().empty());
    pelkit::OverridesFile file;
    file.apps["org.zulu"].ignore = true;
    file.apps["org.zulu"].ignoreReason = "user ignored via UI";
    file.apps["com.alpha"].ignore = true;
    file.apps["com.bravo"].ignore = false;
    pelapptest::FakeEngine engine(pelapptest::FakeEngine::memoryOverrides(file));
    pelapp::AppModelTestAccess::engine(h.model) = &engine;
    const std::vector<pelkit::IgnoredEntry> expected{{"com.alpha", std::nullopt},
                                                     {"org.zulu", "user ignored via UI"}};
    EXPECT_EQ(h.model.ignoredEntries(), expected);
    // The model's engine pointer is reset before the local engine is destroyed, so the model never
    // keeps a dangling pointer.
    pelapp::AppModelTestAccess::engine(h.model) = nullptr;
}

// Filter, search and bucket toggles report filters, and selection reports selection. The
// quit-before-update, ignored-sheet and update-sheet setters report run. After removeObserver the
// token's callback hears nothing, so the count stays at 7.
TEST_F(ModelState, BindingsNotifyTheirGroup) {
    std::vector<ModelChange> heard;
    const int token = h.model.addObserver([&](ModelChange g) { heard.push_back(g); });
    h.model.setFilter(Filter::all);
    h.model.setSearch("x");
    h.model.setSelectionIDs({"a"});
    h.model.setQuitAppBeforeUpdate(false);
    h.model.setShowIgnored(true);
    h.model.setShowUpdateSheet(true);
    h.model.toggleBucketFilter(SemverBucket::patch);
    EXPECT_EQ(heard, (std::vector<ModelChange>{ModelChange::filters, ModelChange::filters,
                                               ModelChange::selection, ModelChange::run, ModelChange::run,
                                               ModelChange::run, ModelChange::filters}));
    EXPECT_EQ(h.model.filter, Filter::all);
    EXPECT_FALSE(h.model.quitAppBeforeUpdate);
    h.model.removeObserver(token);
    h.model.setSearch("y");
    EXPECT_EQ(heard.size(), 7u);
}

} // namespace
