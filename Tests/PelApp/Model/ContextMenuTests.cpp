/*
 * Checks the context menu built for a set of selected row identifiers: which entries appear, their
 * texts, which are enabled and which row the menu refers to. The fixture fills the model with an
 * outdated, an up-to-date and an unsupported row and narrows the filter to outdated. This shows
 * the menu finds its row among all rows, not only the shown ones.
 */
#include "PelApp/Model/ApplicationTableTexts.hpp"
#include "PelApp/Model/RelativeDateFormatter.hpp"
#include "PelApp/Support/ModelHarness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pelapp::Filter;
using pelapp::MenuEntry;
using pelapptest::makeRow;
using pelkit::Outcome;

class ContextMenu : public ::testing::Test {
protected:
    ContextMenu() {
        h.model.rows = {makeRow("com.a", "Alpha & Co", Outcome::outdated, "1", "2"),
                        makeRow("com.b", "Beta", Outcome::upToDate, "2", "2"),
                        makeRow("com.c", "Gamma", Outcome::unsupported)};
        h.model.filter = Filter::outdated; // the menu looks beyond the shown rows
    }
    // Flattens the menu into kind and text pairs so a whole menu compares in one expectation;
    // enabled state is checked separately.
    std::vector<std::pair<MenuEntry::Kind, std::string>> entries(const std::set<std::string>& ids) {
        std::vector<std::pair<MenuEntry::Kind, std::string>> out;
        for (const auto& e : pelapp::contextMenuFor(h.model, ids).entries)
            out.emplace_back(e.kind, e.text);
        return out;
    }
    pelapptest::ModelHarness h;
};

TEST_F(ContextMenu, EntriesForOutdatedAndOtherRows) {
    using K = MenuEntry::Kind;
    // App names go into entry texts unchanged, ampersand included. A divider separates the per-app
    // actions from Ignore and Copy Bundle ID.
    EXPECT_EQ(entries({"com.a"}),
              (std::vector<std::pair<K, std::string>>{{K::update, "Update Alpha & Co"},
                                                      {K::rescan, "Rescan Alpha & Co"},
                                                      {K::divider, ""},
                                                      {K::ignore, "Ignore Alpha & Co"},
                                                      {K::copyBundleID, "Copy Bundle ID"}}));
    // Rows outside the filter are found among all rows; no Update entry when not outdated.
    EXPECT_EQ(entries({"com.b"}),
              (std::vector<std::pair<K, std::string>>{{K::rescan, "Rescan Beta"},
                                                      {K::divider, ""},
                                                      {K::ignore, "Ignore Beta"},
                                                      {K::copyBundleID, "Copy Bundle ID"}}));
    EXPECT_EQ(pelapp::contextMenuFor(h.model, {"com.c"}).row->id, "com.c");
}

TEST_F(ContextMenu, EmptyForNoSelectionOrARemovedRow) {
    // No selection and an identifier with no row both give an empty menu with no row.
    EXPECT_TRUE(entries({}).empty());
    EXPECT_TRUE(entries({"com.gone"}).empty());
    EXPECT_FALSE(pelapp::contextMenuFor(h.model, {"com.gone"}).row);
    // With several identifiers one of them is taken; it must be a row of the set.
    const auto content = pelapp::contextMenuFor(h.model, {"com.b", "com.c"});
    ASSERT_TRUE(content.row);
    EXPECT_TRUE(content.row->id == "com.b" || content.row->id == "com.c");
}

TEST_F(ContextMenu, UpdateEntryDisabledWhileTheRowIsBusy) {
    EXPECT_TRUE(pelapp::contextMenuFor(h.model, {"com.a"}).entries.front().enabled);
    // Queueing the identifier for update makes the row busy for the menu. Only the Update entry,
    // which comes first, is disabled.
    h.model.updateQueue.push_back("com.a");
    const auto content = pelapp::contextMenuFor(h.model, {"com.a"});
    ASSERT_EQ(content.entries.front().kind, MenuEntry::Kind::update);
    EXPECT_FALSE(content.entries.front().enabled);
    for (std::size_t i = 1; i < content.entries.size(); ++i)
        EXPECT_TRUE(content.entries[i].enabled);
}

} // namespace
