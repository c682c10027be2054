/*
 * Checks that the engine factory, wrapped by sweepingLeftovers, builds its engine once and hands a
 * single sweep of old temporary folders to the given scheduler instead of running it on the
 * caller's thread.
 */
#include "PelApp/Launch/PelAppMain.hpp"
#include "PelApp/Model/EngineApi.hpp"
#include "PelKit/Core/Config.hpp"
#include "PelKit/Engine.hpp"
#include "Support/SharedTestDB.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace {

TEST(StartUp, TheNewEngineSweepsWhatEarlierRunsLeftBehind) {
    pelsupport::TempDir dir("pel-app-sweep");
    pelkit::testing::ScopedHomeOverride home(dir / "home");
    pelsupport::SharedTestDB db(dir / "pel.db");
    const auto tmp = dir / "tmp";
    // Only this folder is aged, two hours back below, so the sweep must tell the two folders apart
    // by their time alone.
    const auto stale = tmp / "pel-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
    const auto fresh = tmp / "pel-11111111-2222-4333-8444-555555555555";
    pelsupport::writeText(stale / "x", "x");
    pelsupport::writeText(fresh / "x", "x");
    const auto twoHoursAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
    std::filesystem::last_write_time(stale, twoHoursAgo);

    int built = 0;
    std::vector<std::function<void()>> jobs;
    // Counts builds and points the engine's temporary root at the test folder, so the sweep looks
    // only there.
    const auto build = [&](pelkit::Overrides& o, pelkit::Journal& j) {
        ++built;
        pelkit::EngineSeams seams;
        seams.temporaryRoot = tmp;
        return std::make_unique<pelkit::Engine>(o, j, std::vector<std::shared_ptr<pelkit::UpdateSource>>{},
                                                seams);
    };
    pelapp::CoreEngineFactory factory(
        pelapp::sweepingLeftovers(build, [&](std::function<void()> job) { jobs.push_back(std::move(job)); }));
    factory.make();
    // A second make neither builds again nor queues another sweep: built stays 1 and jobs holds
    // one entry.
    factory.make();
    ASSERT_EQ(jobs.size(), 1u) << "one sweep, away from the caller";
    EXPECT_TRUE(std::filesystem::exists(stale));
    jobs[0]();
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(fresh));
    EXPECT_EQ(built, 1);
}

} // namespace
