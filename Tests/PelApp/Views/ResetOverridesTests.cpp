/*
 * Checks resetOverrides both through a running engine's store and with no engine. With an engine,
 * the in-memory store is emptied, the backing file is rewritten with an empty apps object, and
 * later edits start from nothing. With no engine, the default file under home is rewritten only
 * when its state folder already exists.
 */
#include "PelApp/Support/FakeEngine.hpp"
#include "PelApp/Views/Settings.hpp"
#include "PelKit/Core/Config.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pelsupport::readText;
using pelsupport::TempDir;
using pelsupport::writeText;

TEST(ResetOverrides, GoesThroughTheRunningEnginesStore) {
    TempDir tmp;
    const fs::path path = tmp / "overrides.json";
    writeText(
        path,
        R"({"schemaVersion": 1, "apps": {"com.old.a": {"ignore": true}, "com.old.b": {"ignore": true}}})");
    // The engine's store is loaded from the file, so resetting must go through that store and not
    // only the file.
    pelapptest::FakeEngine engine(pelkit::Overrides::load(platform::Url::fromFilePath(path.string())));

    pelapp::resetOverrides(&engine);
    EXPECT_EQ(engine.overrides().count(), 0);
    // The file is rewritten with the schema version kept and no apps.
    EXPECT_EQ(readText(path), R"({ "schemaVersion": 1, "apps": {} })");

    // The next Ignore brings back none of the old entries.
    engine.overrides().setIgnore("com.new", "r");
    const auto reloaded = pelkit::Overrides::load(platform::Url::fromFilePath(path.string()));
    EXPECT_EQ(reloaded->ignoredEntries(), (std::vector<pelkit::IgnoredEntry>{{"com.new", "r"}}));
}

TEST(ResetOverrides, WithoutAnEngineWritesTheFileOnlyWhenItsFolderExists) {
    TempDir tmp;
    pelkit::testing::ScopedHomeOverride home(tmp / "home");
    pelapp::resetOverrides(nullptr);
    // Not even the home folder is created when the state folder is missing.
    EXPECT_FALSE(fs::exists(tmp / "home")) << "a missing state folder writes nothing";

    fs::create_directories(tmp / "home/.local/state/pel");
    const fs::path file = pelkit::PelPaths::overridesFile().filePath();
    // The default overrides file sits under the overridden home.
    ASSERT_EQ(file, tmp / "home/.local/state/pel/overrides.json");
    writeText(file, R"({"schemaVersion": 1, "apps": {"com.a": {"ignore": true}}})");
    pelapp::resetOverrides(nullptr);
    EXPECT_EQ(readText(file), R"({ "schemaVersion": 1, "apps": {} })");
}

} // namespace
