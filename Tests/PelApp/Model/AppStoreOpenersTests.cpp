#include "PelApp/Support/AppModelTestAccess.hpp"
#include "PelApp/Support/FakeEngine.hpp"
#include "PelApp/Support/ModelHarness.hpp"
#include "PelApp/Support/RunUntil.hpp"
#include "PelKit/Core/Config.hpp"
#include "PelKit/Core/DB.hpp"
#include "PelKit/Core/Journal.hpp"
#include "Support/FakeTools.hpp"
#include "Support/ScriptedWorkspace.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

using pelapp::AppModelTestAccess;
using pelapp::MainTask;
using pelapptest::FakeEngine;
using pelapptest::makeRow;
using pelkit::Outcome;
using pelsupport::FakeReply;
using pelsupport::FakeTools;
using platform::Json;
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
