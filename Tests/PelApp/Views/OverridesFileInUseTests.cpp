/*
 * Checks that when the running engine's overrides store lives only in memory, the overrides file
 * reported for the model is the usual one under the home folder's .local/state/pel. Home and the
 * working directory both point at separate temporary folders, so the expected path can only have
 * come from home.
 */
#include "PelApp/Model/AppModel.hpp"
#include "PelApp/Model/OverridesLocation.hpp"
#include "PelApp/Support/AppModelTestAccess.hpp"
#include "PelApp/Support/StripsHarness.hpp"
#include "PelApp/Views/IgnoredSheet.hpp"
#include "PelApp/Views/WindowState.hpp"
#include "PelKit/Core/Config.hpp"
#include "Support/ScopedWorkingDirectory.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using pelsupport::ScopedWorkingDirectory;

TEST(OverridesFileInUse, AnEngineWhoseStoreWritesNowhereFallsBackToTheUsualPlace) {
    pelsupport::TempDir home{"pel-ignored-home"};
    pelkit::testing::ScopedHomeOverride homeOverride{home.path()};
    pelsupport::TempDir work{"pel-ignored-cwd"};
    // Moving the working directory keeps a path resolved against it from ever matching the
    // expected one.
    ScopedWorkingDirectory cwd(work.path());
    pelapptest::ProbeModelHarness h; // the scripted engine's store is in memory only
    // Installs the harness's scripted engine as the model's engine.
    pelapp::AppModelTestAccess::engine(h.model) = &h.engine;
    EXPECT_EQ(pelapp::overridesFileInUse(h.model).filePath(),
              (home.path() / ".local/state/pel/overrides.json").string());
}

} // namespace
