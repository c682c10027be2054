/*
 * Tests `Installer::preflight`, which reports a running copy of the app first and otherwise checks
 * that the bundle's folder has about three times the update's size free. `FixedWorkspace` supplies
 * a fixed list of running applications. `FreeSpace` answers every free-space query with one value
 * and records each folder it was asked about. That record lets the tests show when the space check
 * runs, and that it is skipped.
 */
#include "PelKit/Update/Install/Installer.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace pelkit;
using pelsupport::fileUrl;
using pelsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// `runningApplications` hands back a copy of the list given at construction on every call.
class FixedWorkspace final : public platform::Workspace {
public:
    explicit FixedWorkspace(std::vector<platform::RunningApplication> apps) : apps_(std::move(apps)) {}
    std::vector<platform::RunningApplication> runningApplications() const override { return apps_; }

private:
    std::vector<platform::RunningApplication> apps_;
};

InstalledApp fooApp() {
    return InstalledApp{Url::fromFilePath("/Applications/Foo.app"),
                        "com.example.foo",
                        "Foo Pro",
                        "1.0",
                        "100",
                        "Foo",
                        std::nullopt,
                        std::nullopt,
                        false,
                        false,
                        std::nullopt,
                        {}};
}

// `query()` captures `this`, so the `FreeSpace` must outlive the query it returns. `asked` is
// mutable because both `query()` and the lambda are const.
struct FreeSpace {
    explicit FreeSpace(std::optional<std::int64_t> bytes) : bytes(bytes) {}
    std::optional<std::int64_t> bytes;
    mutable std::vector<std::string> asked;
    FreeSpaceQuery query() const {
        return [this](const Url& folder) {
            asked.push_back(folder.filePath());
            return bytes;
        };
    }
};

} // namespace

// The running entry matches on bundle ID alone: pid 42 runs from `/Users/x/Foo.app` while `fooApp`
// lives in `/Applications`. The message uses the display name "Foo Pro". An empty `asked` shows
// free space is never queried once the app is found running.
TEST(Preflight, ARunningTargetComesFirst) {
    FixedWorkspace ws(
        {{41, "/Applications/Other.app", "com.example.other"}, {42, "/Users/x/Foo.app", "com.example.foo"}});
    FreeSpace full(0);
    auto e = Installer::preflight(fooApp(), 1000, ws, full.query());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), ErrorCode::ENV_APP_RUNNING);
    EXPECT_EQ(e->message(), "Foo Pro is running — quit before update");
    EXPECT_EQ(e->bundleID(), "com.example.foo");
    EXPECT_EQ(e->source(), std::nullopt);
    EXPECT_FALSE(e->overrideCanFix());
    EXPECT_TRUE(full.asked.empty());

    // Other applications, or a bundle without an identifier, do not count.
    FixedWorkspace others(
        {{41, "/Applications/Other.app", "com.example.other"}, {43, "/Applications/Foo.app", std::nullopt}});
    // With size 1000 and 1,000,000 free the check passes. The only folder queried is the bundle's
    // parent, `/Applications`.
    FreeSpace plenty(1'000'000);
    EXPECT_EQ(Installer::preflight(fooApp(), 1000, others, plenty.query()), std::nullopt);
    EXPECT_EQ(plenty.asked, (std::vector<std::string>{"/Applications"}));
}

// The required amount is three times the size, so 100 needs 300 and 299 fails. For `kMax / 3 + 1`,
// tripling would overflow, so the requirement is reported as `kMax`. That case fails even with
// `kMax` bytes free.
TEST(Preflight, SpaceTest) {
    const FixedWorkspace none({});
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::string what;
        std::optional<std::int64_t> size;
        std::optional<std::int64_t> free;
        std::optional<std::string> message; // ENV_DISK_FULL with this text, or nothing
    };
    const std::vector<Case> cases = {
        {"no size never tests", std::nullopt, 0, std::nullopt},
        {"unreadable capacity passes", 1000, std::nullopt, std::nullopt},
        {"exactly three times passes", 100, 300, std::nullopt},
        {"one byte short fails", 100, 299, "need ~300 bytes free, have 299"},
        {"zero size passes", 0, 0, std::nullopt},
        {"largest size that triples", kMax / 3, kMax / 3 * 3, std::nullopt},
        {"a size above a third of the range fails without wrapping", kMax / 3 + 1, kMax,
         "need ~9223372036854775807 bytes free, have 9223372036854775807"},
        {"the largest size", kMax, 5'000'000'000, "need ~9223372036854775807 bytes free, have 5000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreeSpace free(c.free);
        auto e = Installer::preflight(fooApp(), c.size, none, free.query());
        // The query is asked exactly once when a size is given, and never when the size is absent.
        EXPECT_EQ(free.asked.size(), c.size ? 1u : 0u);
        if (!c.message) {
            EXPECT_EQ(e, std::nullopt);
            continue;
        }
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), ErrorCode::ENV_DISK_FULL);
        EXPECT_EQ(e->message(), *c.message);
        EXPECT_EQ(e->bundleID(), "com.example.foo");
        EXPECT_EQ(e->source(), std::nullopt);
    }
}

// Uses the real `Installer::freeBytes` on a temporary folder. One byte passes, but `kMax / 4`
// tripled is about 6.9e18 bytes, more than any volume holds, so it fails.
TEST(Preflight, DefaultFreeSpaceReadsTheBundlesFolder) {
    TempDir dir;
    auto app = fooApp();
    InstalledApp here{fileUrl(dir / "Foo.app"),
                      app.bundleID,
                      app.name,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      false,
                      false,
                      std::nullopt,
                      {}};
    EXPECT_EQ(Installer::preflight(here, 1, FixedWorkspace({}),
                                   [](const Url& folder) { return Installer::freeBytes(folder); }),
              std::nullopt);
    auto e = Installer::preflight(here, std::numeric_limits<std::int64_t>::max() / 4, FixedWorkspace({}),
                                  [](const Url& folder) { return Installer::freeBytes(folder); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), ErrorCode::ENV_DISK_FULL);
}

// An empty query is a caller's mistake, refused as every entry point that takes one refuses it,
// with or without a size to test and before the workspace is asked.
TEST(Preflight, AnEmptyFreeSpaceQueryIsRefused) {
    // Foo is running here, so a throw rather than `ENV_APP_RUNNING` shows the empty query is
    // checked before the workspace is consulted.
    const FixedWorkspace running({{42, "/Applications/Foo.app", "com.example.foo"}});
    for (const std::optional<std::int64_t> size :
         {std::optional<std::int64_t>(1000), std::optional<std::int64_t>()}) {
        EXPECT_THROW(Installer::preflight(fooApp(), size, FixedWorkspace({}), FreeSpaceQuery{}),
                     std::invalid_argument);
        EXPECT_THROW(Installer::preflight(fooApp(), size, running, FreeSpaceQuery{}), std::invalid_argument);
    }
}
