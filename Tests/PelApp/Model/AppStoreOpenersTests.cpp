#include "PelApp/Support/ModelHarness.hpp"

#include <gtest/gtest.h>

namespace {

using Ids = std::vector<std::string>;

TEST(AppStoreOpeners, OpenTheProductAndUpdatesPagesOfTheStoreScheme) {
    pelapptest::ModelHarness h;
    h.model.openInAppStore("497799835");
    h.model.openAppStoreUpdatesPage();
    // A text that forms no address is dropped without a word.
    h.model.openInAppStore("4977 99835");
    EXPECT_EQ(h.urls.opened,
              (Ids{"macappstore://apps.apple.com/app/id497799835", "macappstore://showUpdatesPage"}));
    EXPECT_EQ(h.model.statusMessage, "Ready");
}

} // namespace
