/*
 * Checks Engine::scan against two temporary roots built from bundle fixtures: an Applications
 * folder and a system Applications folder. One test builds kept, Apple-owned, override-ignored and
 * unreadable bundles, runs scan, and compares its result with the scanner's own scan. It then
 * checks the journal: one run_started event with the counts, one app_scanned line per kept app in
 * result order, and one app_ignored line per skipped bundle in skip order. A second test checks
 * that an empty scan journals only its start.
 */
#include "PelKit/Engine/EngineFixture.hpp"
#include "Support/BundleBuilder.hpp"
#include "Support/FakeBundleTools.hpp"
#include "Support/FakeTools.hpp"
#include "Support/MachOBytes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace pelkit;
using namespace pelkit::enginetest;
namespace fs = std::filesystem;
using pelsupport::BundleBuilder;
using pelsupport::FakeBundleTools;
using pelsupport::FakeTools;

namespace {

// ---- Scan ----

class EngineScan : public EngineFixture {
protected:
    // The first scan root, flagged false in scanSeams.
    fs::path applications = tmp / "Applications";
    // The second root, flagged true. A bundle here is expected to be skipped as Apple-owned even
    // when its ID does not start with com.apple.
    fs::path system = tmp / "System/Applications";
    FakeTools tools;
    // Built from tools, so it must be declared after it: members are initialised in declaration
    // order.
    FakeBundleTools fakes{tools};

    // The fixture's seams with only the scan roots replaced, applications first.
    EngineSeams scanSeams() {
        EngineSeams s = seams();
        s.scanRoots = std::vector<ScanRoot>{{Url::fromFilePath(applications.string()), false},
                                            {Url::fromFilePath(system.string()), true}};
        return s;
    }
};

TEST_F(EngineScan, JournalsEveryKeptAndSkippedBundleInResultOrder) {
    // A kept app with both versions. Its expected line has hasSparkle true, the fake's default
    // team ID and both architectures.
    const fs::path alpha = BundleBuilder("Alpha.app")
                               .bundleID("com.example.alpha")
                               .shortVersion("2.1")
                               .buildVersion("210")
                               .feedURL("https://example.com/appcast.xml")
                               .build(applications);
    // Beta has no version keys, a receipt and a thin arm64 executable. It is expected with null
    // versions, isMacAppStore true and only arm64.
    const fs::path beta = BundleBuilder("Beta.app")
                              .bundleID("com.example.beta")
                              .remove("CFBundleShortVersionString")
                              .remove("CFBundleVersion")
                              .receipt()
                              .executableBytes(pelsupport::thinMachO(pelsupport::machO::arm64))
                              .build(applications);
    // The fake reports no team ID for Beta, which the journal records as null.
    fakes.teamID(beta.string(), std::nullopt);
    // Of these four bundles, Safari and Notes are skipped as Apple-owned, Muted by its ignore
    // override and Broken because its bundle cannot be read.
    BundleBuilder("Safari.app").bundleID("com.apple.Safari").build(applications);
    BundleBuilder("Muted.app").bundleID("com.example.muted").build(applications);
    BundleBuilder("Broken.app").withoutInfoPlist().build(applications);
    BundleBuilder("Notes.app").bundleID("com.example.notes").build(system);

    OverrideEntry muted;
    muted.ignore = true;
    muted.ignoreReason = "too noisy";
    // Muted is ignored through an override entry keyed by its bundle ID, in an overrides file of
    // version 1.
    Overrides withIgnore{OverridesFile{1, {{"com.example.muted", muted}}}, std::nullopt};
    // brew is the only source; its zero calls at the end show the scan asked no update source.
    pelkit::Engine e(withIgnore, journal, {brew}, scanSeams());

    const ScanResult result = e.scan();

    ASSERT_EQ(result.apps.size(), 2u);
    ASSERT_EQ(result.skipped.size(), 4u);
    // The result is the scanner's own.
    const ScanResult direct = e.scanner.scan();
    EXPECT_EQ(result.apps, direct.apps);
    // Equal sizes are asserted so the loop below can index direct.skipped with result's indices.
    ASSERT_EQ(direct.skipped.size(), result.skipped.size());

    // run_started comes first and carries the counts: 2 kept and 4 skipped.
    std::vector<Json> expected = {
        Json{{"event", "run_started"}, {"command", "scan"}, {"appsFound", 2}, {"skipped", 4}}};
    // Lines are built by walking result.apps. Alpha and Beta may come in either order, but the
    // journal must follow the result's order.
    for (const auto& app : result.apps) {
        if (app.bundleID == "com.example.alpha") {
            expected.push_back(Json{{"event", "app_scanned"},
                                    {"bundleID", "com.example.alpha"},
                                    {"name", "Alpha"},
                                    {"shortVersion", "2.1"},
                                    {"buildVersion", "210"},
                                    {"teamID", FakeBundleTools::defaultTeamID},
                                    {"isMacAppStore", false},
                                    {"hasSparkle", true},
                                    {"archs", Json::array({"x86_64", "arm64"})}});
        } else {
            // Any kept app other than Alpha must be Beta.
            EXPECT_EQ(app.bundleID, "com.example.beta");
            expected.push_back(Json{{"event", "app_scanned"},
                                    {"bundleID", "com.example.beta"},
                                    {"name", "Beta"},
                                    {"shortVersion", nullptr},
                                    {"buildVersion", nullptr},
                                    {"teamID", nullptr},
                                    {"isMacAppStore", true},
                                    {"hasSparkle", false},
                                    {"archs", Json::array({"arm64"})}});
        }
    }
    // A set, so the four reasons are checked without depending on the order of the skips.
    std::set<std::string> reasons;
    for (std::size_t i = 0; i < result.skipped.size(); ++i) {
        const SkippedApp& skipped = result.skipped[i];
        EXPECT_EQ(skipped.path, direct.skipped[i].path);
        EXPECT_EQ(skipped.reason, direct.skipped[i].reason);
        expected.push_back(
            Json{{"event", "app_ignored"}, {"path", skipped.path.filePath()}, {"reason", skipped.reason}});
        // Only the text before the first colon is compared, so details after it may vary; with no
        // colon, find gives npos and the whole reason is kept.
        reasons.insert(skipped.reason.substr(0, skipped.reason.find(':')));
    }
    EXPECT_EQ(reasons,
              (std::set<std::string>{"Apple-owned (com.apple.Safari)", "Apple-owned (com.example.notes)",
                                     "override ignore", "bundle read failed"}));
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(brew->calls(), 0);
}

// With nothing built under either root, scan still succeeds and journals only run_started with
// zero counts.
TEST_F(EngineScan, AnEmptyScanWritesOnlyItsStart) {
    pelkit::Engine e(overrides, journal, {}, scanSeams());
    const ScanResult result = e.scan();
    EXPECT_TRUE(result.apps.empty());
    EXPECT_TRUE(result.skipped.empty());
    EXPECT_EQ(events(),
              (std::vector<Json>{
                  Json{{"event", "run_started"}, {"command", "scan"}, {"appsFound", 0}, {"skipped", 0}}}));
}

} // namespace
