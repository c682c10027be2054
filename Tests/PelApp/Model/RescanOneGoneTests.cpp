/*
 * Checks rescanOne on a row whose bundle is missing, has no Info.plist or lacks
 * CFBundleIdentifier. In each case the row, its tick and its selection are removed, and no engine
 * check is started.
 */
#include "PelApp/Support/RescanScene.hpp"

#include "PelApp/Support/RowIds.hpp"
#include "Support/BundleBuilder.hpp"

#include <gtest/gtest.h>

namespace {

using pelapp::AppRow;
using pelapptest::RescanScene;
using Ids = std::vector<std::string>;
using pelapptest::idsOf;
using IdSet = std::set<std::string>;

TEST(RescanOneGone, ABundleGoneOrUnreadableTakesRowTickAndSelectionAway) {
    struct Case {
        std::string name;
        std::function<std::string(RescanScene&)> path;
        std::string status;
    };
    // A missing folder gives a status naming the bundle, while an unreadable bundle gets the
    // generic "unreadable" status.
    const std::vector<Case> cases{
        {"gone", [](RescanScene& t) { return (t.h.dir / "Applications" / "Gone.app").string(); },
         "Removed — bundle no longer at Gone.app"},
        {"no Info.plist",
         [](RescanScene& t) { return t.bundle(pelsupport::BundleBuilder("Broken.app").withoutInfoPlist()); },
         "Removed — bundle unreadable"},
        {"no identifier",
         [](RescanScene& t) {
             return t.bundle(pelsupport::BundleBuilder("Nameless.app").remove("CFBundleIdentifier"));
         },
         "Removed — bundle unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RescanScene t;
        // The scene also holds a ticked row "com.other", which must survive the removal untouched.
        t.startedWith("com.x", "Xylo", c.path(t));
        ASSERT_TRUE(t.h.runToEnd(t.model().rescanOne("com.x")));
        EXPECT_EQ(t.h.statuses, (Ids{"Rescanning Xylo…", c.status}));
        EXPECT_EQ(idsOf(t.model().rows), Ids{"com.other"});
        EXPECT_EQ(t.model().checkedIDs, IdSet{"com.other"});
        EXPECT_TRUE(t.model().selectionIDs.empty());
        // An unreadable bundle ends the rescan before any version check reaches the engine.
        EXPECT_TRUE(t.h.engine.checkCalls().empty());
    }
}

} // namespace
