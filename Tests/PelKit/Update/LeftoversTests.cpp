// leftovers::sweep on its own, without an engine (Engine::sweepLeftovers has its tests beside the
// engine's): what it removes and what it must leave.

#include "PelKit/Update/Leftovers.hpp"

#include "Platform/Clock.hpp"
#include "Support/BundleBuilder.hpp"
#include "Support/UnprivilegedChild.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace pelkit;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUuid = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
constexpr double kHour = 3600;

// Sets the entry's own modification time to `ageSeconds` before the clock's now.
void age(const fs::path& p, const platform::Clock& clock, double ageSeconds) {
    pelsupport::setModificationTime(p, platform::toSeconds(clock.now()) - ageSeconds);
}

// What a user who is not root unpacked keeps its read-only folders; the sweep removes them too.
// No engine runs here: its threads would make forking the child unsafe.
TEST(Leftovers, AsAUserWhoIsNotRootRemovesTheReadOnlyFoldersOfALeftover) {
    const platform::ManualClock clock;
    const pelsupport::UnprivilegedDir tmp;
    const fs::path leftover = tmp / (std::string("pel-") + kUuid);
    const auto made = pelsupport::runUnprivileged([&] {
        pelsupport::writeReadOnlyBundle(leftover / "extracted/Foo.app");
        return 0;
    });
    ASSERT_EQ(made.exitCode, 0) << made.standardError;
    age(leftover, clock, 2 * kHour);

    const auto end = pelsupport::runUnprivileged([&] {
        leftovers::sweep(tmp.path(), clock);
        return 0;
    });
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_EQ(end.standardError, "");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

} // namespace
